#include "control/channel/ctrl_client.h"

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "control/channel/ctrl_backoff.h"
#include "control/channel/ctrl_log.h"
#include "system/thread_start.h"
#include "session/base/network_change.h"

namespace {
std::atomic<CtrlReplayCallback> g_replay{nullptr};
std::atomic<CtrlStatusFunction> g_status{nullptr};

enum { kQuiet = 0, kChangeReported = 1, kReconnectingAfterChange = 2 };
std::atomic<int> g_networkChange{kQuiet};
std::atomic<int> g_retry{1};

// The threads bodies handed over to: the current one is held here so that
// it can be joined. A new thread joins the one it replaces (that one ends
// right after starting it) unless the control thread has already taken it
// to join. `lock_` guards `current_`.
class ThreadChain {
public:
    // False when the system refused the thread (logged): the one it would
    // replace stays to be joined.
    template <typename Body>
    bool handOver(Body body)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto previous = std::make_shared<std::thread>(std::move(current_));
        std::thread next;
        if (!ThreadStart(next, "control reconnection", [previous, body = std::move(body)]() mutable {
                if (previous->joinable()) previous->join();
                body();
            })) {
            current_ = std::move(*previous);
            return false;
        }
        current_ = std::move(next);
        return true;
    }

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

// What an optional entry a driver leaves unset does.
void NoLinkStep(CtrlLink*) {}

bool Enabled(const ctrl_config* config) { return config->controlEnabled && config->controlEnabled->load() != 0; }

// The longest sleep of a back-off wait: a cleared control-enabled flag is
// seen within it.
constexpr int kBackoffSliceMs = 50;

void RunBody(const CtrlClientDriver* driver, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
             int reconnection, std::shared_ptr<CtrlReconnectBackoff> backoff);

// One thread's run of a driver: what it reports and sets follows the
// driver's policy. Used by that thread only.
class Body {
public:
    Body(const CtrlClientDriver* driver, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
         int reconnection, std::shared_ptr<CtrlReconnectBackoff> backoff)
        : d_(*driver),
          driver_(driver),
          config_(config),
          result_(std::move(result)),
          reconnection_(reconnection),
          backoff_(std::move(backoff))
    {
    }

    void Run()
    {
        Report(CTRL_STATUS_THREAD_STARTED);
        if (d_.announcesAttempt) Report(reconnection_ > 0 ? CTRL_STATUS_RECONNECT_THREAD : CTRL_STATUS_FIRST_ATTEMPT);
        if (!d_.connectsInPoll) {
            // Starting the transport is its attempt.
            if (!WaitForAttempt()) return;
            backoff_->Attempting();
        }
        CtrlLink* link = d_.start(config_, reconnection_);
        if (!link) {
            SetResult(-1);
            Report(CTRL_STATUS_LOST);
            return;
        }
        while (Enabled(config_)) {
            // A poll that waits on an attempt still under way is no new one.
            if (d_.connectsInPoll && !standing_ && !backoff_->Open()) {
                if (!WaitForAttempt()) break;
                backoff_->Attempting();
            }
            int event = d_.poll(link);
            if (handOverNext_) event = CTRL_LINK_LOST;
            if (!Handle(link, event)) break;
            if (event == CTRL_LINK_IDLE || event == CTRL_LINK_CONNECTED) {
                if (d_.handsOver && g_networkChange.load() == kChangeReported) {
                    NetworkChanged(link);
                    break;
                }
                Drain(link);
            }
            d_.rest(link);
        }
        // A stop: what was queued for a standing connection (the answer to
        // a prompt the stop closed, say) goes before the link ends.
        if (standing_ && !Enabled(config_)) Drain(link);
        d_.stop(link);
    }

private:
    void Report(int status)
    {
        if (d_.reportsStatus) ctrl_client_report_status(status);
    }
    void SetResult(int value)
    {
        if (d_.setsStartResult && result_) result_->set(value);
    }
    std::string Address() const { return config_->servername + ":" + std::to_string(config_->ctrlport); }

    // Sleeps out the back-off before an attempt, in slices that watch the
    // control-enabled flag; false when the flag was cleared.
    bool WaitForAttempt()
    {
        CtrlBackoffClock* clock = ctrl_client_backoff_clock();
        int wait = backoff_->WaitMs();
        if (wait > 0) ctrl_log("%s: next connection attempt in %d ms\n", d_.name, wait);
        for (; wait > 0 && Enabled(config_); wait = backoff_->WaitMs())
            clock->SleepMs(wait < kBackoffSliceMs ? wait : kBackoffSliceMs);
        return Enabled(config_);
    }

    // False when the body ends.
    bool Handle(CtrlLink* link, int event)
    {
        switch (event) {
        case CTRL_LINK_CONNECTED:
            // Input typed while no connection stood is stale now.
            if (everConnected_ || !d_.keepsEarlyInput) ctrl_client_queue_clear();
            everConnected_ = true;
            standing_ = true;
            backoff_->Connected();
            failures_ = 0;
            SetResult(0);
            Report(CTRL_STATUS_CONNECTED);
            if (d_.handsOver && g_networkChange.load() == kReconnectingAfterChange) {
                NetworkChangeProcessCallback(NETWORK_CHANGE_CONTROL_CLIENT, NETWORK_CHANGE_STAGE_RECONNECTED,
                                             NETWORK_CHANGE_RESULT_OK);
                g_networkChange = kQuiet;
            }
            d_.on_connected(link);
            return true;
        case CTRL_LINK_LOST:
            standing_ = false;
            backoff_->Ended();
            Report(CTRL_STATUS_LOST);
            if (d_.handsOver) {
                d_.hang_up(link);
                HandOver();
                ctrl_log("%s: disconnected, new connect1:%s\n", d_.name, Address().c_str());
                return false;
            }
            return true;
        case CTRL_LINK_ATTEMPT_FAILED:
            backoff_->Ended();
            AttemptFailed();
            d_.after_failure(link);
            return !gaveUp_;
        case CTRL_LINK_CANNOT_CONNECT:
            SetResult(-1);
            Report(CTRL_STATUS_LOST);
            if (everConnected_) Report(CTRL_STATUS_GAVE_UP);
            d_.after_failure(link);
            return false;
        case CTRL_LINK_BROKEN:
            SetResult(-1);
            return false;
        default:
            return true;
        }
    }

    void AttemptFailed()
    {
        if (d_.reportsFailedAttempts) Report(CTRL_STATUS_LOST);
        failures_++;
        if (!everConnected_ && reconnection_ == 0) {
            if (failures_ > d_.firstAttempts) SetResult(-1);
        } else if (d_.handsOver) {
            if (!ctrl_get_retry_flag()) {
                Report(CTRL_STATUS_GAVE_UP);
                gaveUp_ = true;
            } else {
                // The next round hands over as after a loss.
                handOverNext_ = true;
            }
        } else if (failures_ > d_.reconnectAttempts) {
            Report(CTRL_STATUS_GAVE_UP);
            SetResult(-1);
        }
    }

    void NetworkChanged(CtrlLink* link)
    {
        backoff_->Ended();
        Report(CTRL_STATUS_LOST);
        d_.hang_up(link);
        // Stage 1 is told before the successor can connect and tell stage 2.
        g_networkChange = kReconnectingAfterChange;
        NetworkChangeProcessCallback(NETWORK_CHANGE_CONTROL_CLIENT, NETWORK_CHANGE_STAGE_CLOSED,
                                     NETWORK_CHANGE_RESULT_OK);
        HandOver();
        ctrl_log("%s: network changed, new connect:%s\n", d_.name, Address().c_str());
    }

    void HandOver()
    {
        const CtrlClientDriver* driver = driver_;
        const ctrl_config* config = config_;
        std::shared_ptr<ctrl_start_result> result = result_;
        const int next = reconnection_ + 1;
        std::shared_ptr<CtrlReconnectBackoff> backoff = backoff_;
        // No thread for the next connection: the channel gives up as after
        // a reconnection that failed.
        if (!g_chain.handOver(
                [driver, config, result, next, backoff] { RunBody(driver, config, result, next, backoff); }))
            Report(CTRL_STATUS_GAVE_UP);
    }

    // Sends what the client queue holds, in order; while no connection
    // stands the messages are dropped with their slot.
    void Drain(CtrlLink* link)
    {
        ctrl_queue_drain(
            ctrl_client_queue_peek, ctrl_client_queue_release, d_.sendPerRound, [&] { return d_.connected(link); },
            [&](const uint8_t* message, int length) { return d_.send(link, message, length) != CTRL_LINK_HOLD; });
    }

    const CtrlClientDriver& d_;
    const CtrlClientDriver* driver_;
    const ctrl_config* config_;
    std::shared_ptr<ctrl_start_result> result_;
    const int reconnection_;
    std::shared_ptr<CtrlReconnectBackoff> backoff_;
    bool standing_ = false;  // a connection stands (from CONNECTED to LOST)
    bool everConnected_ = false;
    bool handOverNext_ = false;
    bool gaveUp_ = false;
    uint16_t failures_ = 0;  // since the last connection
};

void RunBody(const CtrlClientDriver* driver, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result,
             int reconnection, std::shared_ptr<CtrlReconnectBackoff> backoff)
{
    Body(driver, config, std::move(result), reconnection, std::move(backoff)).Run();
}

}  // namespace

bool ctrl_start_result::set(int value)
{
    std::lock_guard<std::mutex> guard(lock);
    if (isSet_) return false;
    isSet_ = true;
    promise.set_value(value);
    return true;
}

bool ctrl_start_result::isSet()
{
    std::lock_guard<std::mutex> guard(lock);
    return isSet_;
}

void ctrl_client_set_replay_callback(CtrlReplayCallback handler) { g_replay = handler; }

void ctrl_client_replay(const uint8_t* message, int length)
{
    CtrlReplayCallback handler = g_replay.load();
    if (handler) handler(message, length);
}

void ctrl_set_status_function(CtrlStatusFunction function) { g_status = function; }

void ctrl_client_report_status(int status)
{
    CtrlStatusFunction function = g_status.load();
    if (function) function(status);
}

void ctrl_set_retry_flag(int value) { g_retry = value; }
int ctrl_get_retry_flag() { return g_retry.load() & 1; }

void ctrl_client_network_change_callback()
{
    ctrl_log("%s: networkChangeNotifyReceive:%d\n", "ctrl_client_network_change_callback", g_networkChange.load());
    g_networkChange = kChangeReported;
}

int ctrl_client_network_change_state() { return g_networkChange.load(); }

void ctrl_client_driver_stub_optional(CtrlClientDriver* driver)
{
    if (!driver->on_connected) driver->on_connected = NoLinkStep;
    if (!driver->hang_up) driver->hang_up = NoLinkStep;
    if (!driver->rest) driver->rest = NoLinkStep;
    if (!driver->after_failure) driver->after_failure = NoLinkStep;
}

void ctrl_client_run(const CtrlClientDriver* driver, const ctrl_config* config,
                     std::shared_ptr<ctrl_start_result> result, int reconnection)
{
    // A thread started from outside begins a schedule of its own.
    RunBody(driver, config, std::move(result), reconnection,
            std::make_shared<CtrlReconnectBackoff>(ctrl_client_backoff_clock()));
}

void ctrl_client_join_handovers() { g_chain.joinAll(); }
