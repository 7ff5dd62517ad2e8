#include "media/media_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/cxlog.h"
#include "system/thread_start.h"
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
    RendererMaker maker;
    maker.make = hooks_.makeRenderer;
    maker.hardwareH264 = hwSupport_[0];
    maker.hardwareHevc = hwSupport_[1];
    maker.decoderMutex = &decoderMutex_;
    maker.decoder = &decoder_;
    renderer_.setMaker(std::move(maker));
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

int MediaPlayer::getFrameRate()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    AVFormatContext* stream = stream_.load();
    const bool hevc = stream && stream->streams[0]->codecpar->codec_id == AV_CODEC_ID_HEVC;
    frameRate_ = adapter_.step(nowMs(), frameRate_, videoRing_.size(), rates_.decodeMsPerPicture(), hevc,
                               fellBehind_.exchange(false));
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
    while (running_) {
        AVFormatContext* stream = stream_.load();
        if (!stream) {
            // The first unit comes with the stream: inputVideo publishes
            // the stream before it pushes the unit.
            sleepUntilInput(videoWake_, videoRing_);
            continue;
        }
        if ((!decoder_.opened() || (decoder_.hardware() && !hardware_)) && !openDecoder(stream)) {
            CXLogError("[MediaPlayer] Init video decoder failed.");
            // No picture will come: the window stays black.
            WindowTitleShowNotice(std::string(VideoCodecName(stream->streams[0]->codecpar->codec_id)) +
                                  " decoder unavailable");
            break;
        }
        if (videoRing_.size() < 1) {
            sleepUntilInput(videoWake_, videoRing_);
            continue;
        }
        if (!renderer_.ready()) {
            if (renderer_.askDue(nowMs())) {
                MainDispatchRequest(mainSlots().renderer);
            }
            if (decoder_.hardware()) {
                // A hardware decoder decodes into the renderer's surfaces:
                // it waits for one, or for the stop.
                std::unique_lock<std::mutex> lock(wakeMutex_);
                videoWake_.wait_for(lock, std::chrono::milliseconds(renderer_.askPeriodMs()),
                                    [this] { return !running_; });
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
            int ret = 0;
            {
                std::lock_guard<std::mutex> lock(decoderMutex_);
                // The unit's entry time travels with it as its timestamp, so
                // the picture shown knows how old it is.
                ret = decoder_.decode(unit.data.get(), unit.length, picture, unit.inUs);
                if (const AVCodecContext* context = decoder_.context()) renderer_.request(*context);
            }
            if (hooks_.unitDecoded) hooks_.unitDecoded(unit.data.get(), unit.length, beganUs);
            if (ret > 0) {
                rates_.pictureDecoded();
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
                if (rates_.decodedThisSecond() == 0) hardware_ = false;
                // The renderer goes with the decoder: none is made for the
                // old one while it is given up.
                renderer_.withdraw();
                retireRenderer();
                requestIdr_ = true;
                ++keyFramesAsked_;
                accepting_ = false;
                // A decoder that does not open again is opened at the top
                // of the loop, or said there.
                openDecoder(stream);
                CXLogError("[MediaPlayer] Decoder error, reset decoder!");
            }
            rates_.decodeTook(nowUs() - beganUs);
        }
        sleepUntilInput(videoWake_, videoRing_);
    }
    renderer_.withdraw();
    std::lock_guard<std::mutex> lock(decoderMutex_);
    decoder_.close();
}

bool MediaPlayer::openDecoder(AVFormatContext* stream)
{
    renderer_.withdraw();
    // The slot's lock is not held here: a click's hit test goes on while
    // the decoder opens, which may take long (a hardware device, the codec
    // module's first load).
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (hooks_.decoderOpening) hooks_.decoderOpening();
    decoder_.close();
    if (decoder_.init(stream, hardware_) != 0 && hardware_) {
        // No hardware decoder on this machine or for this stream: decode in
        // software.
        hardware_ = false;
        decoder_.init(stream, false);
    }
    if (!decoder_.opened()) return false;
    renderer_.request(*decoder_.context());
    return true;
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
    if (!initialized_ || !running_) return -1;
    const int made = renderer_.make(window, hardware_);
    if (made == 0) window_ = window;
    return made;
}

int MediaPlayer::prepareRenderer(SDL_Window* window)
{
    if (!initialized_ || !running_ || hardware_) return -1;
    int width = 0, height = 0;
    getVideoSize(&width, &height);
    return renderer_.prepare(window, width, height);
}

int MediaPlayer::renderFrame(const std::string& text)
{
    StatisticsFigures figures;
    if (!text.empty()) {
        auto on = [](bool (*fn)()) { return fn && fn(); };
        figures.frameRate = frameRate_;
        figures.videoQueued = videoRing_.size();
        figures.decodeMsPerPicture = rates_.decodeMsPerPicture();
        figures.decodingFps = rates_.decodingFps();
        figures.renderingFps = rates_.renderingFps();
        figures.audioQueued = audioRing_.size();
        figures.pcmQueued = static_cast<int>(pcm_.queued());
        figures.roomEntered = on(hooks_.voiceChatIsRoomEntered);
        figures.micOn = on(hooks_.voiceChatIsMicOn);
        figures.speakerOn = on(hooks_.voiceChatIsSpeakerOn);
    }
    const int64_t now = nowMs();
    const RendererSlot::Drawn drawn = renderer_.render(
        text, figures,
        [this] {
            std::lock_guard<std::mutex> lock(pictureMutex_);
            return std::move(latest_);
        },
        now);
    if (!drawn.picture) return -1;
    rates_.pictureRendered();
    if (drawn.fresh) {
        ++picturesShown_;
        if (hooks_.pictureShown) hooks_.pictureShown(drawn.picture->pts, nowUs());
    }
    rates_.turn(now);
    return 0;
}

void MediaPlayer::resetRenderer() { renderer_.reset(); }

int MediaPlayer::showStatistics(bool on) { return renderer_.showStatistics(on); }

int MediaPlayer::overlayHitTest(int x, int y) { return renderer_.hitTest(x, y); }

int MediaPlayer::overlayMouseDown(int, int)
{
    renderer_.mouseDown();
    return 0;
}

SDL_Renderer* MediaPlayer::sdlRendererForTest() { return renderer_.sdlRenderer(); }

int MediaPlayer::decodedQueued() const
{
    std::lock_guard<std::mutex> lock(pictureMutex_);
    return latest_ ? 1 : 0;
}

bool MediaPlayer::retireRenderer()
{
    // The video thread may be the caller: SDL objects are freed on the main
    // thread (next render, new renderer or program end).
    if (!renderer_.retire()) return false;
    std::lock_guard<std::mutex> lock(pictureMutex_);
    latest_.reset();
    return true;
}

int MediaPlayer::destroyRenderer()
{
    const int ret = retireRenderer() ? 0 : -1;
    renderer_.freeSpare();
    return ret;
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
    const RendererDescription description = renderer_.description();
    copyText(record->szStreamType, description.streamType);
    copyText(record->szResolution, description.resolution);
    copyText(record->szDecoderType, description.decoderType);
    record->nVideoFramerate = frameRate_;
    record->nVideoBufferSize = videoRing_.size();
    record->nAudioBufferSize = audioRing_.size();
    record->nPCMBuffer = static_cast<int>(pcm_.queued());
    record->nDecodingTimePerFrame = rates_.decodeMsPerPicture();
    CXLogInfo(
        "%s szStreamType:%s szResolution:%s szDecoderType:%s nVideoFramerate:%d nVideoBufferSize:%d,"
        "nDecodingTimePerFrame:%d nAudioBufferSize:%d nPCMBuffer:%d\n",
        "getStaticInfo", record->szStreamType, record->szResolution, record->szDecoderType, record->nVideoFramerate,
        record->nVideoBufferSize, record->nDecodingTimePerFrame, record->nAudioBufferSize, record->nPCMBuffer);
    return 0;
}

int MediaPlayer::setLossRate(int percent)
{
    std::lock_guard<std::mutex> lock(pictureMutex_);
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
