// The audio stream: puts received Opus datagrams back into sequence order
// (a reorder queue of 16 packets and 40 ms), and hands each packet, with a
// loss signal for every gap, to the audio callbacks, through a bounded
// decode queue and the "AudioDec" thread. Packets behind the one expected
// are dropped; when they go on being all that comes (RefusalWatch), the
// counters followed are not the stream's any more, and on the media
// client's word (the refusal hook) the queue starts afresh at the packet in
// hand.
//
// A packet record is the media receive thread's 4112-byte receive buffer
// itself: the datagram fills its first bytes (at most 1400), the audio path
// keeps its length and queue links after them.
#pragma once

#include <cstdint>

#include "session/session_types.h"

constexpr int AUDIO_RECEIVE_BUFFER_SIZE = 4112;
constexpr int AUDIO_MAX_DATAGRAM = 1400;

void audioStreamInit();
int audioStreamStart(void* context, int flags);
void audioStreamStop();
void audioStreamDestroy();
// 1 when the buffer now belongs to the audio path (the caller needs a new
// one), 0 when the caller keeps it, -1 for a negative length. Media receive
// thread only.
int handleAudioPacketFromRtpClient(uint8_t* buffer, int length);
int audioQueueSize();
// The media client confirmed a new sender, or a new media session began
// after a network change: the reorder queue starts afresh at its next
// packet (the packets it held are freed). Media receive thread.
void audioStreamSenderStartedOver();
// Times it did so (any thread).
uint32_t audioStreamStartOvers();
// The hook asked when late packets go on being refused (AudioRefusalHook,
// in the vocabulary). Set it on the media receive thread, or while none
// runs.
void audioStreamSetRefusalHook(AudioRefusalHook hook, void* context);
// Times the sound started over on the hook's word (any thread).
uint32_t audioStreamRefusalStartOvers();

// Tests: the clock of the reorder queue (null restores the wall clock) and
// the start-up drop counter (100 at program start).
void audioStreamSetClock(uint64_t (*nowMs)());
void audioStreamSetDropCounter(int count);
