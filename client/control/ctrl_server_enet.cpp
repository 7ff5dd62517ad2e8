/*
 * Runs the host side's ENet control listener on the calling thread. It binds every IPv4 interface
 * at the configured port with room for four peers and two channels. While the running flag is set
 * it serves one accepted client at a time. Each round sends up to 500 queued server messages to
 * that client, then services the host for up to 100 ms. Receives of at least two bytes from the
 * client go to ctrl_server_handle_message, a second connecting peer is disconnected, and the
 * client's disconnect frees the slot for the next peer. EnetServerHost destroys the host on every
 * return.
 */
#include "control/ctrl_server_enet.h"

#include <enet/enet.h>

#include "control/ctrl_log.h"
#include "control/ctrl_queue.h"

namespace {

constexpr const char* kName = "ctrl_server_thread_enet";
constexpr int kSendPerRound = 500;
constexpr uint32_t kServiceMs = 100;
constexpr int kMinMessage = 2;

class EnetServerHost {
public:
    explicit EnetServerHost(ENetHost* host) : host_(host) {}
    ~EnetServerHost()
    {
        if (host_) enet_host_destroy(host_);
    }
    EnetServerHost(const EnetServerHost&) = delete;
    EnetServerHost& operator=(const EnetServerHost&) = delete;
    ENetHost* get() const { return host_; }

private:
    ENetHost* host_;
};

// A null flag pointer counts as stopped.
bool running(const ctrl_server_config* config) { return config->running && config->running->load() != 0; }

void log_new_peer(const ENetPeer* peer)
{
    uint32_t a = peer->address.host;  // network order in memory
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    ctrl_log("a new client connected from %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
}

}  // namespace

void ctrl_server_thread_enet(const ctrl_server_config* config)
{
    if (enet_initialize() != 0) return;
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = config->port;
    EnetServerHost host(enet_host_create(&address, 4, 2, 0, 0));
    if (!host.get()) return;
    ctrl_log("controller server udp listen: 0.0.0.0:%d\n", static_cast<int>(config->port));
    ENetPeer* client = nullptr;

    while (running(config)) {
        // Without a client the queue is not drained, so messages wait for the next client.
        if (client) {
            for (int i = 0; i < kSendPerRound; i++) {
                void* slot = ctrl_server_queue_peek();
                if (!slot) break;
                ENetPacket* packet = enet_packet_create(ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot),
                                                        ENET_PACKET_FLAG_RELIABLE);
                if (!packet) {
                    ctrl_log("%s fatal error, enet_packet_create return null!\n", kName);
                    // Leaving here skips the release, so this slot is not released this round.
                    break;
                }
                if (enet_peer_send(client, 0, packet) < 0) {
                    ctrl_log("failed to send enet control packet\n");
                    enet_packet_destroy(packet);
                }
                // The slot is released even when the send failed, so a refused message is not
                // retried.
                ctrl_server_queue_release(slot);
            }
        }
        ENetEvent event{};
        int res = enet_host_service(host.get(), &event, kServiceMs);
        if (res < 0) {
            ctrl_log("%s enet_host_service error, return\n", kName);
            break;
        }
        // A service timeout starts the next round.
        if (res == 0) continue;
        switch (event.type) {
        case ENET_EVENT_TYPE_RECEIVE: {
            int length = static_cast<int>(event.packet->dataLength);
            if (event.peer != client)
                // Only the client that was accepted may steer the host.
                ctrl_log("control server: data from a peer that is not the client dropped\n");
            else if (length >= kMinMessage)
                ctrl_server_handle_message(event.packet->data, length);
            else
                ctrl_log("discarding invalidate control packet: %d < %d\n", length, kMinMessage);
            enet_packet_destroy(event.packet);
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            event.peer->data = nullptr;
            // Disconnects of refused peers leave the current client in place.
            if (event.peer == client) {
                ctrl_log("ctrl stream client disconnected.\n");
                client = nullptr;
            }
            break;
        case ENET_EVENT_TYPE_CONNECT:
            log_new_peer(event.peer);
            if (client) {
                // One client at a time: a second one is turned away.
                ctrl_log("control server: a client is already served, new peer refused\n");
                // The refused peer's later disconnect event reaches the case above and is ignored
                // there.
                enet_peer_disconnect(event.peer, 0);
                break;
            }
            // The first peer to connect becomes the client; the rest of the server is told through
            // ctrl_server_notify_new_client.
            client = event.peer;
            ctrl_server_notify_new_client();
            break;
        default:
            break;
        }
    }
    ctrl_log("end %s\n", kName);
}
