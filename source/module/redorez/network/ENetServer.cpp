#include "network/ENetServer.h"

#include <mutex>
#include <thread>

#include "system/cxlog.h"

namespace AsyncNet {

namespace {

// Connected, or still sending what was queued before its disconnect.
bool peer_live(const ENetPeer* peer)
{
    return peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
}

}  // namespace

ENetServer::ENetServer() {}

ENetServer::ENetServer(const ENetHostLimits& limits) : _limits(limits) {}

ENetServer::~ENetServer() { stop(); }

int ENetServer::start(int port, const char* address)
{
    stop();
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    if (!enet_support_ready()) return -1;
    ENetAddress at;
    if (!enet_support_address(address, port, &at)) return -1;
    _host = enet_host_create(&at, _limits.peers, _limits.channels, _limits.incoming, _limits.outgoing);
    return _host != nullptr ? 0 : -1;
}

void ENetServer::stop()
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    stop_locked();
}

void ENetServer::stop_locked()
{
    _peers.clear();
    if (_host != nullptr) {
        enet_host_flush(_host);
        enet_host_destroy(_host);
        _host = nullptr;
    }
}

std::unique_lock<System::CriticalSection> ENetServer::take_turn()
{
    _callers.fetch_add(1);
    std::unique_lock<System::CriticalSection> hold(_lock);
    _callers.fetch_sub(1);
    return hold;
}

int ENetServer::service(uint32_t& peer_id, int& channel, std::string& data, int timeout, WakeSignal* wake)
{
    // A call waiting for the lock goes first (it holds it for a moment).
    while (_callers.load() > 0) std::this_thread::yield();
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (_host == nullptr) return ENET_SERVICE_NONE;
    ENetEvent event;
    int code = enet_support_service(_host, &event, channel, data, timeout, wake);
    if (code <= ENET_SERVICE_NONE) return code;
    peer_id = event.peer->connectID;
    switch (code) {
    case ENET_SERVICE_DISCONNECT:
        // ENet has already reset the peer (its connectID reads 0 now), so
        // the entry is found by the peer it holds; a stale entry would
        // otherwise send to whoever takes that peer slot next.
        for (auto it = _peers.begin(); it != _peers.end(); ++it) {
            if (it->second == event.peer) {
                peer_id = it->first;
                _peers.erase(it);
                break;
            }
        }
        break;
    case ENET_SERVICE_CONNECT: {
        // The identifier is the peer's own choice: another peer that
        // announces the identifier of a connected one would take over its
        // messages. It is sent away and the first one kept.
        auto held = _peers.find(peer_id);
        if (held != _peers.end() && held->second != event.peer && peer_live(held->second)) {
            CXLogWarn("ENetServer: refused a peer announcing connection id %u, which a connected peer holds",
                      (unsigned)peer_id);
            enet_peer_disconnect_now(event.peer, 0);
            return ENET_SERVICE_NONE;
        }
        // A peer slot is only ever one connection: drop whatever it held.
        for (auto it = _peers.begin(); it != _peers.end(); ++it) {
            if (it->second == event.peer) {
                _peers.erase(it);
                break;
            }
        }
        _peers[peer_id] = event.peer;
        break;
    }
    default:
        break;
    }
    return code;
}

int ENetServer::send(uint32_t peer_id, int channel, const void* data, size_t size)
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return -1;
    return enet_support_send_reliable(it->second, channel, data, size);
}

int ENetServer::disconnect(uint32_t peer_id)
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return -1;
    enet_peer_disconnect(it->second, 0);
    return 0;
}

int ENetServer::drop(uint32_t peer_id)
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return -1;
    ENetPeer* peer = it->second;
    _peers.erase(it);
    enet_peer_disconnect_now(peer, 0);
    return 0;
}

bool ENetServer::peer_host(uint32_t peer_id, uint32_t* host)
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return false;
    *host = it->second->address.host;
    return true;
}

bool ENetServer::running()
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    return _host != nullptr;
}

int ENetServer::port()
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    return _host != nullptr ? (int)_host->address.port : -1;
}

size_t ENetServer::peer_count()
{
    const std::unique_lock<System::CriticalSection> hold = take_turn();
    return _peers.size();
}

}  // namespace AsyncNet
