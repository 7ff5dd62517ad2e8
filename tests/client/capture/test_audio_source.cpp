// Audio source buffers: the write rules (append, move the unread bytes to
// the front, drop), reads of whole requests only, the registry, and a reader
// waiting on another thread's writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "capture/audio_source.h"

namespace {

// 2 channels of 16 bits: 4 bytes a frame; chunks of 4 frames, so a buffer
// holds 16 frames (64 bytes).
void configure() { asrc_configure(4, 48000, 16, 2); }

// Frames whose bytes say their number.
std::vector<uint8_t> frames_from(int first, int count)
{
    std::vector<uint8_t> out;
    for (int i = first; i < first + count; i++)
        for (int b = 0; b < 4; b++) out.push_back((uint8_t)(i * 4 + b));
    return out;
}

TEST(AudioSource, UnconfiguredSourceMakesNoBuffer)
{
    asrc_configure(0, 48000, 16, 2);
    EXPECT_EQ(asrc_buffer_create(), nullptr);
    configure();
    EXPECT_EQ(asrc_chunk_bytes(), 16);
    AudioSourceBuffer* b = asrc_buffer_create();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 64);
    asrc_buffer_free(b);
}

TEST(AudioSource, WritesMoveUnreadBytesOrDropAndReadsAreWhole)
{
    configure();
    AudioSourceBuffer* b = asrc_buffer_create();
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> out(64);

    asrc_buffer_write(b, frames_from(0, 10).data(), 10);
    ASSERT_EQ(asrc_buffer_read(b, out.data(), 6), 6);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 24), frames_from(0, 6));
    // 6 frames of room after the write offset, 6 before the read offset
    asrc_buffer_write(b, frames_from(10, 8).data(), 8);
    EXPECT_EQ(asrc_buffer_frames(b), 12);
    EXPECT_EQ(b->readOffset, 0);
    EXPECT_EQ(b->writeOffset, 48);
    // more than is held: nothing read, nothing lost
    EXPECT_EQ(asrc_buffer_read(b, out.data(), 13), 0);
    ASSERT_EQ(asrc_buffer_read(b, out.data(), 12), 12);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 48), frames_from(6, 12));
    EXPECT_EQ(b->readOffset, 0);  // emptied: both offsets back at the start
    EXPECT_EQ(b->writeOffset, 0);

    asrc_buffer_write(b, frames_from(0, 16).data(), 16);
    asrc_buffer_write(b, frames_from(16, 1).data(), 1);   // no room: dropped
    asrc_buffer_write(b, frames_from(0, 40).data(), 40);  // never fits: dropped
    EXPECT_EQ(asrc_buffer_frames(b), 16);
    asrc_buffer_purge(b);
    EXPECT_EQ(asrc_buffer_frames(b), 0);

    asrc_buffer_write(b, nullptr, 3);  // silence
    std::vector<uint8_t> silence(12, 0xff);
    ASSERT_EQ(asrc_buffer_read(b, silence.data(), 3), 3);
    EXPECT_EQ(silence, std::vector<uint8_t>(12, 0));
    asrc_buffer_free(b);
}

TEST(AudioSource, WriteAllReachesEveryRegisteredBuffer)
{
    configure();
    AudioSourceBuffer* a = asrc_buffer_create();
    AudioSourceBuffer* b = asrc_buffer_create();
    int keyA, keyB;
    asrc_client_add(&keyA, a);
    asrc_client_add(&keyB, b);
    EXPECT_EQ(asrc_client_count(), 2);
    asrc_write_all(frames_from(0, 4).data(), 4);
    asrc_client_remove(&keyB);
    asrc_write_all(frames_from(4, 4).data(), 4);
    EXPECT_EQ(asrc_client_count(), 1);
    EXPECT_EQ(asrc_buffer_frames(a), 8);
    EXPECT_EQ(asrc_buffer_frames(b), 4);
    asrc_client_remove(&keyA);
    EXPECT_EQ(asrc_client_count(), 0);
    asrc_buffer_free(a);
    asrc_buffer_free(b);
}

// The reader waits on an empty buffer until the writer's chunk arrives.
TEST(AudioSource, ReaderOnAnotherThreadGetsEveryChunkInOrder)
{
    configure();
    AudioSourceBuffer* b = asrc_buffer_create();
    ASSERT_NE(b, nullptr);
    const int kChunks = 300;
    std::vector<uint8_t> received;
    std::thread reader([&] {
        std::vector<uint8_t> chunk(16);
        while ((int)received.size() < kChunks * 16) {
            if (asrc_buffer_read(b, chunk.data(), 4) == 4) received.insert(received.end(), chunk.begin(), chunk.end());
        }
    });
    for (int c = 0; c < kChunks; c++) {
        while (asrc_buffer_frames(b) > 12) std::this_thread::yield();  // keep room: nothing dropped
        asrc_buffer_write(b, frames_from(c * 4, 4).data(), 4);
    }
    reader.join();
    EXPECT_EQ(received, frames_from(0, kChunks * 4));
    asrc_buffer_free(b);
}

}  // namespace
