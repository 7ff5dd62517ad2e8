// The control channel's log line sink. The start-up installs the client
// core's log function here (the main logger's information level); while
// none is installed nothing is logged. Texts end in "\n" where the line
// asks for it. The function gets each finished line as its format, with
// no argument: the host's text in it already escaped, every '%' doubled.
// Each kind of line (one call's format) is held to kLogLimitLinesPerSecond
// a second (system/log_limit.h); a count line says how many were left out.
#pragma once

typedef void (*CtrlLogFunction)(const char* format, ...);

// Any thread; the function stays installed until replaced (null removes it).
void ctrl_set_log_function(CtrlLogFunction function);
void ctrl_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
