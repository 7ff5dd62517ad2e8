// The voice-chat driver: the host's voice commands are queued here (a ring
// of 60) and one worker thread carries them out, in order, against the
// voice kit (voicekit/voice_kit.h), polling the kit every 100 ms between
// them; the commands behind an EnterRoom wait until the room is there, the
// kit refuses it or a time-out passes. The media player starts it at its
// init and stops it at its halt and deinit (the start-up installs these
// functions as the player's hooks).
//
// Threads: the host-message thread posts (the ring's one producer); the
// worker is the ring's one consumer and makes every kit call; the main
// thread starts and stops. The driver mutex serialises start, stop and
// post; the worker never takes it. The statistics flags are atomics that
// any thread may read.
#pragma once

#include "control/desktop/voice_command.h"

// Starts the worker when none exists.
void VoiceChatStart();
// Stops and joins the worker: queued commands are dropped, the room left
// and the kit uninitialised; the statistics flags go off.
void VoiceChatStop();
// Queues a copy of the command, starting the worker when none exists:
// 0 queued, -1 dropped because 60 commands wait already.
int VoiceChatPostCommand(const VoiceCommand* command);

bool VoiceChatIsRoomEntered();
bool VoiceChatIsMicOn();
bool VoiceChatIsSpeakerOn();

// How long commands wait behind an EnterRoom the kit does not confirm
// (20 s unless changed; tests shorten it). Takes effect at the next EnterRoom.
void VoiceChatSetEnterTimeout(int milliseconds);
