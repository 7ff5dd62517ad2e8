#include "network/ENetSupport.h"

#include <mutex>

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

int enet_support_service(ENetHost* host, ENetEvent* event, int& channel, std::string& data, int timeout)
{
    data.clear();
    int hr = enet_host_service(host, event, timeout < 0 ? 0u : (enet_uint32)timeout);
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

int enet_support_send_reliable(ENetPeer* peer, int channel, const void* data, size_t size)
{
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return -3;
    if (enet_peer_send(peer, (enet_uint8)channel, packet) != 0) {
        if (packet->referenceCount == 0) enet_packet_destroy(packet);
        return -2;
    }
    return 0;
}

}  // namespace AsyncNet
