/*
 * Tracing objects: each Trace keeps an atomic category mask and an atomic output function, formats
 * lines into its _line buffer under _lock and hands them to the output. open installs
 * default_output with the Trace itself as user, so default_output runs under the caller's _lock
 * and reads that object's fields. A separate facade wraps one more Trace behind plain functions
 * whose own lock is taken before the trace's.
 */
#include "network/trace.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "system/idatetime.h"

namespace AsyncNet {

// Global and Null get neither prefix nor console, so they drop every line until open or set_output
// is called on them.
Trace Trace::Global(nullptr, false, -1);
Trace Trace::Null(nullptr, false, -1);
Trace Trace::ConsoleWhite(nullptr, true, 7);
Trace Trace::LogFile("Trace_", false, 7);
Trace Trace::ConsoleMagenta(nullptr, true, 13);
Trace Trace::ConsoleGreen(nullptr, true, 10);

Trace::Trace(const char* prefix, bool console, int color)
{
    // A newly opened trace still has mask 0 and emits nothing until set_mask or enable turns some
    // bits on.
    if (prefix != nullptr || console) open(prefix, console);
    if (color >= 0) set_color(color);
}

Trace::~Trace() { close(); }

void Trace::open(const char* prefix_text, bool console_flag)
{
    // close takes _lock on its own and frees any earlier prefix and file, so open can be called
    // again to switch targets.
    close();
    std::lock_guard<System::CriticalSection> guard(_lock);
    if (prefix_text != nullptr) prefix = strdup(prefix_text);
    _last_time = 0;
    // _day -1 and an empty _path make the first line open the file for the date it carries.
    _day = -1;
    _time_text[0] = 0;
    _path[0] = 0;
    console = console_flag;
    output = default_output;
    user = this;
}

void Trace::close()
{
    std::lock_guard<System::CriticalSection> guard(_lock);
    if (_file != nullptr) fclose(_file);
    _file = nullptr;
    free(prefix);
    prefix = nullptr;
    _time_text[0] = 0;
    _path[0] = 0;
    // With output null, available is false, so out and binary return before taking the lock.
    output = nullptr;
    user = nullptr;
}

void Trace::set_output(TraceOut out, void* user_ptr)
{
    std::lock_guard<System::CriticalSection> guard(_lock);
    user = user_ptr;
    output.store(out, std::memory_order_release);
}

int Trace::set_color(int c)
{
    std::lock_guard<System::CriticalSection> guard(_lock);
    int old = color;
    color = c;
    return old;
}

void Trace::out(int bits, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vout(bits, fmt, ap);
    va_end(ap);
}

void Trace::vout(int bits, const char* fmt, va_list ap)
{
    // A disabled category costs no formatting and no lock.
    if (!available(bits)) return;
    std::lock_guard<System::CriticalSection> guard(_lock);
    // read again under the lock: close may have removed it meanwhile
    TraceOut out = output.load(std::memory_order_acquire);
    if (out == nullptr) return;
    vsnprintf(_line, LINE_SIZE, fmt, ap);
    out(_line, user);
}

void Trace::binary(int bits, const void* bin, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!available(bits) || size <= 0) return;
    std::lock_guard<System::CriticalSection> guard(_lock);
    TraceOut out = output.load(std::memory_order_acquire);
    if (out == nullptr) return;
    const unsigned char* p = static_cast<const unsigned char*>(bin);
    for (int offset = 0; offset < size; offset += 16) {
        char* q = _line;
        // Offsets print as their low 16 bits in four hex digits, so a dump restarts at 0000 past
        // 64 KiB.
        unsigned low = (unsigned)offset & 0xffff;
        for (int shift = 12; shift >= 0; shift -= 4) *q++ = hex[(low >> shift) & 15];
        *q++ = ' ';
        // Example for bytes 00 to 13 hex: "0000  00 01 02 03 04 05 06 07-08 ... 0F " then "0010
        // 10 11 12 13 "; a line is at most 54 characters.
        for (int k = 0; k < 16 && offset + k < size; k++) {
            unsigned char c = p[offset + k];
            // the separator before the 9th byte is a dash
            *q++ = (k == 8) ? '-' : ' ';
            *q++ = hex[c >> 4];
            *q++ = hex[c & 15];
        }
        *q++ = ' ';
        *q = 0;
        out(_line, user);
    }
}

void Trace::set_clock(DateClock now)
{
    std::lock_guard<System::CriticalSection> guard(_lock);
    _clock = now;
}

void Trace::default_output(const char* text, void* user_ptr)
{
    Trace* self = static_cast<Trace*>(user_ptr);
    if (self == nullptr) return;
    uint64_t now = 0;
    // A clock given to set_clock replaces iposix_datetime; both give the packed value the
    // IPOSIX_DATE_ macros read.
    if (self->_clock != nullptr) now = self->_clock();
    else iposix_datetime(0, &now);
    if (now != self->_last_time) {
        self->_last_time = now;
        snprintf(self->_time_text, sizeof(self->_time_text), "%02d:%02d:%02d:%03d", IPOSIX_DATE_HOUR(now),
                 IPOSIX_DATE_MIN(now), IPOSIX_DATE_SEC(now), IPOSIX_DATE_MS(now));
        // day of month and month: either changing means a new day
        int day = (int)((now >> 30) & 0x1ff);
        if (day != self->_day) {
            self->_day = day;
            // An empty _path makes the branch below close the old day's file and open the new
            // day's one.
            self->_path[0] = 0;
        }
    }
    if (self->prefix != nullptr) {
        if (self->_path[0] == 0) {
            if (self->_file != nullptr) fclose(self->_file);
            self->_file = nullptr;
            snprintf(self->_path, sizeof(self->_path), "%s%04d%02d%02d.log", self->prefix, IPOSIX_DATE_YEAR(now),
                     IPOSIX_DATE_MON(now), IPOSIX_DATE_MDAY(now));
            // not tried again before the day changes when it fails
            self->_file = fopen(self->_path, "a");
        }
        if (self->_file != nullptr) {
            fprintf(self->_file, "[%s] %s\n", self->_time_text, text);
            fflush(self->_file);
        }
    }
    if (self->console) {
        // The colour is reset after each line, so other console output keeps the default.
        if (self->color >= 0) iconsole_set_color(self->color);
        printf("[%s] %s\n", self->_time_text, text);
        if (self->color >= 0) iconsole_reset();
        fflush(stdout);
    }
}

}  // namespace AsyncNet

namespace {

// The facade's Trace starts without any output; lock serialises trace_out and trace_binary
// callers.
struct TraceFacade {
    AsyncNet::Trace trace{nullptr, false, -1};
    System::CriticalSection lock;
};

// built on first use and never destroyed, so late callers stay safe
TraceFacade& facade()
{
    static TraceFacade* f = new TraceFacade;
    return *f;
}

}  // namespace

void trace_out(int bits, const char* fmt, ...)
{
    TraceFacade& f = facade();
    // Until trace_open installs an output, every call returns here.
    if (!f.trace.available(bits)) return;
    std::lock_guard<System::CriticalSection> guard(f.lock);
    va_list ap;
    va_start(ap, fmt);
    f.trace.vout(bits, fmt, ap);
    va_end(ap);
}

void trace_binary(int bits, const void* bin, int size)
{
    TraceFacade& f = facade();
    if (!f.trace.available(bits)) return;
    std::lock_guard<System::CriticalSection> guard(f.lock);
    f.trace.binary(bits, bin, size);
}

void trace_set_mask(int bits, int on)
{
    TraceFacade& f = facade();
    // Mask changes take no lock; they are atomic operations on the mask alone.
    if (on) f.trace.enable(bits);
    else f.trace.disable(bits);
}

bool trace_enabled(int bits) { return facade().trace.available(bits); }

void trace_open(const char* prefix, bool console)
{
    TraceFacade& f = facade();
    std::lock_guard<System::CriticalSection> guard(f.lock);
    // Holding the facade lock keeps open from running while a facade caller is inside vout or
    // binary.
    f.trace.open(prefix, console);
}
