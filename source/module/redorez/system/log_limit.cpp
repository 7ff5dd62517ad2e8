/*
 * Caps how many lines of each kind the log may take per second and counts the lines refused, so
 * that one line can later report them. Kinds are told apart by the address of their text. They
 * live in a fixed open-addressed table with one overflow slot, all under one mutex. LogLimitPass
 * hands out pending counts: the current kind's own count once its line passes, and the count of
 * any kind whose one-second window has ended. LogLimitTakeAll drains every count at the end, and
 * LogLimitLine turns a count into the text to log.
 */
#include "system/log_limit.h"

#include "system/log_text.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace {

// Milliseconds on a monotonic clock, so a wall-clock change cannot reopen or stretch a window.
int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<LogLimitClock> g_clock{&SteadyNow};

struct Kind {
    const char* kind = nullptr;
    int64_t windowStart = 0;
    unsigned inWindow = 0;
    unsigned long long leftOut = 0;
};

// Guarded by g_lock. The last slot is the one the kinds past the table share;
// g_waiting counts the slots with lines left out not yet said.
std::mutex g_lock;
Kind g_kinds[kLogLimitKinds + 1];
size_t g_waiting = 0;

// Linear probe from the pointer's hash. Two equal strings at different addresses get two slots.
// When all kLogLimitKinds slots hold other kinds, the shared last slot is returned, and its kind
// stays null.
Kind& Slot(const char* kind)
{
    const size_t start = std::hash<const void*>()(static_cast<const void*>(kind)) % kLogLimitKinds;
    for (size_t i = 0; i < kLogLimitKinds; ++i) {
        Kind& k = g_kinds[(start + i) % kLogLimitKinds];
        if (k.kind == kind) return k;
        if (k.kind == nullptr) {
            k.kind = kind;
            return k;
        }
    }
    return g_kinds[kLogLimitKinds];
}

}  // namespace

bool LogLimitPass(const char* kind, std::vector<LogLimitLeftOut>* leftOut)
{
    const int64_t now = g_clock.load()();
    leftOut->clear();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_waiting != 0) {
        // Counts of kinds that went quiet are said now, not at their next line.
        for (Kind& k : g_kinds) {
            // The current kind is skipped because its count is handled below. A window that is
            // still open (under 1000 ms, clock not gone back) is skipped too.
            if (k.leftOut == 0 || k.kind == kind || (now - k.windowStart < 1000 && now >= k.windowStart)) continue;
            leftOut->push_back({k.kind, k.leftOut});
            k.leftOut = 0;
            --g_waiting;
        }
    }
    Kind& k = Slot(kind);
    // Example: ten lines pass at 0 ms, and one at 500 ms is refused. At 1000 ms the window
    // restarts, that line passes and reports a count of 1.
    if (k.inWindow == 0 || now - k.windowStart >= 1000 || now < k.windowStart) {
        k.windowStart = now;
        k.inWindow = 0;
    }
    if (k.inWindow >= kLogLimitLinesPerSecond) {
        // g_waiting counts slots, not lines, so it only goes up on a slot's first refused line.
        if (k.leftOut++ == 0) ++g_waiting;
        return false;
    }
    ++k.inWindow;
    if (k.leftOut != 0) {
        leftOut->push_back({k.kind, k.leftOut});
        k.leftOut = 0;
        --g_waiting;
    }
    return true;
}

void LogLimitTakeAll(std::vector<LogLimitLeftOut>* leftOut)
{
    leftOut->clear();
    std::lock_guard<std::mutex> guard(g_lock);
    for (Kind& k : g_kinds) {
        if (k.leftOut == 0) continue;
        leftOut->push_back({k.kind, k.leftOut});
        k.leftOut = 0;
    }
    // Every count has just been cleared, so no slot is waiting any more.
    g_waiting = 0;
}

std::string LogLimitLine(const LogLimitLeftOut& leftOut)
{
    std::string kind;
    // The kind's text is escaped and held to at most 256 bytes.
    if (leftOut.kind != nullptr) LogTextEscape(kind, 256, leftOut.kind, std::char_traits<char>::length(leftOut.kind));
    std::string line = std::to_string(leftOut.count) + " lines like \"" +
                       (leftOut.kind ? kind : "(kinds past the table)") + "\" were left out (over " +
                       std::to_string(kLogLimitLinesPerSecond) + " a second)";
    return line;
}

// A null clock restores SteadyNow rather than leaving a null to be called.
void LogLimitSetClock(LogLimitClock now) { g_clock = now != nullptr ? now : &SteadyNow; }

void LogLimitReset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (Kind& k : g_kinds) k = Kind();
    g_waiting = 0;
}
