// Audio source buffers and their registry.
#include "capture/audio_source.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "system/cxlog.h"

namespace {

// Zero until asrc_configure runs. While chunk frames, channels or bits are zero,
// asrc_buffer_create returns null. A zero frame size turns writes and reads into no-ops.
std::atomic<int> g_chunkFrames{0};
std::atomic<int> g_sampleRate{0};
std::atomic<int> g_bitsPerSample{0};
std::atomic<int> g_channels{0};

std::mutex g_registryMutex;
// Keyed by each consumer's pointer. It holds the buffers but never frees them.
std::map<const void*, AudioSourceBuffer*> g_clients;  // guarded by g_registryMutex

// Bytes per frame across all channels: 2 channels of 16 bits give 4. It is 0 while unconfigured.
int FrameBytes() { return g_channels.load() * g_bitsPerSample.load() / 8; }

}  // namespace

// Stores the values unchecked and always returns 0; asrc_buffer_create does the checking.
int asrc_configure(int chunkFrames, int sampleRate, int bitsPerSample, int channels)
{
    g_chunkFrames = chunkFrames;
    g_sampleRate = sampleRate;
    g_bitsPerSample = bitsPerSample;
    g_channels = channels;
    return 0;
}

int asrc_chunk_frames() { return g_chunkFrames; }
int asrc_chunk_bytes() { return g_chunkFrames * FrameBytes(); }
int asrc_sample_rate() { return g_sampleRate; }
int asrc_bits_per_sample() { return g_bitsPerSample; }
int asrc_channels() { return g_channels; }

AudioSourceBuffer* asrc_buffer_create()
{
    // A ring holds four chunks: 1024-frame chunks of 2 channels at 16 bits give 4096 frames of 4
    // bytes, a capacity of 16384.
    int frames = 4 * g_chunkFrames, channels = g_channels, bits = g_bitsPerSample;
    if (frames <= 0 || channels <= 0 || bits <= 0) {
        CXLogError("audio source: invalid argument (frames=%d, channels=%d, bitspersample=%d)", frames, channels, bits);
        return nullptr;
    }
    auto* buffer = new AudioSourceBuffer;
    buffer->capacity = frames * channels * bits / 8;
    buffer->data.assign((size_t)buffer->capacity, 0);
    return buffer;
}

void asrc_buffer_free(AudioSourceBuffer* buffer) { delete buffer; }

void asrc_buffer_write(AudioSourceBuffer* buffer, const void* samples, int frames)
{
    int frameBytes = FrameBytes();
    if (buffer == nullptr || frames <= 0 || frameBytes <= 0) return;
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        // a count beyond the whole buffer can never fit: dropped
        if (frames <= buffer->capacity / frameBytes) {
            int bytes = frames * frameBytes;
            // Compacts when the tail is too short but the tail plus the consumed front is enough.
            // With capacity 16384, read 8192, write 14336 and 4096 bytes to add, the 2048-byte
            // tail is short but 2048 + 8192 suffices, so the 6144 unread bytes move to the front.
            if (buffer->capacity - buffer->writeOffset < bytes &&
                buffer->capacity - buffer->writeOffset + buffer->readOffset >= bytes) {
                int unread = buffer->writeOffset - buffer->readOffset;
                memmove(buffer->data.data(), buffer->data.data() + buffer->readOffset, (size_t)unread);
                buffer->readOffset = 0;
                buffer->writeOffset = unread;
            }
            // Still no room: the frames are dropped without a log.
            if (buffer->capacity - buffer->writeOffset >= bytes) {
                uint8_t* at = buffer->data.data() + buffer->writeOffset;
                if (samples != nullptr) memcpy(at, samples, (size_t)bytes);
                else memset(at, 0, (size_t)bytes);
                buffer->writeOffset += bytes;
                buffer->frames += frames;
            }
        }
    }
    // Notified after the lock is released, and even when nothing was stored.
    buffer->cond.notify_all();
}

int asrc_buffer_read(AudioSourceBuffer* buffer, void* out, int frames)
{
    int frameBytes = FrameBytes();
    if (buffer == nullptr || frames <= 0 || frameBytes <= 0) return 0;
    std::unique_lock<std::mutex> lock(buffer->mutex);
    // Waits once, and only when empty. A timeout or spurious wake falls through to the check
    // below. A buffer holding too few frames returns 0 at once.
    if (buffer->frames == 0) buffer->cond.wait_for(lock, std::chrono::seconds(1));
    if (buffer->frames < frames) return 0;
    int bytes = frames * frameBytes;
    memcpy(out, buffer->data.data() + buffer->readOffset, (size_t)bytes);
    buffer->readOffset += bytes;
    buffer->frames -= frames;
    // Drained: both offsets go back to 0, so the next write starts at the front without a memmove.
    if (buffer->frames == 0) {
        buffer->readOffset = 0;
        buffer->writeOffset = 0;
    }
    return frames;
}

// No null check, unlike write and read: the buffer must exist.
int asrc_buffer_frames(AudioSourceBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(buffer->mutex);
    return buffer->frames;
}

void asrc_buffer_purge(AudioSourceBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(buffer->mutex);
    CXLogInfo("audio: buffer purged (%d bytes / %d frames).", buffer->writeOffset - buffer->readOffset, buffer->frames);
    buffer->readOffset = 0;
    buffer->writeOffset = 0;
    buffer->frames = 0;
}

// The registry lock is held across every write, so asrc_client_remove waits until the loop ends.
// Each buffer is then locked on its own.
void asrc_write_all(const void* samples, int frames)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (auto& client : g_clients) asrc_buffer_write(client.second, samples, frames);
}

// Replacing a key's buffer does not free the old one.
void asrc_client_add(const void* clientKey, AudioSourceBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_clients[clientKey] = buffer;
}

void asrc_client_remove(const void* clientKey)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_clients.erase(clientKey);
}

int asrc_client_count()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return (int)g_clients.size();
}
