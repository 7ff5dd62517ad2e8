// The pieces both ENet host classes share: ENet's process-wide start, the
// IPv4 address of a host text, the one wait on a host (woken early by a
// WakeSignal) and a reliable send that never leaks a packet.
#ifndef REDOREZ_NETWORK_ENETSUPPORT_H
#define REDOREZ_NETWORK_ENETSUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <enet/enet.h>

#include "network/WakeSignal.h"

namespace AsyncNet {

// Event codes of the hosts' service calls (ENet's event types), and the
// host's own failure.
enum ENetServiceCode {
    ENET_SERVICE_ERROR = -1,  // enet_host_service failed (a socket error)
    ENET_SERVICE_NONE = 0,
    ENET_SERVICE_CONNECT = 1,
    ENET_SERVICE_DISCONNECT = 2,
    ENET_SERVICE_RECEIVE = 3,
};

// Calls enet_initialize once per process; false when it failed.
bool enet_support_ready();

// address = the text (any address when null) and the port; false when the
// text is neither an IPv4 address nor a name that resolves to one.
bool enet_support_address(const char* text, int port, ENetAddress* address);

// Gives a new host a seed of its own for the identifiers its connections
// announce. ENet seeds a host from its address in memory and the time in
// seconds, so a client that makes a new host to reconnect within the same
// second (the allocator handing back the freed block) would announce the
// identifier of its previous connection, and a server still holding that
// connection refuses a peer announcing a held identifier.
void enet_support_seed(ENetHost* host);

// Sizes of a host: peers, channels, and bandwidths in bytes per second
// (0: no limit).
struct ENetHostLimits {
    size_t peers;
    size_t channels;
    uint32_t incoming;
    uint32_t outgoing;
};

// Waits up to `timeout` ms (0 when negative) for one event of the host:
// ENET_SERVICE_ERROR when the host fails, ENET_SERVICE_NONE when nothing
// happened (data emptied, channel left alone), else the event's code with
// `event` filled, channel -1 and data emptied, except that a received
// packet's bytes and channel are taken into them and the packet destroyed.
// With a `wake` signal the wait also ends, with ENET_SERVICE_NONE, as soon
// as the signal is (or already was) raised, and clears it: the caller then
// looks at its own work, so a message queued while the host waited leaves
// at once instead of after the time-out. Either way the host sends what
// it has queued and keeps its timers at the start and at the end of the
// wait, as enet_host_service does. The one place both hosts wait on ENet.
int enet_support_service(ENetHost* host, ENetEvent* event, int& channel, std::string& data, int timeout,
                         WakeSignal* wake = nullptr);

// Bytes of the packets a host has taken to send and not yet freed (ENet
// frees a reliable packet once the peer acknowledged it, or with the
// peer), against a limit; the packets' free callback lowers the count.
// Belongs to one host and is touched under that host's lock only.
struct ENetSendBacklog {
    size_t limit = 0;  // 0: no limit
    size_t bytes = 0;
    uint64_t refused = 0;  // sends refused because the limit was reached
};

// One reliable packet on the channel: 0; -2 when ENet did not take it (the
// packet is then destroyed here, since ENet only frees packets it queued);
// -3 when no packet could be made (out of memory); -4 when a `backlog` is
// given and the packet would take it past its limit (nothing is sent, the
// refusal is counted). The backlog must outlive the packets it counts.
int enet_support_send_reliable(ENetPeer* peer, int channel, const void* data, size_t size,
                               ENetSendBacklog* backlog = nullptr);

}  // namespace AsyncNet

#endif
