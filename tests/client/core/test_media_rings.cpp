// PCM buffer between the player's audio thread and the audio device.
#include <gtest/gtest.h>

#include <vector>

#include "core/media_rings.h"

namespace {

TEST(PcmBuffer, ReaderThatNeverDrainsItDoesNotMakeItDrop)
{
    // A device that takes a little less per request than each packet adds
    // (a 44.1 kHz device) never empties the buffer exactly.
    PcmBuffer pcm;
    std::vector<uint8_t> packet(3840, 1);
    std::vector<uint8_t> out(3528);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(pcm.append(packet.data(), packet.size()), 3840) << i;
        while (pcm.queued() >= 3528 + 3840) ASSERT_EQ(pcm.read(out.data(), out.size()), 3528);
    }
    EXPECT_LT(pcm.queued(), 3528u + 3840u);
}

TEST(PcmBuffer, RefusesToGrowPastItsLimit)
{
    PcmBuffer pcm;
    std::vector<uint8_t> packet(3840, 2);
    size_t stored = 0;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const int n = pcm.append(packet.data(), packet.size());
        stored += n;
        refused += n == 0;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GE(stored, PcmBuffer::kGrowLimit - packet.size());
    EXPECT_LT(stored, PcmBuffer::kGrowLimit + 2 * packet.size());
    EXPECT_EQ(pcm.queued(), stored);
    std::vector<uint8_t> out(stored + 1);
    EXPECT_EQ(pcm.read(out.data(), out.size()), -1) << "fewer bytes queued than asked";
    EXPECT_EQ(pcm.read(out.data(), stored), static_cast<int>(stored));
    EXPECT_EQ(pcm.queued(), 0u);
}

}  // namespace
