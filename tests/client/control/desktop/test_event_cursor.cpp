// The cursor picture the host selects is loaded once and kept while its
// file is unchanged; a changed file is loaded again, a missing one leaves
// SDL's default cursor, and leaving the window gives the default back.
// A suite of its own: the cursor table is read once per process. On a
// private X display, since SDL's dummy driver has no cursors.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/private_display.h"
#include "common/temp_dir.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "core/global_variable.h"
#include "core/main_state.h"
#include "core/qx_config.h"
#include "core/user_events.h"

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

bool WritePng(const char* path, Uint32 colour)
{
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_RGBA32);
    if (s == nullptr) return false;
    SDL_FillRect(s, nullptr, colour);
    bool ok = IMG_SavePNG(s, path) == 0;
    SDL_FreeSurface(s);
    return ok;
}

TEST(EventCursor, LoadedOnceWhileTheFileIsUnchanged)
{
    // SDL's dummy driver has no cursors: a private X display has.
    fixtures::keepGlDriverLoaded();
    fixtures::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ctrl_title_flag_clear();
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    TempDir dir("cg_cursor");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("config", 0700), 0);
    ASSERT_TRUE(WritePng("config/arrow.png", 0xFF0000FF));
    // Configured names use '\\' between folders, as the host's side writes them.
    qx_config_set("0", "\\arrow.png");
    qx_config_set("1", "\\missing.png");
    ASSERT_EQ(GlobalVariable::instance().cursorCount(), 2);

    ProcessEvent(User(SDL_USEREVENT_CREATE_WINDOW, 0));
    SDL_Window* window = MainState::instance().window.load();
    ASSERT_NE(window, nullptr);
    SDL_Cursor* fallback = SDL_GetDefaultCursor();

    ProcessEvent(User(SDL_USEREVENT_SET_CURSOR, 0));
    EXPECT_EQ(SDL_GetCursor(), fallback) << "data1 0 applies nothing";
    ProcessEvent(User(SDL_USEREVENT_SET_CURSOR, 1));
    SDL_Cursor* first = SDL_GetCursor();
    EXPECT_NE(first, fallback);
    ProcessEvent(User(SDL_USEREVENT_SET_CURSOR, 1));
    EXPECT_EQ(SDL_GetCursor(), first) << "same file: the loaded cursor is kept";

    // A new picture under the same name is loaded again.
    sleep(1);
    ASSERT_TRUE(WritePng("config/arrow.png", 0x00FF00FF));
    ProcessEvent(User(SDL_USEREVENT_SET_CURSOR, 1));
    EXPECT_NE(SDL_GetCursor(), fallback);

    SDL_Event leave;
    SDL_zero(leave);
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    leave.window.windowID = SDL_GetWindowID(window);
    ProcessEvent(leave);
    EXPECT_EQ(SDL_GetCursor(), fallback);

    GlobalVariable::instance().selectCursor(1);
    ProcessEvent(User(SDL_USEREVENT_SET_CURSOR, 1));
    EXPECT_EQ(SDL_GetCursor(), fallback) << "a file that does not load leaves the default";

    EventHandlerReset();
    MainState::instance().window = nullptr;
    SDL_DestroyWindow(window);
    ASSERT_EQ(chdir(old), 0);
    SDL_Quit();
}

}  // namespace
