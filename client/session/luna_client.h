// Client glue between the plain-function session and the media player:
// the connection thread's body fills the session's server description, stream
// configuration and callback tables from the program's state and starts the
// connection; the callbacks hand whole frames and audio packets to the
// player, report the frame rate the player settles on and show the control
// channel's status changes.
#pragma once

#include <cstdint>
#include <memory>

#include "session/connection.h"

struct MainState;

// Services of the control channel and the desktop layer above the session,
// installed by the start-up; missing entries do nothing.
struct LunaClientHooks {
    // Tells the host the frame rate the player asks for; 0 when refused.
    int (*sendFrameRate)(int fps) = nullptr;
    // Sends a 260-byte command to the launcher.
    int (*sendLauncherCommand)(const uint8_t* command, int length) = nullptr;
    // Shows a toast over the window (null text removes the one shown); the
    // confirm callback, when given, gets the user's answer.
    void (*showToast)(const char* text, void (*confirm)(int result)) = nullptr;
};
void setLunaClientHooks(const LunaClientHooks& hooks);

// Body of the connection thread.
int rtsp_thread_luna(MainState* state);

// Builds the player's input from a decoded-unit submission: one per
// submitting thread.
class DecodeUnitBuilder {
public:
    virtual ~DecodeUnitBuilder() = default;
    virtual int buildFromUnit(const DecodeUnit* unit);
    virtual int buildFromFrame(const uint8_t* payload, int length, int frameNumber);
    // The payload already carries the decoder's padding: kept, not copied.
    virtual int buildFromPaddedFrame(std::shared_ptr<const uint8_t> payload, int length, int frameNumber);
    int lastFrameNumber() const { return lastFrame_; }

private:
    int submit(std::shared_ptr<const uint8_t> data, int length);
    int lastFrame_ = 0;
};

int lunaSubmitUnit(DecodeUnit* unit);
int lunaSubmitFrame(const uint8_t* payload, int length, int frameNumber);
int lunaSubmitPaddedFrame(std::shared_ptr<const uint8_t> payload, int length, int frameNumber);
void lunaPlaySample(const uint8_t* packet, int length);
void aux_ConnListenerConnectionStateUpdate(int status);
void aux_UserSetImageBitrate(int slot);
void aux_NotifyLauncher();
void OnConnectionLostConfirm(int result);

// A copy of `length` bytes followed by the decoder's zero padding
// (AllocDecoderInput): the decoder reads ahead past the end of its input.
std::shared_ptr<const uint8_t> lunaPaddedCopy(const uint8_t* data, int length);
