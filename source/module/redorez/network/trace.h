// Category-masked tracing objects of the networking layers. A trace emits a
// line only when its mask has one of the line's bits and an output is
// installed; the default output writes "[hh:mm:ss:mmm] line" to a daily file
// and/or the console.
#ifndef REDOREZ_NETWORK_TRACE_H
#define REDOREZ_NETWORK_TRACE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "system/critical_section.h"

namespace AsyncNet {

// Threads: out, vout and binary may be called from any thread; _lock
// serialises them, so an output function is never entered twice at once
// for the same trace. _lock guards _line, _file, _path, _time_text,
// _last_time, _day and prefix, and is held while the output runs. open and
// close take it too, but mask, output, user, console and color are plain
// fields read without it: open, close, set_output, set_mask, enable,
// disable and set_color belong to the set-up, before other threads trace
// through the object.
class Trace {
public:
    typedef void (*TraceOut)(const char* text, void* user);

    // When a prefix is given or console is set, the default output is
    // installed; colour -1 means none.
    Trace(const char* prefix = nullptr, bool console = false, int color = -1);
    virtual ~Trace();

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Installs the default output: daily file "<prefix>YYYYMMDD.log" when
    // prefix is not null, standard output when console is set.
    void open(const char* prefix, bool console);
    void close();

    void set_output(TraceOut out, void* user);
    int set_color(int color);  // returns the previous colour

    void set_mask(int bits) { mask.store(bits, std::memory_order_relaxed); }
    void enable(int bits) { mask.fetch_or(bits, std::memory_order_relaxed); }
    void disable(int bits) { mask.fetch_and(~bits, std::memory_order_relaxed); }
    bool available(int bits) const
    {
        return output.load(std::memory_order_acquire) != nullptr && (mask.load(std::memory_order_relaxed) & bits) != 0;
    }

    // one line, cut at 8191 characters
    void out(int bits, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vout(int bits, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    // hex dump, 16 bytes a line
    void binary(int bits, const void* bin, int size);

    static void default_output(const char* text, void* user);

    // The local date and time (packed as iposix_datetime gives it) that the
    // default output stamps lines and names files by; null puts the
    // system's back. For tests.
    typedef uint64_t (*DateClock)();
    void set_clock(DateClock now);

    static Trace Global;
    static Trace Null;
    static Trace ConsoleWhite;
    static Trace LogFile;
    static Trace ConsoleMagenta;
    static Trace ConsoleGreen;

    // Any thread may trace while another sets the mask or the output: mask
    // and output are atomic so that the quick test before the lock is
    // sound; everything else (user, prefix, console, color, the file and
    // the buffers) is read and written under _lock only.
    std::atomic<TraceOut> output{nullptr};
    void* user = nullptr;
    char* prefix = nullptr;
    bool console = false;
    int color = -1;
    std::atomic<int> mask{0};

private:
    enum { LINE_SIZE = 8192 };
    uint64_t _last_time = 0;
    DateClock _clock = nullptr;  // null: the system's
    int _day = -1;
    FILE* _file = nullptr;
    char _time_text[64] = {0};
    char _path[1024] = {0};
    char _line[LINE_SIZE] = {0};
    System::CriticalSection _lock;
};

}  // namespace AsyncNet

// Facade over one more process-wide trace, used by the media server side.
// trace_out and trace_binary: any thread; the facade's lock is taken
// before the trace's. trace_set_mask and trace_open: set-up only.
void trace_out(int bits, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace_binary(int bits, const void* bin, int size);
void trace_set_mask(int bits, int on);
bool trace_enabled(int bits);
void trace_open(const char* prefix, bool console);

#endif
