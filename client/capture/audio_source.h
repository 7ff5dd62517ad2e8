// Captured audio handed to every registered consumer: the process-wide
// source format, one ring of four chunks per consumer, and the registry of
// consumers. A streaming host's capture side; the client never starts it.
//
// Threads: the capture thread writes (asrc_buffer_write, asrc_write_all);
// each consumer's thread reads its own buffer. AudioSourceBuffer::mutex
// guards every field of its buffer and cond wakes its readers. The registry
// (asrc_client_*, asrc_write_all) is guarded by one process-wide mutex, held
// while asrc_write_all writes, so a buffer is never freed under a write when
// it is removed from the registry before asrc_buffer_free. The format is
// set once before any buffer is made; its fields are atomics.
#ifndef CAPTURE_AUDIO_SOURCE_H
#define CAPTURE_AUDIO_SOURCE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct AudioSourceBuffer {
    std::mutex mutex;
    std::condition_variable cond;
    int capacity = 0;  // bytes: four chunks
    int readOffset = 0;
    int writeOffset = 0;
    int frames = 0;  // frames held
    std::vector<uint8_t> data;
};

int asrc_configure(int chunkFrames, int sampleRate, int bitsPerSample, int channels);
int asrc_chunk_frames();
int asrc_chunk_bytes();
int asrc_sample_rate();
int asrc_bits_per_sample();
int asrc_channels();

// null (and an error logged) while the format is not configured
AudioSourceBuffer* asrc_buffer_create();
void asrc_buffer_free(AudioSourceBuffer* buffer);
// Appends frames (silence when samples is null); frames that do not fit
// even after moving the unread bytes to the front are dropped.
void asrc_buffer_write(AudioSourceBuffer* buffer, const void* samples, int frames);
// Frames read: all requested, or 0. Waits up to a second while empty.
int asrc_buffer_read(AudioSourceBuffer* buffer, void* out, int frames);
int asrc_buffer_frames(AudioSourceBuffer* buffer);
void asrc_buffer_purge(AudioSourceBuffer* buffer);

void asrc_write_all(const void* samples, int frames);
void asrc_client_add(const void* clientKey, AudioSourceBuffer* buffer);
void asrc_client_remove(const void* clientKey);
int asrc_client_count();

#endif
