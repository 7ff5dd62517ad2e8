// The process-wide media player between the network side and the screen
// and speaker: probes the stream, decodes video and audio on its own
// threads, keeps only the newest decoded picture for the main thread, feeds
// the SDL audio device, adapts the frame rate asked of the host and
// composes the statistics overlay. A game picture stays live: a backlog of
// units is decoded to catch up (only the newest picture is shown), and shed
// up to the next key unit only when decoding cannot catch up (the host is
// asked for one when none is queued); a picture decoded before the last one
// was shown is skipped. What it asks of the main thread (its window, its
// renderer, its audio device, a render) goes through the main-thread task
// queue as the one pending task of the player's slot for it
// (maindispatch/main_dispatch.h, MediaPlayer::mainSlots), whose handlers the
// window's event handler sets.
//
// Which units are decoded and which shed is take_policy's; the renderer's
// life is renderer_slot's; the rates the adapter and the statistics read
// are player_rates'. The decoder has a lock of its own, held while it
// opens, resets and decodes; a software decoder starts before the renderer
// exists, so the units that come while the main thread makes it are
// decoded, not shed. The layers above reach in through the hooks
// (MediaPlayerHooks: voice chat, the floating panel, each picture shown);
// halt ends what others must hear of for a process that ends right after.
#pragma once

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/decoders/audio_decoder.h"
#include "media/frame_rate.h"
#include "media/media_rings.h"
#include "media/player_rates.h"
#include "media/renderer.h"
#include "media/renderer_slot.h"
#include "media/take_policy.h"
#include "media/decoders/video_decoder.h"
#include "maindispatch/main_dispatch.h"

// Whether an encoded unit (Annex B) starts a picture the decoder can begin at.
bool IsKeyUnit(const uint8_t* unit, size_t length);

// Services of the layers above the player (voice chat, floating panel),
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
    // The presenter the player draws with; the SDL renderer when unset
    // (benchmarks and tests put a scripted one in its place).
    Renderer* (*makeRenderer)() = nullptr;
    // A new picture was presented: when its unit entered the player and
    // when the presentation ended (steady clock, microseconds). Main thread.
    // The program counts each one for the watchdog here.
    void (*pictureShown)(int64_t unitInUs, int64_t shownUs) = nullptr;
    // A unit was decoded, its picture not yet handed on: its bytes and
    // when its decoding began (steady clock, microseconds). Video thread,
    // holding no player mutex. Benchmarks and tests hold the thread here to
    // stand a slower decoder in the real one's place.
    void (*unitDecoded)(const uint8_t* unit, size_t length, int64_t beganUs) = nullptr;
    // The decoder is about to be opened (the first time, or again after an
    // error or for software). Video thread, holding the decoder's lock.
    // Tests hold the thread here to stand a slow open (a hardware device, a
    // codec module loaded at the first use) in the real one's place.
    void (*decoderOpening)() = nullptr;
};

// The client glue's actions for the floating panel; the player only keeps them.
struct MediaPlayerActions {
    int reserved = 0;
    void (*notifyLauncher)() = nullptr;
    int qualitySlot = 0;
    void (*setUserBitrate)(int slot) = nullptr;
};

// What the player asks of the main thread, each the one pending task of its
// slot of the main-thread queue: the player registers the slots (one set
// for every player), whoever does the work sets their handlers.
struct MediaPlayerMainSlots {
    MainDispatchSlot window;       // the window for the stream: made, or sized for its pictures
    MainDispatchSlot renderer;     // a renderer for the window
    MainDispatchSlot audioDevice;  // the audio device opened
    MainDispatchSlot render;       // a render step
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

// Threads: the main thread (start-up, window events, rendering, the audio
// device), the client glue's two producers (video units from the demuxer's
// decode thread, audio packets from the audio stream thread), the player's
// own video and audio threads, and SDL's audio callback thread. Each method
// group below names the threads that may call it; the members name the
// mutex that guards them. The renderer's life and its lock are the
// renderer slot's (media/renderer_slot.h), whose order of locks the
// decoder's lock takes part in: the slot's lock, then the decoder's, then
// the slot's request lock. Apart from that a thread holds at most one of
// the player's mutexes (state, decoder, audio) at a time; the PCM buffer's
// mutex, the wake-up mutex, the picture mutex and the logger's locks are
// taken inside them, never the other way round. The player's two threads
// sleep on condition variables while their rings are empty: each push and
// the stop wake them, nothing else does.
class MediaPlayer {
public:
    struct Frame {
        std::shared_ptr<const uint8_t> data;
        size_t length = 0;
        int64_t inUs = 0;  // when the player took it (steady clock)
    };

    static constexpr int kAudioRate = 48000;
    static constexpr int kAudioChannels = 2;
    static constexpr int kVideoRingSize = 1000;
    static constexpr int kAudioRingSize = 1000;
    // Which queued units are decoded, when a backlog is shed and when the
    // host is asked for a key frame: media/take_policy.h.
    // While no renderer exists the video thread asks the main thread for
    // one as the renderer slot paces it (RendererSlot::askDue). A software
    // decoder decodes meanwhile, keeping the newest picture for the
    // renderer to come; a hardware decoder, which decodes into the
    // renderer's surfaces, waits.

    // Any thread.
    static MediaPlayer& instance();
    static const MediaPlayerMainSlots& mainSlots();

    // The program uses instance(); tests make their own players.
    MediaPlayer();
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Main thread, in this order: setHooks and init before the producers
    // and the player's threads start (the hooks and the hardware table are
    // then only read, without a lock); start; stopThreads and deinit after
    // the producers stopped. start and stopThreads hold the state mutex
    // while they start or join the threads, which never take it.
    // halt, at any time after init, when the process ends right after, on
    // the thread that runs the program's stop (the main thread, or the
    // stop-signal thread while the main thread may still draw):
    // what others must hear of ends (voice chat), and the threads are told
    // to end after the unit they hold (units offered after it are refused);
    // nothing is joined or freed, the process's end does that at once.
    // stopThreads and deinit may still follow.
    void setHooks(const MediaPlayerHooks& hooks);
    int init();
    // 0; -1 not initialised or running already; -2 the system refused the
    // video thread (logged; nothing runs). A refused audio thread is
    // logged and the player runs without sound.
    int start(int playerFlags);
    int stopThreads();
    int deinit();
    void halt();

    // The demuxer's decode thread alone (the one producer of the video
    // ring), under the state mutex. inputVideo: 0 accepted; -1 refused (the
    // caller asks the host for a key frame).
    int inputVideo(std::shared_ptr<const uint8_t> unit, size_t length);
    int getFrameRate();
    // The audio stream thread alone (the one producer of the audio ring),
    // under the state mutex.
    int inputAudio(std::shared_ptr<const uint8_t> packet, size_t length);
    // Any thread after init.
    bool isHardwareSupported(const char* codecName) const;

    // Main thread: it owns the window, the renderer and the audio device.
    // The renderer methods take the renderer slot's lock, which the video
    // thread never holds while it opens, resets or runs its decoder: the
    // overlay's hit test and mouse-down on a click never wait for a
    // decoder. The audio-device methods take the audio mutex.
    int initRenderer(SDL_Window* window);
    // After start, before the stream: makes the window's software renderer
    // ahead of it (on software GL that takes a second or more, which the
    // first pictures would otherwise wait for); initRenderer takes it when
    // the video thread asks for a renderer. Nothing when hardware decoding
    // is wanted (its renderer goes with the decoder). 0 made; -1 not made
    // (initRenderer makes one as before).
    int prepareRenderer(SDL_Window* window);
    // Nothing new to show (no renderer, no new picture and no redraw due):
    // -1 at once.
    int renderFrame(const std::string& text);
    void resetRenderer();
    int showStatistics(bool on);
    int overlayHitTest(int x, int y);
    int overlayMouseDown(int x, int y);
    // Any thread: whether a renderer is in place.
    bool hasRenderer() const { return renderer_.ready(); }
    int destroyRenderer();
    int openAudioDevice();
    void closeAudioDevice();
    void pauseAudio(bool paused);

    // Any thread: the window's event handler, the host-message handler and
    // the file bridge. Each takes the one mutex that guards what it reads
    // (the slot's request lock for the texts, the picture mutex for the
    // glue's actions and the loss rate) or reads atomics only; the hook
    // calls rely on the hooks being set before start.
    // The size of the pictures the stream carries: the stream's parameters
    // once it is parsed, then the last decoded picture's (a host may change
    // the size mid-stream; the player then asks for the window again in its
    // window slot). 0 before the stream is parsed.
    // getVideoSize reads both at once.
    int getVideoWidth();
    int getVideoHeight();
    void getVideoSize(int* width, int* height) const;
    int getStaticInfo(MediaStaticInfo* record);
    int setLossRate(int percent);
    int updateDelay(int ms);
    int updateBalance(double value);
    int updateServerAreaName(const char* text);
    int postVoiceCommand(const VoiceCommand* command);
    int setCallbacks(const MediaPlayerActions& actions);

    // Observers for the statistics and for tests, from any thread: atomic
    // counts, except hasResampler (only while the audio device does not
    // open or close).
    int videoQueued() const { return videoRing_.size(); }
    int audioQueued() const { return audioRing_.size(); }
    int decodedQueued() const;
    // Units shed as stale, and decoded pictures replaced by a newer one
    // before they were shown.
    uint64_t unitsShed() const { return unitsShed_.load(); }
    // Times units were shed, and times the player had the host asked for a
    // key frame (after a shed that found no key unit, or a decoder error).
    uint64_t sheds() const { return sheds_.load(); }
    uint64_t keyFramesAsked() const { return keyFramesAsked_.load(); }
    uint64_t picturesSkipped() const { return picturesSkipped_.load(); }
    // Pictures the decoder has put out since start; counted after the
    // picture is in the mailbox.
    uint64_t picturesDecoded() const { return picturesDecoded_.load(); }
    // The backlogs, in units of this stream, at which decoding is behind
    // and at which a backlog is shed at once.
    int behindUnits() const { return behindUnits_.load(); }
    int backlogLimitUnits() const { return backlogLimitUnits_.load(); }
    // Decoded pictures presented since the player was made (redraws of the
    // same picture not counted).
    uint64_t picturesShown() const { return picturesShown_.load(); }
    size_t pcmQueued() const { return pcm_.queued(); }
    bool hasResampler() const { return resampler_ != nullptr; }
    int audioState() const { return audioState_.load(); }
    SDL_Renderer* sdlRendererForTest();

private:
    // SDL's audio callback thread: takes no player mutex (the device is
    // opened paused and closed before the resampler goes); the PCM buffer
    // locks itself.
    static void audioCallback(void* userdata, Uint8* stream, int len);
    void pullAudio(Uint8* stream, int len);
    // The player's video thread: consumer of the video ring and producer of
    // the decoded ring; holds the decoder's lock while it opens, resets,
    // runs or closes the decoder, and takes the slot's lock only for an
    // instant, to give a renderer up after a decoder error. Decoding goes
    // on before the renderer exists too (software decoder).
    void videoThread();
    // Video thread: (re)opens the decoder for `stream`, in hardware when
    // that is wanted and opens, else in software, and asks the slot for a
    // renderer for it. False when no decoder opened.
    bool openDecoder(AVFormatContext* stream);
    // Any thread (the video thread after a decoder error): gives the
    // renderer in place up, with the picture it shows and the newest one
    // decoded; false when there is none. The main thread frees it.
    bool retireRenderer();
    // The player's audio thread: consumer of the audio ring, producer of
    // the PCM buffer; takes no player mutex but the wake-up mutex for its
    // wait.
    void audioThread();
    // The video or the audio thread: sleeps until its ring (video or audio)
    // holds something or the player stops, without a timeout, so an idle
    // player does not wake.
    void sleepUntilInput(std::condition_variable& wakeUp, const FrameRing<Frame>& ring);
    // The rings' producers (under the state mutex) and stopThreads: end
    // that thread's sleep at once.
    void wake(std::condition_variable& wakeUp);
    // Video thread: the next unit to decode, or false when there is none,
    // as takePolicy_ decides from the backlog behind each unit taken.
    bool takeLiveUnit(Frame& unit);
    // Video thread: drops `unit` and what follows it up to the next key
    // unit, which becomes `unit`; with no key unit queued, the player waits
    // for one and has the host asked (the next input is refused, as after a
    // decoder error) and the answer is false. `backlog` is for the log.
    bool shedUpToKeyUnit(Frame& unit, int backlog);
    static int64_t nowUs();
    static int64_t nowMs();

    // Guards parser_, the first store of stream_, the producers' side of
    // videoRing_ and audioRing_, adapter_, hooks_ (written by setHooks) and
    // the start and join of the two threads.
    std::mutex stateMutex_;
    // Guards decoder_: held by the video thread while it opens, resets,
    // runs or closes it (the video thread, its only writer, reads its flags
    // without it), and by the main thread inside the slot's lock to tie a
    // hardware renderer to it. The video thread never takes the slot's lock
    // while it holds this one.
    std::mutex decoderMutex_;
    // Guards nothing but the two threads' waits: the video thread's for
    // units (videoWake_) and the audio thread's for packets (audioWake_).
    // A leaf lock, held only for those waits and for an instant by wake,
    // so that a push or the stop between a thread's look at its ring and
    // its wait is not lost. The rings' counts and running_ are atomics the
    // waits' predicates read.
    std::mutex wakeMutex_;
    std::condition_variable videoWake_;
    std::condition_variable audioWake_;
    // Guards audioDevice_, obtained_ and resampler_ against concurrent
    // open, close and pause; the audio callback reads obtained_ and
    // resampler_ only while the device is open.
    std::mutex audioMutex_;

    // Flags and counters below that are atomic need no mutex.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> hardware_{false};

    // One producer and one consumer each (see the method groups); the
    // ring's atomic count orders them.
    FrameRing<Frame> videoRing_{kVideoRingSize};
    FrameRing<Frame> audioRing_{kAudioRingSize};
    // The newest decoded picture not shown yet: the video thread replaces
    // it, the main thread takes it. pictureMutex_ guards it, actions_ and
    // lossRateText_ (a leaf lock, taken inside the slot's lock but never
    // around another).
    mutable std::mutex pictureMutex_;
    AVFramePtr latest_;
    PcmBuffer pcm_;

    VideoParser parser_;
    std::atomic<AVFormatContext*> stream_{nullptr};
    // Width << 32 | height of the stream's pictures (see getVideoSize):
    // set by inputVideo when the stream is parsed, then by the video thread
    // when a decoded picture has another size.
    std::atomic<uint64_t> videoSize_{0};
    void setVideoSize(int width, int height);
    VideoDecoder decoder_;

    // The renderer's life: what it is made for, the one in place with the
    // picture it shows, the one made ahead and one given up, under the
    // slot's own locks.
    RendererSlot renderer_;
    std::atomic<SDL_Window*> window_{nullptr};

    std::atomic<bool> requestIdr_{false};
    std::atomic<bool> accepting_{false};

    SDL_AudioDeviceID audioDevice_ = 0;
    std::atomic<int> audioState_{0};
    std::atomic<bool> audioPaused_{false};
    SDL_AudioSpec obtained_{};
    std::unique_ptr<AudioResampler> resampler_;
    std::vector<uint8_t> callbackScratch_ = std::vector<uint8_t>(10000);

    std::string lossRateText_;

    PlayerRates rates_;
    std::atomic<uint64_t> picturesShown_{0};
    std::atomic<uint64_t> unitsShed_{0};
    std::atomic<uint64_t> sheds_{0};
    std::atomic<uint64_t> keyFramesAsked_{0};
    std::atomic<uint64_t> picturesSkipped_{0};
    std::atomic<uint64_t> picturesDecoded_{0};
    // Set from the stream's frame rate by inputVideo; 60 fps until known.
    std::atomic<int> behindUnits_{TakeLimits().behindUnits};
    std::atomic<int> backlogLimitUnits_{TakeLimits().backlogLimitUnits};
    // Which units the video thread decodes (only that thread touches it).
    TakePolicy takePolicy_;
    // Decoding could not catch up: set by the video thread, taken by
    // getFrameRate for the frame-rate adapter.
    std::atomic<bool> fellBehind_{false};
    std::atomic<int> frameRate_{0};
    FrameRateAdapter adapter_;

    // Written by init before the threads start, then only read.
    bool hwSupport_[2] = {false, false};
    MediaPlayerHooks hooks_;
    // Set by the connection thread once the session started (pictureMutex_):
    // never under the slot's lock, which the main thread holds while a
    // display that does not answer keeps it, and the stop joins that thread.
    MediaPlayerActions actions_;

    std::thread videoThread_;
    std::thread audioThread_;
};
