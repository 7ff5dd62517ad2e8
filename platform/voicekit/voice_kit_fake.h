// Scripted fake of the voice kit for tests: installs itself as the driver,
// records every call but Poll as one line of text ("EnterRoom r1 2 16"),
// and enters rooms, fails calls and delivers events as the test scripts.
//
// The voice worker makes the calls while the test thread scripts and
// reads: `lock` guards every member below it; `changed` is signalled on
// every recorded call and poll. Events go to the delegate from Poll, on
// the worker's thread, with the lock released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "voicekit/voice_kit.h"

class VoiceKitFake : public VoiceKitContext, public VoiceKitAudioCtrl, public VoiceKitAudioEffectCtrl {
public:
    static VoiceKitFake& instance()
    {
        static VoiceKitFake* fake = new VoiceKitFake;  // outlives any worker still polling at exit
        return *fake;
    }

    // Installs the fake with a fresh script: the kit is there, a room is
    // entered on the first poll after EnterRoom, every call succeeds.
    void install()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.clear();
            available = true;
            enterAfterPolls = 1;
            enterFailure = 0;
            failCall.clear();
            failResult = 0;
            roomEntered = false;
            pollsSinceEnter = -1;
            polls = 0;
            delegate = nullptr;
            lastKey.clear();
        }
        static VoiceKitDriver driver = [] {
            VoiceKitDriver entries;
            entries.getInstance = [] { return instance().getInstance(); };
            entries.genAuthBuffer = [](uint32_t appId, const char* room, const char* open, const char* key,
                                       uint8_t* buffer, uint32_t capacity) {
                return instance().genAuthBuffer(appId, room, open, key, buffer, capacity);
            };
            return entries;
        }();
        VoiceKitSetDriver(&driver);
    }
    void uninstall() { VoiceKitSetDriver(nullptr); }

    // Script, under the lock (see the members).
    template <typename Fn>
    void script(Fn fn)
    {
        std::lock_guard<std::mutex> guard(lock);
        fn(*this);
        changed.notify_all();
    }
    // The room is entered from now on (as if the kit confirmed it).
    void enterNow()
    {
        script([](VoiceKitFake& f) { f.roomEntered = true; });
    }

    std::vector<std::string> recorded()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Waits until the predicate over the recorded calls holds, at most a
    // generous bound so that a broken driver fails the test instead of
    // hanging it; returns whether it held.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return done(calls); });
    }
    bool waitForCalls(size_t count)
    {
        return waitFor([count](const std::vector<std::string>& c) { return c.size() >= count; });
    }
    bool waitForPolls(int count)
    {
        std::unique_lock<std::mutex> guard(lock);
        const int target = polls + count;
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return polls >= target; });
    }

    // Context.
    void SetTMGDelegate(VoiceKitDelegate* d) override
    {
        std::lock_guard<std::mutex> guard(lock);
        delegate = d;
    }
    int Poll() override
    {
        VoiceKitDelegate* target = nullptr;
        int event = 0;
        std::string data;
        {
            std::lock_guard<std::mutex> guard(lock);
            ++polls;
            if (pollsSinceEnter >= 0 && !roomEntered) {
                ++pollsSinceEnter;
                if (enterFailure != 0) {
                    event = VOICE_KIT_EVENT_ENTER_ROOM;
                    data = std::to_string(enterFailure);
                    pollsSinceEnter = -1;
                } else if (enterAfterPolls >= 0 && pollsSinceEnter >= enterAfterPolls) {
                    roomEntered = true;
                    event = VOICE_KIT_EVENT_ENTER_ROOM;
                    data = "0";
                    pollsSinceEnter = -1;
                }
            }
            target = delegate;
            changed.notify_all();
        }
        if (event != 0 && target != nullptr) target->OnEvent(event, data.c_str());
        return 0;
    }
    bool IsRoomEntered() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return roomEntered;
    }
    int Init(const char* appId, const char* openId) override
    {
        return record("Init " + std::string(appId) + " " + openId, "Init");
    }
    int Uninit() override { return record("Uninit", "Uninit"); }
    int EnterRoom(const char* roomId, int roomType, const uint8_t* auth, int authLength) override
    {
        std::string text(reinterpret_cast<const char*>(auth), authLength > 0 ? size_t(authLength) : 0);
        int result = record("EnterRoom " + std::string(roomId) + " " + std::to_string(roomType) + " " +
                                std::to_string(authLength) + " " + text,
                            "EnterRoom");
        std::lock_guard<std::mutex> guard(lock);
        pollsSinceEnter = 0;
        return result;
    }
    int ExitRoom() override
    {
        int result = record("ExitRoom", "ExitRoom");
        std::lock_guard<std::mutex> guard(lock);
        roomEntered = false;
        pollsSinceEnter = -1;
        return result;
    }
    VoiceKitAudioCtrl* GetAudioCtrl() override { return this; }
    VoiceKitAudioEffectCtrl* GetAudioEffectCtrl() override { return this; }

    // Audio and effect controls.
    int EnableMic(bool on) override { return record("EnableMic " + std::to_string(on), "EnableMic"); }
    int EnableSpeaker(bool on) override { return record("EnableSpeaker " + std::to_string(on), "EnableSpeaker"); }
    int EnableLoopBack(bool on) override { return record("EnableLoopBack " + std::to_string(on), "EnableLoopBack"); }
    int AddAudioBlackList(const char* id) override
    {
        return record("AddAudioBlackList " + std::string(id), "AddAudioBlackList");
    }
    int RemoveAudioBlackList(const char* id) override
    {
        return record("RemoveAudioBlackList " + std::string(id), "RemoveAudioBlackList");
    }
    int SetMicVolume(int v) override { return record("SetMicVolume " + std::to_string(v), "SetMicVolume"); }
    int SetSpeakerVolume(int v) override { return record("SetSpeakerVolume " + std::to_string(v), "SetSpeakerVolume"); }
    int SetVoiceType(int t) override { return record("SetVoiceType " + std::to_string(t), "SetVoiceType"); }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool available = true;    // GetInstance answers the fake, else null
    int enterAfterPolls = 1;  // polls after EnterRoom until the room is entered; -1 never
    int enterFailure = 0;     // non-zero: the first poll after EnterRoom reports this failure
    std::string failCall;     // the call (by name) that answers failResult
    int failResult = 0;
    bool roomEntered = false;
    int pollsSinceEnter = -1;  // -1: no EnterRoom pending
    int polls = 0;
    VoiceKitDelegate* delegate = nullptr;
    std::string lastKey;  // the key text the last authentication was made with

private:
    VoiceKitContext* getInstance()
    {
        std::lock_guard<std::mutex> guard(lock);
        return available ? this : nullptr;
    }
    int genAuthBuffer(uint32_t appId, const char* room, const char* open, const char* key, uint8_t* buffer,
                      uint32_t capacity)
    {
        // The fake's authentication data: "auth:<app id>:<room>", so a test
        // sees which data EnterRoom was given. The key is kept apart.
        const std::string data = "auth:" + std::to_string(appId) + ":" + room;
        size_t n = data.size() < capacity ? data.size() : capacity;
        for (size_t i = 0; i < n; ++i) buffer[i] = uint8_t(data[i]);
        record("GenAuthBuffer " + std::to_string(appId) + " " + room + " " + open, "GenAuthBuffer");
        std::lock_guard<std::mutex> guard(lock);
        lastKey = key;
        return int(n);
    }
    int record(std::string line, const char* name)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(line));
        changed.notify_all();
        return failCall == name ? failResult : 0;
    }
};
