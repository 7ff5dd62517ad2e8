// The statistics heartbeat: about every 2 seconds a 420-byte time-statistics
// message (type 27) goes to the host with the send time, a running index, a
// signature of the user's credentials and the time, and a few client
// statistics. The host echoes the send time in its message 28, from which
// the host-message handler derives the control latency carried here next.
// Messages leave through the session's control send hook (control_stream.h).
#pragma once

#include <cstdint>

#include "media/media_player.h"

constexpr int kTimeStatisticsSize = 420;
constexpr uint8_t kTimeStatisticsType = 27;

// What the client tells the host about itself.
struct ClientInfoForServer {
    int fps;         // travels as 0: no counter feeds it
    int receivedKb;  // travels as 0: no counter feeds it
    int controlLatencyMs;
    int encodeLatencyMs;
    int hostPid;
    float lossRate;
    char serverIp[127];
    char hostVersion[127];
    char hostUser[127];
    char hostZq5[127];
    MediaStaticInfo media;
};

// Zeroes and fills the record from MainState and the media player; logs the
// figures.
void GetClientInfoForServer(ClientInfoForServer* record);

// Builds one time-statistics message and queues it; 0. A full queue drops
// it (the next one carries the next index). Every 10th message is logged,
// with only the start of its signature.
int getTimeStaticInfo(const char* password, const char* user);

// Sends one message when the current second differs from the last send's
// by 2 or more; otherwise nothing.
void statisticsTick(const char* password, const char* user);

// Thread body: copies the credentials of MainState, then ticks once a
// second; never returns.
void statisticsThread();

// Copies control latency, received kilobytes, frames per second and loss
// rate of a fresh client information record into a 420-byte message.
void fillTimeStatistics(uint8_t* message);

// The 420-byte message from its parts (multi-byte body fields
// little-endian, the size big-endian); the signature's first 32 characters
// go to byte 180.
void buildTimeStatistics(uint8_t* message, uint64_t sendTimeMs, uint32_t index, const char* signature,
                         const ClientInfoForServer& info);

// Wall clock in ms since 1970 for the heartbeat; tests inject one (null
// restores the wall clock). statisticsReset sets the next index and the
// last-send time back to 0, or the index to a given value (tests only; a
// run never resets them).
void statisticsSetClock(uint64_t (*nowMs)());
void statisticsReset(uint32_t nextIndex = 0);
