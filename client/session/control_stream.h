// The control stream: the session's feedback path to the host's video encoder.
// The demuxer and the media receive thread tell it what arrived and what went
// missing; one send thread turns that into small encoder-control packets (a
// loss report every 50 ms, reference-frame invalidations, key-frame
// requests), wrapped as control messages of type CTRLSYS_MSGTYPE_STREAM
// and handed to the control channel through a send hook. It also watches
// the frame loss over 3-second windows and reports a poor connection to
// the listener.
#pragma once

#include <cstdint>

#include "session/session_types.h"

// The control channel's entry for sending one whole control message
// (ControlSendFunction, in the vocabulary).
void setControlSendFunction(ControlSendFunction function);

// Wraps one control-stream packet (2-byte code + payload, 1..124 bytes) into
// a CTRLSYS_MSGTYPE_STREAM message: 16-bit big-endian size (packet + 4),
// the type, 0, the packet. Returns the message length, or 0 when the packet does not fit.
int controlStreamBuildMessage(const void* packet, int packetLength, uint8_t* out, int outSize);

// The encode-bitrate request (code 777, kbit/s in host order) as a whole
// control message; returns its length (10).
int controlStreamBuildBitrate(int kbps, uint8_t* out, int outSize);

int controlStreamInit();
int controlStreamStart(int timeout, int ignored);
void controlStreamStop();
void controlStreamDestroy();

void reportFrameLoss(uint32_t first, uint32_t last);
void requestIdr();
void requestIdrOnDemandStrict();
void notifyFrameCompleted(uint32_t frame);
void notifyFrameSeen(uint32_t frame);
// Forget the last frame seen: the next one seeds the loss window instead of
// counting every frame since 0 as expected. Called at start and after every
// media reconnection.
void controlStreamResetFrameSeen();
void setReceivedTotal(uint64_t count);
void setLostTotal(uint64_t count);
void setLossRateCallback(LossRateCallback callback);
void controlStreamOnNetChange();
int pollInvalidation(uint64_t* first, uint64_t* last);

// Clock of the loss window, for tests (null restores the wall clock).
void controlStreamSetClock(uint64_t (*nowMs)());
// The pause after a loss report the channel refused, for tests (0 restores
// the 500 ms); the stop ends it.
void controlStreamSetRefusedPauseMs(int ms);

// Hands one whole control message to the installed send hook: its length
// when queued, 0 when refused or when no hook is installed.
int controlSendMessage(const void* message, int length);
