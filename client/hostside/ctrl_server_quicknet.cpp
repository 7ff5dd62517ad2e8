/*
 * The QuickNet server driver listens on the port, then drains every pending event each round. A
 * new session becomes the client, and a later one replaces it. A closed session clears the client
 * only when it is the current one, and only the current session's messages reach the shared
 * incoming path. A message too big for the buffer is read out and dropped. An unknown event pauses
 * the round for 10 ms. Sends go on channel 1, and rest waits up to 1 ms or until the server
 * queue's signal.
 */
#include "hostside/ctrl_server_quicknet.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "quicknet/QuickServer.h"

namespace {

constexpr const char* QUICKSRV_kName = "ctrl_server_thread_quicknet";
// Applied to each new session as it arrives.
constexpr const char* QUICKSRV_kClientOptions =
    "session.nodelay=1;kcp.interval=1;kcp.nodelay=1;kcp.resend=2;kcp.nc=1;fec.n=5;fec.k=4";
constexpr int QUICKSRV_kChannel = 1;
// A message larger than this makes Read return -2.
constexpr int QUICKSRV_kReceiveBuffer = 2048;

enum { kEventNewSession = 0, kEventClosed = 1, kEventMessage = 2 };

struct QuicknetServerLink final : CtrlServerLink {
    // One buffer is reused for every Read; a message's bytes are valid only until the next Read.
    std::vector<char> buffer = std::vector<char>(QUICKSRV_kReceiveBuffer);
    QuickNet::QuickServer server;
    // New sessions overwrite it, so the latest session is always the client.
    uint32_t client = 0;  // the current session's hid; 0: none
};

CtrlServerLink* QUICKSRV_Start(const ctrl_server_config* config)
{
    const std::string address = "0.0.0.0:" + std::to_string(config->port);
    QuicknetServerLink* link = new QuicknetServerLink();
    // On failure the link is freed here and null ends the body, which then never calls stop.
    if (!link->server.Startup(config->port, "*")) {
        ctrl_log("ctrl_server_thread_quicknet start fail listen: %s", address.c_str());
        delete link;
        return nullptr;
    }
    link->server.SetInterval(1);
    ctrl_log("%s: new listen:%s\n", QUICKSRV_kName, address.c_str());
    return link;
}

int QUICKSRV_Poll(CtrlServerLink* base)
{
    QuicknetServerLink* link = static_cast<QuicknetServerLink*>(base);
    QuickNet::QuickServer& server = link->server;
    std::vector<char>& buffer = link->buffer;
    // A round now, whatever the round interval says: the wait that ended
    // the last round ended because datagrams or messages came.
    server.Update(true);
    for (;;) {
        int event = 0;
        uint32_t wparam = 0, lparam = 0;
        // Read returns -1 when no events are left, -2 when the message does not fit the buffer,
        // and otherwise the message length.
        int length = server.Read(&event, &wparam, &lparam, buffer.data(), int(buffer.size()));
        if (length == -1) break;
        if (length == -2) {
            // No client message is this large: take it out and drop it.
            const int needed = server.Read(&event, &wparam, nullptr, nullptr, 0);
            std::vector<char> discard(size_t(needed > 0 ? needed : 0));
            // Reading the message into the discard buffer removes it, so the loop does not meet it
            // again.
            server.Read(&event, &wparam, &lparam, discard.data(), int(discard.size()));
            ctrl_log("%s: message of %d bytes from %u dropped\n", QUICKSRV_kName, needed, unsigned(wparam));
            continue;
        }
        const uint32_t hid = wparam;
        if (event == kEventNewSession) {
            // There is no check for a served client: the new session replaces it, and messages
            // from the old one are dropped below.
            link->client = hid;
            server.SetOptions(hid, QUICKSRV_kClientOptions);
            ctrl_server_notify_new_client();
            ctrl_log("%s: new connect:%u\n", QUICKSRV_kName, unsigned(hid));
        } else if (event == kEventClosed) {
            ctrl_log("%s: disconnect:%u\n", QUICKSRV_kName, unsigned(hid));
            server.Close(hid, 0);
            // A session the client has already replaced leaves the new one current.
            if (hid == link->client) link->client = 0;
        } else if (event == kEventMessage) {
            if (hid == link->client) ctrl_server_handle_message(reinterpret_cast<uint8_t*>(buffer.data()), length);
            else ctrl_log("%s: message from %u, which is not the client, dropped\n", QUICKSRV_kName, unsigned(hid));
        } else {
            // The events after this one stay queued for the next poll; the body skips the drain
            // and rest this round.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return CTRL_SERVER_NEXT_ROUND;
        }
    }
    // Reached only when Read reports -1, meaning no events are left.
    return CTRL_SERVER_GOING;
}

bool QUICKSRV_HasClient(CtrlServerLink* base)
{
    QuicknetServerLink* link = static_cast<QuicknetServerLink*>(base);
    // hid 0 stands for no client.
    return link->client != 0;
}

int QUICKSRV_Send(CtrlServerLink* base, const uint8_t* message, int length)
{
    QuicknetServerLink* link = static_cast<QuicknetServerLink*>(base);
    // The result of Send is ignored; every message is reported as sent.
    link->server.Send(link->client, QUICKSRV_kChannel, message, length, -1);
    return CTRL_LINK_SENT;
}

void QUICKSRV_Rest(CtrlServerLink* base)
{
    QuicknetServerLink* link = static_cast<QuicknetServerLink*>(base);
    // false lets the round interval decide whether a round runs, unlike the forced round in poll.
    link->server.Update(false);
    // Ends at once for a message queued since the round's drain (or a
    // wake-up to stop) and clears the signal before the next drain.
    link->server.Wait(1, ctrl_server_queue_signal());
}

void QUICKSRV_Stop(CtrlServerLink* base)
{
    QuicknetServerLink* link = static_cast<QuicknetServerLink*>(base);
    // Logged before and after Shutdown.
    ctrl_log("ctrl_server_thread_quicknet exited 1");
    link->server.Shutdown();
    ctrl_log("ctrl_server_thread_quicknet exited 2");
    delete link;
}

}  // namespace

void ctrl_server_quicknet_driver_init(CtrlServerDriver* driver)
{
    driver->name = QUICKSRV_kName;
    // Messages queued while no session is the client are dropped.
    driver->keepsWithoutClient = false;
    // sendPerRound stays 0, so each drain sends every waiting message; rest is set here, so the
    // look-up leaves it as it is.
    driver->start = QUICKSRV_Start;
    driver->poll = QUICKSRV_Poll;
    driver->has_client = QUICKSRV_HasClient;
    driver->send = QUICKSRV_Send;
    driver->rest = QUICKSRV_Rest;
    driver->stop = QUICKSRV_Stop;
}

QuickNet::QuickServer* ctrl_server_quicknet_endpoint(CtrlServerLink* link)
{
    // Only valid for a link that QUICKSRV_Start made.
    return &static_cast<QuicknetServerLink*>(link)->server;
}

void ctrl_server_thread_quicknet(const ctrl_server_config* config)
{
    // Runs the shared server body with the table's QuickNet driver.
    ctrl_server_run(ctrl_server_driver(CTRL_TRANSPORT_QUICKNET), config);
}
