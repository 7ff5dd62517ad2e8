// The video demuxer fed with an ffmpeg-made H.264 stream cut into media
// packets by FramePush, with packets and frames dropped by script, and from
// the loopback host through the media receive thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/media_recv.h"
#include "core/video_decoder.h"
#include "core/video_demuxer.h"
#include "core_session_fixtures.h"
#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "tools/host_process.h"

namespace {

struct Delivered {
    int frame;
    std::vector<uint8_t> payload;
};

std::mutex g_lock;
std::vector<Delivered> g_delivered;
// Holding the decoder: the next frame stays in it until g_release is set.
std::atomic<bool> g_holdNext{false};
std::atomic<bool> g_release{false};

int recordFrame(const uint8_t* payload, int length, int frame)
{
    if (g_holdNext.exchange(false))
        while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(g_lock);
    g_delivered.push_back({frame, std::vector<uint8_t>(payload, payload + length)});
    return DR_OK;
}

class VideoDemuxerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        const std::string path = fixtures::makeVideo(*dir_, "clip.h264", fixtures::inOrderClip("h264", 320, 240, 45));
        ASSERT_FALSE(path.empty());
        units_ = new std::vector<fixtures::Unit>(fixtures::readPackets(path));
        ASSERT_EQ(units_->size(), 45u);
    }
    static void TearDownTestSuite()
    {
        delete units_;
        delete dir_;
    }

    void SetUp() override
    {
        g_delivered.clear();
        g_holdNext = false;
        g_release = false;
        CoreConnection& c = coreConnectionForTest();
        c.video = VideoCallbacks();
        c.video.submitFrame = recordFrame;
        c.videoFormat = VIDEO_FORMAT_H264;
        c.appVersionParts[0] = 7;
        coretest::SentMessages::instance().clear();
        setControlSendFunction(coretest::SentMessages::send);
        controlStreamInit();
        ASSERT_EQ(controlStreamStart(0, 0), 0);
        push_.set_bs(400);
    }
    void TearDown() override
    {
        controlStreamStop();
        controlStreamDestroy();
        setControlSendFunction(nullptr);
    }

    // Feeds frames [first, last) through the demuxer, numbered from `base`
    // (by default a host that has run for a while); `keep` decides per
    // frame index and packet position whether the packet arrives.
    template <typename Keep>
    void feed(streamCommon::VideoDemuxer& demuxer, int first, int last, Keep keep, uint32_t base = 100000)
    {
        for (int i = first; i < last; ++i) {
            const fixtures::Unit& u = (*units_)[static_cast<size_t>(i)];
            push_.frame_index = base + static_cast<uint32_t>(i);
            auto packets = coretest::cutFrame(push_, u.data.get(), u.size);
            ASSERT_FALSE(packets.empty());
            for (size_t k = 0; k < packets.size(); ++k)
                if (keep(i, static_cast<int>(k), *packets[k])) demuxer.AddPacket(std::move(packets[k]));
        }
    }

    static std::vector<int> framesDelivered()
    {
        std::lock_guard<std::mutex> lock(g_lock);
        std::vector<int> frames;
        for (const auto& d : g_delivered) frames.push_back(d.frame - 100000);
        return frames;
    }

    static std::vector<int> range(int first, int last)
    {
        std::vector<int> r;
        for (int i = first; i < last; ++i) r.push_back(i);
        return r;
    }

    // The control messages with this packet code sent so far, waiting for
    // the first.
    static std::vector<std::vector<uint8_t>> waitFor(uint16_t code)
    {
        std::vector<std::vector<uint8_t>> sent;
        wait_until([&] {
            sent = coretest::SentMessages::instance().withCode(code);
            return !sent.empty();
        });
        return sent;
    }

    void waitDelivered(size_t count)
    {
        wait_until([count] { return framesDelivered().size() >= count; });
    }

    static TempDir* dir_;
    static std::vector<fixtures::Unit>* units_;
    LunaLight::FramePush push_;
    std::atomic<int> stop_{0};
};

TempDir* VideoDemuxerTest::dir_ = nullptr;
std::vector<fixtures::Unit>* VideoDemuxerTest::units_ = nullptr;

TEST_F(VideoDemuxerTest, NothingBeforeTheFirstKeyFrameThenEveryFrameWhole)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.Start(&stop_);
    // Joining at frame 5: frames until the key frame at 30 are dropped.
    feed(demuxer, 5, 45, [](int, int, const LunaLight::RtpPacket&) { return true; });
    EXPECT_EQ(framesDelivered(), range(30, 45));
    for (const Delivered& d : g_delivered) {
        const fixtures::Unit& u = (*units_)[static_cast<size_t>(d.frame - 100000)];
        ASSERT_EQ(d.payload.size(), u.size);
        EXPECT_EQ(0, memcmp(d.payload.data(), u.data.get(), u.size)) << d.frame;
    }
    EXPECT_FALSE(demuxer.needIdr());
    EXPECT_EQ(demuxer.framesLost(), 0u);
}

// One data packet lost in every frame: parity rebuilds each, nothing is
// reported lost and the payloads are exact.
TEST_F(VideoDemuxerTest, ParityRebuildsALostPacketPerFrame)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.Start(&stop_);
    feed(demuxer, 0, 20, [](int, int k, const LunaLight::RtpPacket&) { return k != 1; });
    EXPECT_EQ(framesDelivered(), range(0, 20));
    EXPECT_GT(demuxer.manager().rebuilt(), 0u);
    for (const Delivered& d : g_delivered) {
        const fixtures::Unit& u = (*units_)[static_cast<size_t>(d.frame - 100000)];
        ASSERT_EQ(d.payload.size(), u.size);
        EXPECT_EQ(0, memcmp(d.payload.data(), u.data.get(), u.size)) << d.frame;
    }
    EXPECT_TRUE(coretest::SentMessages::instance().withCode(0x0301).empty());
}

// Frame 5 lost whole: the gap is reported (as a key-frame request, since the
// decoder cannot invalidate references), and the predicted frames after it
// are held back until the next key frame.
TEST_F(VideoDemuxerTest, AGapAsksForAKeyFrameAndHoldsFramesUntilIt)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.Start(&stop_);
    feed(demuxer, 0, 40, [](int i, int, const LunaLight::RtpPacket&) { return i != 5; });
    std::vector<int> want = range(0, 5);
    std::vector<int> after = range(30, 40);
    want.insert(want.end(), after.begin(), after.end());
    EXPECT_EQ(framesDelivered(), want);
    EXPECT_EQ(demuxer.framesLost(), 1u);

    // The send thread turns the request into an invalidation of the last 32
    // frames seen.
    std::vector<std::vector<uint8_t>> sent;
    wait_until([&] {
        sent = coretest::SentMessages::instance().withCode(0x0301);
        return !sent.empty();
    });
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].size(), 30u);

    // A packet of a frame behind the expected one is refused.
    push_.frame_index = 100000 + 3;
    auto late = coretest::cutFrame(push_, (*units_)[3].data.get(), (*units_)[3].size);
    EXPECT_EQ(demuxer.AddPacket(std::move(late[0])), -1);
}

// The host restarts and numbers its frames from 1 again, far behind the
// frames expected: after a run of such packets the demuxer starts over,
// asks for a key frame and delivers again from the next one, with the new
// numbers.
TEST_F(VideoDemuxerTest, ASenderThatStartsItsFramesOverIsFollowedFromItsNextKeyFrame)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.Start(&stop_);
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };
    feed(demuxer, 0, 45, all);
    ASSERT_EQ(framesDelivered(), range(0, 45));
    waitFor(0x0305);  // the request of the start
    coretest::SentMessages::instance().clear();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_delivered.clear();
    }

    feed(demuxer, 0, 45, all, 1);
    std::vector<int> frames;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const Delivered& d : g_delivered) {
            frames.push_back(d.frame);
            const fixtures::Unit& u = (*units_)[static_cast<size_t>(d.frame - 1)];
            ASSERT_EQ(d.payload.size(), u.size);
            EXPECT_EQ(0, memcmp(d.payload.data(), u.data.get(), u.size)) << d.frame;
        }
    }
    // The key frame at index 30 is frame 31 of the new numbering.
    EXPECT_EQ(frames, range(31, 46));
    EXPECT_EQ(demuxer.startOvers(), 1u);
    EXPECT_EQ(demuxer.framesLost(), 0u);
    EXPECT_FALSE(waitFor(0x0305).empty()) << "no key frame asked for";
}

// Frames queued while the decoder is busy reach it oldest first.
TEST_F(VideoDemuxerTest, QueuedFramesReachTheDecoderInOrder)
{
    coreConnectionForTest().video.capabilities = 0;
    g_holdNext = true;
    {
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop_);
        feed(demuxer, 0, 6, [](int, int, const LunaLight::RtpPacket&) { return true; });
        g_release = true;
        waitDelivered(6);
        stop_ = 1;
    }
    EXPECT_EQ(framesDelivered(), range(0, 6));
}

// A callback table with the padded entry gets each frame's one buffer,
// followed by the decoder's zero padding, on either way of submitting.
TEST_F(VideoDemuxerTest, PaddedEntryTakesTheFrameWithTheDecodersPadding)
{
    static std::mutex lock;
    static std::vector<std::shared_ptr<const uint8_t>> kept;
    static std::vector<Delivered> padded;
    kept.clear();
    padded.clear();
    CoreConnection& c = coreConnectionForTest();
    c.video.submitFrame = [](const uint8_t*, int, int) -> int {
        ADD_FAILURE() << "the padded entry is preferred";
        return DR_OK;
    };
    c.video.submitPaddedFrame = [](std::shared_ptr<const uint8_t> payload, int length, int frame) -> int {
        // the sanitizer build fills fresh memory with 0xbe: padding left
        // unwritten or too short shows here
        for (size_t i = 0; i < kDecoderInputPadding; ++i)
            EXPECT_EQ(payload.get()[static_cast<size_t>(length) + i], 0) << i;
        std::lock_guard<std::mutex> guard(lock);
        padded.push_back({frame, std::vector<uint8_t>(payload.get(), payload.get() + length)});
        kept.push_back(std::move(payload));
        return DR_OK;
    };
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };
    auto count = [] {
        std::lock_guard<std::mutex> guard(lock);
        return padded.size();
    };
    for (int capabilities : {static_cast<int>(CAPABILITY_DIRECT_SUBMIT), 0}) {
        SCOPED_TRACE(capabilities);
        padded.clear();
        c.video.capabilities = capabilities;
        std::atomic<int> stop{0};
        {
            streamCommon::VideoDemuxer demuxer(2);
            demuxer.Start(&stop);
            feed(demuxer, 0, 4, all);
            EXPECT_TRUE(wait_until([&] { return count() >= 4; }));
            stop = 1;
        }
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(padded.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const fixtures::Unit& u = (*units_)[static_cast<size_t>(i)];
            EXPECT_EQ(padded[static_cast<size_t>(i)].frame, 100000 + i);
            EXPECT_EQ(padded[static_cast<size_t>(i)].payload,
                      std::vector<uint8_t>(u.data.get(), u.data.get() + u.size));
        }
    }
}

// A decoder that, once it has caught up with the stream, stays busy while
// 15 frames pile up: the queue is emptied, a key frame is asked for and
// nothing is delivered until it comes.
TEST_F(VideoDemuxerTest, FullDecodeQueueIsEmptiedAndAsksForAKeyFrame)
{
    coreConnectionForTest().video.capabilities = 0;
    {
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop_);
        feed(demuxer, 0, 1, [](int, int, const LunaLight::RtpPacket&) { return true; });
        EXPECT_TRUE(wait_until([&] { return demuxer.caughtUp(); }));
        g_holdNext = true;
        feed(demuxer, 1, 2, [](int, int, const LunaLight::RtpPacket&) { return true; });
        // The decoder is now busy with frame 1.
        EXPECT_TRUE(wait_until([] { return !g_holdNext.load(); }));
        feed(demuxer, 2, 21, [](int, int, const LunaLight::RtpPacket&) { return true; });
        // Back from frame 1, it finds the queue over its limit.
        g_release = true;
        EXPECT_TRUE(wait_until([&] { return demuxer.needIdr(); }));
        EXPECT_EQ(demuxer.queued(), 0u);
        feed(demuxer, 21, 40, [](int, int, const LunaLight::RtpPacket&) { return true; });
        waitDelivered(12);
        stop_ = 1;
    }
    std::vector<int> got = framesDelivered();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 1);
    // Frames after the flush start again at the key frame.
    std::vector<int> tail(got.begin() + 2, got.end());
    EXPECT_EQ(tail, range(30, 40));
    // The control stream's own thread sends the request.
    EXPECT_TRUE(wait_until([] { return !coretest::SentMessages::instance().withCode(0x0301).empty(); }));
}

// From the loopback host through the media receive thread: the first frame
// keeps the decoder busy (as probing the stream and opening the decoder
// do) while more frames than the queue's steady bound come in. They are
// worked off; none of the group is thrown away for want of a key frame.
TEST_F(VideoDemuxerTest, FramesQueuedWhileTheDecoderStartsAreAllDecoded)
{
    const int frames = 60;  // one group: a key frame, then predicted frames only
    const std::string clip =
        fixtures::makeVideo(*dir_, "group.h264", fixtures::fixedGopClip("h264", 60, frames, frames));
    ASSERT_FALSE(clip.empty());
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", clip, "--user", "player", "--password", "secret"}));
    ASSERT_TRUE(wait_until([&] { return host.port() != 0; }));
    CoreConnection& c = coreConnectionForTest();
    std::snprintf(c.host, sizeof c.host, "127.0.0.1");
    c.config = CoreStreamConfig();
    c.config.videoPort = static_cast<uint16_t>(host.port());
    std::snprintf(c.config.user, sizeof c.config.user, "player");
    std::snprintf(c.config.password, sizeof c.config.password, "secret");
    c.video.capabilities = 0;
    g_holdNext = true;
    startMediaRecv();
    // 20 behind the held one: past the steady bound of 15.
    const bool piledUp = wait_until([] { return mediaSessionStats().framesDelivered >= 21; });
    g_release = true;
    EXPECT_TRUE(piledUp);
    EXPECT_TRUE(wait_until_locked(g_lock, [&] { return g_delivered.size() >= static_cast<size_t>(frames); }));
    stopMediaRecv();
    std::lock_guard<std::mutex> lock(g_lock);
    ASSERT_EQ(g_delivered.size(), static_cast<size_t>(frames));
    for (int i = 1; i < frames; ++i) EXPECT_EQ(g_delivered[i].frame, g_delivered[0].frame + i);
}

}  // namespace
