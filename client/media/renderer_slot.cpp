#include "media/renderer_slot.h"

#include <cstdio>

#include "hwdecode/hw_decode.h"
#include "state/window_title.h"
#include "system/cxlog.h"

std::string StatisticsText(const std::string& head, const RendererDescription& description,
                           const StatisticsFigures& figures)
{
    auto on = [](bool value) { return value ? "on" : "off"; };
    char block[1024];
    std::snprintf(block, sizeof block,
                  "  \n  Video: %s  %s\n  Video decoder: %s\n  Video framerate: %d\n  Video buffer: %d\n"
                  "  Decoding time: %d ms\n  Decoding fps: %d \n  Rendering fps: %d \n  Audio buffer: %d  %d\n"
                  "  \n  GME - EnterRoom: %s\n  GME - Mic: %s\n  GME - Speaker: %s\n",
                  description.streamType.c_str(), description.resolution.c_str(), description.decoderType.c_str(),
                  figures.frameRate, figures.videoQueued, figures.decodeMsPerPicture, figures.decodingFps,
                  figures.renderingFps, figures.audioQueued, figures.pcmQueued, on(figures.roomEntered),
                  on(figures.micOn), on(figures.speakerOn));
    std::string text = head + block;
    if (text.size() > kStatisticsTextLimit) text.resize(kStatisticsTextLimit);
    return text;
}

void RendererSlot::request(const RendererRequest& request)
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    request_ = request;
}

void RendererSlot::request(const AVCodecContext& decoder)
{
    RendererRequest made;
    made.open = true;
    made.codecId = decoder.codec_id;
    made.width = decoder.width;
    made.height = decoder.height;
    made.codedWidth = decoder.coded_width;
    made.codedHeight = decoder.coded_height;
    request(made);
}

void RendererSlot::withdraw()
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    request_.open = false;
}

RendererRequest RendererSlot::requested() const
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    return request_;
}

RendererDescription RendererSlot::description() const
{
    std::lock_guard<std::mutex> lock(requestMutex_);
    return description_;
}

bool RendererSlot::askDue(int64_t nowMs)
{
    if (askedMs_ != 0 && nowMs - askedMs_ < askPeriodMs()) return false;
    askedMs_ = nowMs;
    return true;
}

std::unique_ptr<Renderer> RendererSlot::newPresenter() const
{
    if (maker_.make) return std::unique_ptr<Renderer>(maker_.make());
    return std::make_unique<SdlRenderer>();
}

int RendererSlot::prepare(SDL_Window* window, int width, int height)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ || prepared_ || !window) return -1;
    std::unique_ptr<Renderer> renderer = newPresenter();
    RendererSettings settings;
    settings.window = window;
    settings.type = RENDERER_TYPE_SOFTWARE;
    settings.width = width;
    settings.height = height;
    // Not made: make tries again, and says why when it fails too.
    if (!renderer->init(settings)) return -1;
    prepared_ = std::move(renderer);
    return 0;
}

int RendererSlot::make(SDL_Window* window, std::atomic<bool>& hardware)
{
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.reset();
    if (current_) return 0;
    // Read once: the video thread may be decoding (a software decoder does
    // not wait for its renderer) and notes new sizes between units.
    const RendererRequest request = requested();
    if (!request.open) return -1;
    const bool hevc = request.codecId == AV_CODEC_ID_HEVC;
    const bool knownCodec = hevc || request.codecId == AV_CODEC_ID_H264;
    RendererSettings settings;
    settings.window = window;
    settings.codec = hevc ? RENDERER_CODEC_HEVC : RENDERER_CODEC_H264;
    settings.width = request.width;
    settings.height = request.height;
    settings.fps = 60;
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "%dx%d", request.codedWidth, request.codedHeight);
    RendererDescription description{hevc ? "HEVC" : "H264", resolution, ""};

    std::unique_ptr<Renderer> renderer;
    // A hardware decoder waits for its renderer: it is not decoding now.
    if (hardware) {
        // The window holds one renderer at a time.
        prepared_.reset();
        if (knownCodec && (hevc ? maker_.hardwareHevc : maker_.hardwareH264)) {
            auto made = std::make_unique<SdlRenderer>();
            description.decoderType = HwDecodeDeviceName();
            settings.type = RENDERER_TYPE_HARDWARE;
            if (made->init(settings) && attach(*made)) renderer = std::move(made);
            else CXLogError("[MediaPlayer] Hardware renderer init failed!");
        }
        // Without a hardware renderer the video thread switches the decoder
        // to software before its next unit.
        if (!renderer) hardware = false;
    }
    if (!renderer) {
        renderer = std::move(prepared_);
        if (!renderer) renderer = newPresenter();
        description.decoderType = "software";
        settings.type = RENDERER_TYPE_SOFTWARE;
        if (!renderer->init(settings)) renderer.reset();
    }
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        description_ = description;
    }
    if (!renderer) {
        failed();
        return -1;
    }
    install(std::move(renderer));
    return 0;
}

bool RendererSlot::attach(Renderer& renderer)
{
    if (!maker_.decoderMutex || !maker_.decoder) return false;
    std::lock_guard<std::mutex> lock(*maker_.decoderMutex);
    AVCodecContext* context = maker_.decoder->context();
    if (!context || !maker_.decoder->hardware() || !renderer.attachDecoder(context)) return false;
    context->opaque = &renderer;
    return true;
}

void RendererSlot::failed()
{
    // Tried again once a second: said at the 1st, 10th, 100th ... time.
    const int failures = ++failures_;
    int power = 1;
    while (power < failures && power <= failures / 10) power *= 10;
    if (failures == power) CXLogError("[MediaPlayer] SDL renderer init failed! (%d times)", failures);
    // No picture can be shown: the window says why.
    if (failures == 1) WindowTitleShowNotice("the window's renderer cannot be made");
}

void RendererSlot::install(std::unique_ptr<Renderer> renderer)
{
    current_ = std::move(renderer);
    failures_ = 0;
    ready_ = current_ != nullptr;
}

bool RendererSlot::retire()
{
    std::lock_guard<std::mutex> lock(mutex_);
    picture_.reset();
    if (!current_) return false;
    ready_ = false;
    retired_ = std::move(current_);
    return true;
}

void RendererSlot::freeSpare()
{
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.reset();
    prepared_.reset();
}

RendererSlot::Drawn RendererSlot::render(const std::string& head, const StatisticsFigures& figures,
                                         const std::function<AVFramePtr()>& takeNewest, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.reset();
    Drawn drawn;
    if (!current_) return drawn;
    if (!head.empty()) current_->setOverlayText(0, StatisticsText(head, description(), figures));
    if (AVFramePtr newest = takeNewest()) {
        picture_ = std::move(newest);
        pictureDrawnMs_ = nowMs;
        drawn.fresh = true;
    } else if (nowMs - pictureDrawnMs_ >= kRedrawMs) {
        // A still stream is redrawn about 16 times a second.
        pictureDrawnMs_ = nowMs;
    } else {
        return drawn;
    }
    if (!picture_) return drawn;
    drawn.picture = picture_;
    // A redraw re-presents the texture the picture is already in: uploading
    // the same picture again, about 16 times a second on a still or slow
    // stream, cost the main thread as much as a new picture each time. A
    // renderer that no longer holds it (reset, made anew) gets it again.
    current_->renderFrame(drawn.fresh || !current_->holdsPicture() ? picture_ : AVFramePtr());
    return drawn;
}

void RendererSlot::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) current_->reset();
}

int RendererSlot::showStatistics(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return -1;
    current_->setOverlay(0, on, nullptr);
    return 0;
}

int RendererSlot::hitTest(int x, int y)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ ? current_->hitTest(x, y) : 0;
}

void RendererSlot::mouseDown() { std::lock_guard<std::mutex> lock(mutex_); }

SDL_Renderer* RendererSlot::sdlRenderer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* sdl = dynamic_cast<SdlRenderer*>(current_.get());
    return sdl ? sdl->sdlRenderer() : nullptr;
}
