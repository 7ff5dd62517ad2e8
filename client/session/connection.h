// The session's stage runner, which works on the one connection's objects
// (connection_record.cpp): the numbered stages that bring a stream up
// (platform, name resolution, the control, video, audio and input streams'
// initialisations and starts) and take it down in reverse order, each stage
// a start and an undo; plus the caller's small utilities (application
// version, the interruptible ENet service, the input senders, the record
// resetters). The vocabulary it shares with the streams is
// session/session_types.h, included here for the callers; start codes and
// key units are the media room's (media/key_units.h, included for callers).
#pragma once

#include <enet/enet.h>

#include <cstdint>

#include "media/key_units.h"
#include "session/base/core_platform.h"
#include "session/session_types.h"

const char* stageName(int stage);

// Runs the stages once, in order: 0, or the error of the first stage that
// failed (its earlier stages are undone before returning). Serialised with
// stopConnection: a stop asked for while a start runs waits for it.
int startConnection(const ServerInfo* server, const CoreStreamConfig* config, const ListenerCallbacks* listener,
                    const VideoCallbacks* video, const AudioCallbacks* audio, void* renderContext, int videoFlags,
                    void* audioContext, int audioFlags);
// Undoes every stage that was reached, newest first. Safe after a failed
// start and when nothing was started.
void stopConnection();
// The program's stop, from any thread: a start under way begins no further
// stage (it undoes those it reached and returns CONNECTION_START_CANCELLED),
// nor does a later one, until the cancel is taken back (false).
enum { CONNECTION_START_CANCELLED = -10 };
void cancelConnectionStart(bool cancelled);

// The stage actions, one start and one stop per stage (StageAction, in the
// vocabulary). Tests swap them for recording ones; null restores the real
// actions.
void connectionSetStageActions(const StageAction* actions /* STAGE_MAX entries */);

// ---- utilities ----------------------------------------------------------------

int parseAppVersion(const char* text, int parts[4]);

int serviceEnetInterruptible(ENetHost* host, ENetEvent* event, uint32_t timeoutMs);

// Input stream: nothing to send in this client; each answers 0.
int sendMouseMoveEvent(short dx, short dy);
int sendMouseButtonEvent(char action, int button);
int sendKeyboardEvent(short keyCode, char action, char modifiers);
int sendScrollEvent(signed char amount);
int sendControllerEvent(short buttons);

void zeroStreamConfig(CoreStreamConfig* config);
void zeroVideoCallbacks(VideoCallbacks* callbacks);
void zeroAudioCallbacks(AudioCallbacks* callbacks);
void zeroListenerCallbacks(ListenerCallbacks* callbacks);
void zeroServerInfo(ServerInfo* server);
