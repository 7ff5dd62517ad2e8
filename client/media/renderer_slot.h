// The renderer's life, beside the player: what it is to be made for (the
// request the video thread fills when its decoder opens), the one made
// ahead of the stream until it is taken, the one pictures are drawn with
// and the picture it shows, one given up until the main thread frees it,
// and the count of renderers that could not be made in a row. The main
// thread owns the window and its GL context: it alone makes and frees
// renderers; the video thread may give the one in place up, never free it.
//
// Locks. The slot's lock guards the renderers and the picture shown. The
// main thread holds it for a whole making or render; the video thread takes
// it only for an instant, to give the renderer up, and never while it opens,
// resets or runs its decoder, so a click's hit test, which takes it, never
// waits for a decoder. The request lock is a leaf guarding the request and
// the description: taken alone or inside the slot's lock or the player's
// decoder lock, never around another. Order: the slot's lock, the player's
// decoder lock (taken while a hardware renderer is tied to the decoder),
// the request lock.
//
// Threads: setMaker before the video thread starts; request, withdraw and
// askDue the video thread; retire any thread (the video thread after a
// decoder error); ready, failures, askPeriodMs, requested and description
// any thread; the rest the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/renderer.h"

// What the decoder asks of its renderer: written by the video thread when
// the decoder opens and after each unit (a host may change the size
// mid-stream), read by the main thread when it makes the renderer.
struct RendererRequest {
    // A decoder is open: a renderer can be made for it.
    bool open = false;
    // FFmpeg's codec id of the stream.
    int codecId = 0;
    // The decoder's picture sizes, and its coded sizes (the statistics').
    int width = 0;
    int height = 0;
    int codedWidth = 0;
    int codedHeight = 0;
};

// What the statistics text says of the renderer made last: the stream type
// ("H264" or "HEVC"), the resolution ("%dx%d", coded sizes) and the decoder
// type (the hardware device's name or "software").
struct RendererDescription {
    std::string streamType;
    std::string resolution;
    std::string decoderType;
};

// The player's figures the statistics text shows beside the description.
struct StatisticsFigures {
    int frameRate = 0;
    int videoQueued = 0;
    int decodeMsPerPicture = 0;
    int decodingFps = 0;
    int renderingFps = 0;
    int audioQueued = 0;
    int pcmQueued = 0;
    bool roomEntered = false;
    bool micOn = false;
    bool speakerOn = false;
};

// The statistics overlay's text: `head` followed by the block of figures,
// cut to kStatisticsTextLimit characters.
constexpr size_t kStatisticsTextLimit = 4095;
std::string StatisticsText(const std::string& head, const RendererDescription& description,
                           const StatisticsFigures& figures);

// How the slot makes renderers.
struct RendererMaker {
    // The presenter of software pictures; the SDL renderer when null
    // (benchmarks and tests put a scripted one in its place).
    Renderer* (*make)() = nullptr;
    // Whether the machine decodes H.264 and HEVC in hardware.
    bool hardwareH264 = false;
    bool hardwareHevc = false;
    // The player's decoder and its lock, which the video thread holds
    // while it opens, resets or runs it: a hardware renderer is tied to it
    // under that lock.
    std::mutex* decoderMutex = nullptr;
    VideoDecoder* decoder = nullptr;
};

class RendererSlot {
public:
    RendererSlot() = default;
    // Frees every renderer it holds: on the main thread, after the video
    // thread ended.
    ~RendererSlot() = default;
    RendererSlot(const RendererSlot&) = delete;
    RendererSlot& operator=(const RendererSlot&) = delete;

    void setMaker(RendererMaker maker) { maker_ = std::move(maker); }

    // Video thread: the decoder opened, or its sizes changed.
    void request(const RendererRequest& request);
    void request(const AVCodecContext& decoder);
    // Video thread: the decoder closes (to reset, or at the end); no
    // renderer is made until it asks again.
    void withdraw();
    RendererRequest requested() const;
    RendererDescription description() const;

    // Whether a renderer is in place (written with it), and how many could
    // not be made in a row: read without the slot's lock.
    bool ready() const { return ready_.load(); }
    int failures() const { return failures_.load(); }

    // While no renderer is in place, the video thread asks the main thread
    // for one every kAskMs. After a renderer that could not be made (no
    // memory for the window's GL under an address-space limit, say), the
    // next is asked for kRetryMs later, not at once: each try costs a few
    // log lines.
    static constexpr int kAskMs = 10;
    static constexpr int kRetryMs = 1000;
    int askPeriodMs() const { return failures() > 0 ? kRetryMs : kAskMs; }
    // Video thread: whether to ask now (at once the first time).
    bool askDue(int64_t nowMs);

    // Main thread, before the stream: makes a software renderer for
    // `window` ahead of the request (on software GL that takes a second or
    // more, which the first pictures would otherwise wait for). 0 made; -1
    // not (one exists or is made already, no window, or its init failed).
    int prepare(SDL_Window* window, int width, int height);
    // Main thread: frees a renderer given up, then makes one for the
    // request unless one is in place: a hardware one when `hardware` is
    // wanted and the codec has it (else `hardware` is cleared, and the
    // video thread's decoder turns to software), otherwise the one made
    // ahead or a new software one. 0 in place; -1 no decoder open or not
    // made (said in the log at the 1st, 10th, 100th ... time in a row, and
    // in the window title the first time).
    int make(SDL_Window* window, std::atomic<bool>& hardware);
    // Any thread: gives the renderer in place up with its picture (false
    // when there is none); it waits for the main thread to free it.
    bool retire();
    // Main thread: frees what was given up and what was made ahead.
    void freeSpare();

    // A still stream's picture is drawn again after kRedrawMs.
    static constexpr int64_t kRedrawMs = 60;
    // What a render drew: the picture (null when nothing was drawn), and
    // whether it is a new one (else the last one drawn again).
    struct Drawn {
        AVFramePtr picture;
        bool fresh = false;
    };
    // Main thread: frees a renderer given up, then, with a renderer in
    // place: overlay 0's text becomes the statistics text of `head` (when
    // not empty) and `figures`; the picture `takeNewest` hands over is
    // drawn, or without one the last one again once kRedrawMs passed since
    // it was drawn (`nowMs`, steady clock). Nothing to draw returns at once.
    Drawn render(const std::string& head, const StatisticsFigures& figures,
                 const std::function<AVFramePtr()>& takeNewest, int64_t nowMs);
    // Main thread, on the renderer in place: reset drops its picture
    // texture and clears the window (after a resize); showStatistics shows
    // or hides the statistics overlay (-1 without a renderer); hitTest is
    // the overlay's answer where a click lands (0 without a renderer);
    // mouseDown, a click's press, takes the slot's lock and nothing else.
    void reset();
    int showStatistics(bool on);
    int hitTest(int x, int y);
    void mouseDown();
    // The SDL renderer in place, when it is one (tests).
    SDL_Renderer* sdlRenderer();

private:
    std::unique_ptr<Renderer> newPresenter() const;
    // Ties a hardware renderer to the open hardware decoder; false when
    // there is none.
    bool attach(Renderer& renderer);
    void install(std::unique_ptr<Renderer> renderer);
    // A software renderer could not be made: counted and said.
    void failed();

    RendererMaker maker_;

    // The slot's lock (see the top).
    std::mutex mutex_;
    std::unique_ptr<Renderer> current_;
    // The picture the renderer in place shows, and when it was drawn.
    AVFramePtr picture_;
    int64_t pictureDrawnMs_ = 0;
    std::unique_ptr<Renderer> retired_;
    std::unique_ptr<Renderer> prepared_;
    std::atomic<bool> ready_{false};
    std::atomic<int> failures_{0};

    // The video thread's: when it last asked for a renderer.
    int64_t askedMs_ = 0;

    // The request lock (see the top).
    mutable std::mutex requestMutex_;
    RendererRequest request_;
    RendererDescription description_;
};
