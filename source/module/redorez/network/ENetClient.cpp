/*
 * Keeps one outgoing ENet connection. connect builds a host and a peer, and puts the state at
 * CONNECTING. service_locked moves the state to CONNECTED on a connect event, or back to IDLE
 * through close_locked on a disconnect. disconnect runs its own service loop until the host
 * answers or the time runs out. Each public call holds _lock for its whole run and uses only the
 * _locked helpers inside it. close_locked is the one teardown path, leaving both pointers null and
 * the state IDLE.
 */
#include "network/ENetClient.h"

#include <chrono>
#include <mutex>

namespace AsyncNet {

ENetClient::ENetClient() {}

ENetClient::ENetClient(const ENetHostLimits& limits) : _limits(limits) {}

ENetClient::~ENetClient() { close(); }

int ENetClient::connect(const char* host, int port)
{
    // close takes _lock itself, so it runs before the hold below is taken.
    close();
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (!enet_support_ready()) return -4;
    ENetAddress to;
    if (host == nullptr || !enet_support_address(host, port, &to)) return -3;
    // With a null address the host binds no fixed local port, as an outgoing-only ENet host.
    _host = enet_host_create(nullptr, _limits.peers, _limits.channels, _limits.incoming, _limits.outgoing);
    if (_host == nullptr) return -1;
    enet_support_seed(_host);
    _peer = enet_host_connect(_host, &to, _limits.channels, 0);
    // The host just made is destroyed here, so a failed connect leaves the client as close left
    // it: IDLE, with no host.
    if (_peer == nullptr) {
        enet_host_destroy(_host);
        _host = nullptr;
        return -2;
    }
    _state = CONNECTING;
    return 0;
}

void ENetClient::close()
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    close_locked();
}

void ENetClient::close_locked()
{
    if (_peer != nullptr) {
        // The flush sends what was queued before the peer is dropped; disconnect_now resets the
        // peer without waiting for an answer.
        if (_host != nullptr) enet_host_flush(_host);
        enet_peer_disconnect_now(_peer, 0);
        _peer = nullptr;
    }
    if (_host != nullptr) {
        enet_host_destroy(_host);
        _host = nullptr;
    }
    _state = IDLE;
}

int ENetClient::disconnect(int timeout)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (_peer == nullptr || _host == nullptr) {
        close_locked();
        return -1;
    }
    // A peer still connecting, or already ending, has no host that would
    // answer a farewell: it is reset at once.
    if (_peer->state != ENET_PEER_STATE_CONNECTED) {
        enet_peer_reset(_peer);
        _peer = nullptr;
        close_locked();
        return -2;
    }
    // After what was sent and is still unacknowledged: a plain disconnect
    // drops it (and a host that reads both at once drops what it got).
    enet_peer_disconnect_later(_peer, 0);
    using Clock = std::chrono::steady_clock;
    // A timeout of zero or less gives an end of now, so the first round calls no service and
    // resets the peer: result 0.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    int answered = 0;
    for (;;) {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int channel = -1;
        std::string dropped;
        const int code = left > 0 ? service_locked(channel, dropped, int(left), nullptr) : ENET_SERVICE_NONE;
        if (code == ENET_SERVICE_DISCONNECT) {
            // service_locked has already run close_locked, so _peer is null and the close_locked
            // below only repeats the teardown.
            answered = 1;  // the service has closed already
            break;
        }
        // Connect and data events are dropped and the wait resumes with what is left. With a
        // timeout of 500, data at 100 ms leaves about 400 for the next wait. NONE or an error
        // resets the peer.
        if (code > ENET_SERVICE_NONE) continue;
        enet_peer_reset(_peer);
        _peer = nullptr;
        break;
    }
    close_locked();
    return answered;
}

void ENetClient::set_peer_timeout(uint32_t limit, uint32_t minimum, uint32_t maximum)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    // These values outlive close and apply to every later connection, because service_locked reads
    // them on each connect event.
    _peer_timeout_set = true;
    _peer_timeout[0] = limit;
    _peer_timeout[1] = minimum;
    _peer_timeout[2] = maximum;
}

int ENetClient::service(int& channel, std::string& data, int timeout, WakeSignal* wake)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    return service_locked(channel, data, timeout, wake);
}

int ENetClient::service_locked(int& channel, std::string& data, int timeout, WakeSignal* wake)
{
    if (_host == nullptr) return ENET_SERVICE_NONE;
    ENetEvent event;
    int code = enet_support_service(_host, &event, channel, data, timeout, wake);
    switch (code) {
    case ENET_SERVICE_DISCONNECT:
        close_locked();
        break;
    case ENET_SERVICE_CONNECT:
        _state = CONNECTED;
        if (_peer_timeout_set) {
            enet_peer_timeout(event.peer, _peer_timeout[0], _peer_timeout[1], _peer_timeout[2]);
            enet_host_flush(_host);
        }
        break;
    default:
        break;
    }
    return code;
}

int ENetClient::send(int channel, const void* data, size_t size)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (_peer == nullptr) return -1;
    // _backlog is passed so that the byte count grows with each packet and the send is refused
    // once its limit is reached.
    return enet_support_send_reliable(_peer, channel, data, size, &_backlog);
}

void ENetClient::set_send_backlog_limit(size_t bytes)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    _backlog.limit = bytes;
}

size_t ENetClient::send_backlog()
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    return _backlog.bytes;
}

uint64_t ENetClient::refused_sends()
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    return _backlog.refused;
}

int ENetClient::state()
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    return _state;
}

}  // namespace AsyncNet
