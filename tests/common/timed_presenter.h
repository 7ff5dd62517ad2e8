// A presenter in place of the SDL renderer (MediaPlayerHooks::makeRenderer):
// the player's whole path without a screen. It draws nothing and takes
// TimedPresenter::delayMs a picture (0: free), as a slow display would; it
// counts the renders that brought a picture to upload and those that only
// re-presented the last one. Main thread only, as the renderer it stands
// for; delayMs and the counts any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "media/renderer.h"

class TimedPresenter : public Renderer {
public:
    static inline std::atomic<int> delayMs{0};
    static inline std::atomic<int> uploads{0};          // renders with a picture
    static inline std::atomic<int> representations{0};  // renders without one
    static Renderer* make() { return new TimedPresenter(); }

    void initOverlays() override {}
    void releaseOverlays() override {}
    void setOverlay(int, bool, void*) override {}
    void drawOverlay(int) override {}
    bool init(const RendererSettings&) override { return true; }
    bool attachDecoder(AVCodecContext*) override { return true; }
    void renderFrame(const AVFramePtr& picture) override
    {
        ++(picture ? uploads : representations);
        holding_ = holding_ || picture != nullptr;
        if (const int ms = delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    bool holdsPicture() const override { return holding_; }
    void reset() override { holding_ = false; }

private:
    bool holding_ = false;
};
