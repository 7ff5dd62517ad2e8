// The voice-chat kit the voice driver talks to: a process-wide context with
// room, audio and effect controls, events delivered to one delegate while
// the context is polled, and the builder of a room's authentication data.
// Only the calls the driver makes are here.
//
// The kit's own objects are not thread-safe: one thread (the voice worker)
// makes every call on them. The driver is swapped only while no call runs
// (tests install theirs before the worker starts).
#pragma once

#include <cstdint>

// Event types the kit delivers to its delegate. The data of an enter-room
// event is its result as decimal text, "0" when the room was entered.
enum VoiceKitEventType : int {
    VOICE_KIT_EVENT_ENTER_ROOM = 1,
    VOICE_KIT_EVENT_EXIT_ROOM = 2,
    VOICE_KIT_EVENT_ROOM_DISCONNECT = 3,  // the kit lost the room on its own
};

class VoiceKitDelegate {
public:
    virtual ~VoiceKitDelegate() = default;
    virtual void OnEvent(int type, const char* data) = 0;
};

// Results are 0 on success.
class VoiceKitAudioCtrl {
public:
    virtual ~VoiceKitAudioCtrl() = default;
    virtual int EnableMic(bool enable) = 0;
    virtual int EnableSpeaker(bool enable) = 0;
    virtual int EnableLoopBack(bool enable) = 0;
    virtual int AddAudioBlackList(const char* openId) = 0;
    virtual int RemoveAudioBlackList(const char* openId) = 0;
    virtual int SetMicVolume(int volume) = 0;
    virtual int SetSpeakerVolume(int volume) = 0;
};

class VoiceKitAudioEffectCtrl {
public:
    virtual ~VoiceKitAudioEffectCtrl() = default;
    virtual int SetVoiceType(int type) = 0;
};

class VoiceKitContext {
public:
    virtual ~VoiceKitContext() = default;
    virtual void SetTMGDelegate(VoiceKitDelegate* delegate) = 0;
    // The kit works and delivers its events during this call.
    virtual int Poll() = 0;
    virtual bool IsRoomEntered() = 0;
    virtual int Init(const char* appId, const char* openId) = 0;
    virtual int Uninit() = 0;
    virtual int EnterRoom(const char* roomId, int roomType, const uint8_t* auth, int authLength) = 0;
    virtual int ExitRoom() = 0;
    virtual VoiceKitAudioCtrl* GetAudioCtrl() = 0;
    virtual VoiceKitAudioEffectCtrl* GetAudioEffectCtrl() = 0;
};

// Both entries are optional: an instance left unset answers "no kit", an
// authentication builder left unset makes nothing (0).
struct VoiceKitDriver {
    VoiceKitContext* (*getInstance)() = nullptr;
    int (*genAuthBuffer)(uint32_t appId, const char* roomId, const char* openId, const char* key, uint8_t* buffer,
                         uint32_t capacity) = nullptr;
};

// Fills the system's entries by name; each system's file
// (voice_kit_linux.cpp) defines it.
void VoiceKitSystemDriverInit(VoiceKitDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install the scripted fake
// (voicekit/voice_kit_fake.h).
void VoiceKitSetDriver(VoiceKitDriver* driver);

// The kit's context, or null when the kit is unavailable.
VoiceKitContext* VoiceKitGetInstance();
// Writes the authentication data for the room into the buffer; returns
// its length (0 when nothing was made).
int VoiceKitGenAuthBuffer(uint32_t appId, const char* roomId, const char* openId, const char* key, uint8_t* buffer,
                          uint32_t capacity);
