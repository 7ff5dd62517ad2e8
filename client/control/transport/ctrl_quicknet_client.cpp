#include "control/transport/ctrl_quicknet_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "session/control_stream.h"
#include "quicknet/QuickClient.h"

namespace {

constexpr const char* QUICKDRV_kName = "ctrl_client_thread_quicknet";
constexpr const char* QUICKDRV_kOptions =
    "session.nodelay=1;kcp.interval=1;kcp.nodelay=1;kcp.resend=2;kcp.nc=1;fec.n=5;fec.k=4";
constexpr int QUICKDRV_kChannel = 1;
constexpr int QUICKDRV_kKeepaliveMs = 10000;
constexpr int QUICKDRV_kPingTimeoutMs = 5000;
constexpr int QUICKDRV_kFirstConnectTimeoutMs = 8000;
constexpr int QUICKDRV_kReconnectTimeoutMs = 60000;
constexpr int QUICKDRV_kReceiveBuffer = 2048;
constexpr int QUICKDRV_kStatusFailed = 5;
constexpr int QUICKDRV_kRoundWaitMs = 1;  // the longest wait of a connected round
// The most messages waiting in the session to be sent or acknowledged (KCP
// segments; each control message is one). More than the client queue
// holds (211), so a full queue's burst goes out whole; a host that floods
// requests and acknowledges slowly (or never) holds the client at this,
// the further answers waiting in (and then dropped at) the client queue.
constexpr int QUICKDRV_kSendBacklogMessages = 256;

std::atomic<CtrlQuicknetLinkFactory> QUICKDRV_factory{nullptr};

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
    void Wait(int ms, AsyncNet::WakeSignal* wake) override { client_.Wait(ms, wake); }
    void Disconnect() override { client_.Disconnect(); }
    int WaitingToSend() override { return client_.GetWaitSend(); }

private:
    QuickNet::QuickClient client_;
};

std::unique_ptr<CtrlQuicknetLink> QUICKDRV_NewLink()
{
    CtrlQuicknetLinkFactory factory = QUICKDRV_factory.load();
    return factory ? factory() : std::unique_ptr<CtrlQuicknetLink>(new QuickClientLink());
}

}  // namespace

namespace {

// Takes every waiting host message, each handed to `deliver` with the
// length received (see ctrl_client_quicknet_receive).
void QUICKDRV_TakeMessages(CtrlQuicknetLink& link, std::vector<uint8_t>& buffer,
                           void (*deliver)(const uint8_t* message, int length))
{
    for (;;) {
        int channel = 0;
        int length = link.Recv(&channel, buffer.data(), int(buffer.size()));
        if (length == -2) {
            const int needed = link.Recv(&channel, nullptr, 0);
            if (needed <= 0) return;
            if (needed > kCtrlQuicknetLargestMessage) {
                std::vector<uint8_t> discard(size_t(needed), 0);
                if (link.Recv(&channel, discard.data(), needed) != needed) return;
                ctrl_log("%s: host message of %d bytes is larger than %d, dropped\n", QUICKDRV_kName, needed,
                         kCtrlQuicknetLargestMessage);
                continue;
            }
            if (size_t(needed) > buffer.size()) buffer.resize(size_t(needed));
            length = link.Recv(&channel, buffer.data(), int(buffer.size()));
        }
        if (length <= 0) return;
        deliver(buffer.data(), length);
    }
}

void QUICKDRV_Drop(const uint8_t*, int) {}

}  // namespace

void ctrl_client_quicknet_receive(CtrlQuicknetLink& link, std::vector<uint8_t>& buffer)
{
    QUICKDRV_TakeMessages(link, buffer, ctrl_client_replay);
}

namespace {

// One QuickNet thread's endpoint and receive buffer.
struct QuicknetLink final : CtrlLink {
    std::unique_ptr<CtrlQuicknetLink> endpoint;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(QUICKDRV_kReceiveBuffer);
    std::string address;
    bool wasConnected = false;  // this thread's connection has stood
};

CtrlLink* QUICKDRV_Start(const ctrl_config* config, int reconnection)
{
    QuicknetLink* link = new QuicknetLink();
    link->endpoint = QUICKDRV_NewLink();
    const int port = int(config->ctrlport);
    link->address = config->servername + ":" + std::to_string(port);
    CtrlQuicknetLink& endpoint = *link->endpoint;
    endpoint.SetKeepalive(QUICKDRV_kKeepaliveMs);
    const int timeout = reconnection > 0 ? QUICKDRV_kReconnectTimeoutMs : QUICKDRV_kFirstConnectTimeoutMs;
    ctrl_log("%s: new connect:%s, timeout=%d\n", QUICKDRV_kName, link->address.c_str(), timeout);
    endpoint.SetTimeout(QUICKDRV_kPingTimeoutMs, timeout);
    endpoint.Connect(config->servername.c_str(), port);
    endpoint.SetOptions(QUICKDRV_kOptions);
    return link;
}

int QUICKDRV_Poll(CtrlLink* base)
{
    QuicknetLink* link = static_cast<QuicknetLink*>(base);
    CtrlQuicknetLink& endpoint = *link->endpoint;
    endpoint.Update();
    if (link->wasConnected || endpoint.IsConnected()) {
        if (!endpoint.IsConnected()) return CTRL_LINK_LOST;
        if (!link->wasConnected) {
            link->wasConnected = true;
            return CTRL_LINK_CONNECTED;
        }
        ctrl_client_quicknet_receive(endpoint, link->buffer);
        return CTRL_LINK_IDLE;
    }
    return endpoint.GetStatus() == QUICKDRV_kStatusFailed ? CTRL_LINK_ATTEMPT_FAILED : CTRL_LINK_WAITING;
}

bool QUICKDRV_Connected(CtrlLink* base) { return static_cast<QuicknetLink*>(base)->endpoint->IsConnected(); }

int QUICKDRV_Send(CtrlLink* base, const uint8_t* message, int length)
{
    QuicknetLink* link = static_cast<QuicknetLink*>(base);
    if (link->endpoint->Send(QUICKDRV_kChannel, message, length, QUICKDRV_kSendBacklogMessages)) return CTRL_LINK_SENT;
    // Full (or the session is going, which the next round sees): the
    // message waits queued; the round's pause lets acknowledgements in.
    return link->endpoint->IsConnected() ? CTRL_LINK_HOLD : CTRL_LINK_DROPPED;
}

void QUICKDRV_OnConnected(CtrlLink* base)
{
    QuicknetLink* link = static_cast<QuicknetLink*>(base);
    requestIdrOnDemandStrict();
    ctrl_log("%s: status change:%s connect sucess \n", QUICKDRV_kName, link->address.c_str());
}

void QUICKDRV_HangUp(CtrlLink* base) { static_cast<QuicknetLink*>(base)->endpoint->Disconnect(); }

void QUICKDRV_Rest(CtrlLink* base)
{
    QuicknetLink* link = static_cast<QuicknetLink*>(base);
    if (link->wasConnected) {
        link->endpoint->Update();
        // Ends at once for a message queued since the round's drain (its
        // push raised the signal) and clears the signal before the next
        // round drains the queue again, so no push goes unseen.
        link->endpoint->Wait(QUICKDRV_kRoundWaitMs, ctrl_client_queue_signal());
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// What was sent last (the stop's own messages among it: a prompt's cancel)
// leaves the session and is acknowledged by the host before the session
// closes, within the stop's bound: the rounds go on meanwhile, their waits
// as short as a connected round's (the session resends on its updates), and
// what the host sends is dropped.
void QUICKDRV_Settle(QuicknetLink* link)
{
    CtrlQuicknetLink& endpoint = *link->endpoint;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(CTRL_STOP_FLUSH_MS);
    for (;;) {
        endpoint.Update();
        QUICKDRV_TakeMessages(endpoint, link->buffer, QUICKDRV_Drop);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (!endpoint.IsConnected() || endpoint.WaitingToSend() <= 0 || left <= 0) return;
        endpoint.Wait(QUICKDRV_kRoundWaitMs, nullptr);
    }
}

void QUICKDRV_Stop(CtrlLink* base)
{
    QuicknetLink* link = static_cast<QuicknetLink*>(base);
    ctrl_log("ctrl_client_thread_quicknet exited");
    QUICKDRV_Settle(link);
    link->endpoint->Disconnect();
    delete link;
}

}  // namespace

void ctrl_client_quicknet_set_link_factory(CtrlQuicknetLinkFactory factory) { QUICKDRV_factory = factory; }

void ctrl_client_quicknet_driver_init(CtrlClientDriver* driver)
{
    driver->name = QUICKDRV_kName;
    driver->reportsStatus = true;
    driver->setsStartResult = true;
    driver->announcesAttempt = true;
    driver->reportsFailedAttempts = true;
    driver->handsOver = true;
    driver->start = QUICKDRV_Start;
    driver->poll = QUICKDRV_Poll;
    driver->connected = QUICKDRV_Connected;
    driver->send = QUICKDRV_Send;
    driver->on_connected = QUICKDRV_OnConnected;
    driver->hang_up = QUICKDRV_HangUp;
    driver->rest = QUICKDRV_Rest;
    driver->stop = QUICKDRV_Stop;
}

void ctrl_client_thread_quicknet(const ctrl_config* config, std::shared_ptr<ctrl_start_result> result, int reconnection)
{
    ctrl_client_run(ctrl_client_driver(CTRL_TRANSPORT_QUICKNET), config, std::move(result), reconnection);
}
