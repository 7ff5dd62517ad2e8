// The process-wide media player between the network side and the screen
// and speaker: probes the stream, decodes video and audio on its own
// threads, keeps at most three decoded pictures for the main thread, feeds
// the SDL audio device, adapts the frame rate asked of the host and
// composes the statistics overlay.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_decoder.h"
#include "core/renderer.h"
#include "core/video_decoder.h"

// Fixed-capacity ring with one producer thread and one consumer thread; the
// atomic count is the only synchronisation between them.
template <typename T>
class FrameRing {
public:
    explicit FrameRing(int capacity) : items_(capacity) {}

    bool push(T item)
    {
        if (count_.load() >= capacity()) return false;
        items_[write_] = std::move(item);
        write_ = (write_ + 1) % capacity();
        count_.fetch_add(1);
        return true;
    }

    bool pop(T& out)
    {
        if (count_.load() < 1) return false;
        out = std::move(items_[read_]);
        items_[read_] = T();
        read_ = (read_ + 1) % capacity();
        count_.fetch_sub(1);
        return true;
    }

    int size() const { return count_.load(); }
    int capacity() const { return static_cast<int>(items_.size()); }

private:
    std::vector<T> items_;
    int read_ = 0;
    int write_ = 0;
    std::atomic<int> count_{0};
};

// Decoded PCM waiting for the audio device.
class PcmBuffer {
public:
    static constexpr size_t kGrowLimit = 96000;

    // Bytes stored, or 0 when the buffer would have to grow past its limit.
    int append(const uint8_t* data, size_t length);
    // length, or -1 when fewer bytes are queued.
    int read(uint8_t* out, size_t length);
    size_t queued() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4096);
    size_t read_ = 0;
    size_t write_ = 0;
};

// The audio callback's pull through a resampler: reads from the PCM buffer
// the input that makes `len` bytes at the device's rate and channel count
// and converts it into out (left as it is when too little is queued).
// Bytes written.
int PullResampledAudio(PcmBuffer& pcm, AudioResampler& resampler, std::vector<uint8_t>& scratch, uint8_t* out,
                       int len);

// Frame-rate adaptation: lowers the rate asked of the host when decoding
// falls behind, raises it slowly while decoding keeps up.
class FrameRateAdapter {
public:
    int step(int64_t nowMs, int frameRate, int queuedUnits, int decodeMsPerPicture, bool hevc);
    int ceiling() const { return ceiling_; }

private:
    bool started_ = false;
    int64_t checkTime_ = 0;
    int64_t raiseTime_ = 0;
    int ceiling_ = 0;
};

// The stream's frame rate from its base rate; 0 when the rate is unknown.
int FrameRateOf(AVRational rate);

// Whether an encoded unit (Annex B) starts a picture the decoder can begin at.
bool IsKeyUnit(const uint8_t* unit, size_t length);

// The hardware-decoding capability of the machine.
class HwDecodeCapability {
public:
    static HwDecodeCapability& instance();
    bool isSupported(int avCodecId) const;
    void refresh() {}
};

// Services of the layers above the core (voice chat, floating panel),
// installed by the start-up; missing entries do nothing or answer "off".
struct VoiceCommand;
struct MediaPlayerHooks {
    void (*voiceChatStart)() = nullptr;
    void (*voiceChatStop)() = nullptr;
    bool (*voiceChatIsRoomEntered)() = nullptr;
    bool (*voiceChatIsMicOn)() = nullptr;
    bool (*voiceChatIsSpeakerOn)() = nullptr;
    int (*voiceChatPostCommand)(const VoiceCommand* command) = nullptr;
    void (*updateDelay)(int ms) = nullptr;
    void (*updateBalance)(int value) = nullptr;
    void (*updateServerAreaName)(const char* text) = nullptr;
};

// The client glue's actions for the floating panel; the player only keeps them.
struct MediaPlayerActions {
    int reserved = 0;
    void (*notifyLauncher)() = nullptr;
    int qualitySlot = 0;
    void (*setUserBitrate)(int slot) = nullptr;
};

// Statistics handed to the file bridge.
struct MediaStaticInfo {
    char szStreamType[36];
    char szResolution[36];
    char szDecoderType[36];
    int nVideoFramerate;
    int nVideoBufferSize;
    int nAudioBufferSize;
    int nPCMBuffer;
    int nDecodingTimePerFrame;
};

class MediaPlayer {
public:
    struct Frame {
        std::shared_ptr<const uint8_t> data;
        size_t length = 0;
    };

    static constexpr int kAudioRate = 48000;
    static constexpr int kAudioChannels = 2;
    static constexpr int kVideoRingSize = 1000;
    static constexpr int kAudioRingSize = 1000;
    static constexpr int kDecodedRingSize = 3;

    static MediaPlayer& instance();

    // The program uses instance(); tests make their own players.
    MediaPlayer();
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    void setHooks(const MediaPlayerHooks& hooks);

    int init();
    int start(int playerFlags);
    int stopThreads();
    int deinit();

    // 0 accepted; -1 refused (the caller asks the host for a key frame).
    int inputVideo(std::shared_ptr<const uint8_t> unit, size_t length);
    int getFrameRate();
    int inputAudio(std::shared_ptr<const uint8_t> packet, size_t length);
    bool isHardwareSupported(const char* codecName) const;

    // Main thread.
    int initRenderer(SDL_Window* window);
    int renderFrame(const std::string& text);
    void resetRenderer();
    int showStatistics(bool on);
    int overlayHitTest(int x, int y);
    int overlayMouseDown(int x, int y);
    bool hasRenderer();
    int destroyRenderer();
    int openAudioDevice();
    void closeAudioDevice();
    void pauseAudio(bool paused);

    int getVideoWidth();
    int getVideoHeight();
    int getStaticInfo(MediaStaticInfo* record);
    int setLossRate(int percent);
    int updateDelay(int ms);
    int updateBalance(double value);
    int updateServerAreaName(const char* text);
    int postVoiceCommand(const VoiceCommand* command);
    int setCallbacks(const MediaPlayerActions& actions);

    // Observers for the statistics and for tests.
    int videoQueued() const { return videoRing_.size(); }
    int audioQueued() const { return audioRing_.size(); }
    int decodedQueued() const { return decodedRing_.size(); }
    // Decoded pictures presented since the player was made (redraws of the
    // same picture not counted).
    uint64_t picturesShown() const { return picturesShown_.load(); }
    size_t pcmQueued() const { return pcm_.queued(); }
    bool hasResampler() const { return resampler_ != nullptr; }
    int audioState() const { return audioState_.load(); }
    SDL_Renderer* sdlRendererForTest();

private:
    static void audioCallback(void* userdata, Uint8* stream, int len);
    void pullAudio(Uint8* stream, int len);
    void videoThread();
    void audioThread();
    int destroyRendererLocked();
    static void pushUserEvent(int code, void* data1 = nullptr);
    static int64_t nowMs();

    std::mutex stateMutex_;
    std::mutex rendererMutex_;
    std::mutex audioMutex_;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> hardware_{false};

    FrameRing<Frame> videoRing_{kVideoRingSize};
    FrameRing<Frame> audioRing_{kAudioRingSize};
    FrameRing<AVFramePtr> decodedRing_{kDecodedRingSize};
    AVFramePtr current_;
    PcmBuffer pcm_;

    VideoParser parser_;
    std::atomic<AVFormatContext*> stream_{nullptr};
    VideoDecoder decoder_;

    std::unique_ptr<SdlRenderer> renderer_;
    // A renderer the video thread gave up; freed on the main thread, which
    // owns the window and its GL context.
    std::unique_ptr<SdlRenderer> retiredRenderer_;
    std::atomic<bool> rendererReady_{false};
    std::atomic<SDL_Window*> window_{nullptr};

    std::atomic<bool> requestIdr_{false};
    std::atomic<bool> accepting_{false};

    SDL_AudioDeviceID audioDevice_ = 0;
    std::atomic<int> audioState_{0};
    std::atomic<bool> audioPaused_{false};
    SDL_AudioSpec obtained_{};
    std::unique_ptr<AudioResampler> resampler_;
    std::vector<uint8_t> callbackScratch_ = std::vector<uint8_t>(10000);

    std::string streamType_;
    std::string resolution_;
    std::string decoderType_;
    std::string lossRateText_;

    std::atomic<int> decoded_{0};
    std::atomic<int> decodeMs_{0};
    std::atomic<int> decodingFps_{0};
    std::atomic<int> decodeMsPerPicture_{1};
    std::atomic<int> rendered_{0};
    std::atomic<uint64_t> picturesShown_{0};
    std::atomic<int> renderingFps_{0};
    std::atomic<int> frameRate_{0};
    int64_t lastStatsTime_ = 0;
    int64_t lastPictureTime_ = 0;
    FrameRateAdapter adapter_;

    bool hwSupport_[2] = {false, false};
    MediaPlayerHooks hooks_;
    MediaPlayerActions actions_;

    std::thread videoThread_;
    std::thread audioThread_;
};
