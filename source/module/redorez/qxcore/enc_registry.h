// The encoder registry of the streaming core's host side: the video and
// audio encoder modules, the sink server that sends their packets, the
// registered clients, PTS synchronisation, per-channel timestamp lists and
// per-channel packet queues between encoders and the sink.
//
// Locks: the registry lock guards the modules, the clients and the running
// flag; the PTS lock the synchronisation start; the timestamp lock the
// eight lists; each packet queue has its own mutex, under which its
// callbacks run. Any thread may call any function.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "qxcore/qx_module.h"

// Reads a configuration value (the client's qx_config_get_string has this
// form): the buffer, or null when the key is missing.
typedef char* (*enc_config_reader)(const char* key, char* buffer, size_t size);
// Installed by the program that owns the configuration store.
void encSetConfigReader(enc_config_reader reader);

// 0 on the first call (the start is taken now); later the elapsed time
// times the rate, never below 0.
int encPtsSync(int sampleRate);
// True when the configuration's "media-protocol" contains "1" (read once)
// or while clients are registered.
bool encIsRunning();

void encSetVideoEncoder(qx_module* module, void* arg);
qx_module* encGetVideoEncoder();
void* encGetVideoEncoderArg();
void encSetAudioEncoder(qx_module* module, void* arg);
qx_module* encGetAudioEncoder();
void* encGetAudioEncoderArg();
// -1 when the module has no send_packet entry.
int encSetSinkServer(qx_module* module);
qx_module* encGetSinkServer();

// The first client starts the encoders (video command 259, audio init; a
// failing audio init ends the process with -1).
void encAddClient(void* client);
// The last client leaving stops everything and empties the queues.
void encRemoveClient(void* client);
int encClientCount();

// Through the sink server's two send entries; -1 without a sink server
// (or without its second entry).
int encSendPacket(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time);
int encSendPacket2(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time);

// Timestamp lists, channels 0 to 7 (others give -1 or null).
int encTimeListClear(int channel);
int encTimeListAdd(int channel, int64_t pts, const struct timeval* time);
// The time of day of pts: an entry's own (removed), else estimated back
// from the next entry at the rate; older entries are dropped. Null
// (logged) when the list is empty or the rate 0.
struct timeval* encTimeListGet(int channel, int64_t pts, struct timeval* out, int rate);

// One packet in a queue; data points into the queue's buffer and stays
// valid until the packet is popped or the queue reset.
struct enc_packet {
    uint8_t* data;
    int size;
    int64_t pts;
    struct timeval time;
    int gap;  // unused bytes after the packet up to the buffer's end
};
typedef void (*enc_queue_callback)(int channel);

// count queues of size bytes each; 0 (a failed allocation ends the
// process with -1). Earlier queues are dropped.
int encQueueInit(int count, int size);
int encQueueCount();
void encQueueReset(int channel);
// -1 without queues.
int encQueueResetAll();
// Bytes in use, gaps included; -1 for an unknown channel.
int encQueueUsed(int channel);
// Copies the packet in (time null: now); 0, or -1 when it does not fit
// (logged) or the channel is unknown. Every callback then runs.
int encQueueAppend(int channel, const void* data, int size, int64_t pts, const struct timeval* time);
// The front packet, or null when the queue is empty.
uint8_t* encQueueFront(int channel, enc_packet* out);
// Splits the front packet at an address strictly inside it: the bytes
// before it become a packet of their own in front. 0 or -1.
int encQueueSplitFront(int channel, const uint8_t* address);
// 0, or -1 when the queue is empty.
int encQueuePopFront(int channel);
int encQueueAddCallback(int channel, enc_queue_callback callback);
int encQueueRemoveCallback(int channel, enc_queue_callback callback);
