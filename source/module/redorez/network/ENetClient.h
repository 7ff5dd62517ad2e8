// AsyncNet::ENetClient: an ENet host (IPv4) with one outgoing connection;
// every packet is sent reliably.
//
// Threads: any thread may call any operation. _lock guards every member
// and is held for the whole of each public call, the service call with its
// time-out included, so a sender on another thread waits at most one
// time-out, or until the wake signal given to `service` is raised. The
// control driver sends on the thread that services, so it never waits.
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

    // Hosts of 2 peers and 2 channels, 7200 bytes/s in and 1800 out.
    ENetClient();
    // Hosts of the given size; the connection asks for `limits.channels`.
    explicit ENetClient(const ENetHostLimits& limits);
    virtual ~ENetClient();
    ENetClient(const ENetClient&) = delete;
    ENetClient& operator=(const ENetClient&) = delete;

    // Closes any connection, then starts connecting to host:port. 0
    // (connecting); -1 no host; -2 ENet gave no peer; -3 the host text is
    // neither an IPv4 address nor a name that resolves to one; -4 ENet
    // could not be initialised.
    int connect(const char* host, int port);
    // Drops the connection at once and destroys the host; state IDLE.
    void close();
    // Asks the host to end the connection once it has acknowledged what
    // was sent, and waits at most `timeout` ms in all for its answer (what
    // arrives meanwhile is dropped); then closes. 1 the host answered; 0 it
    // did not in time and the peer was reset; -1 there was no connection;
    // -2 the peer was not connected (still connecting, or ending): reset at
    // once, with no wait.
    int disconnect(int timeout);

    // Timeouts (enet_peer_timeout) given to the peer once it connects, and
    // a flush then, so the host hears of the connection at once.
    void set_peer_timeout(uint32_t limit, uint32_t minimum, uint32_t maximum);

    // Waits up to `timeout` ms for one event and returns its code
    // (ENetServiceCode); a disconnect also closes. Channel is -1 unless data
    // was received. A raised `wake` ends the wait early with 0 and is
    // cleared (enet_support_service). Without a host: 0 at once, outputs
    // untouched. A failing host gives ENET_SERVICE_ERROR (data emptied).
    // This is the one place the client side waits on ENet.
    int service(int& channel, std::string& data, int timeout, WakeSignal* wake = nullptr);

    // 0; -1 no connection; -2 ENet refused the packet (bad channel, not
    // connected yet); -4 the send backlog is full (nothing sent).
    int send(int channel, const void* data, size_t size);

    // The most bytes of packets sent and not yet acknowledged by the host
    // (0: no limit, the default). A host that acknowledges slower than the
    // client sends, or not at all, then holds at most this much.
    void set_send_backlog_limit(size_t bytes);
    size_t send_backlog();
    // Sends refused because the backlog was full.
    uint64_t refused_sends();

    int state();

private:
    void close_locked();
    int service_locked(int& channel, std::string& data, int timeout, WakeSignal* wake);

    ENetHostLimits _limits = {2, 2, 7200, 1800};
    bool _peer_timeout_set = false;
    uint32_t _peer_timeout[3] = {0, 0, 0};  // limit, minimum, maximum
    ENetSendBacklog _backlog;
    int _state = IDLE;
    System::CriticalSection _lock;
    ENetHost* _host = nullptr;
    ENetPeer* _peer = nullptr;
};

}  // namespace AsyncNet

#endif
