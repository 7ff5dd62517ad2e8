// Window event handler. This build carries the part that start-up and the
// media player need: quit, creating the main window, setting its title, and
// the player's renderer, audio device and render steps. Input forwarding,
// window events and the statistics text come with the control channel.
#include "control/event_handler.h"

#include <stdexcept>
#include <string>

#include "system/cxlog.h"
#include "core/main_state.h"
#include "core/media_player.h"
#include "core/qx_config.h"
#include "core/user_events.h"
#include "core/window_title.h"

namespace {

// Window size while the player has no stream yet (start-up asks for the
// window before the connection feeds the player).
constexpr int kStandInVideoWidth = 1280;
constexpr int kStandInVideoHeight = 720;

void CreateMainWindow()
{
    MainState& state = MainState::instance();
    if (state.window.load() != nullptr) return;
    MediaPlayer& player = MediaPlayer::instance();
    int width = player.getVideoWidth();
    int height = player.getVideoHeight();
    if (width <= 0 || height <= 0) {
        width = kStandInVideoWidth;
        height = kStandInVideoHeight;
    }

    Uint32 flags = SDL_WINDOW_RESIZABLE;
    if (qx_config_get_bool("fullscreen", 0))
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE;
    else if (state.fullscreen == 1)
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_RESIZABLE;
    if (state.relativeMouse) flags |= SDL_WINDOW_INPUT_GRABBED;
    flags |= SDL_WINDOW_ALLOW_HIGHDPI;

    // The template goes in as text here; only resizes format it.
    char title[64];
    SDL_snprintf(title, sizeof title, "%s %d %dx%d", WindowTitleTemplate().c_str(), 0, width, height);
    SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (window == nullptr) {
        CXLogError("[SDL] Create window( %d x %d) failed.", width, height);
        throw std::runtime_error("CreateWindow() Failed.");
    }
    SDL_SetWindowMinimumSize(window, width / 4, height / 4);
    SDL_WarpMouseInWindow(window, width / 2, height / 2);
    SDL_StopTextInput();
    if (state.relativeMouse) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
        CXLogInfo("[SDL] relative mouse mode enabled.");
    }
    state.window = window;
    CXLogInfo("[SDL] main window created (%dx%d).", width, height);
}

}  // namespace

void ProcessEvent(const SDL_Event& event)
{
    MainState& state = MainState::instance();
    switch (event.type) {
    case SDL_QUIT:
        state.stop();
        break;
    case SDL_USEREVENT:
        switch (event.user.code) {
        case SDL_USEREVENT_CREATE_WINDOW:
            CreateMainWindow();
            break;
        case SDL_USEREVENT_RENDERER_READY:
            if (SDL_Window* window = state.window.load()) MediaPlayer::instance().initRenderer(window);
            break;
        case SDL_USEREVENT_OPEN_AUDIO:
            MediaPlayer::instance().openAudioDevice();
            break;
        case SDL_USEREVENT_RENDER:
            if (state.window.load() != nullptr) MediaPlayer::instance().renderFrame(std::string());
            break;
        case SDL_USEREVENT_SET_TITLE:
            if (SDL_Window* window = state.window.load()) {
                CXLogInfo("%s set SDL_USEREVENT_SET_TITLE", "ProcessEvent");
                SDL_SetWindowTitle(window, WindowTitleTemplate().c_str());
            }
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}
