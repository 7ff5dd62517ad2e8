// The machinery of a scripted driver, for any driver table: the script of
// steps its polls take, the gates the test releases, the sends it records
// and whether stop ran. The client's dummy and the server's dummy are each
// one of these and the entries of their own table.
//
// Threads: the body calls take, record_send and stopped_now on its thread;
// the test calls reset, release and the readers from its own. `lock_`
// guards every member, and `locked` lets a dummy keep its link's state
// under the same lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "control/channel/ctrl_client.h"

// `Step` has at least `bool gate` (the poll waits for a release first).
template <typename Step>
class CtrlDummyScript {
public:
    // What a poll took: nothing once the script has run out.
    struct Taken {
        bool any = false;
        bool last = false;  // the script's last step
        Step step;
    };

    // Starts a new script. The send that finds `holdAt` messages sent
    // already keeps its message queued, once (-1: none).
    void reset(std::vector<Step> steps, bool startFails, int holdAt = -1)
    {
        std::lock_guard<std::mutex> guard(lock_);
        steps_ = std::move(steps);
        next_ = 0;
        releases_ = 0;
        atGate_ = false;
        startFails_ = startFails;
        holdAt_ = holdAt;
        stopped_ = false;
        sent_.clear();
    }

    // Takes the next step, waiting at its gate first; `onTaken(taken)` runs
    // under the lock, so the dummy's link state changes with the step.
    template <typename OnTaken>
    Taken take(OnTaken onTaken)
    {
        std::unique_lock<std::mutex> guard(lock_);
        Taken taken;
        if (next_ < steps_.size()) {
            taken.any = true;
            taken.step = steps_[next_];
            if (taken.step.gate) {
                atGate_ = true;
                // Bounded, so a test that forgets a release still ends.
                released_.wait_for(guard, std::chrono::seconds(30), [this] { return releases_ > 0; });
                if (releases_ > 0) releases_--;
                atGate_ = false;
            }
            next_++;
            taken.last = next_ >= steps_.size();
        }
        onTaken(taken);
        return taken;
    }

    // Runs `f` under the lock and returns what it returns.
    template <typename F>
    auto locked(F f)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return f();
    }

    bool start_fails()
    {
        return locked([this] { return startFails_; });
    }

    // Records a sent message (CTRL_LINK_SENT), or holds it (CTRL_LINK_HOLD).
    int record_send(const uint8_t* message, int length)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (int(sent_.size()) == holdAt_) {
            holdAt_ = -1;
            return CTRL_LINK_HOLD;
        }
        sent_.emplace_back(message, message + length);
        return CTRL_LINK_SENT;
    }

    void stopped_now()
    {
        locked([this] { stopped_ = true; });
    }

    // Lets a poll waiting at a gate go on (one release per gate).
    void release()
    {
        locked([this] { releases_++; });
        released_.notify_all();
    }

    bool at_gate()
    {
        return locked([this] { return atGate_; });
    }
    std::vector<std::vector<uint8_t>> sent()
    {
        return locked([this] { return sent_; });
    }
    int steps_taken()
    {
        return locked([this] { return int(next_); });
    }
    bool stopped()
    {
        return locked([this] { return stopped_; });
    }

private:
    std::mutex lock_;
    std::condition_variable released_;
    std::vector<Step> steps_;                 // guarded by lock_
    size_t next_ = 0;                         // guarded by lock_
    int releases_ = 0;                        // guarded by lock_
    bool atGate_ = false;                     // guarded by lock_
    bool startFails_ = false;                 // guarded by lock_
    int holdAt_ = -1;                         // guarded by lock_
    bool stopped_ = false;                    // guarded by lock_
    std::vector<std::vector<uint8_t>> sent_;  // guarded by lock_
};
