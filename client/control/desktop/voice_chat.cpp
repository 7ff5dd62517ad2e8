#include "control/desktop/voice_chat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "system/cxlog.h"
#include "system/thread_start.h"
#include "voicekit/voice_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRingSlots = 60;
constexpr int kAuthBufferSize = 4096;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Single producer (post), single consumer (worker): each side owns its
// index; the count hands slots over.
struct VoiceCommandRing {
    VoiceCommand slots[kRingSlots];
    int writeIndex = 0;
    int readIndex = 0;
    std::atomic<int> count{0};
};

struct VoiceDriver {
    // Serialises start, stop and post (and guards worker).
    std::mutex mutex;
    std::thread worker;
    // Guards nothing but the worker's pause between polls, so that a stop
    // does not wait it out.
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::atomic<VoiceKitContext*> context{nullptr};
    VoiceCommandRing ring;
    // The worker's alone while it runs (stop clears them after the join).
    std::vector<uint8_t> authBuffer;
    int authLength = 0;
    bool entering = false;
    Clock::time_point enterStart;
    // Set by the kit's events on the worker thread during Poll.
    std::atomic<bool> enterFailed{false};
    std::atomic<int> enterTimeoutMs{20000};
    int enterTimeoutNow = 20000;  // worker's copy for the pending EnterRoom
    std::atomic<bool> roomEntered{false};
    std::atomic<bool> micOn{false};
    std::atomic<bool> speakerOn{false};
};

// Never destroyed: the shared authentication buffer lives to process exit
// and a worker still running at exit must not meet a destroyed driver.
VoiceDriver& Driver()
{
    static VoiceDriver* driver = new VoiceDriver;
    return *driver;
}

class EventCallback : public VoiceKitDelegate {
public:
    void OnEvent(int type, const char* data) override
    {
        const char* text = data != nullptr ? data : "";
        CXLogInfo("[GME-SDK] OnEvent, type:%d,  data:%s", type, text);
        // A refused room or a lost one ends the wait for the room.
        if ((type == VOICE_KIT_EVENT_ENTER_ROOM && atoi(text) != 0) || type == VOICE_KIT_EVENT_ROOM_DISCONNECT)
            Driver().enterFailed = true;
    }
};

EventCallback& TheEventCallback()
{
    static EventCallback* callback = new EventCallback;
    return *callback;
}

void PauseBetweenPolls(VoiceDriver& d)
{
    std::unique_lock<std::mutex> lock(d.wakeMutex);
    d.wake.wait_for(lock, kPollInterval, [&] { return d.stop.load(); });
}

void Execute(VoiceDriver& d, VoiceKitContext* ctx, const VoiceCommand& command)
{
    const VoiceCommandFields f = VoiceCommandParse(command);
    VoiceKitAudioCtrl* audio = nullptr;
    int ret = 0;
    switch (f.type) {
    case SDL_EVENT_MSGTYPE_VOICE_INIT_S2C:
        ctx->Init(f.appIdText.c_str(), f.openId.c_str());
        break;
    case SDL_EVENT_MSGTYPE_VOICE_UNINIT_S2C:
        CXLogInfo("[GME-SDK]Uninit");
        ctx->Uninit();
        break;
    case SDL_EVENT_MSGTYPE_VOICE_AUTH_S2C: {
        const int n = VoiceKitGenAuthBuffer(f.appId, f.roomId.c_str(), f.openId.c_str(), f.key.c_str(),
                                            d.authBuffer.data(), kAuthBufferSize);
        // A length beyond the buffer would have EnterRoom read past it.
        d.authLength = n >= 0 && n <= kAuthBufferSize ? n : 0;
        break;
    }
    case SDL_EVENT_MSGTYPE_VOICE_ENTERROOM_S2C:
        if (d.roomEntered) ctx->ExitRoom();
        d.enterFailed = false;
        ctx->EnterRoom(f.roomId.c_str(), int(f.roomType), d.authBuffer.data(), d.authLength);
        d.entering = true;
        d.enterStart = Clock::now();
        d.enterTimeoutNow = d.enterTimeoutMs.load();
        break;
    case SDL_EVENT_MSGTYPE_VOICE_EXITROOM_S2C:
        CXLogInfo("[GME-SDK] ExitRoom");
        ctx->ExitRoom();
        break;
    case SDL_EVENT_MSGTYPE_VOICE_MIC_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] EnableMic:%d", int(f.micSwitch != 0));
        ret = audio->EnableMic(f.micSwitch != 0);
        d.micOn = f.micSwitch != 0;
        if (ret != 0) CXLogError("[GME-SDK] EnableMic failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_SPEAKER_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] EnableSpeaker:%d", int(f.speakerSwitch != 0));
        d.speakerOn = f.speakerSwitch != 0;
        ret = audio->EnableSpeaker(f.speakerSwitch != 0);
        if (ret != 0) CXLogError("[GME-SDK] EnableSpeaker failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_LOOPBACK_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] EnableLoopBack:%d", int(f.loopbackSwitch != 0));
        ret = audio->EnableLoopBack(f.loopbackSwitch != 0);
        if (ret != 0) CXLogError("[GME-SDK] EnableLoopBack failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_BLOCK_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] AddAudioBlackList: %s", f.openId.c_str());
        ret = audio->AddAudioBlackList(f.openId.c_str());
        if (ret != 0) CXLogError("[GME-SDK] AddAudioBlackList failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_UNBLOCK_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] RemoveAudioBlackList: %s", f.openId.c_str());
        ret = audio->RemoveAudioBlackList(f.openId.c_str());
        if (ret != 0) CXLogError("[GME-SDK] RemoveAudioBlackList failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_MICVOLUME_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] SetMicVolume: %d", int(f.volume));
        ret = audio->SetMicVolume(int(f.volume));
        if (ret != 0) CXLogError("[GME-SDK] SetMicVolume failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_SPEAKERVOLUME_S2C:
        if ((audio = ctx->GetAudioCtrl()) == nullptr) break;
        CXLogInfo("[GME-SDK] SetSpeakerVolume: %d", int(f.volume));
        ret = audio->SetSpeakerVolume(int(f.volume));
        if (ret != 0) CXLogError("[GME-SDK] SetSpeakerVolume failed, ret=%d", ret);
        break;
    case SDL_EVENT_MSGTYPE_VOICE_VOICETYPE_S2C: {
        VoiceKitAudioEffectCtrl* effect = ctx->GetAudioEffectCtrl();
        if (effect == nullptr) break;
        CXLogInfo("[GME-SDK] SetVoiceType: %d", int(f.voiceType));
        ret = effect->SetVoiceType(int(f.voiceType));
        if (ret != 0) CXLogError("[GME-SDK] SetVoiceType failed, ret=%d", ret);
        break;
    }
    default:
        break;
    }
}

// While an EnterRoom is pending, queued commands wait for the room; false
// while they must still wait. The wait ends when the kit reports a failure
// or after the time-out, so that an unconfirmed room cannot hold back the
// exit and uninit behind it.
bool EnteringSettled(VoiceDriver& d, bool entered)
{
    if (!d.entering) return true;
    if (entered) {
        d.entering = false;
        return true;
    }
    if (d.enterFailed) {
        CXLogError("[GME-SDK] EnterRoom failed, the queued commands go on");
        d.entering = false;
        return true;
    }
    if (Clock::now() - d.enterStart >= std::chrono::milliseconds(d.enterTimeoutNow)) {
        CXLogError("[GME-SDK] EnterRoom not confirmed within %d ms, the queued commands go on", d.enterTimeoutNow);
        d.entering = false;
        return true;
    }
    return false;
}

void VoiceChatWorkerProc()
{
    VoiceDriver& d = Driver();
    VoiceKitContext* ctx = VoiceKitGetInstance();
    if (ctx == nullptr) {
        CXLogError("[GME-SDK] Get instance failed");
        return;
    }
    d.context = ctx;
    ctx->SetTMGDelegate(&TheEventCallback());
    d.authBuffer.assign(kAuthBufferSize, 0);
    d.authLength = 0;

    VoiceCommandRing& ring = d.ring;
    while (!d.stop) {
        const bool entered = ctx->IsRoomEntered();
        d.roomEntered = entered;
        if (ring.count.load(std::memory_order_acquire) == 0 || !EnteringSettled(d, entered)) {
            ctx->Poll();
            PauseBetweenPolls(d);
            continue;
        }
        // Taken out of the ring before it runs: a command the worker is busy
        // with (an EnterRoom waiting for its room) holds no slot, so sixty
        // more can queue behind it whatever the thread timing.
        const VoiceCommand command = ring.slots[ring.readIndex];
        ring.readIndex = (ring.readIndex + 1) % kRingSlots;
        ring.count.fetch_sub(1, std::memory_order_acq_rel);
        Execute(d, ctx, command);
    }

    const int queued = ring.count.load(std::memory_order_acquire);
    ring.readIndex = (ring.readIndex + queued) % kRingSlots;
    ring.count.fetch_sub(queued, std::memory_order_acq_rel);
    ctx->ExitRoom();
    ctx->Uninit();
}

void StartLocked(VoiceDriver& d)
{
    if (d.worker.joinable()) return;
    d.stop = false;
    // Without its worker (the system refused one, logged) voice chat stays
    // off; the commands wait in their ring, bounded.
    ThreadStart(d.worker, "voice chat", VoiceChatWorkerProc);
}

}  // namespace

void VoiceChatStart()
{
    VoiceDriver& d = Driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    StartLocked(d);
}

void VoiceChatStop()
{
    VoiceDriver& d = Driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.worker.joinable()) return;
    {
        std::lock_guard<std::mutex> wakeLock(d.wakeMutex);
        d.stop = true;
    }
    d.wake.notify_all();
    d.worker.join();
    d.worker = std::thread();
    // A worker that found no kit leaves what it never took.
    const int left = d.ring.count.load();
    d.ring.readIndex = (d.ring.readIndex + left) % kRingSlots;
    d.ring.count -= left;
    d.context = nullptr;
    d.entering = false;
    d.roomEntered = false;
    d.micOn = false;
    d.speakerOn = false;
}

int VoiceChatPostCommand(const VoiceCommand* command)
{
    VoiceDriver& d = Driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    StartLocked(d);
    VoiceCommandRing& ring = d.ring;
    if (ring.count.load(std::memory_order_acquire) >= kRingSlots) return -1;
    ring.slots[ring.writeIndex] = *command;
    ring.writeIndex = (ring.writeIndex + 1) % kRingSlots;
    ring.count.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

bool VoiceChatIsRoomEntered() { return Driver().roomEntered; }
bool VoiceChatIsMicOn() { return Driver().micOn; }
bool VoiceChatIsSpeakerOn() { return Driver().speakerOn; }

void VoiceChatSetEnterTimeout(int milliseconds) { Driver().enterTimeoutMs = milliseconds; }
