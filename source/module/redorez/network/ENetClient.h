// AsyncNet::ENetClient: an ENet host (IPv4) with one outgoing connection;
// every packet is sent reliably.
//
// Threads: any thread may call any operation. _lock guards every member
// and is held for the whole of each public call, the service call with its
// time-out included, so a sender waits at most one time-out.
#ifndef REDOREZ_NETWORK_ENETCLIENT_H
#define REDOREZ_NETWORK_ENETCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <enet/enet.h>

#include "network/ENetSupport.h"
#include "system/critical_section.h"

namespace AsyncNet {

class ENetClient {
public:
    enum State { IDLE = 0, CONNECTING = 1, CONNECTED = 2 };

    ENetClient();
    virtual ~ENetClient();
    ENetClient(const ENetClient&) = delete;
    ENetClient& operator=(const ENetClient&) = delete;

    // Closes any connection, then starts connecting to host:port. 0
    // (connecting); -1 no host; -2 ENet gave no peer; -3 the host text is
    // neither an IPv4 address nor a name that resolves to one.
    int connect(const char* host, int port);
    // Drops the connection at once and destroys the host; state IDLE.
    void close();

    // Waits up to `timeout` ms for one event and returns its code
    // (ENetServiceCode); a disconnect also closes. Channel is -1 unless data
    // was received. Without a host: 0 at once, outputs untouched.
    int service(int& channel, std::string& data, int timeout);

    // 0; -1 no connection; -2 ENet refused the packet (bad channel, not
    // connected yet).
    int send(int channel, const void* data, size_t size);

    int state();

private:
    void close_locked();

    uint32_t _incoming_bandwidth = 7200;
    uint32_t _outgoing_bandwidth = 1800;
    int _channel_limit = 2;
    int _state = IDLE;
    System::CriticalSection _lock;
    ENetHost* _host = nullptr;
    ENetPeer* _peer = nullptr;
};

}  // namespace AsyncNet

#endif
