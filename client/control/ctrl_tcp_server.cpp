/*
 * Listens for one control client on all IPv4 interfaces at the configured port and moves control
 * messages both ways. A loop thread runs the server's callbacks. The connection callback admits
 * one peer at a time into CurrentClient and reports arrivals and departures to the hooks or to the
 * default notifiers. The message callback frames the current client's bytes with ctrl_tcp_frame
 * and passes each message to Dispatch. Meanwhile the calling thread drains the server queue into
 * the current connection until the running flag clears, then closes the client and stops the
 * server and its loop.
 */
#include "control/ctrl_tcp_server.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "control/ctrl_log.h"
#include "control/ctrl_msg.h"
#include "control/ctrl_queue.h"
#include "control/ctrl_tcp_client.h"
#include "network/EvTcp.h"

namespace {

// `hooksLock` guards `hooks`; set from any thread, read on the loop thread.
std::mutex hooksLock;
CtrlServerTcpHooks hooks;

// Returns a copy, so callers run the hooks without holding hooksLock, and a concurrent
// ctrl_server_tcp_set_hooks cannot change the table in the middle of a call.
CtrlServerTcpHooks Hooks()
{
    std::lock_guard<std::mutex> guard(hooksLock);
    return hooks;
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

void Dispatch(void*, uint8_t* message, int size)
{
    CtrlServerTcpHooks h = Hooks();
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
    std::lock_guard<std::mutex> guard(hooksLock);
    hooks = h;
}

void ctrl_server_thread_evpp(const ctrl_server_config* config)
{
    // A null running pointer counts as stopped, so the send loop never starts.
    auto running = [config] { return config->running != nullptr && config->running->load() != 0; };
    const std::string address = "0.0.0.0:" + std::to_string(config->port);
    ctrl_log("controller serve tcp listen: %s\n", address.c_str());

    CurrentClient current;
    AsyncNet::EventLoopThread loopThread;
    loopThread.Start();
    {
        AsyncNet::TcpServer server(loopThread.loop(), address, "CtrlServer", 0);
        server.SetMessageCallback([&current](const AsyncNet::TcpConnPtr& conn, AsyncNet::TcpBuffer* buffer) {
            if (conn != current.Get()) {
                // Refused at connect time already; its bytes never reach a handler.
                buffer->RetrieveAll();
                return;
            }
            if (ctrl_tcp_frame(buffer, Dispatch, nullptr, "controller server tcp",
                               "controller server tcp: WARNING - invalid message with size equal to zero!\n") ==
                CTRL_TCP_FRAME_INVALID)
                conn->Close();
        });
        server.SetConnectionCallback([&current](const AsyncNet::TcpConnPtr& conn) {
            if (conn->IsConnected()) {
                {
                    std::lock_guard<std::mutex> guard(current.lock);
                    // A current connection that is no longer connected does not block the new
                    // peer; the new peer replaces it.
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
                if (auto hook = Hooks().newClient) hook();
                else ctrl_server_notify_new_client();
                return;
            }
            bool wasCurrent;
            {
                std::lock_guard<std::mutex> guard(current.lock);
                // A refused peer never became current, so its close is logged but reaches no
                // disconnect hook or notifier.
                wasCurrent = current.conn == conn;
                if (wasCurrent) current.conn.reset();
            }
            if (wasCurrent) {
                if (auto hook = Hooks().disconnected) hook();
                else ctrl_server_notify_disconnect();
            }
            ctrl_log("Disconnected from %s.\n", conn->name().c_str());
        });
        if (!server.Init() || !server.Start()) {
            ctrl_log("controller serve tcp: cannot listen on %s\n", address.c_str());
        } else {
            while (running()) {
                AsyncNet::TcpConnPtr conn = current.Get();
                // Polls every 100 ms until a client is current; queued messages stay queued
                // meanwhile.
                if (!conn || conn->IsConnecting()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                if (ctrl_server_queue_wait(config->running, 100) == nullptr) continue;
                // Drains everything queued. A slot is released even when the peer has gone, so
                // messages queued for a dropped client are discarded rather than sent.
                while (void* slot = ctrl_server_queue_peek()) {
                    if (conn->IsConnected()) conn->Send(ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot));
                    ctrl_server_queue_release(slot);
                }
            }
        }
        // The client is closed before the server stops, and the loop thread that runs the
        // callbacks stops last.
        if (AsyncNet::TcpConnPtr conn = current.Get()) conn->Close();
        server.Stop();
        loopThread.Stop();
    }
    ctrl_log("ctrl_server_thread_evpp tcp exited ");
}
