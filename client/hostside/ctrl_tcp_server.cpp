#include "hostside/ctrl_tcp_server.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_tcp_frame.h"
#include "network/EvTcp.h"

namespace {

// `hooksLock` guards `hooks`; set from any thread, read on the loop thread.
std::mutex TCPSRV_hooksLock;
CtrlServerTcpHooks TCPSRV_hooks;

CtrlServerTcpHooks TCPSRV_Hooks()
{
    std::lock_guard<std::mutex> guard(TCPSRV_hooksLock);
    return TCPSRV_hooks;
}

// The current client. `lock` guards `conn`: the loop thread sets and clears
// it, the server thread reads it to send.
struct CurrentClient {
    std::mutex lock;
    AsyncNet::TcpConnPtr conn;

    AsyncNet::TcpConnPtr Get()
    {
        std::lock_guard<std::mutex> guard(lock);
        return conn;
    }
};

void TCPSRV_Dispatch(void*, uint8_t* message, int size)
{
    CtrlServerTcpHooks h = TCPSRV_Hooks();
    if (h.dispatch == nullptr && h.replay == nullptr) {
        // No hooks: the same road as the other server transports.
        ctrl_server_handle_message(message, size);
        return;
    }
    // System messages go only to the dispatch hook; those it declines fall through.
    if (message[2] == CTRLSYS_MSGTYPE_SYSTEM && (h.dispatch == nullptr || h.dispatch(message, size) != 0)) return;
    if (h.replay != nullptr) h.replay(message, size);
}

}  // namespace

void ctrl_server_tcp_set_hooks(const CtrlServerTcpHooks& h)
{
    std::lock_guard<std::mutex> guard(TCPSRV_hooksLock);
    TCPSRV_hooks = h;
}

namespace {

// The server, its event-loop thread and the current client. The loop
// thread touches `current` and the server's callbacks; everything else is
// the server thread's.
struct TcpServerLink final : CtrlServerLink {
    const ctrl_server_config* config = nullptr;
    CurrentClient current;
    AsyncNet::EventLoopThread loopThread;
    std::unique_ptr<AsyncNet::TcpServer> server;
    AsyncNet::TcpConnPtr conn;  // this round's current client
    bool listening = false;
    size_t held = 0;  // length of a message the client's connection had no room for, or 0
};

CtrlServerLink* TCPSRV_Start(const ctrl_server_config* config)
{
    const std::string address = "0.0.0.0:" + std::to_string(config->port);
    ctrl_log("controller serve tcp listen: %s\n", address.c_str());

    TcpServerLink* link = new TcpServerLink();
    link->config = config;
    CurrentClient& current = link->current;
    link->loopThread.Start();
    link->server.reset(new AsyncNet::TcpServer(link->loopThread.loop(), address, "CtrlServer", 0));
    AsyncNet::TcpServer& server = *link->server;
    server.SetMessageCallback([&current](const AsyncNet::TcpConnPtr& conn, AsyncNet::TcpBuffer* buffer) {
        if (conn != current.Get()) {
            // Refused at connect time already; its bytes never reach a handler.
            buffer->RetrieveAll();
            return;
        }
        if (ctrl_tcp_frame(buffer, TCPSRV_Dispatch, nullptr, "controller server tcp",
                           "controller server tcp: WARNING - invalid message with size equal to zero!\n") ==
            CTRL_TCP_FRAME_INVALID)
            conn->Close();
    });
    server.SetConnectionCallback([&current](const AsyncNet::TcpConnPtr& conn) {
        if (conn->IsConnected()) {
            {
                std::lock_guard<std::mutex> guard(current.lock);
                if (current.conn && current.conn->IsConnected()) {
                    // One client at a time: a second peer could otherwise
                    // inject input beside the player.
                    ctrl_log("controller server tcp: refused %s, a client is connected.\n", conn->name().c_str());
                    conn->Close();
                    return;
                }
                ctrl_log("Accept a new connection from %s.\n", conn->name().c_str());
                current.conn = conn;
            }
            if (auto hook = TCPSRV_Hooks().newClient) hook();
            else ctrl_server_notify_new_client();
            return;
        }
        bool wasCurrent;
        {
            std::lock_guard<std::mutex> guard(current.lock);
            wasCurrent = current.conn == conn;
            if (wasCurrent) current.conn.reset();
        }
        if (wasCurrent) {
            if (auto hook = TCPSRV_Hooks().disconnected) hook();
            else ctrl_server_notify_disconnect();
        }
        ctrl_log("Disconnected from %s.\n", conn->name().c_str());
    });
    link->listening = server.Init() && server.Start();
    if (!link->listening) ctrl_log("controller serve tcp: cannot listen on %s\n", address.c_str());
    return link;
}

int TCPSRV_Poll(CtrlServerLink* base)
{
    TcpServerLink* link = static_cast<TcpServerLink*>(base);
    // A server that cannot listen still ends through stop, as it always has.
    if (!link->listening) return CTRL_SERVER_BROKEN;
    link->conn = link->current.Get();
    if (!link->conn || link->conn->IsConnecting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CTRL_SERVER_NEXT_ROUND;
    }
    if (link->held > 0) {
        // A client that reads slower than the host writes: the message
        // waits in the server queue until the connection has room.
        const size_t held = link->held;
        link->held = 0;
        link->conn->WaitForRoom(held, 100);
        return CTRL_SERVER_GOING;
    }
    ctrl_server_queue_wait(link->config->running, 100);
    return CTRL_SERVER_GOING;
}

bool TCPSRV_HasClient(CtrlServerLink* base)
{
    TcpServerLink* link = static_cast<TcpServerLink*>(base);
    return link->conn && link->conn->IsConnected();
}

int TCPSRV_Send(CtrlServerLink* base, const uint8_t* message, int length)
{
    TcpServerLink* link = static_cast<TcpServerLink*>(base);
    if (link->conn->Send(message, size_t(length))) return CTRL_LINK_SENT;
    if (!link->conn->IsConnected()) return CTRL_LINK_DROPPED;
    link->held = size_t(length);
    return CTRL_LINK_HOLD;
}

void TCPSRV_Stop(CtrlServerLink* base)
{
    TcpServerLink* link = static_cast<TcpServerLink*>(base);
    link->conn.reset();
    if (AsyncNet::TcpConnPtr conn = link->current.Get()) conn->Close();
    link->server->Stop();
    link->loopThread.Stop();
    link->server.reset();
    delete link;
    ctrl_log("ctrl_server_thread_evpp tcp exited ");
}

}  // namespace

void ctrl_server_tcp_driver_init(CtrlServerDriver* driver)
{
    driver->name = "ctrl_server_thread_evpp";
    // Without a current client the messages wait all the same: the poll
    // ends such a round before the body drains.
    driver->keepsWithoutClient = false;
    driver->start = TCPSRV_Start;
    driver->poll = TCPSRV_Poll;
    driver->has_client = TCPSRV_HasClient;
    driver->send = TCPSRV_Send;
    driver->stop = TCPSRV_Stop;
}

void ctrl_server_thread_evpp(const ctrl_server_config* config)
{
    ctrl_server_run(ctrl_server_driver(CTRL_TRANSPORT_TCP), config);
}
