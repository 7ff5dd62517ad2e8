#include "control/ctrl_tcp_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ctrl_log.h"
#include "control/ctrl_msg.h"

namespace {

std::atomic<CtrlTcpReplayFunction> g_replay{nullptr};
std::atomic<int> g_retryMs{3000};

constexpr int kHeaderSize = int(sizeof(ctrlmsg_header));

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

void DeliverToReplay(void*, uint8_t* message, int size)
{
    if (CtrlTcpReplayFunction handler = g_replay.load()) handler(message, size);
}

bool Enabled(const ctrl_config* config)
{
    return config->controlEnabled != nullptr && config->controlEnabled->load() != 0;
}

}  // namespace

void ctrl_client_tcp_set_replay(CtrlTcpReplayFunction handler) { g_replay = handler; }

void ctrl_client_tcp_set_retry_interval(int ms) { g_retryMs = ms > 0 ? ms : 3000; }

int ctrl_tcp_frame(AsyncNet::TcpBuffer* buffer, void (*deliver)(void* context, uint8_t* message, int size),
                   void* context, const char* owner, const char* zeroWarning)
{
    std::vector<uint8_t> message;
    while (buffer->length() >= 2) {
        int size = buffer->PeekUint16();
        if (size < kHeaderSize) {
            // The size comes from the wire: below the header nothing can be
            // delimited any more, and waiting would stall the stream for good.
            if (size == 0)
                ctrl_log("%s", zeroWarning);
            else
                ctrl_log("%s: WARNING - invalid message with size %d shorter than its header!\n", owner, size);
            buffer->RetrieveAll();
            return CTRL_TCP_FRAME_INVALID;
        }
        if (buffer->length() < size_t(size)) break;
        // A copy: the handler may keep reading while the buffer grows.
        message.assign(buffer->data(), buffer->data() + size);
        buffer->Retrieve(size_t(size));
        deliver(context, message.data(), size);
    }
    return CTRL_TCP_FRAME_WAIT;
}

void ctrl_client_thread_evpp(const ctrl_config* config)
{
    const std::string address = config->servername + ":" + std::to_string(config->ctrlport);
    ctrl_log("controller client tcp connect: %s\n", address.c_str());

    ConnectionNews news;
    AsyncNet::EventLoopThread loopThread;
    loopThread.Start();
    {
        AsyncNet::TcpClient client(loopThread.loop(), address, "CtrlClient");
        client.set_retry_interval_ms(g_retryMs.load());
        client.SetMessageCallback([](const AsyncNet::TcpConnPtr& conn, AsyncNet::TcpBuffer* buffer) {
            if (ctrl_tcp_frame(buffer, DeliverToReplay, nullptr, "ctrl_client_thread_evpp",
                               "ctrl_client_thread_evpp: WARNING - invalid message with size equal to zero!\n") ==
                CTRL_TCP_FRAME_INVALID)
                conn->Close();
        });
        client.SetConnectionCallback([&news](const AsyncNet::TcpConnPtr& conn) {
            ctrl_log(conn->IsConnected() ? "controller client tcp : Connected\n"
                                         : "controller client tcp : Disconnected\n");
            news.Changed();
        });
        client.Connect();

        // Input queued while the first connection is being made (the
        // start-up's start-encode request among it) goes out once it stands.
        // Later, input made while the connection is down is dropped, and the
        // queue is cleared on reconnection so nothing stale is replayed.
        AsyncNet::TcpConnPtr lastConnected;  // each attempt makes a new connection object
        while (Enabled(config)) {
            AsyncNet::TcpConnPtr conn = client.conn();
            bool connected = conn && conn->IsConnected();
            if (!conn || conn->IsConnecting() || (!lastConnected && !connected)) {
                news.Wait(100);
                continue;
            }
            if (connected && conn != lastConnected) {
                if (lastConnected) ctrl_client_queue_clear();
                lastConnected = conn;
            }
            if (ctrl_client_queue_wait(100) == nullptr) continue;
            while (void* slot = ctrl_client_queue_peek()) {
                if (conn->IsConnected()) conn->Send(ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot));
                ctrl_client_queue_release(slot);
            }
        }
        ctrl_log("ctrl_client_thread_evpp client.Disconnect");
        client.Disconnect();
        ctrl_log("ctrl_client_thread_evpp loop_thread.Stop");
        loopThread.Stop();
    }
    ctrl_log("ctrl_client_thread_evpp leave!");
}
