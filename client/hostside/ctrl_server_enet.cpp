#include "hostside/ctrl_server_enet.h"

#include <atomic>
#include <string>

#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "network/ENetServer.h"

namespace {

constexpr const char* ENETSRV_kName = "ctrl_server_thread_enet";
constexpr int ENETSRV_kSendPerRound = 500;
constexpr int ENETSRV_kServiceMs = 100;  // the longest wait of a round
constexpr int ENETSRV_kMinMessage = 2;
constexpr int ENETSRV_kChannel = 0;
// Four peers, two channels, no bandwidth limits.
constexpr AsyncNet::ENetHostLimits ENETSRV_kLimits = {4, 2, 0, 0};

std::atomic<int> ENETSRV_serviceMs{ENETSRV_kServiceMs};

}  // namespace

void ctrl_server_enet_set_service_wait(int ms) { ENETSRV_serviceMs = ms > 0 ? ms : ENETSRV_kServiceMs; }

namespace {

struct EnetServerLink final : CtrlServerLink {
    AsyncNet::ENetServer server{ENETSRV_kLimits};
    bool hasClient = false;
    uint32_t client = 0;  // the served peer's identifier, while hasClient
};

CtrlServerLink* ENETSRV_Start(const ctrl_server_config* config)
{
    EnetServerLink* link = new EnetServerLink();
    if (link->server.start(config->port) != 0) {
        delete link;
        return nullptr;
    }
    ctrl_log("controller server udp listen: 0.0.0.0:%d\n", static_cast<int>(config->port));
    return link;
}

void ENETSRV_LogNewPeer(EnetServerLink* link, uint32_t id)
{
    uint32_t a = 0;  // network order in memory
    link->server.peer_host(id, &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    ctrl_log("a new client connected from %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
}

// Both peers are known and come from one IPv4 address.
bool ENETSRV_SameHost(EnetServerLink* link, uint32_t a, uint32_t b)
{
    uint32_t hostA = 0, hostB = 0;
    return link->server.peer_host(a, &hostA) && link->server.peer_host(b, &hostB) && hostA == hostB;
}

int ENETSRV_Poll(CtrlServerLink* base)
{
    EnetServerLink* link = static_cast<EnetServerLink*>(base);
    uint32_t id = 0;
    int channel = -1;
    std::string data;
    // Messages the last round left for the client (past its send limit) go
    // without a wait; otherwise a push raises the signal and ends the wait.
    // Without a client they stay queued, and the round waits.
    const int wait = link->hasClient && ctrl_server_queue_peek() != nullptr ? 0 : ENETSRV_serviceMs.load();
    switch (link->server.service(id, channel, data, wait, ctrl_server_queue_signal())) {
    case AsyncNet::ENET_SERVICE_ERROR:
        ctrl_log("%s enet_host_service error, return\n", ENETSRV_kName);
        return CTRL_SERVER_BROKEN;
    case AsyncNet::ENET_SERVICE_RECEIVE: {
        int length = int(data.size());
        if (!link->hasClient || id != link->client)
            // Only the client that was accepted may steer the host.
            ctrl_log("control server: data from a peer that is not the client dropped\n");
        else if (length >= ENETSRV_kMinMessage)
            ctrl_server_handle_message(reinterpret_cast<uint8_t*>(&data[0]), length);
        else ctrl_log("discarding invalidate control packet: %d < %d\n", length, ENETSRV_kMinMessage);
        break;
    }
    case AsyncNet::ENET_SERVICE_DISCONNECT:
        if (link->hasClient && id == link->client) {
            ctrl_log("ctrl stream client disconnected.\n");
            link->hasClient = false;
        }
        break;
    case AsyncNet::ENET_SERVICE_CONNECT:
        ENETSRV_LogNewPeer(link, id);
        if (link->hasClient && ENETSRV_SameHost(link, link->client, id)) {
            // The client connects again from its address: the connection
            // we hold is one it has dropped (a lost or forged disconnect),
            // which ENet would only time out seconds later. Refusing the new
            // one meanwhile would lose its input and have it reconnect in a
            // loop.
            ctrl_log("control server: the client connected again, its earlier connection is dropped\n");
            link->server.drop(link->client);
            link->hasClient = false;
        }
        if (link->hasClient) {
            // One client at a time: a second one is turned away.
            ctrl_log("control server: a client is already served, new peer refused\n");
            link->server.disconnect(id);
            break;
        }
        link->hasClient = true;
        link->client = id;
        ctrl_server_notify_new_client();
        break;
    default:
        break;
    }
    return CTRL_SERVER_GOING;
}

bool ENETSRV_HasClient(CtrlServerLink* base)
{
    EnetServerLink* link = static_cast<EnetServerLink*>(base);
    return link->hasClient;
}

int ENETSRV_Send(CtrlServerLink* base, const uint8_t* message, int length)
{
    EnetServerLink* link = static_cast<EnetServerLink*>(base);
    int sent = link->server.send(link->client, ENETSRV_kChannel, message, size_t(length));
    if (sent == -3) {
        ctrl_log("%s fatal error, enet_packet_create return null!\n", ENETSRV_kName);
        return CTRL_LINK_HOLD;
    }
    if (sent != 0) {
        ctrl_log("failed to send enet control packet\n");
        return CTRL_LINK_DROPPED;
    }
    return CTRL_LINK_SENT;
}

void ENETSRV_Stop(CtrlServerLink* base)
{
    EnetServerLink* link = static_cast<EnetServerLink*>(base);
    ctrl_log("end %s\n", ENETSRV_kName);
    delete link;
}

}  // namespace

void ctrl_server_enet_driver_init(CtrlServerDriver* driver)
{
    driver->name = ENETSRV_kName;
    driver->keepsWithoutClient = true;
    driver->sendPerRound = ENETSRV_kSendPerRound;
    driver->start = ENETSRV_Start;
    driver->poll = ENETSRV_Poll;
    driver->has_client = ENETSRV_HasClient;
    driver->send = ENETSRV_Send;
    driver->stop = ENETSRV_Stop;
}

void ctrl_server_thread_enet(const ctrl_server_config* config)
{
    ctrl_server_run(ctrl_server_driver(CTRL_TRANSPORT_ENET), config);
}
