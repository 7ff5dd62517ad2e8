#include "media/media_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/cxlog.h"
#include "system/thread_start.h"
#include "hwdecode/hw_decode.h"
#include "hwdecode/hw_decode_capability.h"
#include "maindispatch/main_dispatch.h"
#include "media/audio_pull.h"
#include "media/key_units.h"
#include "state/window_title.h"

namespace {
constexpr int kCodecIdH264 = AV_CODEC_ID_H264;  // 27
constexpr int kCodecIdHevc = AV_CODEC_ID_HEVC;  // 173
constexpr size_t kPcmBacklogLimit = 38399;
constexpr int kAudioScratchBytes = 100000;
constexpr int64_t kRedrawMs = 60;
constexpr size_t kOverlayTextLimit = 4095;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void copyText(char (&dst)[36], const std::string& src) { std::snprintf(dst, sizeof dst, "%s", src.c_str()); }
}  // namespace

bool IsKeyUnit(const uint8_t* unit, size_t length) { return startsKeyUnit(unit, length); }

MediaPlayer& MediaPlayer::instance()
{
    // Never destroyed: threads may still use it while the process ends.
    static MediaPlayer* player = new MediaPlayer();
    return *player;
}

const MediaPlayerMainSlots& MediaPlayer::mainSlots()
{
    static const MediaPlayerMainSlots slots = {
        MainDispatchRegister("player window"), MainDispatchRegister("player renderer"),
        MainDispatchRegister("player audio device"), MainDispatchRegister("player render")};
    return slots;
}

MediaPlayer::MediaPlayer() = default;

MediaPlayer::~MediaPlayer()
{
    if (initialized_) deinit();
    stopThreads();
    destroyRenderer();
}

void MediaPlayer::setHooks(const MediaPlayerHooks& hooks)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    hooks_ = hooks;
}

int64_t MediaPlayer::nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t MediaPlayer::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int MediaPlayer::init()
{
    hwSupport_[0] = HwDecodeCapability::instance().isSupported(kCodecIdH264);
    if (hwSupport_[0]) CXLogInfo("[MediaPlayer] Hardware support h264 decoder.\n");
    hwSupport_[1] = HwDecodeCapability::instance().isSupported(kCodecIdHevc);
    if (hwSupport_[1]) CXLogInfo("[MediaPlayer] Hardware support hevc decoder.\n");
    if (hooks_.voiceChatStart) hooks_.voiceChatStart();
    initialized_ = true;
    return 0;
}

int MediaPlayer::start(int playerFlags)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialized_ || running_) return -1;
    if (playerFlags & 1) hardware_ = true;
    running_ = true;
    WidgetHookPlayerStart();
    // Without its video thread (the system refused one, logged) the player
    // does not run; without its audio thread it plays pictures only.
    if (!ThreadStart(videoThread_, "player video", [this] { videoThread(); })) {
        running_ = false;
        return -2;
    }
    ThreadStart(audioThread_, "player audio", [this] { audioThread(); });
    return 0;
}

int MediaPlayer::stopThreads()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialized_) return -1;
    // after a halt the threads are ending already: they are joined all the same
    const bool wasRunning = running_.exchange(false);
    wake(videoWake_);
    wake(audioWake_);
    if (videoThread_.joinable()) videoThread_.join();
    if (audioThread_.joinable()) audioThread_.join();
    return wasRunning ? 0 : -1;
}

void MediaPlayer::halt()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!initialized_) return;
        running_ = false;
        wake(videoWake_);
        wake(audioWake_);
    }
    if (hooks_.voiceChatStop) hooks_.voiceChatStop();
}

int MediaPlayer::deinit()
{
    stopThreads();
    closeAudioDevice();
    // The renderer belongs to the window: drop it before SDL shuts down.
    destroyRenderer();
    if (hooks_.voiceChatStop) hooks_.voiceChatStop();
    initialized_ = false;
    return 0;
}

int MediaPlayer::inputVideo(std::shared_ptr<const uint8_t> unit, size_t length)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!initialized_ || !running_ || !unit) return -1;
    if (!stream_.load()) {
        if (parser_.parse(unit.get(), length) != 0) {
            CXLogError("[MediaPlayer] Video parse failed.\n");
            return -1;
        }
        accepting_ = true;
        AVFormatContext* stream = parser_.formatContext();
        stream_ = stream;
        const int streamFps = FrameRateOf(stream->streams[0]->r_frame_rate);
        if (frameRate_ == 0) frameRate_ = streamFps;
        if (streamFps > 0) {
            const TakeLimits limits = TakePolicy::limitsFor(streamFps);
            behindUnits_ = limits.behindUnits;
            backlogLimitUnits_ = limits.backlogLimitUnits;
        }
        setVideoSize(stream->streams[0]->codecpar->width, stream->streams[0]->codecpar->height);
        MainDispatchRequest(mainSlots().window);
        CXLogInfo("[MediaPlayer] Video parse succeed.\n");
    }
    if (requestIdr_) {
        requestIdr_ = false;
        CXLogInfo("[MediaPlayer] Request idr frame.\n");
        return -1;
    }
    if (!accepting_) {
        if (!IsKeyUnit(unit.get(), length)) return -1;
        accepting_ = true;
    }
    if (videoRing_.size() >= videoRing_.capacity()) {
        CXLogWarn("[MediaPlayer] Video buffer is full.\n");
        return -1;
    }
    videoRing_.push(Frame{std::move(unit), length, nowUs()});
    wake(videoWake_);
    return 0;
}

void MediaPlayer::wake(std::condition_variable& wakeUp)
{
    // Taking the wake-up mutex orders this wake-up after the woken thread's
    // look at its ring, so it cannot be lost between its look and its wait.
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
    }
    wakeUp.notify_one();
}

void MediaPlayer::sleepUntilInput(std::condition_variable& wakeUp, const FrameRing<Frame>& ring)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeUp.wait(lock, [&] { return ring.size() > 0 || !running_; });
}

bool MediaPlayer::rendererPresent()
{
    std::unique_lock<std::mutex> lock(rendererMutex_, std::try_to_lock);
    if (lock.owns_lock()) return static_cast<bool>(renderer_);
    // The main thread holds the mutex, for a whole render most of the time:
    // the flag it writes with the renderer answers instead, so a render
    // never holds back the next decode.
    return renderer_.ready();
}

int MediaPlayer::getFrameRate()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    AVFormatContext* stream = stream_.load();
    const bool hevc = stream && stream->streams[0]->codecpar->codec_id == AV_CODEC_ID_HEVC;
    frameRate_ =
        adapter_.step(nowMs(), frameRate_, videoRing_.size(), decodeMsPerPicture_, hevc, fellBehind_.exchange(false));
    return frameRate_;
}

int MediaPlayer::inputAudio(std::shared_ptr<const uint8_t> packet, size_t length)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!window_.load() || !renderer_.ready()) return 0;
    switch (audioState_.load()) {
    case 0:
        MainDispatchRequest(mainSlots().audioDevice);
        break;
    case 1:
        if (audioRing_.push(Frame{std::move(packet), length})) wake(audioWake_);
        break;
    default:
        break;
    }
    return 0;
}

bool MediaPlayer::isHardwareSupported(const char* codecName) const
{
    if (!codecName) return false;
    if (std::strcmp(codecName, "H264") == 0) return hwSupport_[0];
    if (std::strcmp(codecName, "HEVC") == 0) return hwSupport_[1];
    return false;
}

void MediaPlayer::videoThread()
{
    int64_t lastRendererAskMs = 0;
    while (running_) {
        AVFormatContext* stream = stream_.load();
        if (!stream) {
            // The first unit comes with the stream: inputVideo publishes
            // the stream before it pushes the unit.
            sleepUntilInput(videoWake_, videoRing_);
            continue;
        }
        if (!decoder_.opened() || (decoder_.hardware() && !hardware_)) {
            // Decoder state changes under the renderer mutex, which the main
            // thread holds while it reads the decoder.
            std::lock_guard<std::mutex> lock(rendererMutex_);
            decoder_.close();
            if (decoder_.init(stream, hardware_) != 0 && hardware_) {
                // No hardware decoder on this machine or for this stream:
                // decode in software.
                hardware_ = false;
                decoder_.init(stream, false);
            }
            if (decoder_.opened()) noteDecoderGeometry();
            if (!decoder_.opened()) {
                CXLogError("[MediaPlayer] Init video decoder failed.");
                // No picture will come: the window stays black.
                WindowTitleShowNotice(std::string(VideoCodecName(stream->streams[0]->codecpar->codec_id)) +
                                      " decoder unavailable");
                break;
            }
        }
        if (videoRing_.size() < 1) {
            sleepUntilInput(videoWake_, videoRing_);
            continue;
        }
        if (!rendererPresent()) {
            const bool failed = renderer_.failures() > 0;
            const int64_t now = nowMs();
            if (lastRendererAskMs == 0 || now - lastRendererAskMs >= (failed ? kRendererRetryMs : kRendererAskMs)) {
                MainDispatchRequest(mainSlots().renderer);
                lastRendererAskMs = now;
            }
            if (decoder_.hardware()) {
                // A hardware decoder decodes into the renderer's surfaces:
                // it waits for one.
                if (!failed) {
                    sleepMs(kRendererAskMs);
                } else {
                    std::unique_lock<std::mutex> lock(wakeMutex_);
                    videoWake_.wait_for(lock, std::chrono::milliseconds(kRendererRetryMs),
                                        [this] { return !running_; });
                }
                continue;
            }
            // A software decoder goes on while the main thread makes the
            // renderer (a second or more on a busy machine): the units that
            // come meanwhile are decoded, the newest picture kept, instead
            // of queueing into a backlog shed at once when the renderer
            // comes, with a key frame asked of the host.
        }
        Frame unit;
        if (!takeLiveUnit(unit)) continue;
        if (accepting_) {
            const int64_t beganUs = nowUs();
            AVFramePtr picture;
            // The unit's entry time travels with it as its timestamp, so the
            // picture shown knows how old it is.
            const int ret = decoder_.decode(unit.data.get(), unit.length, picture, unit.inUs);
            if (hooks_.unitDecoded) hooks_.unitDecoded(unit.data.get(), unit.length, beganUs);
            noteDecoderGeometry();
            if (ret > 0) {
                ++decoded_;
                int width = 0, height = 0;
                getVideoSize(&width, &height);
                if (picture->width > 0 && picture->height > 0 &&
                    (picture->width != width || picture->height != height)) {
                    // New parameter sets with another size: the host's
                    // picture, and so the input's coordinates, change with
                    // this picture. The window follows before it is shown.
                    setVideoSize(picture->width, picture->height);
                    CXLogInfo("[MediaPlayer] Video size changed: %dx%d -> %dx%d.\n", width, height, picture->width,
                              picture->height);
                    MainDispatchRequest(mainSlots().window);
                }
                {
                    std::lock_guard<std::mutex> lock(pictureMutex_);
                    // Only the newest picture is worth showing.
                    // One line per hundred: a slow presenter skips many.
                    if (latest_ && picturesSkipped_++ % 100 == 0)
                        CXLogWarn("[MediaPlayer] computer seems too slow ? drop video frame!");
                    latest_ = std::move(picture);
                }
                ++picturesDecoded_;
                // One render waits at most: a presenter slower than the
                // stream takes the newest picture, and no backlog of
                // renders forms ahead of the player's input.
                MainDispatchRequest(mainSlots().render);
            } else if (ret < 0) {
                // A hardware decoder that fails before its first picture
                // is given up for software.
                if (decoded_ == 0) hardware_ = false;
                {
                    std::lock_guard<std::mutex> lock(rendererMutex_);
                    destroyRendererLocked();
                    requestIdr_ = true;
                    ++keyFramesAsked_;
                    accepting_ = false;
                    if (decoder_.reset(hardware_) != 0 && hardware_) {
                        hardware_ = false;
                        decoder_.reset(false);
                    }
                    noteDecoderGeometry();
                }
                CXLogError("[MediaPlayer] Decoder error, reset decoder!");
            }
            decodeMs_ += static_cast<int>((nowUs() - beganUs) / 1000) + 1;
        }
        sleepUntilInput(videoWake_, videoRing_);
    }
    std::lock_guard<std::mutex> lock(rendererMutex_);
    decoder_.close();
}

void MediaPlayer::noteDecoderGeometry()
{
    const AVCodecContext* context = decoder_.context();
    if (!context) return;
    std::lock_guard<std::mutex> lock(pictureMutex_);
    geometry_ = Geometry{context->width, context->height, context->coded_width, context->coded_height};
}

bool MediaPlayer::takeLiveUnit(Frame& unit)
{
    if (!videoRing_.pop(unit)) return false;
    if (!accepting_) {
        // Dropped by the caller; decoding starts over at a key unit.
        takePolicy_.restart();
        return true;
    }
    const int backlog = videoRing_.size();
    switch (takePolicy_.take(backlog, TakeLimits{behindUnits_.load(), backlogLimitUnits_.load()})) {
    case TakePolicy::kDecode:
        return true;
    case TakePolicy::kDecodeBehind:
        fellBehind_ = true;
        return true;
    case TakePolicy::kShed:
        break;
    }
    return shedUpToKeyUnit(unit, backlog);
}

bool MediaPlayer::shedUpToKeyUnit(Frame& unit, int backlog)
{
    // What depends on a dropped unit goes with it, up to the next key unit,
    // which is decoded (what follows it is newer).
    const TakeShed shed = TakePolicy::shedUpToKeyUnit(
        unit, [this](Frame& next) { return videoRing_.pop(next); },
        [](const Frame& f) { return IsKeyUnit(f.data.get(), f.length); });
    if (!shed.asksKeyFrame()) {
        if (shed.dropped == 0) return true;
        ++sheds_;
        unitsShed_ += shed.dropped;
        CXLogWarn("[MediaPlayer] decoding %d units behind: %llu video units dropped up to a key unit.\n", backlog,
                  static_cast<unsigned long long>(shed.dropped));
        return true;
    }
    // No key unit queued: wait for one, and have the host asked for it.
    accepting_ = false;
    requestIdr_ = true;
    ++keyFramesAsked_;
    ++sheds_;
    // Counted last: whoever sees the count sees the refusal too.
    unitsShed_ += shed.dropped;
    CXLogWarn("[MediaPlayer] decoding %d units behind: %llu video units dropped, waiting for a key frame.\n", backlog,
              static_cast<unsigned long long>(shed.dropped));
    return false;
}

void MediaPlayer::audioThread()
{
    OpusDecoder decoder;
    OpusDecoderSettings settings;
    settings.sampleRate = kAudioRate;
    settings.channels = kAudioChannels;
    settings.fec = true;
    decoder.create(settings);
    std::vector<int16_t> scratch(kAudioScratchBytes / 2);
    while (running_) {
        Frame packet;
        if (!audioRing_.pop(packet)) {
            sleepUntilInput(audioWake_, audioRing_);
            continue;
        }
        if (audioPaused_) continue;
        const int samples =
            decoder.decode(packet.data.get(), static_cast<int>(packet.length), scratch.data(), kAudioScratchBytes);
        if (samples > 0) {
            if (pcm_.queued() > kPcmBacklogLimit) {
                CXLogWarn("[MediaPlayer] computer seems too slow ? drop audio frame!\n");
            } else {
                pcm_.append(reinterpret_cast<const uint8_t*>(scratch.data()),
                            static_cast<size_t>(samples) * kAudioChannels * 2);
            }
        }
    }
    decoder.destroy();
}

void MediaPlayer::audioCallback(void* userdata, Uint8* stream, int len)
{
    static_cast<MediaPlayer*>(userdata)->pullAudio(stream, len);
}

void MediaPlayer::pullAudio(Uint8* stream, int len)
{
    std::memset(stream, obtained_.silence, len);
    if (len <= 0 || audioState_ != 1 || audioPaused_) return;
    PullAudio(pcm_, resampler_.get(), callbackScratch_, stream, len);
}

int MediaPlayer::openAudioDevice()
{
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (audioState_ != 0 || !initialized_ || !running_) return -1;
    SDL_AudioSpec desired;
    SDL_zero(desired);
    desired.freq = kAudioRate;
    desired.format = AUDIO_S16LSB;
    desired.channels = kAudioChannels;
    desired.samples = 960;
    desired.callback = &MediaPlayer::audioCallback;
    desired.userdata = this;
    SDL_AudioSpec obtained;
    SDL_zero(obtained);
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(
        nullptr, 0, &desired, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device == 0) {
        CXLogError("[MediaPlayer] Failed to open audio device: %s\n", SDL_GetError());
        audioState_ = -1;
        return -1;
    }
    obtained_ = obtained;
    if (obtained.freq != kAudioRate || obtained.channels != kAudioChannels) {
        CXLogInfo("[MediaPlayer] create audio resampler. ");
        auto resampler = std::make_unique<AudioResampler>();
        AudioFormat input{AV_SAMPLE_FMT_S16, kAudioRate, kAudioChannels, 16};
        AudioFormat output{AV_SAMPLE_FMT_S16, obtained.freq, obtained.channels, 16};
        if (resampler->init(input, output) != 0) {
            CXLogError("[MediaPlayer] Failed to init audio resampler.");
            SDL_CloseAudioDevice(device);
            audioState_ = -1;
            return -1;
        }
        resampler_ = std::move(resampler);
    }
    audioDevice_ = device;
    audioState_ = 1;
    SDL_PauseAudioDevice(device, 0);
    CXLogInfo("[MediaPlayer] Audio device opened, samplerate:%d, channels:%d, format:%x", obtained.freq,
              obtained.channels, obtained.format);
    return 0;
}

void MediaPlayer::closeAudioDevice()
{
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (audioState_ == 1) {
        SDL_LockAudioDevice(audioDevice_);
        SDL_PauseAudioDevice(audioDevice_, 1);
        SDL_UnlockAudioDevice(audioDevice_);
        SDL_CloseAudioDevice(audioDevice_);
        audioDevice_ = 0;
        resampler_.reset();
    }
    audioState_ = 0;
    audioPaused_ = false;
}

void MediaPlayer::pauseAudio(bool paused)
{
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (audioState_ != 1) return;
    SDL_LockAudioDevice(audioDevice_);
    SDL_PauseAudioDevice(audioDevice_, paused ? 1 : 0);
    SDL_ClearQueuedAudio(audioDevice_);
    SDL_UnlockAudioDevice(audioDevice_);
    audioPaused_ = paused;
}

int MediaPlayer::initRenderer(SDL_Window* window)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    renderer_.freeRetired();
    if (!initialized_ || !running_) return -1;
    if (renderer_) return 0;
    if (!decoder_.opened()) return -1;
    // A software decoder may be decoding now (it does not wait for the
    // renderer): its sizes are read from what the video thread noted
    // between units, the codec (set when it opened) from the context.
    AVCodecContext* context = decoder_.context();
    const bool hevc = context->codec_id == AV_CODEC_ID_HEVC;
    const bool knownCodec = hevc || context->codec_id == AV_CODEC_ID_H264;
    Geometry geometry;
    {
        std::lock_guard<std::mutex> lock(pictureMutex_);
        geometry = geometry_;
    }
    RendererSettings settings;
    settings.window = window;
    settings.codec = hevc ? RENDERER_CODEC_HEVC : RENDERER_CODEC_H264;
    settings.width = geometry.width;
    settings.height = geometry.height;
    settings.fps = 60;
    window_ = window;
    streamType_ = hevc ? "HEVC" : "H264";
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "%dx%d", geometry.codedWidth, geometry.codedHeight);
    resolution_ = resolution;

    // A hardware decoder waits for its renderer: it is not decoding now.
    if (hardware_) {
        // The window holds one renderer at a time.
        renderer_.dropPrepared();
        if (knownCodec && hwSupport_[hevc ? 1 : 0]) {
            auto renderer = std::make_unique<SdlRenderer>();
            decoderType_ = HwDecodeDeviceName();
            settings.type = RENDERER_TYPE_HARDWARE;
            if (renderer->init(settings)) {
                renderer->attachDecoder(context);
                context->opaque = renderer.get();
                renderer_.install(std::move(renderer));
            } else {
                CXLogError("[MediaPlayer] Hardware renderer init failed!");
            }
        }
        // Without a hardware renderer the video thread switches the decoder
        // to software before its next unit.
        if (!renderer_) hardware_ = false;
    }
    if (!renderer_) {
        // The one made ahead of the stream, when there is one.
        std::unique_ptr<Renderer> renderer = renderer_.takePrepared();
        if (!renderer && hooks_.makeRenderer) renderer.reset(hooks_.makeRenderer());
        if (!renderer) renderer = std::make_unique<SdlRenderer>();
        decoderType_ = "software";
        settings.type = RENDERER_TYPE_SOFTWARE;
        if (!renderer->init(settings)) {
            // Tried again once a second: said at the 1st, 10th, 100th ... time.
            const int failures = renderer_.fail();
            int power = 1;
            while (power < failures && power <= failures / 10) power *= 10;
            if (failures == power) CXLogError("[MediaPlayer] SDL renderer init failed! (%d times)", failures);
            // No picture can be shown: the window says why.
            if (failures == 1) WindowTitleShowNotice("the window's renderer cannot be made");
            return -1;
        }
        renderer_.install(std::move(renderer));
    }
    return 0;
}

int MediaPlayer::prepareRenderer(SDL_Window* window)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    if (!initialized_ || !running_ || hardware_ || renderer_ || renderer_.hasPrepared() || !window) return -1;
    std::unique_ptr<Renderer> renderer;
    if (hooks_.makeRenderer) renderer.reset(hooks_.makeRenderer());
    else renderer = std::make_unique<SdlRenderer>();
    RendererSettings settings;
    settings.window = window;
    settings.type = RENDERER_TYPE_SOFTWARE;
    getVideoSize(&settings.width, &settings.height);
    // Not made: initRenderer tries again, and says why when it fails too.
    if (!renderer->init(settings)) return -1;
    renderer_.prepare(std::move(renderer));
    return 0;
}

int MediaPlayer::renderFrame(const std::string& text)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    renderer_.freeRetired();
    if (!renderer_) return -1;
    if (!text.empty()) {
        auto on = [](bool (*fn)()) { return fn && fn() ? "on" : "off"; };
        char block[1024];
        std::snprintf(block, sizeof block,
                      "  \n  Video: %s  %s\n  Video decoder: %s\n  Video framerate: %d\n  Video buffer: %d\n"
                      "  Decoding time: %d ms\n  Decoding fps: %d \n  Rendering fps: %d \n  Audio buffer: %d  %d\n"
                      "  \n  GME - EnterRoom: %s\n  GME - Mic: %s\n  GME - Speaker: %s\n",
                      streamType_.c_str(), resolution_.c_str(), decoderType_.c_str(), frameRate_.load(),
                      videoRing_.size(), decodeMsPerPicture_.load(), decodingFps_.load(), renderingFps_.load(),
                      audioRing_.size(), static_cast<int>(pcm_.queued()), on(hooks_.voiceChatIsRoomEntered),
                      on(hooks_.voiceChatIsMicOn), on(hooks_.voiceChatIsSpeakerOn));
        std::string full = text + block;
        if (full.size() > kOverlayTextLimit) full.resize(kOverlayTextLimit);
        renderer_->setOverlayText(0, full);
    }
    const int64_t now = nowMs();
    AVFramePtr picture;
    AVFramePtr show;
    {
        std::lock_guard<std::mutex> lock(pictureMutex_);
        picture = std::move(latest_);
    }
    const bool fresh = picture != nullptr;
    if (fresh) {
        current_ = std::move(picture);
        lastPictureTime_ = now;
        show = current_;
        ++picturesShown_;
    } else if (now - lastPictureTime_ >= kRedrawMs) {
        // A still stream is redrawn about 16 times a second.
        lastPictureTime_ = now;
        show = current_;
    }
    if (!show) return -1;
    // A redraw re-presents the texture the picture is already in: uploading
    // the same picture again, about 16 times a second on a still or slow
    // stream, cost the main thread as much as a new picture each time. A
    // renderer that no longer holds it (reset, made anew) gets it again.
    renderer_->renderFrame(fresh || !renderer_->holdsPicture() ? show : AVFramePtr());
    ++rendered_;
    if (fresh && hooks_.pictureShown) hooks_.pictureShown(show->pts, nowUs());
    if (lastStatsTime_ == 0) {
        // The first step only starts the first second: what came before is
        // the decoder's start (its first unit alone may take a tenth of a
        // second), which would read as a decoder far slower than the stream
        // and have the frame-rate adapter ask the host for a tenth of it.
        decoded_ = 0;
        decodeMs_ = 0;
        rendered_ = 0;
        lastStatsTime_ = now;
    } else if (now - lastStatsTime_ >= 1000) {
        const int decoded = decoded_.exchange(0);
        decodeMsPerPicture_ = decodeMs_.exchange(0) / (decoded == 0 ? 1 : decoded);
        renderingFps_ = rendered_.exchange(0);
        decodingFps_ = decoded;
        lastStatsTime_ = now;
    }
    return 0;
}

void MediaPlayer::resetRenderer()
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    if (renderer_) renderer_->reset();
}

int MediaPlayer::showStatistics(bool on)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    if (!renderer_) return -1;
    renderer_->setOverlay(0, on, nullptr);
    return 0;
}

int MediaPlayer::overlayHitTest(int x, int y)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    return renderer_ ? renderer_->hitTest(x, y) : 0;
}

int MediaPlayer::overlayMouseDown(int, int)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    return 0;
}

bool MediaPlayer::hasRenderer()
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    return static_cast<bool>(renderer_);
}

SDL_Renderer* MediaPlayer::sdlRendererForTest()
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    auto* sdl = dynamic_cast<SdlRenderer*>(renderer_.get());
    return sdl ? sdl->sdlRenderer() : nullptr;
}

int MediaPlayer::decodedQueued() const
{
    std::lock_guard<std::mutex> lock(pictureMutex_);
    return latest_ ? 1 : 0;
}

int MediaPlayer::destroyRenderer()
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    const int ret = destroyRendererLocked();
    renderer_.freeSpare();
    return ret;
}

int MediaPlayer::destroyRendererLocked()
{
    if (!renderer_) return -1;
    {
        std::lock_guard<std::mutex> lock(pictureMutex_);
        latest_.reset();
    }
    // The video thread may be the caller: SDL objects are freed on the main
    // thread (next render, new renderer or program end).
    renderer_.retire();
    current_.reset();
    return 0;
}

void MediaPlayer::setVideoSize(int width, int height)
{
    videoSize_ = uint64_t(uint32_t(std::max(width, 0))) << 32 | uint32_t(std::max(height, 0));
}

void MediaPlayer::getVideoSize(int* width, int* height) const
{
    const uint64_t size = videoSize_.load();
    *width = int(size >> 32);
    *height = int(size & 0xffffffffu);
}

int MediaPlayer::getVideoWidth()
{
    int width = 0, height = 0;
    getVideoSize(&width, &height);
    return width;
}

int MediaPlayer::getVideoHeight()
{
    int width = 0, height = 0;
    getVideoSize(&width, &height);
    return height;
}

int MediaPlayer::getStaticInfo(MediaStaticInfo* record)
{
    if (!record) return -1;
    {
        std::lock_guard<std::mutex> lock(rendererMutex_);
        copyText(record->szStreamType, streamType_);
        copyText(record->szResolution, resolution_);
        copyText(record->szDecoderType, decoderType_);
    }
    record->nVideoFramerate = frameRate_;
    record->nVideoBufferSize = videoRing_.size();
    record->nAudioBufferSize = audioRing_.size();
    record->nPCMBuffer = static_cast<int>(pcm_.queued());
    record->nDecodingTimePerFrame = decodeMsPerPicture_;
    CXLogInfo(
        "%s szStreamType:%s szResolution:%s szDecoderType:%s nVideoFramerate:%d nVideoBufferSize:%d,"
        "nDecodingTimePerFrame:%d nAudioBufferSize:%d nPCMBuffer:%d\n",
        "getStaticInfo", record->szStreamType, record->szResolution, record->szDecoderType, record->nVideoFramerate,
        record->nVideoBufferSize, record->nDecodingTimePerFrame, record->nAudioBufferSize, record->nPCMBuffer);
    return 0;
}

int MediaPlayer::setLossRate(int percent)
{
    std::lock_guard<std::mutex> lock(rendererMutex_);
    lossRateText_ = std::to_string(percent);
    return 0;
}

int MediaPlayer::updateDelay(int ms)
{
    if (hooks_.updateDelay) hooks_.updateDelay(ms);
    return 0;
}

int MediaPlayer::updateBalance(double value)
{
    if (hooks_.updateBalance) hooks_.updateBalance(static_cast<int>(std::lround(value)));
    return 0;
}

int MediaPlayer::updateServerAreaName(const char* text)
{
    if (hooks_.updateServerAreaName) hooks_.updateServerAreaName(text);
    return 0;
}

int MediaPlayer::postVoiceCommand(const VoiceCommand* command)
{
    if (hooks_.voiceChatPostCommand) hooks_.voiceChatPostCommand(command);
    return 0;
}

int MediaPlayer::setCallbacks(const MediaPlayerActions& actions)
{
    std::lock_guard<std::mutex> lock(pictureMutex_);
    actions_ = actions;
    return 0;
}
