// The cursor picture the host selects is loaded once and kept while its
// file is unchanged; a changed file is loaded again, a missing one leaves
// SDL's default cursor, and leaving the window gives the default back.
// Cursor pictures past the cursor's limits (a side above 512 pixels, a file
// above 4 MiB) or without a readable header are refused before they are
// decoded, in one log line each however often they are applied.
// The cursor table is read once per process (each case is a process of its
// own). On a private X display, since SDL's dummy driver has no cursors.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/sdl_video.h"
#include "common/temp_dir.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "state/global_variable.h"
#include "state/main_state.h"
#include "state/qx_config.h"
#include "state/user_events.h"

namespace {

SDL_Event User(int code, intptr_t data1)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_USEREVENT;
    e.user.code = code;
    e.user.data1 = reinterpret_cast<void*>(data1);
    return e;
}

bool WritePng(const char* path, Uint32 colour, int width = 8, int height = 8)
{
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
    if (s == nullptr) return false;
    SDL_FillRect(s, nullptr, colour);
    bool ok = IMG_SavePNG(s, path) == 0;
    SDL_FreeSurface(s);
    return ok;
}

// SDL on a private display (SDL's dummy driver has no cursors), the control
// queue the motions go to, and a working folder of the test's own with its
// config folder. Main thread.
class CursorWindow {
public:
    // False, with failure() saying what, when a part did not start.
    bool open()
    {
        if (!sdl_.startOnPrivateDisplay()) return fail(sdl_.failure());
        ctrl_title_flag_clear();
        if (ctrl_client_queue_init(0x50000, 516) != 0) return fail("no control queue");
        if (!folder_.entered()) return fail("not in the working folder " + folder_.path());
        return mkdir("config", 0700) == 0 || fail("no config folder");
    }
    bool makeWindow()
    {
        ProcessEvent(User(UserEventCreateWindow(), 0));
        window_ = MainState::instance().window.load();
        return window_ != nullptr;
    }
    ~CursorWindow()
    {
        EventHandlerReset();
        MainState::instance().window = nullptr;
        if (window_) SDL_DestroyWindow(window_);
        if (!folder_.leave()) ADD_FAILURE() << "cannot go back from " << folder_.path();
        sdl_.stop();
    }

    SDL_Window* window() const { return window_; }
    const std::string& failure() const { return failure_; }

private:
    bool fail(const std::string& why)
    {
        failure_ = why;
        return false;
    }

    fixtures::SdlVideo sdl_;
    InTempFolder folder_{"cg_cursor"};
    std::string failure_;
    SDL_Window* window_ = nullptr;
};

TEST(EventCursor, PicturesPastTheLimitsAreRefusedInOneLineAndAGoodOneShows)
{
    CursorWindow session;
    ASSERT_TRUE(session.open()) << session.failure();
    // A good 8x8 picture, its bytes kept for the cut and the padded copies.
    ASSERT_TRUE(WritePng("config/good.png", 0xFF0000FF));
    const std::string good = ReadFile("config/good.png");
    ASSERT_GT(good.size(), 33u);
    struct Case {
        const char* name;
        bool shows;
        bool (*write)(const char* path, const std::string& good);
    };
    const Case cases[] = {
        {"too wide", false, [](const char* p, const std::string&) { return WritePng(p, 0xFF0000FF, 40000, 1); }},
        {"too tall", false, [](const char* p, const std::string&) { return WritePng(p, 0xFF0000FF, 1, 40000); }},
        {"one past the side", false, [](const char* p, const std::string&) { return WritePng(p, 0xFF0000FF, 513, 1); }},
        {"file past 4 MiB", false,
         [](const char* p, const std::string& g) {
             // A decoder stops at the picture's end; the bytes after it still cost the read.
             std::ofstream(p, std::ios::binary) << g << std::string((4u << 20) + 1 - g.size(), '\0');
             return true;
         }},
        {"header cut short", false,
         [](const char* p, const std::string& g) {
             std::ofstream(p, std::ios::binary) << g.substr(0, 20);
             return true;
         }},
        {"not a picture", false,
         [](const char* p, const std::string&) {
             std::ofstream(p, std::ios::binary) << "GIF8 is not enough";
             return true;
         }},
        {"a GIF, which the check passes", false,
         [](const char* p, const std::string&) {
             // 1x1, one frame: SDL_image decodes it, but its GIF decoder is
             // not one a host's file may reach.
             const unsigned char gif[] = {'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0, 0, 255, 255,
                                          255, 0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x4C, 1, 0, 0x3B};
             std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
             return true;
         }},
        {"at the side limit", true,
         [](const char* p, const std::string&) { return WritePng(p, 0x00FF00FF, 512, 512); }},
        {"good", true,
         [](const char* p, const std::string& g) {
             std::ofstream(p, std::ios::binary) << g;
             return true;
         }},
    };
    const int count = int(sizeof cases / sizeof cases[0]);
    for (int i = 0; i < count; ++i) {
        const std::string name = "/c" + std::to_string(i) + ".png";
        ASSERT_TRUE(cases[i].write(("config" + name).c_str(), good)) << cases[i].name;
        qx_config_set(std::to_string(i).c_str(), name.c_str());
    }
    ASSERT_EQ(GlobalVariable::instance().cursorCount(), count);
    ASSERT_TRUE(session.makeWindow());
    SDL_Cursor* fallback = SDL_GetDefaultCursor();

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        GlobalVariable::instance().selectCursor(uint16_t(i));
        const std::string log = fixtures::captureLog([&] {
            // Applied on the host's word and again on every motion.
            EventHandlerApplyCursor();
            SDL_Event motion;
            SDL_zero(motion);
            motion.type = SDL_MOUSEMOTION;
            for (int m = 0; m < 3; ++m) ProcessEvent(motion);
            EventHandlerApplyCursor();
        });
        size_t refusals = 0;
        for (size_t at = log.find("refused the cursor picture"); at != std::string::npos;
             at = log.find("refused the cursor picture", at + 1))
            ++refusals;
        if (cases[i].shows) {
            EXPECT_NE(SDL_GetCursor(), fallback);
            EXPECT_EQ(refusals, 0u) << log;
        } else {
            EXPECT_EQ(SDL_GetCursor(), fallback);
            EXPECT_EQ(refusals, 1u) << log;
        }
    }
    // Selected again, in turn with the others: no further line.
    const std::string again = fixtures::captureLog([&] {
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < count; ++i) {
                GlobalVariable::instance().selectCursor(uint16_t(i));
                EventHandlerApplyCursor();
            }
    });
    EXPECT_EQ(again.find("refused the cursor picture"), std::string::npos) << again;
}

TEST(EventCursor, LoadedOnceWhileTheFileIsUnchanged)
{
    CursorWindow session;
    ASSERT_TRUE(session.open()) << session.failure();
    ASSERT_TRUE(WritePng("config/arrow.png", 0xFF0000FF));
    // Configured names use '\\' between folders, as the host's side writes them.
    qx_config_set("0", "\\arrow.png");
    qx_config_set("1", "\\missing.png");
    ASSERT_EQ(GlobalVariable::instance().cursorCount(), 2);

    ASSERT_TRUE(session.makeWindow());
    SDL_Window* window = session.window();
    SDL_Cursor* fallback = SDL_GetDefaultCursor();

    EventHandlerApplyCursor();
    SDL_Cursor* first = SDL_GetCursor();
    EXPECT_NE(first, fallback);
    EventHandlerApplyCursor();
    EXPECT_EQ(SDL_GetCursor(), first) << "same file: the loaded cursor is kept";

    // A new picture under the same name is loaded again.
    sleep(1);
    ASSERT_TRUE(WritePng("config/arrow.png", 0x00FF00FF));
    EventHandlerApplyCursor();
    EXPECT_NE(SDL_GetCursor(), fallback);

    SDL_Event leave;
    SDL_zero(leave);
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    leave.window.windowID = SDL_GetWindowID(window);
    ProcessEvent(leave);
    EXPECT_EQ(SDL_GetCursor(), fallback);

    GlobalVariable::instance().selectCursor(1);
    EventHandlerApplyCursor();
    EXPECT_EQ(SDL_GetCursor(), fallback) << "a file that does not load leaves the default";
}

}  // namespace
