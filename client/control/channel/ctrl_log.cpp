#include "control/channel/ctrl_log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "system/log_text.h"

namespace {
std::atomic<CtrlLogFunction> g_logFunction{nullptr};

// The longest line handed to the sink.
constexpr size_t kCtrlLogLineMax = 1023;
}  // namespace

void ctrl_set_log_function(CtrlLogFunction function) { g_logFunction = function; }

void ctrl_log(const char* format, ...)
{
    CtrlLogFunction function = g_logFunction.load();
    if (function == nullptr) return;
    // The sink is printf-style with no va_list form, so the line is
    // formatted here: what the host sent reaches it with its control bytes
    // escaped, the line's own text (tabs, its newline) as written. It is
    // handed over as the format, every '%' doubled: as an argument the
    // sink would escape the line's own tabs too.
    std::string line;
    va_list args;
    va_start(args, format);
    LogTextAppend(line, kCtrlLogLineMax, format, args);
    va_end(args);
    std::string asFormat;
    asFormat.reserve(line.size() + 8);
    for (char c : line) {
        asFormat += c;
        if (c == '%') asFormat += '%';
    }
    function(asFormat.c_str());
}
