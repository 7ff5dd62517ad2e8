#include "control/ctrl_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<CtrlLogFunction> g_logFunction{nullptr};
}

void ctrl_set_log_function(CtrlLogFunction function) { g_logFunction = function; }

void ctrl_log(const char* format, ...)
{
    CtrlLogFunction function = g_logFunction.load();
    if (function == nullptr) return;
    // The sink is printf-style with no va_list form, so the line is
    // formatted here and handed over as "%s".
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    function("%s", line);
}
