/*
 * Runs the QuickNet control connection as a chain of thread bodies. Each body makes an endpoint
 * (through the factory when one is set), connects with an 8 s or 60 s timeout, and, once
 * connected, pumps receive, send and Update with a 1 ms wait while the control-enabled flag holds.
 * A loss or a reported network change ends the body after it starts a successor through
 * ThreadChain with `reconnection` one higher. The chain keeps the newest successor so the control
 * thread can join them all. The network-change state moves from 0 to 1 in the registry callback,
 * to 2 when a body tears down for it, and back to 0 when the successor connects.
 */
#include "control/ctrl_quicknet_client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/ctrl_log.h"
#include "control/ctrl_queue.h"
#include "core/control_stream.h"
#include "core/network_change.h"
#include "quicknet/QuickClient.h"

namespace {

constexpr const char* kName = "ctrl_client_thread_quicknet";
constexpr const char* kOptions = "session.nodelay=1;kcp.interval=1;kcp.nodelay=1;kcp.resend=2;kcp.nc=1;fec.n=5;fec.k=4";
constexpr int kChannel = 1;
constexpr int kKeepaliveMs = 10000;
constexpr int kPingTimeoutMs = 5000;
constexpr int kFirstConnectTimeoutMs = 8000;
constexpr int kReconnectTimeoutMs = 60000;
constexpr int kReceiveBuffer = 2048;
// The GetStatus value of a failed attempt or session.
constexpr int kStatusFailed = 5;

// Values of g_networkChange; ctrl_client_network_change_state returns them as 0, 1 and 2.
enum { kQuiet = 0, kChangeReported = 1, kReconnectingAfterChange = 2 };

std::atomic<int> g_networkChange{kQuiet};
// Starts at 1, but the control thread clears it before the first body runs.
std::atomic<int> g_retry{1};
std::atomic<CtrlQuicknetLinkFactory> g_factory{nullptr};

class QuickClientLink : public CtrlQuicknetLink {
public:
    void SetKeepalive(int ms) override { client_.SetKeepalive(ms); }
    void SetTimeout(int pingMs, int connectMs) override { client_.SetTimeout(pingMs, connectMs); }
    bool Connect(const char* host, int port) override { return client_.Connect(host, port); }
    int SetOptions(const char* text) override { return client_.SetOptions(text); }
    void Update() override { client_.Update(); }
    bool IsConnected() override { return client_.IsConnected(); }
    int GetStatus() override { return client_.GetStatus(); }
    int Recv(int* channel, void* buffer, int size) override { return client_.Recv(channel, buffer, size); }
    bool Send(int channel, const void* bytes, int length, int limit) override
    {
        return client_.Send(channel, bytes, length, limit);
    }
    void Wait(int ms) override { client_.Wait(ms); }
    void Disconnect() override { client_.Disconnect(); }

private:
    QuickNet::QuickClient client_;
};

// Each body gets its own endpoint; without a factory it is the real QuickNet client.
std::unique_ptr<CtrlQuicknetLink> NewLink()
{
    CtrlQuicknetLinkFactory factory = g_factory.load();
    return factory ? factory() : std::unique_ptr<CtrlQuicknetLink>(new QuickClientLink());
}

// The QuickNet threads after the first: the current one is held here so
// that it can be joined. A new thread joins the one it replaces (that one
// ends right after starting it) unless the control thread has already
// taken it to join.
class ThreadChain {
public:
    // The new thread owns the one it replaces and joins it before running `body`, so the caller's
    // thread is joined by its successor. The first body runs on the control thread itself, so its
    // handOver finds `current_` empty.
    template <typename Body>
    void handOver(Body body)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::thread previous = std::move(current_);
        current_ = std::thread([previous = std::move(previous), body = std::move(body)]() mutable {
            if (previous.joinable()) previous.join();
            body();
        });
    }

    // Loops because the thread just joined may have handed over a new one meanwhile. For example,
    // joining B while B starts C leaves C in `current_`, and the next pass joins C. It ends only
    // after finding nothing joinable.
    void joinAll()
    {
        for (;;) {
            std::thread thread;
            {
                std::lock_guard<std::mutex> guard(lock_);
                thread = std::move(current_);
            }
            if (!thread.joinable()) return;
            thread.join();
        }
    }

private:
    std::mutex lock_;
    std::thread current_;  // guarded by lock_
};

ThreadChain g_chain;

bool Enabled(const ctrl_config* config) { return config->controlEnabled && config->controlEnabled->load() != 0; }

void StartSuccessor(const ctrl_config* config, const std::shared_ptr<ctrl_start_result>& result, int reconnection)
{
    // The lambda holds a share of the start result, so it lives as long as any body does.
    g_chain.handOver([config, result, reconnection] { ctrl_client_thread_quicknet(config, result, reconnection); });
}

}  // namespace

void ctrl_client_quicknet_receive(CtrlQuicknetLink& link, std::vector<uint8_t>& buffer)
{
    for (;;) {
        int channel = 0;
        int length = link.Recv(&channel, buffer.data(), int(buffer.size()));
        // -2 means the message did not fit and is still waiting; a call with a null buffer then
        // gives its length.
        if (length == -2) {
            const int needed = link.Recv(&channel, nullptr, 0);
            if (needed <= 0) return;
            // A message of, say, 70000 bytes is read whole into a throwaway buffer and dropped,
            // and the loop moves on to the next message.
            if (needed > kCtrlQuicknetLargestMessage) {
                std::vector<uint8_t> discard(size_t(needed), 0);
                // A short read here ends this round's receive.
                if (link.Recv(&channel, discard.data(), needed) != needed) return;
                ctrl_log("%s: host message of %d bytes is larger than %d, dropped\n", kName, needed,
                         kCtrlQuicknetLargestMessage);
                continue;
            }
            // A 3000-byte message grows the 2048-byte buffer to 3000 and is read again; the buffer
            // stays that size for later rounds.
            if (size_t(needed) > buffer.size()) buffer.resize(size_t(needed));
            length = link.Recv(&channel, buffer.data(), int(buffer.size()));
        }
        // -1 (nothing waiting) or a failed retry ends the round.
        if (length <= 0) return;
        ctrl_client_replay(buffer.data(), length);
    }
}

namespace {

// Sends every waiting message on channel 1 while connected; the rest are
// dropped with their slot.
void SendAll(CtrlQuicknetLink& link)
{
    while (void* slot = ctrl_client_queue_peek()) {
        if (link.IsConnected()) link.Send(kChannel, ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot), -1);
        ctrl_client_queue_release(slot);
    }
}

}  // namespace

void ctrl_client_quicknet_set_link_factory(CtrlQuicknetLinkFactory factory) { g_factory = factory; }

void ctrl_set_retry_flag(int value) { g_retry = value; }
// Only bit 0 counts, so a value of 2 reads as 0.
int ctrl_get_retry_flag() { return g_retry.load() & 1; }

void ctrl_client_network_change_callback()
{
    ctrl_log("%s: networkChangeNotifyReceive:%d\n", "ctrl_client_network_change_callback", g_networkChange.load());
    // Overwrites any state, including 2, so a change during a reconnection triggers another
    // handover once the successor connects.
    g_networkChange = kChangeReported;
}

int ctrl_client_network_change_state() { return g_networkChange.load(); }

void ctrl_client_thread_quicknet(const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
                                 int reconnection)
{
    ctrl_client_report_status(CTRL_STATUS_THREAD_STARTED);
    // Each body starts with a 2048-byte receive buffer.
    std::vector<uint8_t> buffer(kReceiveBuffer);
    std::unique_ptr<CtrlQuicknetLink> link = NewLink();
    const int port = int(config->ctrlport);
    const std::string address = config->servername + ":" + std::to_string(port);

    link->SetKeepalive(kKeepaliveMs);
    int timeout = kFirstConnectTimeoutMs;
    // Reconnection bodies get the 60 s connect timeout and report status 2 instead of 1.
    if (reconnection > 0) {
        ctrl_client_report_status(CTRL_STATUS_RECONNECT_THREAD);
        timeout = kReconnectTimeoutMs;
    } else {
        ctrl_client_report_status(CTRL_STATUS_FIRST_ATTEMPT);
    }
    ctrl_log("%s: new connect:%s, timeout=%d\n", kName, address.c_str(), timeout);
    link->SetTimeout(kPingTimeoutMs, timeout);
    // Connection progress is read in the loop through IsConnected and GetStatus.
    link->Connect(config->servername.c_str(), port);
    link->SetOptions(kOptions);

    bool wasConnected = false;
    while (Enabled(config)) {
        link->Update();
        // Taken once connected, and kept after a loss so the loss can be handled below.
        if (wasConnected || link->IsConnected()) {
            const bool connected = link->IsConnected();
            if (wasConnected && !connected) {
                ctrl_client_report_status(CTRL_STATUS_LOST);
                link->Disconnect();
                StartSuccessor(config, result, reconnection + 1);
                ctrl_log("%s: disconnected, new connect1:%s\n", kName, address.c_str());
                break;
            }
            // Runs once per body, on the first connected round.
            if (!wasConnected) {
                ctrl_client_queue_clear();
                result->set(0);
                ctrl_client_report_status(CTRL_STATUS_CONNECTED);
                // Reached in a successor started by a network change: stage 2 is reported and the
                // state returns to quiet.
                if (g_networkChange.load() == kReconnectingAfterChange) {
                    NetworkChangeProcessCallback(NETWORK_CHANGE_CONTROL_CLIENT, 2, 1);
                    g_networkChange = kQuiet;
                }
                requestIdrOnDemandStrict();
                wasConnected = true;
                ctrl_log("%s: status change:%s connect sucess \n", kName, address.c_str());
            }
            // A change reported while connected tears this body down even though the link still
            // works.
            if (g_networkChange.load() == kChangeReported) {
                ctrl_client_report_status(CTRL_STATUS_LOST);
                link->Disconnect();
                // Stage 1 is told before the successor can connect and tell stage 2.
                g_networkChange = kReconnectingAfterChange;
                NetworkChangeProcessCallback(NETWORK_CHANGE_CONTROL_CLIENT, 1, 1);
                StartSuccessor(config, result, reconnection + 1);
                ctrl_log("%s: network changed, new connect:%s\n", kName, address.c_str());
                break;
            }
            ctrl_client_quicknet_receive(*link, buffer);
            SendAll(*link);
            link->Update();
            link->Wait(1);
        } else {
            // In the not-connected branch, status 5 means this attempt failed.
            if (link->GetStatus() == kStatusFailed) {
                ctrl_client_report_status(CTRL_STATUS_LOST);
                if (reconnection > 0) {
                    if (!ctrl_get_retry_flag()) {
                        ctrl_client_report_status(CTRL_STATUS_GAVE_UP);
                        break;
                    }
                    // Marking the body as connected makes the next round take the loss path, which
                    // reports LOST, disconnects and starts a successor with `reconnection + 1`.
                    wasConnected = true;
                } else {
                    // A failed first attempt fails the start, but the body keeps polling every 100
                    // ms while the flag is set.
                    result->set(-1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ctrl_log("ctrl_client_thread_quicknet exited");
    // Runs on every exit from the loop, including after the handover paths already disconnected.
    link->Disconnect();
}

// Called by the control thread after its first body returns.
void ctrl_client_quicknet_join() { g_chain.joinAll(); }
