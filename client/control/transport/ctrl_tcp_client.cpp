#include "control/transport/ctrl_tcp_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_tcp_frame.h"
#include "control/transport/ctrl_drivers.h"
#include "network/EvTcp.h"

namespace {

constexpr const char* TCPDRV_kName = "ctrl_client_thread_evpp";
std::atomic<int> TCPDRV_retryMs{3000};

// Wakes the client thread when the loop thread sees the connection come or
// go. `lock` guards `changes`; the loop thread writes it, the client
// thread waits for it to change.
struct ConnectionNews {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t changes = 0;

    void Changed()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            changes++;
        }
        changed.notify_all();
    }
    // Waits at most ms for a change of the connection's state.
    void Wait(int ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        uint64_t seen = changes;
        changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return changes != seen; });
    }
};

void TCPDRV_DeliverToReplay(void*, uint8_t* message, int size) { ctrl_client_replay(message, size); }

}  // namespace

void ctrl_client_tcp_set_retry_interval(int ms) { TCPDRV_retryMs = ms > 0 ? ms : 3000; }

namespace {

// The client, its event-loop thread and what the control thread saw of the
// connection. The loop thread touches only `news` and the client's
// callbacks; everything else is the control thread's.
struct TcpLink final : CtrlLink {
    ConnectionNews news;
    AsyncNet::EventLoopThread loopThread;
    std::unique_ptr<AsyncNet::TcpClient> client;
    AsyncNet::TcpConnPtr conn;           // this round's connection
    AsyncNet::TcpConnPtr lastConnected;  // each attempt makes a new connection object
    size_t held = 0;                     // length of a message the connection had no room for, or 0
};

CtrlLink* TCPDRV_Start(const ctrl_config* config, int)
{
    const std::string address = config->servername + ":" + std::to_string(config->ctrlport);
    ctrl_log("controller client tcp connect: %s\n", address.c_str());

    TcpLink* link = new TcpLink();
    // Without its loop's thread (logged) the channel cannot run: the run
    // goes on without control.
    if (!link->loopThread.Start()) {
        delete link;
        return nullptr;
    }
    link->client.reset(new AsyncNet::TcpClient(link->loopThread.loop(), address, "CtrlClient"));
    AsyncNet::TcpClient& client = *link->client;
    client.set_retry_interval_ms(TCPDRV_retryMs.load());
    client.SetMessageCallback([](const AsyncNet::TcpConnPtr& conn, AsyncNet::TcpBuffer* buffer) {
        if (ctrl_tcp_frame(buffer, TCPDRV_DeliverToReplay, nullptr, TCPDRV_kName,
                           "ctrl_client_thread_evpp: WARNING - invalid message with size equal to zero!\n") ==
            CTRL_TCP_FRAME_INVALID)
            conn->Close();
    });
    ConnectionNews* news = &link->news;
    client.SetConnectionCallback([news](const AsyncNet::TcpConnPtr& conn) {
        ctrl_log(conn->IsConnected() ? "controller client tcp : Connected\n"
                                     : "controller client tcp : Disconnected\n");
        news->Changed();
    });
    client.Connect();
    return link;
}

// Input queued while the first connection is being made (the start-up's
// start-encode request among it) goes out once it stands (the driver keeps
// early input). Later, input made while the connection is down is dropped.
int TCPDRV_Poll(CtrlLink* base)
{
    TcpLink* link = static_cast<TcpLink*>(base);
    AsyncNet::TcpConnPtr conn = link->client->conn();
    link->conn = conn;
    bool connected = conn && conn->IsConnected();
    if (!conn || conn->IsConnecting() || (!link->lastConnected && !connected)) {
        link->news.Wait(100);
        return CTRL_LINK_WAITING;
    }
    if (connected && conn != link->lastConnected) {
        link->lastConnected = conn;
        link->held = 0;
        return CTRL_LINK_CONNECTED;
    }
    if (link->held > 0) {
        // The host takes our bytes slower than we make them: the message
        // stays queued until the connection has room for it, and new
        // messages meet a full client queue meanwhile.
        const size_t held = link->held;
        link->held = 0;
        conn->WaitForRoom(held, 100);
        return CTRL_LINK_IDLE;
    }
    ctrl_client_queue_wait(100);
    return CTRL_LINK_IDLE;
}

bool TCPDRV_Connected(CtrlLink* base)
{
    TcpLink* link = static_cast<TcpLink*>(base);
    return link->conn && link->conn->IsConnected();
}

int TCPDRV_Send(CtrlLink* base, const uint8_t* message, int length)
{
    TcpLink* link = static_cast<TcpLink*>(base);
    if (link->conn->Send(message, size_t(length))) return CTRL_LINK_SENT;
    if (!link->conn->IsConnected()) return CTRL_LINK_DROPPED;
    link->held = size_t(length);
    return CTRL_LINK_HOLD;
}

void TCPDRV_Stop(CtrlLink* base)
{
    TcpLink* link = static_cast<TcpLink*>(base);
    ctrl_log("ctrl_client_thread_evpp client.Disconnect");
    // What the stop queued last (a prompt's cancel) is written before the
    // connection closes.
    link->client->Disconnect(CTRL_STOP_FLUSH_MS);
    ctrl_log("ctrl_client_thread_evpp loop_thread.Stop");
    link->loopThread.Stop();
    link->conn.reset();
    link->lastConnected.reset();
    link->client.reset();
    delete link;
    ctrl_log("ctrl_client_thread_evpp leave!");
}

}  // namespace

void ctrl_client_tcp_driver_init(CtrlClientDriver* driver)
{
    driver->name = TCPDRV_kName;
    // No statuses and no start result: the start-up does not wait for TCP.
    driver->keepsEarlyInput = true;
    driver->start = TCPDRV_Start;
    driver->poll = TCPDRV_Poll;
    driver->connected = TCPDRV_Connected;
    driver->send = TCPDRV_Send;
    driver->stop = TCPDRV_Stop;
}

void ctrl_client_thread_evpp(const ctrl_config* config)
{
    // TCP sets no start result; nobody waits for one.
    ctrl_client_run(ctrl_client_driver(CTRL_TRANSPORT_TCP), config, nullptr, 0);
}
