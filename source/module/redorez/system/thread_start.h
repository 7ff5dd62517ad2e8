// Starting a thread where the system may refuse one (a process limit such
// as RLIMIT_NPROC, no address space for its stack): std::thread throws
// then, and an exception out of a thread's starter ends the program. These
// catch it; the caller goes on without the part the thread was for, or
// ends its work with a status.
//
// Any thread may call them; `thread` must not hold a running thread.
#pragma once

#include <exception>
#include <string>
#include <thread>
#include <utility>

// Starts `body` on `thread`; false (with the system's reason in `why` when
// given) when the system refused. Logs nothing: for the logger's own thread.
template <typename Body>
bool ThreadStartQuiet(std::thread& thread, Body&& body, std::string* why = nullptr) noexcept
{
    try {
        thread = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::exception& e) {
        try {
            if (why != nullptr) *why = e.what();
        } catch (...) {
        }
        return false;
    }
}

// Logs "cannot start the <name> thread: <reason>" at error level.
void ThreadStartLogFailure(const char* name, const std::string& why) noexcept;

// Starts `body` on `thread`; false, with one line in the main log (and the
// reason in `why` when given), when the system refused.
template <typename Body>
bool ThreadStart(std::thread& thread, const char* name, Body&& body, std::string* why = nullptr) noexcept
{
    std::string reason;
    if (ThreadStartQuiet(thread, std::forward<Body>(body), &reason)) return true;
    ThreadStartLogFailure(name, reason);
    try {
        if (why != nullptr) *why = reason;
    } catch (...) {
    }
    return false;
}

// The same for a thread nobody joins (it ends with its work or the process).
template <typename Body>
bool ThreadStartDetached(const char* name, Body&& body) noexcept
{
    std::thread thread;
    if (!ThreadStart(thread, name, std::forward<Body>(body))) return false;
    thread.detach();
    return true;
}
