#include "control/channel/ctrl_log.h"

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "system/log_limit.h"
#include "system/log_text.h"

namespace {
std::atomic<CtrlLogFunction> g_logFunction{nullptr};

// The longest line handed to the sink.
constexpr size_t kCtrlLogLineMax = 1023;

// A finished line handed to the sink as its format, every '%' doubled: as
// an argument the sink would escape the line's own tabs too.
void Hand(CtrlLogFunction function, const std::string& line)
{
    std::string asFormat;
    asFormat.reserve(line.size() + 8);
    for (char c : line) {
        asFormat += c;
        if (c == '%') asFormat += '%';
    }
    function(asFormat.c_str());
}

}  // namespace

void ctrl_set_log_function(CtrlLogFunction function) { g_logFunction = function; }

void ctrl_log(const char* format, ...)
{
    CtrlLogFunction function = g_logFunction.load();
    if (function == nullptr) return;
    // Most of these lines are what a host's messages cause: each kind (call
    // site) is held to its bound, so that a flood costs the disk little.
    std::vector<LogLimitLeftOut> leftOut;
    const bool pass = LogLimitPass(format, &leftOut);
    for (const LogLimitLeftOut& l : leftOut) Hand(function, "ctrl_log: " + LogLimitLine(l) + "\n");
    if (!pass) return;
    // The sink is printf-style with no va_list form, so the line is
    // formatted here: what the host sent reaches it with its control bytes
    // escaped, the line's own text (tabs, its newline) as written.
    std::string line;
    va_list args;
    va_start(args, format);
    LogTextAppend(line, kCtrlLogLineMax, format, args);
    va_end(args);
    Hand(function, line);
}
