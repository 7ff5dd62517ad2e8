#include "control/transport/ctrl_enet_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "network/ENetClient.h"

namespace {

constexpr const char* ENETDRV_kName = "ctrl_client_thread_enet";
constexpr int ENETDRV_kSendPerRound = 500;
constexpr int ENETDRV_kServiceMs = 20;  // the longest wait of a connected round
constexpr int ENETDRV_kConnectWaitMs = 1000;
constexpr int ENETDRV_kFirstConnectAttempts = 7;  // the 8th failure fails the start
constexpr int ENETDRV_kReconnectAttempts = 59;    // the 60th failure gives up
constexpr int ENETDRV_kMinMessage = 2;
constexpr int ENETDRV_kChannel = 0;
// The peer's time-outs (enet_peer_timeout): unanswered reliable packets
// before the peer counts as lost, and the least and most time in ms it may
// stay unanswered.
constexpr uint32_t ENETDRV_kPeerTimeoutLimit = 32;
constexpr uint32_t ENETDRV_kPeerTimeoutMinimumMs = 5000;
constexpr uint32_t ENETDRV_kPeerTimeoutMaximumMs = 100000;
// One peer, one channel, no bandwidth limits.
constexpr AsyncNet::ENetHostLimits ENETDRV_kLimits = {1, 1, 0, 0};
// The most bytes of messages sent and not yet acknowledged by the host.
// The client queue holds at most 211 messages of at most 1024 bytes, so
// this is room for a full queue's burst; a host that floods requests and
// acknowledges the answers slowly (or never) holds the client at this,
// the further answers waiting in (and then dropped at) the client queue.
constexpr size_t ENETDRV_kSendBacklogLimit = 256 * 1024;

std::atomic<int> ENETDRV_serviceMs{ENETDRV_kServiceMs};

}  // namespace

void ctrl_client_enet_set_service_wait(int ms) { ENETDRV_serviceMs = ms > 0 ? ms : ENETDRV_kServiceMs; }

struct EnetLink final : CtrlLink {
    AsyncNet::ENetClient client{ENETDRV_kLimits};
    std::string server;
    int port = 0;
    const std::atomic<int>* enabled = nullptr;  // the control-enabled flag
    bool connected = false;
    bool quietEnd = false;  // the thread ends at once, without the farewell lines
    bool held = false;      // the last send found the backlog full; its message waits queued
    std::string failure;    // the line of the last failed attempt, logged after the body's work
};

namespace {

CtrlLink* ENETDRV_Start(const ctrl_config* config, int)
{
    if (!AsyncNet::enet_support_ready()) {
        ctrl_log("enet_initialize fail");
        return nullptr;
    }
    EnetLink* link = new EnetLink();
    link->server = config->servername;
    link->enabled = config->controlEnabled;
    link->port = int(config->ctrlport & 0xFFFF);
    ctrl_log("%s, servername=%s, port=%d", ENETDRV_kName, link->server.c_str(), link->port);
    ENetAddress address;
    if (!AsyncNet::enet_support_address(link->server.c_str(), link->port, &address)) {
        // An address that does not resolve could never connect.
        ctrl_log("%s, cannot resolve %s", ENETDRV_kName, link->server.c_str());
        delete link;
        return nullptr;
    }
    link->client.set_peer_timeout(ENETDRV_kPeerTimeoutLimit, ENETDRV_kPeerTimeoutMinimumMs,
                                  ENETDRV_kPeerTimeoutMaximumMs);
    link->client.set_send_backlog_limit(ENETDRV_kSendBacklogLimit);
    return link;
}

int ENETDRV_Connect(EnetLink* link)
{
    int made = link->client.connect(link->server.c_str(), link->port);
    if (made == -1) {
        ctrl_log("%s, return NULL;", ENETDRV_kName);
        link->quietEnd = true;
        return CTRL_LINK_BROKEN;
    }
    if (made != 0) {
        link->quietEnd = true;
        link->failure = std::string(ENETDRV_kName) + ", enet_host_connect return null";
        return CTRL_LINK_CANNOT_CONNECT;
    }
    int channel = -1;
    std::string data;
    // The attempt's wait ends early for a stop (the control-enabled flag
    // cleared, and the wake-up that comes with it); a message queued
    // meanwhile does not cut it short.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ENETDRV_kConnectWaitMs);
    const auto left = [&end] {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    };
    const auto enabled = [link] { return link->enabled != nullptr && link->enabled->load() != 0; };
    int code = AsyncNet::ENET_SERVICE_NONE;
    for (;;) {
        code = link->client.service(channel, data, std::max(left(), 0), ctrl_client_queue_signal());
        if (code != AsyncNet::ENET_SERVICE_NONE || !enabled() || left() <= 0) break;
    }
    if (code == AsyncNet::ENET_SERVICE_CONNECT) {
        link->connected = true;
        return CTRL_LINK_CONNECTED;
    }
    link->client.close();
    // Stopped: no attempt failed.
    if (code == AsyncNet::ENET_SERVICE_NONE && !enabled()) return CTRL_LINK_WAITING;
    link->failure = std::string(ENETDRV_kName) +
                    ", enet_host_service failed res=" + std::to_string(code > 0 ? 1 : code) +
                    " type=" + std::to_string(code > 0 ? code : 0);
    return CTRL_LINK_ATTEMPT_FAILED;
}

// The attempt's line comes after its start result and statuses.
void ENETDRV_AfterFailure(CtrlLink* base)
{
    EnetLink* link = static_cast<EnetLink*>(base);
    if (link->failure.empty()) return;
    ctrl_log("%s", link->failure.c_str());
    link->failure.clear();
}

int ENETDRV_Poll(CtrlLink* base)
{
    EnetLink* link = static_cast<EnetLink*>(base);
    if (!link->connected) return ENETDRV_Connect(link);
    int channel = -1;
    std::string data;
    // Input the last round left queued (past its send limit) goes without a
    // wait; otherwise a push raises the signal and ends the wait. A message
    // held for a full backlog waits the whole round: the host's
    // acknowledgements make room, not time.
    const bool held = link->held;
    link->held = false;
    const int wait = !held && ctrl_client_queue_peek() != nullptr ? 0 : ENETDRV_serviceMs.load();
    int code = link->client.service(channel, data, wait, ctrl_client_queue_signal());
    if (code == AsyncNet::ENET_SERVICE_ERROR) {
        ctrl_log("%s enet_host_service error, return\n", ENETDRV_kName);
        return CTRL_LINK_BROKEN;
    }
    if (code == AsyncNet::ENET_SERVICE_DISCONNECT) {
        ctrl_log("%s recv ENET_EVENT_TYPE_DISCONNECT", ENETDRV_kName);
        link->connected = false;
        return CTRL_LINK_LOST;
    }
    if (code == AsyncNet::ENET_SERVICE_RECEIVE) {
        int length = int(data.size());
        if (length >= ENETDRV_kMinMessage) ctrl_client_replay(reinterpret_cast<const uint8_t*>(data.data()), length);
        else ctrl_log("discarding runt control packet: %d < %d\n", length, ENETDRV_kMinMessage);
    }
    return CTRL_LINK_IDLE;
}

bool ENETDRV_Connected(CtrlLink* base) { return static_cast<EnetLink*>(base)->connected; }

int ENETDRV_Send(CtrlLink* base, const uint8_t* message, int length)
{
    EnetLink* link = static_cast<EnetLink*>(base);
    int sent = link->client.send(ENETDRV_kChannel, message, size_t(length));
    if (sent == -4) {
        link->held = true;
        return CTRL_LINK_HOLD;
    }
    if (sent == -3) {
        ctrl_log("%s fatal error, enet_packet_create return null!\n", ENETDRV_kName);
        return CTRL_LINK_HOLD;
    }
    if (sent != 0) {
        ctrl_log("%s failed to send enet control packet\n", ENETDRV_kName);
        return CTRL_LINK_DROPPED;
    }
    return CTRL_LINK_SENT;
}

void ENETDRV_OnConnected(CtrlLink*) { ctrl_log("%s connected!\n", ENETDRV_kName); }

void ENETDRV_Stop(CtrlLink* base)
{
    EnetLink* link = static_cast<EnetLink*>(base);
    if (!link->quietEnd) {
        ctrl_log("failed to connect to  %s:%d\n", link->server.c_str(), link->port);
        if (link->connected) {
            ctrl_log("%s enet_peer_disconnect", ENETDRV_kName);
            // The farewell waits for the host's acknowledgement of what the
            // stop sent last, within the stop's bound; a peer that is not
            // connected (any more) is reset without one.
            if (link->client.disconnect(CTRL_STOP_FLUSH_MS) == 1) {
                ctrl_log("%s Disconnection succeeded.", ENETDRV_kName);
                delete link;
                return;
            }
            ctrl_log("%s force enet_peer_reset", ENETDRV_kName);
        }
        link->client.close();
        ctrl_log("%s exit", ENETDRV_kName);
    }
    delete link;
}

}  // namespace

void ctrl_client_enet_driver_init(CtrlClientDriver* driver)
{
    driver->name = ENETDRV_kName;
    driver->reportsStatus = true;
    driver->setsStartResult = true;
    driver->connectsInPoll = true;
    driver->sendPerRound = ENETDRV_kSendPerRound;
    driver->firstAttempts = ENETDRV_kFirstConnectAttempts;
    driver->reconnectAttempts = ENETDRV_kReconnectAttempts;
    driver->start = ENETDRV_Start;
    driver->poll = ENETDRV_Poll;
    driver->connected = ENETDRV_Connected;
    driver->send = ENETDRV_Send;
    driver->on_connected = ENETDRV_OnConnected;
    driver->stop = ENETDRV_Stop;
    driver->after_failure = ENETDRV_AfterFailure;
}

void ctrl_client_thread_enet(const ctrl_config* config, ctrl_start_result* result)
{
    // ENet never hands over, so nothing outlives the caller's result.
    ctrl_client_run(ctrl_client_driver(CTRL_TRANSPORT_ENET), config,
                    std::shared_ptr<ctrl_start_result>(std::shared_ptr<ctrl_start_result>(), result), 0);
}
