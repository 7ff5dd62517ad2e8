// The control channel's log lines as the main logger writes them: the
// line's own text (tabs, a '%') as the program wrote it, the host's text
// escaped once.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "control/channel/ctrl_log.h"
#include "system/cxlog.h"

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
