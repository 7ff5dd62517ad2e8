// A presenter in place of the SDL renderer (MediaPlayerHooks::makeRenderer):
// the player's whole path without a screen. It draws nothing and takes
// TimedPresenter::delayMs a picture (0: free), as a slow display would.
// Main thread only, as the renderer it stands for; delayMs any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "media/renderer.h"

class TimedPresenter : public Renderer {
public:
    static inline std::atomic<int> delayMs{0};
    static Renderer* make() { return new TimedPresenter(); }

    void initOverlays() override {}
    void releaseOverlays() override {}
    void setOverlay(int, bool, void*) override {}
    void drawOverlay(int) override {}
    bool init(const RendererSettings&) override { return true; }
    bool attachDecoder(AVCodecContext*) override { return true; }
    void renderFrame(const AVFramePtr&) override
    {
        if (const int ms = delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};
