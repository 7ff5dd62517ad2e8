// The host-message handler on a transport thread while the main thread runs
// the event handler: title, cursor, swap, statistics and warp (which reads
// the window's geometry while the player resizes the window) cross between
// them only through locks, atomics, copies and the main-thread task queue
// (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "control/desktop/host_message_handler.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"
#include "state/window_title.h"
#include "desktopbridge/desktop_bridge_fake.h"
#include "maindispatch/main_dispatch.h"
#include "common/sdl_video.h"

namespace {

std::vector<uint8_t> Msg(uint8_t type, std::vector<uint8_t> body)
{
    // Lays out a four-byte header and then the body: bytes 0–1 hold the whole message's size, high
    // byte first, byte 2 the type, and byte 3 stays zero. For example, a 16-byte body gives a size
    // of 20, so m[0] = 0 and m[1] = 20.
    std::vector<uint8_t> m(body.size() + 4);
    m[0] = uint8_t(m.size() >> 8);
    m[1] = uint8_t(m.size());
    m[2] = type;
    if (!body.empty()) memcpy(m.data() + 4, body.data(), body.size());
    return m;
}

std::vector<uint8_t> Title(const std::string& text)
{
    // The vector starts zeroed, so the text keeps its terminating zero and bytes 1–3 stay zero;
    // for "first title" this gives 4 + 11 + 1 = 16 bytes.
    std::vector<uint8_t> body(4 + text.size() + 1);
    // The length byte counts the terminating zero, so it is 12 for "first title".
    body[0] = uint8_t(text.size() + 1);
    memcpy(body.data() + 4, text.data(), text.size());
    return Msg(14, body);
}

TEST(HostMessageThreads, TransportThreadAndMainThreadShareOnlyWhatIsGuarded)
{
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startDummy()) << sdl.failure();
    ctrl_title_flag_clear();
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    DesktopBridgeFake::instance().install();
    // Control and mouse-motion sending are switched on before any event is handled, so the motion
    // events below take the sending path.
    qx_rtsp_config_global()->controlEnabled = 1;
    qx_rtsp_config_global()->sendMouseMotion = 1;
    // The window is created by the event handler from a user event, as on the main thread, and is
    // then read back from MainState.
    SDL_Event create;
    SDL_zero(create);
    create.type = SDL_USEREVENT;
    create.user.code = UserEventCreateWindow();
    ProcessEvent(create);
    // The stream's size: motion reaches the host from then on.
    EventHandlerStreamSize(1280, 720);
    SDL_Window* window = MainState::instance().window.load();
    ASSERT_NE(window, nullptr);
    const Uint32 id = SDL_GetWindowID(window);

    // Each round sends "first title" before "second title", so after every round the last title
    // set is "second title".
    const std::vector<std::vector<uint8_t>> messages = {Title("first title"),
                                                        Title("second title"),
                                                        Msg(11, {0, 64}),
                                                        Msg(10, {1}),
                                                        Msg(29, {1}),
                                                        Msg(29, {0}),
                                                        Msg(8, {0, 0, 0, 0, 100, 0, 50, 0}),
                                                        Msg(28, std::vector<uint8_t>(256, 1)),
                                                        Msg(6, {0, 0, 0, 0, 0, 0, 0, 1}),
                                                        Msg(13, {3, 0, 0, 0, 'a', 'b', 0})};
    std::atomic<bool> done{false};
    std::thread transport([&] {
        // 300 rounds of 10 messages give 3000 handler calls racing the main loop.
        for (int round = 0; round < 300; round++)
            for (const auto& m : messages) sdlmsg_client_replay_callback(m.data(), int(m.size()));
        done = true;
    });

    int motions = 0;
    // The loop runs until the transport thread has finished and no SDL event is left pending, so
    // events it posted at the end are still handled.
    while (!done.load() || SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            // Dispatch events run the tasks the transport thread queued for the main thread.
            if (MainDispatchIsEvent(e)) MainDispatchDrain();
            else ProcessEvent(e);
        }
        SDL_Event motion;
        SDL_zero(motion);
        motion.type = SDL_MOUSEMOTION;
        motion.motion.windowID = id;
        motion.motion.x = motions % 100;
        motion.motion.state = SDL_BUTTON_LMASK;
        ProcessEvent(motion);
        // The player resizes the window while the host's warps read its size.
        SDL_Event resized;
        SDL_zero(resized);
        resized.type = SDL_WINDOWEVENT;
        resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
        resized.window.windowID = id;
        // The size alternates between 640x360 and 1280x720 on every pass.
        resized.window.data1 = 640 + motions % 2 * 640;
        resized.window.data2 = 360 + motions % 2 * 360;
        ProcessEvent(resized);
        ++motions;
        while (void* slot = ctrl_client_queue_peek()) ctrl_client_queue_release(slot);
    }
    transport.join();
    // Runs any task queued after the loop's last dispatch event.
    MainDispatchDrain();

    EXPECT_STREQ(SDL_GetWindowTitle(window), "second title");
    EXPECT_GT(motions, 0);
    EventHandlerReset();
    // The shared window pointer is cleared before the window is destroyed.
    MainState::instance().window = nullptr;
    SDL_DestroyWindow(window);
    DesktopBridgeFake::instance().uninstall();
    ctrl_client_queue_clear();
    sdl.stop();
}

}  // namespace
