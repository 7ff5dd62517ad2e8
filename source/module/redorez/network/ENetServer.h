// AsyncNet::ENetServer: a listening ENet host (IPv4) that keeps its
// connected peers by ENet connection identifier and sends every packet
// reliably.
//
// Threads: any thread may call any operation. _lock guards every member
// and is held for the whole of each public call, the service call with its
// time-out included. A call waiting for it goes before the next service
// call (_callers): a mutex is not fair, and a thread that services in a
// loop takes it again before a waiting sender wakes (seconds on a busy
// machine, past the peers' time-out), so a sender on another thread waits
// at most the one service call in progress, or until the wake signal given
// to `service` is raised. The control driver sends on the thread that
// services, so it never waits.
#ifndef REDOREZ_NETWORK_ENETSERVER_H
#define REDOREZ_NETWORK_ENETSERVER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include <enet/enet.h>

#include "network/ENetSupport.h"
#include "system/critical_section.h"

namespace AsyncNet {

class ENetServer {
public:
    // Hosts of 32 peers and 2 channels, 7200 bytes/s in and 1800 out.
    ENetServer();
    explicit ENetServer(const ENetHostLimits& limits);
    virtual ~ENetServer();
    ENetServer(const ENetServer&) = delete;
    ENetServer& operator=(const ENetServer&) = delete;

    // Stops a running host, then listens on address:port ("0.0.0.0" when
    // the address is null). 0; -1 the address does not resolve or the host
    // was not created (no host is left).
    int start(int port, const char* address = nullptr);
    // Forgets every peer, flushes and destroys the host.
    void stop();

    // Waits up to `timeout` ms for one event and returns its code
    // (ENetServiceCode). Connect and disconnect give the peer's identifier and
    // an empty `data`; receive also the channel. Channel is -1 otherwise. A
    // raised `wake` ends the wait early with 0 and is cleared
    // (enet_support_service).
    // Without a host: 0 at once, outputs untouched. A peer announcing the
    // identifier of a connected peer is disconnected with one log line and
    // the call gives 0; the first peer keeps the identifier. A failing host
    // gives ENET_SERVICE_ERROR (data emptied). This is the one place the
    // server side waits on ENet.
    int service(uint32_t& peer_id, int& channel, std::string& data, int timeout, WakeSignal* wake = nullptr);

    // Asks a peer to leave (its disconnect event follows): 0; -1 unknown.
    int disconnect(uint32_t peer_id);
    // Drops a peer at once (one farewell datagram, no disconnect event) and
    // forgets it: 0; -1 unknown. For a peer that is gone without a word.
    int drop(uint32_t peer_id);
    // The peer's IPv4 address (network order) in *host: true; false unknown.
    bool peer_host(uint32_t peer_id, uint32_t* host);

    // 0; -1 unknown or departed identifier; -2 ENet refused the packet
    // (bad channel, peer no longer connected).
    int send(uint32_t peer_id, int channel, const void* data, size_t size);

    bool running();
    // The bound port (the one the system chose for port 0); -1 without host.
    int port();
    size_t peer_count();

private:
    void stop_locked();
    // _lock for a call other than service, counted in _callers while it
    // waits for it.
    std::unique_lock<System::CriticalSection> take_turn();

    ENetHostLimits _limits = {32, 2, 7200, 1800};
    std::unordered_map<uint32_t, ENetPeer*> _peers;
    System::CriticalSection _lock;
    // Calls waiting for _lock that service lets go first.
    std::atomic<int> _callers{0};
    ENetHost* _host = nullptr;
};

}  // namespace AsyncNet

#endif
