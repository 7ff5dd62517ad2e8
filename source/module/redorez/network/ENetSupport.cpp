#include "network/ENetSupport.h"

#include <errno.h>
#include <poll.h>

#include <mutex>
#include <random>

namespace AsyncNet {

bool enet_support_ready()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = (enet_initialize() == 0); });
    return ready;
}

bool enet_support_address(const char* text, int port, ENetAddress* address)
{
    address->host = ENET_HOST_ANY;
    address->port = (enet_uint16)port;
    if (text == nullptr) return true;
    // enet_address_set_host leaves the address unchanged when the name does
    // not resolve; going on would bind or connect to 0.0.0.0.
    return enet_address_set_host(address, text) == 0;
}

void enet_support_seed(ENetHost* host)
{
    static std::once_flag once;
    static std::mt19937 generator;
    static std::mutex lock;
    std::call_once(once, [] {
        std::random_device device;
        generator.seed(device());
    });
    std::lock_guard<std::mutex> guard(lock);
    host->randomSeed = (enet_uint32)generator();
}

namespace {

// enet_host_service with the wait done here, on the host's socket and the
// wake signal together: ENet's own wait sees only its socket. The host
// sends and receives without waiting before and after, so its timers and
// keep-alives run exactly as often as in ENet's own wait.
int service_wakeable(ENetHost* host, ENetEvent* event, int timeout, WakeSignal* wake)
{
    int hr = enet_host_service(host, event, 0);
    if (hr != 0) return hr;
    pollfd waits[2] = {{(int)host->socket, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    if (poll(waits, 2, timeout) < 0 && errno != EINTR) return -1;
    // Cleared before the caller looks at its work: a signal raised after
    // that look wakes the next wait.
    if (waits[1].revents & POLLIN) wake->Clear();
    return enet_host_service(host, event, 0);
}

}  // namespace

int enet_support_service(ENetHost* host, ENetEvent* event, int& channel, std::string& data, int timeout,
                         WakeSignal* wake)
{
    data.clear();
    const enet_uint32 wait = timeout < 0 ? 0u : (enet_uint32)timeout;
    int hr = (wake != nullptr && wake->fd() >= 0 && wait > 0) ? service_wakeable(host, event, (int)wait, wake)
                                                              : enet_host_service(host, event, wait);
    if (hr < 0) return ENET_SERVICE_ERROR;
    if (hr == 0 || event->type == ENET_EVENT_TYPE_NONE) return ENET_SERVICE_NONE;
    channel = -1;
    if (event->type == ENET_EVENT_TYPE_RECEIVE) {
        data.assign((const char*)event->packet->data, event->packet->dataLength);
        channel = event->channelID;
        enet_packet_destroy(event->packet);
    }
    return (int)event->type;
}

namespace {

void release_backlog(ENetPacket* packet)
{
    auto* backlog = static_cast<ENetSendBacklog*>(packet->userData);
    backlog->bytes -= packet->dataLength < backlog->bytes ? packet->dataLength : backlog->bytes;
}

}  // namespace

int enet_support_send_reliable(ENetPeer* peer, int channel, const void* data, size_t size, ENetSendBacklog* backlog)
{
    if (backlog != nullptr && backlog->limit > 0 && backlog->bytes + size > backlog->limit) {
        backlog->refused++;
        return -4;
    }
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return -3;
    if (backlog != nullptr) {
        backlog->bytes += size;
        packet->userData = backlog;
        packet->freeCallback = release_backlog;
    }
    if (enet_peer_send(peer, (enet_uint8)channel, packet) != 0) {
        if (packet->referenceCount == 0) enet_packet_destroy(packet);
        return -2;
    }
    return 0;
}

}  // namespace AsyncNet
