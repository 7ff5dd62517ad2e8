#include "network/ENetClient.h"

#include <mutex>

namespace AsyncNet {

ENetClient::ENetClient() {}

ENetClient::~ENetClient() { close(); }

int ENetClient::connect(const char* host, int port)
{
    close();
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (!enet_support_ready()) return -1;
    ENetAddress to;
    if (host == nullptr || !enet_support_address(host, port, &to)) return -3;
    _host = enet_host_create(nullptr, 2, (size_t)_channel_limit, _incoming_bandwidth, _outgoing_bandwidth);
    if (_host == nullptr) return -1;
    _peer = enet_host_connect(_host, &to, 2, 0);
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

int ENetClient::service(int& channel, std::string& data, int timeout)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (_host == nullptr) return ENET_SERVICE_NONE;
    ENetEvent event;
    int hr = enet_host_service(_host, &event, timeout < 0 ? 0u : (enet_uint32)timeout);
    if (hr <= 0 || event.type == ENET_EVENT_TYPE_NONE) {
        data.clear();
        return ENET_SERVICE_NONE;
    }
    channel = -1;
    switch (event.type) {
    case ENET_EVENT_TYPE_RECEIVE:
        data.assign((const char*)event.packet->data, event.packet->dataLength);
        channel = event.channelID;
        enet_packet_destroy(event.packet);
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        close_locked();
        data.clear();
        break;
    case ENET_EVENT_TYPE_CONNECT:
        _state = CONNECTED;
        data.clear();
        break;
    default:
        data.clear();
        break;
    }
    return (int)event.type;
}

int ENetClient::send(int channel, const void* data, size_t size)
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    if (_peer == nullptr) return -1;
    return enet_support_send_reliable(_peer, channel, data, size);
}

int ENetClient::state()
{
    std::lock_guard<System::CriticalSection> hold(_lock);
    return _state;
}

}  // namespace AsyncNet
