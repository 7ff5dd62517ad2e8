// SDL's video for a window test in one step: on SDL's dummy driver (windows
// that show nothing, no X server needed), or on a private Xvfb through SDL's
// X11 driver. Test thread only.
#pragma once

#include <SDL.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/private_display.h"

namespace fixtures {

// Started by one of the start calls, which a test asserts; stop(), or the
// object's end, quits SDL, ends the display and puts back the environment
// it changed (SDL_VIDEODRIVER, DISPLAY). One start at a time: SDL is one per
// process.
class SdlVideo {
public:
    SdlVideo() = default;
    ~SdlVideo() { stop(); }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;

    // SDL_Init(flags) on SDL's dummy video driver (a 1024x768 display).
    bool startDummy(Uint32 flags = SDL_INIT_VIDEO)
    {
        keep("SDL_VIDEODRIVER", "dummy");
        return init(flags);
    }

    // A private Xvfb of `screen` ("WxHxD"), DISPLAY naming it, and
    // SDL_Init(flags) on SDL's X11 driver there; Mesa's GL driver is kept
    // loaded for the leak report.
    bool startOnPrivateDisplay(Uint32 flags = SDL_INIT_VIDEO, const std::string& screen = "1280x800x24")
    {
        display_ = std::make_unique<PrivateDisplay>(screen);
        if (display_->name().empty()) {
            failure_ = "Xvfb did not start";
            return false;
        }
        keepGlDriverLoaded();
        keep("DISPLAY", display_->name());
        keep("SDL_VIDEODRIVER", "x11");
        return init(flags);
    }

    // Empty while SDL runs or before a start; else what did not start.
    const std::string& failure() const { return failure_; }

    // The private display (null with the dummy driver).
    PrivateDisplay* display() const { return display_.get(); }

    void stop()
    {
        if (started_) SDL_Quit();
        started_ = false;
        display_.reset();
        for (auto s = saved_.rbegin(); s != saved_.rend(); ++s) {
            if (s->had) setenv(s->name.c_str(), s->value.c_str(), 1);
            else unsetenv(s->name.c_str());
        }
        saved_.clear();
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };

    // Sets an environment variable, its earlier value kept for stop().
    void keep(const char* name, const std::string& value)
    {
        const char* had = std::getenv(name);
        saved_.push_back({name, had != nullptr ? had : "", had != nullptr});
        setenv(name, value.c_str(), 1);
    }

    bool init(Uint32 flags)
    {
        started_ = SDL_Init(flags) == 0;
        failure_ = started_ ? "" : std::string("SDL_Init: ") + SDL_GetError();
        return started_;
    }

    std::unique_ptr<PrivateDisplay> display_;
    std::vector<Saved> saved_;
    std::string failure_;
    bool started_ = false;
};

}  // namespace fixtures
