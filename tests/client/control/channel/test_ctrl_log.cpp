// The control channel's log lines as the main logger writes them: the
// line's own text (tabs, a '%') as the program wrote it, the host's text
// escaped once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "control/channel/ctrl_log.h"
#include "system/cxlog.h"
#include "system/log_limit.h"

namespace {

TEST(CtrlLog, OwnTextKeptHostTextEscapedOnce)
{
    struct Case {
        const char* host;     // what the host sent
        const char* written;  // how it reads in the line
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"50% \t%s%n", "50% \\x09%s%n"},
        {"\x9bK \xe9\xb9\xa4", "\\x9bK \xe9\xb9\xa4"},
    };
    ctrl_set_log_function(CXLogInfo);  // as the start-up installs it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string out = fixtures::captureLog(
            [&] { ctrl_log("\tcase SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C cursor_show:%d 100%% path:%s\n", 1, c.host); });
        const std::string line =
            std::string("\tcase SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C cursor_show:1 100% path:") + c.written + " \33[0m\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    ctrl_set_log_function(nullptr);
    CXLogShutdown();
}

}  // namespace

namespace {

std::atomic<int64_t> g_limitNow{1000};
int64_t LimitNow() { return g_limitNow.load(); }

std::vector<std::string> g_lines;
void Keep(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_lines.push_back(line);
}

// A host's flood of one kind of line writes at most the bound a second;
// one line says how many were left out, before the next line of its kind or
// with the next line of any kind once its second is over. Other kinds keep
// their own bound.
TEST(CtrlLog, EachKindOfLineIsHeldToItsBoundASecond)
{
    LogLimitReset();
    LogLimitSetClock(&LimitNow);
    ctrl_set_log_function(Keep);
    const unsigned bound = kLogLimitLinesPerSecond;
    auto counted = [&](unsigned long long n, const char* kind) {
        return "ctrl_log: " + std::to_string(n) + " lines like \"" + kind + "\" were left out (over " +
               std::to_string(bound) + " a second)\n";
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "its next line" : "another kind's line");
        g_lines.clear();
        for (int i = 0; i < 1000; ++i) ctrl_log("set cursor index:%d\n", i);
        ctrl_log("open folder %s\n", "a");
        ASSERT_EQ(g_lines.size(), size_t(bound) + 1);
        EXPECT_EQ(g_lines[0], "set cursor index:0\n");
        EXPECT_EQ(g_lines[bound - 1], "set cursor index:" + std::to_string(bound - 1) + "\n");
        EXPECT_EQ(g_lines.back(), "open folder a\n");
        g_lines.clear();
        g_limitNow += 1000;
        if (round == 0) ctrl_log("set cursor index:%d\n", 1000);
        else ctrl_log("open folder %s\n", "b");
        ASSERT_EQ(g_lines.size(), 2u);
        EXPECT_EQ(g_lines[0], counted(1000 - bound, "set cursor index:%d\\x0a"));
        EXPECT_EQ(g_lines[1], round == 0 ? "set cursor index:1000\n" : "open folder b\n");
        g_limitNow += 1000;
    }
    ctrl_set_log_function(nullptr);
    LogLimitSetClock(nullptr);
    LogLimitReset();
}

}  // namespace
