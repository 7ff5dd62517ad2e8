/*
 * Runs the control client's ENet connection on the calling thread. It resolves the configured
 * server and port, creates a one-peer host, and loops while the control-enabled flag is set. Each
 * round first connects when there is no peer, waiting up to one second per attempt. It then drains
 * up to 500 queued messages and services the host for 20 ms, handing received messages to the
 * replay handler. A disconnect drops the peer so the next round reconnects. On exit a live peer is
 * asked to disconnect before the EnetHost owner destroys the host.
 */
#include "control/ctrl_enet_client.h"

#include <enet/enet.h>

#include <cstdint>

#include "control/ctrl_log.h"

namespace {

constexpr const char* kName = "ctrl_client_thread_enet";
constexpr int kSendPerRound = 500;
constexpr uint32_t kServiceMs = 20;
constexpr uint32_t kConnectWaitMs = 1000;
constexpr uint32_t kDisconnectWaitMs = 3000;
constexpr uint16_t kFirstConnectAttempts = 7;  // the 8th failure fails the start
constexpr uint16_t kReconnectAttempts = 59;    // the 60th failure gives up
constexpr int kMinMessage = 2;

// The one owner of the host: every path that ends the thread lets it go
// here, so it is destroyed exactly once.
class EnetHost {
public:
    explicit EnetHost(ENetHost* host) : host_(host) {}
    ~EnetHost() { reset(); }
    EnetHost(const EnetHost&) = delete;
    EnetHost& operator=(const EnetHost&) = delete;
    ENetHost* get() const { return host_; }
    void reset()
    {
        if (host_) enet_host_destroy(host_);
        host_ = nullptr;
    }

private:
    ENetHost* host_;
};

bool enabled(const ctrl_config* config)
{
    return config->controlEnabled && config->controlEnabled->load() != 0;
}

}  // namespace

void ctrl_client_thread_enet(const ctrl_config* config, ctrl_start_result* result)
{
    ctrl_client_report_status(CTRL_STATUS_THREAD_STARTED);
    if (enet_initialize() != 0) {
        ctrl_log("enet_initialize fail");
        result->set(-1);
        ctrl_client_report_status(CTRL_STATUS_LOST);
        return;
    }
    ENetAddress address{};
    // Only the low 16 bits of the configured port are kept, so 70000 becomes 4464.
    address.port = static_cast<enet_uint16>(config->ctrlport & 0xFFFF);
    ctrl_log("%s, servername=%s, port=%d", kName, config->servername.c_str(), static_cast<int>(address.port));
    if (enet_address_set_host(&address, config->servername.c_str()) != 0) {
        // An address that does not resolve could never connect.
        ctrl_log("%s, cannot resolve %s", kName, config->servername.c_str());
        result->set(-1);
        ctrl_client_report_status(CTRL_STATUS_LOST);
        return;
    }
    // A client host with no bound address, one peer slot, one channel and no bandwidth limits (0
    // means unlimited in ENet).
    EnetHost host(enet_host_create(nullptr, 1, 1, 0, 0));
    if (!host.get()) {
        ctrl_log("%s, return NULL;", kName);
        result->set(-1);
        return;
    }
    // The peer belongs to this host and dies with it, so no peer outlives
    // the thread that made it.
    ENetPeer* peer = nullptr;
    bool everConnected = false;
    uint16_t failures = 0;

    while (enabled(config)) {
        // This loop ends with either a connected peer or a cleared flag. In the second case the
        // peer stays null and the outer loop ends too.
        while (!peer && enabled(config)) {
            peer = enet_host_connect(host.get(), &address, 1, 0);
            if (!peer) {
                // The host is released before returning; the destructor then finds null, so the
                // host is still destroyed only once.
                host.reset();
                result->set(-1);
                ctrl_client_report_status(CTRL_STATUS_LOST);
                // GAVE_UP is reported here only after a connection has existed; a first-attempt
                // failure reports only LOST.
                if (everConnected) ctrl_client_report_status(CTRL_STATUS_GAVE_UP);
                ctrl_log("%s, enet_host_connect return null", kName);
                return;
            }
            ENetEvent event{};
            // Waits up to 1000 ms for this attempt's connect event.
            int res = enet_host_service(host.get(), &event, kConnectWaitMs);
            if (res > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
                // Input queued while no connection existed is stale now.
                ctrl_client_queue_clear();
                enet_peer_timeout(peer, 32, 5000, 100000);
                enet_host_flush(host.get());
                everConnected = true;
                failures = 0;
                // Only the first connection sets the result; on later reconnections `set` returns
                // false and changes nothing.
                result->set(0);
                ctrl_client_report_status(CTRL_STATUS_CONNECTED);
                ctrl_log("%s connected!\n", kName);
                break;
            }
            // A packet that arrives during the connect wait is freed, not replayed.
            if (res > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            // The half-made peer is reset so the next attempt starts a fresh connect.
            enet_peer_reset(peer);
            peer = nullptr;
            failures++;
            // `failures` counts consecutive failed attempts since the last connection. Before any
            // connection, the 8th failure (8 > 7) fails the start. After one, the 60th reports
            // GAVE_UP, and so does each further failure. The loop keeps trying in both cases while
            // the flag is set.
            if (!everConnected && failures > kFirstConnectAttempts) result->set(-1);
            if (everConnected && failures > kReconnectAttempts) {
                ctrl_client_report_status(CTRL_STATUS_GAVE_UP);
                result->set(-1);
            }
            ctrl_log("%s, enet_host_service failed res=%d type=%d", kName, res,
                     res > 0 ? static_cast<int>(event.type) : 0);
        }

        // Messages queued while no peer exists are dropped with their slot.
        for (int i = 0; i < kSendPerRound; i++) {
            void* slot = ctrl_client_queue_peek();
            if (!slot) break;
            // The peer is null here only when the flag was cleared during connecting; the waiting
            // slots are then released unsent.
            if (peer) {
                ENetPacket* packet = enet_packet_create(ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot),
                                                        ENET_PACKET_FLAG_RELIABLE);
                if (!packet) {
                    ctrl_log("%s fatal error, enet_packet_create return null!\n", kName);
                    // Leaving the loop here skips the release, so this slot is not released this
                    // round.
                    break;
                }
                if (enet_peer_send(peer, 0, packet) < 0) {
                    ctrl_log("%s failed to send enet control packet\n", kName);
                    // ENet takes ownership of a packet only when the send succeeds, so a refused
                    // packet is freed here.
                    enet_packet_destroy(packet);
                }
            }
            ctrl_client_queue_release(slot);
        }

        ENetEvent event{};
        // Servicing also flushes the packets queued above; 20 ms bounds how long queued input
        // waits for the next drain.
        int res = enet_host_service(host.get(), &event, kServiceMs);
        if (res < 0) {
            ctrl_log("%s enet_host_service error, return\n", kName);
            break;
        }
        // A timeout goes back to the flag check and, if needed, the connect loop.
        if (res == 0) continue;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            event.peer->data = nullptr;
            ctrl_log("%s recv ENET_EVENT_TYPE_DISCONNECT", kName);
            // With the peer null, the next round reconnects; `failures` was zeroed at the last
            // connect, so the reconnect limit starts afresh.
            peer = nullptr;
            ctrl_client_report_status(CTRL_STATUS_LOST);
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            int length = static_cast<int>(event.packet->dataLength);
            // Messages shorter than two bytes are logged and dropped.
            if (length >= kMinMessage)
                ctrl_client_replay(event.packet->data, length);
            else
                ctrl_log("discarding runt control packet: %d < %d\n", length, kMinMessage);
            enet_packet_destroy(event.packet);
        }
    }

    // Logged on every way out of the loop, including a cleared flag.
    ctrl_log("failed to connect to  %s:%d\n", config->servername.c_str(), static_cast<int>(address.port));
    if (peer) {
        ctrl_log("%s enet_peer_disconnect", kName);
        enet_peer_disconnect(peer, 0);
        // Waits up to 3 s per service call for the disconnect acknowledgment. Packets received
        // meanwhile are freed and other events skipped. A timeout or error ends the wait with a
        // forced reset.
        for (;;) {
            ENetEvent event{};
            int res = enet_host_service(host.get(), &event, kDisconnectWaitMs);
            if (res > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
                continue;
            }
            if (res > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
                ctrl_log("%s Disconnection succeeded.", kName);
                // Returning here leaves the host to the EnetHost destructor, so the "exit" line is
                // not logged on this path.
                return;
            }
            if (res > 0) continue;
            ctrl_log("%s force enet_peer_reset", kName);
            enet_peer_reset(peer);
            break;
        }
    }
    host.reset();
    ctrl_log("%s exit", kName);
}
