// The senders put the right bytes into the client send queue; the title is
// sent once per interval (on a clock the test moves) and no more after the
// host's title message.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "state/main_state.h"
#include "client/control/golden.h"
#include "common/line_log_capture.h"
#include "common/sdl_video.h"
#include "control/channel/ctrl_log.h"

namespace {

// The oldest queued message, removed.
std::vector<uint8_t> Pop()
{
    // Returns an empty vector when nothing is queued, which is how the cases check that nothing
    // was sent; the bytes are copied out before the slot is released, so the result does not
    // depend on the slot afterwards.
    void* slot = ctrl_client_queue_peek();
    if (slot == nullptr) return {};
    const uint8_t* p = ctrl_queue_slot_data(slot);
    std::vector<uint8_t> m(p, p + ctrl_queue_slot_length(slot));
    ctrl_client_queue_release(slot);
    return m;
}

class CtrlSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every comparison below is against Golden()'s byte strings, so a non-empty error stops
        // the case before any of them runs.
        ASSERT_EQ(Golden().error, "");
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    }
    // Clearing the queue keeps a message a case left unpopped from reaching the next case's Pop.
    void TearDown() override { ctrl_client_queue_clear(); }
    // One capture per case sends the senders' log lines into LogCapture's shared list, which the
    // cases clear before a call and take after it.
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(CtrlSend, SendersQueueThePeersBytes)
{
    const auto& g = Golden().c2s;

    std::string seven(700, ' ');
    for (size_t i = 0; i < seven.size(); i++) seven[i] = char('A' + i % 26);
    // The return is the count queued: 500 of the 700 letters, the rest cut off.
    EXPECT_EQ(SendClipDataToServer(seven.data(), seven.size()), 500);
    EXPECT_EQ(Hex(Pop()), Hex(g.at("clip_700")));

    // 499 'a' then the three-byte euro sign at offsets 499 to 501: a cut at 500 would split it, so
    // the expected count is 499, before the character.
    std::string euro = std::string(499, 'a') +
                       "\xE2\x82\xAC"
                       "tail";
    EXPECT_EQ(SendClipDataToServer(euro.data(), euro.size()), 499);
    EXPECT_EQ(Hex(Pop()), Hex(g.at("clip_euro_at_500")));

    LogCapture::Clear();
    // A zero length queues nothing, returns 0 and logs exactly one line.
    EXPECT_EQ(SendClipDataToServer("x", 0), 0);
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{"SendClipDataToServer no data"});
    EXPECT_TRUE(Pop().empty());

    EXPECT_EQ(SendFrameRateMsg(60), 5);
    EXPECT_EQ(Hex(Pop()), Hex(g.at("sys_framerate")));
    // A rate beyond one byte goes out as the highest, not wrapped.
    EXPECT_EQ(SendFrameRateMsg(300), 5);
    EXPECT_EQ(Pop().at(4), 255);

    ctrl_launcher_command command{};
    command.code = 7;
    strcpy(command.text, "recharge");
    LogCapture::Clear();
    // A launcher command is queued as 504 bytes, and the log line carries its code, 7.
    EXPECT_EQ(SendCommandToLauncher(&command), 504);
    EXPECT_EQ(Hex(Pop()), Hex(g.at("launcher7")));
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{"SendCommandToLauncher com:7"});
}

// The title sender reads this clock once ctrl_title_set_clock installs it, so the test sets the
// time in milliseconds by hand.
int64_t g_titleNow;
int64_t FakeTitleNow() { return g_titleNow; }

TEST_F(CtrlSend, TitleIsThrottledAndStopsAfterTheHostsTitle)
{
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startDummy()) << sdl.failure();
    g_titleNow = 3600000;
    ctrl_title_set_clock(&FakeTitleNow);
    // With no window in MainState the sender returns 0, even on a fresh clock.
    EXPECT_EQ(send_get_title_info(), 0) << "no window yet";
    SDL_Window* window = SDL_CreateWindow("Game 0 1280x720", 0, 0, 64, 64, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    MainState::instance().window = window;

    LogCapture::Clear();
    EXPECT_EQ(send_get_title_info(), 1);
    EXPECT_EQ(Hex(Pop()), Hex(Golden().c2s.at("title")));
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{"send_get_title_info "});
    // Last send at 3600000: at 3601000 it is refused, at 3601001 it is sent again.
    g_titleNow += 1000;
    EXPECT_EQ(send_get_title_info(), 0) << "within 1001 ms of the last";
    EXPECT_TRUE(Pop().empty());
    g_titleNow += 1;
    EXPECT_EQ(send_get_title_info(), 1) << "1001 ms after the last";
    EXPECT_EQ(Hex(Pop()), Hex(Golden().c2s.at("title")));

    g_titleNow += 5000;
    // Even 5000 ms after the last send, a cleared flag stops the title for good.
    ctrl_title_flag_clear();
    EXPECT_EQ(send_get_title_info(), 0);
    EXPECT_TRUE(Pop().empty());

    // The real clock is put back and MainState's window emptied before the window is destroyed, so
    // no later code reads a destroyed window through either.
    ctrl_title_set_clock(nullptr);
    MainState::instance().window = nullptr;
    SDL_DestroyWindow(window);
    sdl.stop();
}

}  // namespace
