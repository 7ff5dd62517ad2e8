// The video demuxer fed with an ffmpeg-made H.264 stream cut into media
// packets by FramePush, with packets and frames dropped by script, and from
// the loopback host through the media receive thread.
#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "media/media_player.h"
#include "session/base/core_platform.h"
#include "session/media_recv.h"
#include "media/decoders/video_decoder.h"
#include "session/video_demuxer.h"
#include "common/line_log_capture.h"
#include "session_fixtures.h"
#include "host_control_link.h"
#include "common/free_port.h"
#include "common/media_fixtures.h"
#include "common/no_threads_child.h"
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

    // Nothing delivered yet and a sender's packet counter from 0 (bs 400).
    void freshStream()
    {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_delivered.clear();
        }
        push_.reset();
        push_.set_bs(400);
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

// A decode thread the system refuses (a child that cannot start threads):
// the frames go to the decoder from the receiving thread, where the
// thread's exception would end the program.
TEST_F(VideoDemuxerTest, WithoutItsDecodeThreadFramesGoToTheDecoderOnTheReceivingThread)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
#if defined(__SANITIZE_THREAD__)
    // The test process has threads by now, and that runtime refuses a forked
    // child's threads outright; the other builds run this.
    GTEST_SKIP() << "under ThreadSanitizer a child forked from threads cannot run";
#endif
    // No thread of this process may hold a lock the child needs when it is
    // forked: the control stream's send thread takes its wake-up lock now
    // and then, and the child's key-frame request would wait on the copy
    // forever.
    controlStreamStop();
    EXPECT_EQ(RunWithoutThreads([this] {
                  coreConnectionForTest().video.capabilities = 0;
                  streamCommon::VideoDemuxer demuxer(2);
                  demuxer.Start(&stop_);
                  feed(demuxer, 0, 45, [](int, int, const LunaLight::RtpPacket&) { return true; });
                  return framesDelivered() == range(0, 45) ? 1 : 0;
              }),
              1);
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

// A sender that numbers its frames anew (a host that restarted counts from 1
// again, far behind the frames expected, or within the frames the demuxer
// tracks but with other packet numbers) is not followed on the demuxer's
// own: its datagrams are dropped, counted. Once the media client says a new
// sender began, the demuxer starts over, asks for a key frame, and hands on
// from the new sender's first key frame, its first datagrams (which the
// media client held meanwhile) included.
TEST_F(VideoDemuxerTest, ANewNumberingIsFollowedOnlyOnceTheMediaClientSaysSo)
{
    struct Case {
        const char* name;
        uint32_t firstBase;       // where the first sender's numbers start
        int skippedPackets;       // packet numbers the new sender used before its first frame
        int first;                // the clip frame the new sender starts with (as its frame 1)
        std::vector<int> frames;  // clip frames handed on after the start-over
    };
    const Case cases[] = {
        {"far behind", 100000, 0, 0, range(0, 45)},
        {"within the tracked frames, other packet numbers", 1, 7, 0, range(0, 45)},
        {"its first frame a predicted one", 100000, 0, 1, range(30, 45)},
    };
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStream();
        streamCommon::VideoDemuxer demuxer(streamCommon::VideoDemuxer::kFramesInReassembly);
        demuxer.Start(&stop_);
        feed(demuxer, 0, 45, all, c.firstBase);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_delivered.clear();
        }

        // The new sender's datagrams, with its own packet counter.
        push_.reset();
        push_.set_bs(400);
        if (c.skippedPackets > 0) {
            std::vector<uint8_t> filler(static_cast<size_t>(c.skippedPackets) * 384, 0);
            filler[3] = 1;  // a start code
            ASSERT_EQ(coretest::cutFrame(push_, filler.data(), filler.size()).size(),
                      static_cast<size_t>(c.skippedPackets) + 2);  // with its 20 % parity
        }
        push_.frame_index = 1;
        std::vector<std::unique_ptr<LunaLight::RtpPacket>> fresh;
        for (int i = c.first; i < 45; ++i) {
            const fixtures::Unit& u = (*units_)[static_cast<size_t>(i)];
            for (auto& p : coretest::cutFrame(push_, u.data.get(), u.size)) fresh.push_back(std::move(p));
        }
        const auto copy = [](const LunaLight::RtpPacket& p) {
            auto q = std::make_unique<LunaLight::RtpPacket>(p.data.size());
            memcpy(q->data.data(), p.data.data(), static_cast<size_t>(p.data.size()));
            q->parse();
            return q;
        };
        // Before the media client's word: dropped, whatever their number.
        for (size_t k = 0; k < 40; ++k) EXPECT_EQ(demuxer.AddPacket(copy(*fresh[k])), -1) << k;
        EXPECT_EQ(framesDelivered(), std::vector<int>{});
        EXPECT_EQ(demuxer.startOvers(), 0u);
        EXPECT_EQ(demuxer.misfits(), 40u);

        std::optional<LogCapture> log;
        log.emplace(setCoreLogFunction);
        demuxer.SenderStartedOver("the media client confirmed a new sender");
        EXPECT_EQ(LogCapture::CountContaining("requestIdrOnDemandStrict"), 1);
        log.reset();
        for (auto& p : fresh) demuxer.AddPacket(std::move(p));
        std::vector<int> frames;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            for (const Delivered& d : g_delivered) {
                const int i = d.frame - 1 + c.first;
                frames.push_back(i);
                const fixtures::Unit& want = (*units_)[static_cast<size_t>(i)];
                ASSERT_EQ(d.payload.size(), want.size);
                EXPECT_EQ(0, memcmp(d.payload.data(), want.data.get(), want.size)) << i;
            }
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(demuxer.startOvers(), 1u);
        EXPECT_EQ(demuxer.framesLost(), 0u);
    }
}

// Datagrams of frames already taken that arrive late, however many, are
// dropped without starting over: parity of a large frame at a high parity
// share (40 % of 158 data packets: 64 parity packets after the frame is
// whole), and a burst of re-sent packets of the frames before.
TEST_F(VideoDemuxerTest, LateDatagramsOfFramesTakenNeverStartTheDemuxerOver)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };

    SCOPED_TRACE("parity after a whole frame");
    {
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop_);
        // The key frame in 158 or more data packets, each frame after it as usual.
        const fixtures::Unit& key = (*units_)[0];
        ASSERT_GE(key.size, 158u);
        push_.set_bs(16 + static_cast<int>(key.size / 158));
        push_.set_percent(40);
        push_.frame_index = 100000;
        auto packets = coretest::cutFrame(push_, key.data.get(), key.size);
        size_t parity = 0;
        for (const auto& p : packets) parity += coretest::isData(*p) ? 0 : 1;
        ASSERT_GE(parity, 64u);
        for (auto& p : packets) demuxer.AddPacket(std::move(p));  // data first, as sent
        push_.set_bs(400);
        push_.set_percent(20);
        feed(demuxer, 1, 10, all);
        EXPECT_EQ(framesDelivered(), range(0, 10));
        EXPECT_EQ(demuxer.startOvers(), 0u);
    }

    SCOPED_TRACE("re-sent packets of the frames before");
    {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_delivered.clear();
        }
        push_.reset();
        push_.set_bs(120);  // many packets per frame
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop_);
        std::vector<std::unique_ptr<LunaLight::RtpPacket>> copies;
        feed(demuxer, 0, 10, [&](int, int, const LunaLight::RtpPacket& p) {
            auto copy = std::make_unique<LunaLight::RtpPacket>(p.data.size());
            memcpy(copy->data.data(), p.data.data(), static_cast<size_t>(p.data.size()));
            copy->parse();
            copies.push_back(std::move(copy));
            return true;
        });
        ASSERT_GT(copies.size(), 2u * streamCommon::VideoDemuxer::kLateFrames);
        for (auto& p : copies) EXPECT_EQ(demuxer.AddPacket(std::move(p)), -1);
        feed(demuxer, 10, 20, all);
        EXPECT_EQ(framesDelivered(), range(0, 20));
        EXPECT_EQ(demuxer.startOvers(), 0u);
    }

    // At heavy loss no frame completes for longer than kLateFrames frames:
    // the frame expected stays behind while the sender's frames run on. They
    // are still its own, and the stream goes on at its next key frame.
    SCOPED_TRACE("frames that do not complete for a while");
    {
        freshStream();
        push_.set_bs(64);  // every frame in two data packets or more
        streamCommon::VideoDemuxer demuxer(streamCommon::VideoDemuxer::kFramesInReassembly);
        demuxer.Start(&stop_);
        // Frames 5 to 74 (the clip twice over) bring their first packet only.
        auto firstOnly = [](int from) {
            return [from](int i, int k, const LunaLight::RtpPacket& p) {
                EXPECT_GE(p.count, 2);
                return from + i < 5 || from + i >= 75 || k == 0;
            };
        };
        feed(demuxer, 0, 45, firstOnly(0), 100000);
        feed(demuxer, 0, 45, firstOnly(45), 100045);
        std::vector<int> want = range(0, 5);
        for (int i = 75; i < 90; ++i) want.push_back(i);  // from the clip's key frame at 30 on
        EXPECT_EQ(framesDelivered(), want);
        EXPECT_EQ(demuxer.startOvers(), 0u);
    }
}

// A copy of a genuine datagram with another frame and packet number, as
// a forger on the host's address would send it.
std::unique_ptr<LunaLight::RtpPacket> forged(const LunaLight::RtpPacket& genuine, uint32_t frame, uint16_t seq)
{
    auto p = std::make_unique<LunaLight::RtpPacket>(genuine.data.size());
    uint8_t* d = p->data.data();
    memcpy(d, genuine.data.data(), static_cast<size_t>(genuine.data.size()));
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(frame >> (8 * i));
    p->parse();
    return p;
}

// Forged datagrams of another numbering between the genuine frames, runs of
// them included, never start the demuxer over: every genuine frame is
// handed on whole and in order, none lost. (Datagrams ahead are the media
// client's to judge: it hands on only what fits the sender's counters, and
// the demuxer takes frames ahead at any distance.)
TEST_F(VideoDemuxerTest, ForgedDatagramsOfAnotherNumberingNeverStartTheDemuxerOver)
{
    constexpr int kRun = 8;
    struct Case {
        const char* name;
        int64_t frameOffset;  // from the genuine frame just fed
        int16_t seqOffset;    // from that frame's first packet number
        int copies;           // forged datagrams after each genuine frame
        bool consecutive;     // their packet numbers follow each other
    };
    const Case cases[] = {
        {"one far behind", -100000, 0, 1, false},
        {"a run one short, far behind", -50000, 7, kRun - 1, true},
        {"one datagram many times, far behind", -100000, 3, 4 * kRun, false},
        {"the frame just taken, another numbering", 0, 5, 1, false},
        {"a run one short, the frame just taken, another numbering", 0, 100, kRun - 1, true},
    };
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStream();
        streamCommon::VideoDemuxer demuxer(streamCommon::VideoDemuxer::kFramesInReassembly);
        demuxer.Start(&stop_);
        for (int i = 0; i < 45; ++i) {
            std::unique_ptr<LunaLight::RtpPacket> model;
            feed(
                demuxer, i, i + 1,
                [&](int, int k, const LunaLight::RtpPacket& p) {
                    if (k == 0) model = forged(p, p.video.frame, p.rtp.seq);
                    return true;
                },
                100000);
            ASSERT_TRUE(model);
            const uint32_t frame = static_cast<uint32_t>(int64_t(model->video.frame) + c.frameOffset);
            for (int n = 0; n < c.copies; ++n) {
                const uint16_t seq = static_cast<uint16_t>(model->rtp.seq + c.seqOffset + (c.consecutive ? n : 0));
                EXPECT_EQ(demuxer.AddPacket(forged(*model, frame, seq)), -1);
            }
        }
        EXPECT_EQ(framesDelivered(), range(0, 45));
        EXPECT_EQ(demuxer.startOvers(), 0u);
        EXPECT_EQ(demuxer.framesLost(), 0u);
        EXPECT_EQ(demuxer.misfits(), 45u * static_cast<uint32_t>(c.copies));
    }
}

// Frame numbers wrap at 2^32: frames that wait for an older one still in
// reassembly are handed on in serial order across the wrap, and the older
// one is not mistaken for a lost one.
TEST_F(VideoDemuxerTest, FramesAreHandedOnInOrderAcrossTheFrameNumberWrap)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };
    // Frame 5 is overtaken by 6 to 9 and completes last; with the first base
    // frames 6 to 9 are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
    for (const uint32_t base : {100000u, 0xFFFFFFF8u}) {
        SCOPED_TRACE(base);
        freshStream();
        streamCommon::VideoDemuxer demuxer(streamCommon::VideoDemuxer::kFramesInReassembly);
        demuxer.Start(&stop_);
        feed(demuxer, 0, 5, all, base);
        const fixtures::Unit& u = (*units_)[5];
        push_.frame_index = base + 5;
        auto frame5 = coretest::cutFrame(push_, u.data.get(), u.size);
        ASSERT_GT(frame5.size(), 2u);
        demuxer.AddPacket(std::move(frame5[0]));
        feed(demuxer, 6, 10, all, base);
        for (size_t k = 1; k < frame5.size(); ++k) demuxer.AddPacket(std::move(frame5[k]));
        feed(demuxer, 10, 12, all, base);
        std::vector<int> frames;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            for (const Delivered& d : g_delivered) frames.push_back(static_cast<int>(uint32_t(d.frame) - base));
        }
        EXPECT_EQ(frames, range(0, 12));
        EXPECT_EQ(demuxer.framesLost(), 0u);
    }
}

namespace {
std::atomic<uint64_t> g_nowMs{0};
uint64_t steppedClock() { return g_nowMs.load(); }
}  // namespace

// While a key frame is awaited the demuxer asks again, no more often than
// kKeyFrameAskMs: the ask of the start comes before the host took the
// client, so its first datagram asks again at once; after a lost frame it
// keeps asking until the key frame comes, and then stops.
TEST_F(VideoDemuxerTest, AKeyFrameIsAskedForAgainWhileAwaitedAtABoundedRate)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    constexpr uint64_t kAsk = streamCommon::VideoDemuxer::kKeyFrameAskMs;
    g_nowMs = 1000;
    std::optional<LogCapture> log;
    log.emplace(setCoreLogFunction);
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.SetClock(steppedClock);
    demuxer.Start(&stop_);
    auto asks = [] { return LogCapture::CountContaining("requestIdrOnDemandStrict"); };
    EXPECT_EQ(asks(), 1);
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };

    // Step: (time, frames fed, asks expected so far). The host joins at
    // frame 25, mid-group: its datagrams are dropped until the key frame
    // at 30, whose own first packet asks nothing. Frame 35 is lost, so 36
    // on are held back (the clip has no later key frame).
    struct Step {
        uint64_t at;
        int first, last;
        int asks;
    };
    const Step steps[] = {
        {1000 + 2700, 25, 26, 2},         // the first datagram after 2.7 s asks at once
        {1000 + 2700 + 1, 26, 27, 2},     // not again within the bound
        {1000 + 2700 + kAsk, 27, 30, 3},  // again once it passed
        {10000, 30, 35, 3},               // the key frame: nothing awaited, nothing asked
        {20000, 36, 37, 3},               // lost frame 35: the gap asks (as an invalidation)
        {20000 + kAsk - 1, 37, 38, 3},
        {20000 + kAsk, 38, 39, 4},
        {20000 + 2 * kAsk, 39, 40, 5},
        {20000 + 2 * kAsk, 40, 41, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.first);
        g_nowMs = s.at;
        feed(demuxer, s.first, s.last, all);
        EXPECT_EQ(asks(), s.asks);
    }
    log.reset();
    std::vector<int> want = range(30, 35);
    EXPECT_EQ(framesDelivered(), want);
    EXPECT_TRUE(demuxer.needIdr());
}

// Every start-over asks for a key frame at once (the new sender's may have
// been lost); its log lines come at a bounded rate, the ones left out
// counted in the next.
TEST_F(VideoDemuxerTest, EachStartOverAsksForAKeyFrameAndItsLinesAreBounded)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    constexpr uint64_t kLine = streamCommon::VideoDemuxer::kStartOverLogMs;
    g_nowMs = 1000;
    std::optional<LogCapture> log;
    log.emplace(setCoreLogFunction);
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.SetClock(steppedClock);
    demuxer.Start(&stop_);
    auto asks = [] { return LogCapture::CountContaining("requestIdrOnDemandStrict"); };
    auto lines = [] { return LogCapture::CountContaining("video stream started over"); };
    // Step: (time, start-overs then, lines expected so far).
    struct Step {
        uint64_t at;
        int startOvers;
        int lines;
    };
    const Step steps[] = {
        {20000, 1, 1},          // the first
        {20001, 200, 1},        // many in a second: counted, not said
        {20000 + kLine, 1, 2},  // said again, with the count of the rest
        {30000, 1, 3},
    };
    uint32_t total = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        g_nowMs = s.at;
        for (int i = 0; i < s.startOvers; ++i) demuxer.SenderStartedOver("a test");
        total += static_cast<uint32_t>(s.startOvers);
        EXPECT_EQ(demuxer.startOvers(), total);
        EXPECT_EQ(lines(), s.lines);
        EXPECT_EQ(asks(), 1 + static_cast<int>(total));
    }
    EXPECT_EQ(LogCapture::CountContaining("200 more since the last line"), 1);
    log.reset();
    EXPECT_TRUE(demuxer.needIdr());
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
// do) while the rest of the clip, more frames than the queue's steady
// bound, comes in. They are worked off; none of the group is thrown away
// for want of a key frame. The decoder is let go only once the whole clip
// is queued: were it let go sooner, a loaded machine could stall the decode
// thread once it had caught up, long enough for the steady bound to empty
// the queue, and the frames after would wait for a key frame the clip
// does not have.
// The connection points at the loopback host's media port, with the user
// and password the host was started with; frames go to the callbacks the
// test sets.
CoreConnection& useLoopbackHost(int port)
{
    CoreConnection& c = coreConnectionForTest();
    std::snprintf(c.host, sizeof c.host, "127.0.0.1");
    c.config = CoreStreamConfig();
    c.config.videoPort = static_cast<uint16_t>(port);
    std::snprintf(c.config.user, sizeof c.config.user, "player");
    std::snprintf(c.config.password, sizeof c.config.password, "secret");
    c.video.capabilities = 0;
    return c;
}

TEST_F(VideoDemuxerTest, FramesQueuedWhileTheDecoderStartsAreAllDecoded)
{
    const int frames = 60;  // one group: a key frame, then predicted frames only
    const std::string clip =
        fixtures::makeVideo(*dir_, "group.h264", fixtures::fixedGopClip("h264", 60, frames, frames));
    ASSERT_FALSE(clip.empty());
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", clip, "--user", "player", "--password", "secret"}));
    ASSERT_TRUE(wait_until([&] { return host.port() != 0; }));
    useLoopbackHost(host.port());
    g_holdNext = true;
    const uint32_t before = videoCounter(VIDEO_COUNTER_FRAMES_DELIVERED);
    startMediaRecv();
    // All behind the held one: past the steady bound of 15, within the
    // start-up's. The demuxer counts each frame as it queues it.
    const bool piledUp =
        wait_until([&] { return videoCounter(VIDEO_COUNTER_FRAMES_DELIVERED) - before >= uint32_t(frames); });
    g_release = true;
    EXPECT_TRUE(piledUp);
    EXPECT_TRUE(wait_until_locked(g_lock, [&] { return g_delivered.size() >= static_cast<size_t>(frames); }));
    stopMediaRecv();
    std::lock_guard<std::mutex> lock(g_lock);
    ASSERT_EQ(g_delivered.size(), static_cast<size_t>(frames));
    for (int i = 1; i < frames; ++i) EXPECT_EQ(g_delivered[i].frame, g_delivered[0].frame + i);
}

// A whole frame waits for an older one still in reassembly, as a large frame
// whose missing datagrams are re-sent is overtaken by the small ones behind
// it: when the rest of the older frame comes within the wait, every frame is
// handed on in order and nothing is lost. When it does not come, or when
// nothing of the older frame arrived, the older frame is lost and the
// frames after it wait for a key frame, as before.
TEST_F(VideoDemuxerTest, AWholeFrameWaitsBrieflyForAnOlderOneStillInReassembly)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    constexpr uint64_t kWait = streamCommon::VideoDemuxer::kOlderFrameWaitMs;
    struct Case {
        const char* name;
        bool firstPacket;  // frame 5's first datagram arrives in order
        bool rest;         // the rest of frame 5 arrives after frames 6 to 9
        uint64_t after;    // ms after frame 9 that the rest or frame 10 comes
        std::vector<int> delivered;
        uint32_t lost;
    };
    const Case cases[] = {
        {"the rest comes within the wait", true, true, kWait - 1, range(0, 11), 0},
        {"the rest never comes", true, false, kWait, range(0, 5), 1},
        {"nothing of it came", false, false, 0, range(0, 5), 1},
    };
    auto all = [](int, int, const LunaLight::RtpPacket&) { return true; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_delivered.clear();
        g_nowMs = 1000;
        streamCommon::VideoDemuxer demuxer(streamCommon::VideoDemuxer::kFramesInReassembly);
        demuxer.SetClock(steppedClock);
        demuxer.Start(&stop_);
        feed(demuxer, 0, 5, all);
        const fixtures::Unit& u = (*units_)[5];
        push_.frame_index = 100005;
        auto frame5 = coretest::cutFrame(push_, u.data.get(), u.size);
        ASSERT_GT(frame5.size(), 2u);
        if (c.firstPacket) demuxer.AddPacket(std::move(frame5[0]));
        feed(demuxer, 6, 10, all);
        EXPECT_EQ(framesDelivered(), range(0, 5));
        g_nowMs = 1000 + c.after;
        if (c.rest)
            for (size_t k = 1; k < frame5.size(); ++k) demuxer.AddPacket(std::move(frame5[k]));
        feed(demuxer, 10, 11, all);
        EXPECT_EQ(framesDelivered(), c.delivered);
        EXPECT_EQ(demuxer.framesLost(), c.lost);
    }
}

// Units whose first NAL unit, after a 3- or 4-byte start code, is one a
// decoder can start at: for H.264 an IDR slice or sequence parameter set,
// for HEVC a video or sequence parameter set or an IRAP slice (types 16 to
// 21), without being told the codec. The player takes the same units.
TEST(KeyUnitStart, NalTypesOfEitherCodecAfterEitherStartCode)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool key;
    };
    const Case cases[] = {
        {"H.264 SPS", {0, 0, 0, 1, 0x67, 0x42}, true},
        {"H.264 SPS, 3-byte start code", {0, 0, 1, 0x67, 0x64}, true},
        {"H.264 SPS, lowest reference level", {0, 0, 1, 0x27, 0x4d}, true},
        {"H.264 IDR slice", {0, 0, 0, 1, 0x65, 0x88}, true},
        {"H.264 IDR slice, 3-byte start code", {0, 0, 1, 0x65, 0xb8}, true},
        {"H.264 IDR slice without reference level", {0, 0, 1, 0x05, 0x88}, false},
        {"H.264 predicted slice", {0, 0, 0, 1, 0x41, 0x9a}, false},
        {"H.264 predicted slice, level 3", {0, 0, 1, 0x61, 0x01}, false},
        {"H.264 PPS", {0, 0, 0, 1, 0x68, 0xce}, false},
        {"H.264 SEI", {0, 0, 0, 1, 0x06, 0x05}, false},
        {"H.264 delimiter", {0, 0, 0, 1, 0x09, 0x10}, false},
        {"HEVC VPS", {0, 0, 0, 1, 0x40, 0x01}, true},
        {"HEVC VPS, 3-byte start code", {0, 0, 1, 0x40, 0x01, 0x0c}, true},
        {"HEVC SPS", {0, 0, 1, 0x42, 0x01}, true},
        {"HEVC PPS", {0, 0, 1, 0x44, 0x01}, false},
        {"HEVC BLA_W_LP", {0, 0, 1, 0x20, 0x01}, true},
        {"HEVC IDR_W_RADL", {0, 0, 1, 0x26, 0x01}, true},
        {"HEVC IDR_N_LP", {0, 0, 0, 1, 0x28, 0x01}, true},
        {"HEVC CRA", {0, 0, 1, 0x2a, 0x01}, true},
        {"HEVC reserved IRAP type 22", {0, 0, 1, 0x2c, 0x01}, false},
        {"HEVC trailing picture", {0, 0, 1, 0x02, 0x01}, false},
        {"HEVC prefix SEI", {0, 0, 1, 0x4e, 0x01}, false},
        {"HEVC VPS of layer 1", {0, 0, 1, 0x40, 0x09}, false},
        {"HEVC VPS with temporal id + 1 of 0", {0, 0, 1, 0x40, 0x00}, false},
        {"HEVC VPS cut after its first header byte", {0, 0, 1, 0x40}, false},
        {"forbidden bit", {0, 0, 1, 0xe7, 0x42}, false},
        {"no start code", {0x67, 0x42, 0x00, 0x1e}, false},
        {"no start code, two zeros", {0, 0, 2, 0x67, 0x42}, false},
        {"start code alone", {0, 0, 0, 1}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the bytes: a read past them is caught.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        EXPECT_EQ(streamCommon::VideoDemuxer::IsIdrStart(bytes.get(), c.bytes.size()), c.key);
        EXPECT_EQ(IsKeyUnit(bytes.get(), c.bytes.size()), c.key);
    }
}

// The units of clips from libx264 and libx265 (a key frame every 30): the
// key units and only they are recognised. x265's later key units begin
// with a 3-byte start code, as libavformat cuts them.
TEST(KeyUnitStart, KeyUnitsOfEncodedClips)
{
    TempDir dir;
    for (const char* codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        fixtures::VideoClip clip = fixtures::fixedGopClip(codec, 30, 70, 30);
        clip.reorder = false;
        clip.tune = "zerolatency";
        clip.preset = std::string(codec) == "h264" ? "veryfast" : "ultrafast";
        const std::vector<fixtures::Unit> units =
            fixtures::readPackets(fixtures::makeVideo(dir, std::string("clip.") + codec, clip));
        ASSERT_EQ(units.size(), 70u);
        int threeByteKeys = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const uint8_t* d = units[i].data.get();
            EXPECT_EQ(streamCommon::VideoDemuxer::IsIdrStart(d, units[i].size), i % 30 == 0) << i;
            if (i % 30 == 0 && d[2] == 1) ++threeByteKeys;
        }
        if (std::string(codec) == "hevc") {
            EXPECT_GT(threeByteKeys, 0);
        }
    }
}

// ---- recovery after loss, end to end ---------------------------------------------

// The frame numbers handed to the decoder callback, in the order handed.
std::mutex g_handedLock;
std::vector<uint32_t> g_handed;  // guarded by g_handedLock

int recordHanded(const uint8_t*, int, int frame)
{
    std::lock_guard<std::mutex> lock(g_handedLock);
    g_handed.push_back(static_cast<uint32_t>(frame));
    return DR_OK;
}

// The loopback host drops a share of its datagrams (re-sent ones too); the
// media path runs in-process (media client, demuxer, its decode thread) and
// the control stream's key-frame requests reach the host over its TCP
// control port, which answers each at once with the clip's next key unit.
// Frames as a game streams them: 720p at 25 Mbit/s, dozens of datagrams
// each, where parity and re-sent datagrams rebuild most losses. Whatever
// this machine's speed, every frame reassembled whole (or rebuilt) is
// handed on, oldest first, unless it waited for a key frame after a loss;
// how many of them the player shows is a figure of the machine's speed,
// measured by the benchmark bench_shown_after_loss.
void streamWithLoss(const TempDir& dir, const std::string& codec, int loss)
{
    // 3 s at 60 frames a second, a key frame every 2 s.
    constexpr int kGroup = 120;
    fixtures::VideoClip clip = fixtures::fixedGopClip(codec, 60, 180, kGroup, "1280x720");
    clip.reorder = false;
    clip.tune = "zerolatency";
    clip.preset = codec == "h264" ? "veryfast" : "ultrafast";
    clip.bitrateKbps = 25000;
    const std::string path = fixtures::makeVideo(dir, "loss." + codec, clip);
    ASSERT_FALSE(path.empty());

    const int controlPort = free_loopback_port(SOCK_STREAM);
    ASSERT_GT(controlPort, 0);
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", path, "--user", "player", "--password", "secret", "--loss", std::to_string(loss),
                            "--control-port", std::to_string(controlPort), "--control-transport", "tcp"}));
    ASSERT_TRUE(wait_until([&] { return host.port() != 0; }));
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connectHostControl(controlPort)) >= 0; }));
    setHostControlSocket(fd);
    setControlSendFunction(sendToHostControl);
    CoreConnection& c = useLoopbackHost(host.port());
    c.video.submitFrame = recordHanded;
    // The receive thread's frame counts run on over sessions.
    const MediaSessionStats before = mediaSessionStats();
    const uint32_t droppedBefore = videoCounter(VIDEO_COUNTER_FRAMES_DROPPED);
    {
        std::lock_guard<std::mutex> lock(g_handedLock);
        g_handed.clear();
    }
    LogCapture log{setCoreLogFunction};
    startMediaRecv();
    // The host has sent the clip and answered the last re-requests.
    EXPECT_FALSE(host.await("done", 120000).empty());
    EXPECT_TRUE(wait_until_locked(g_handedLock, [] { return g_handed.size() >= mediaSessionStats().framesDelivered; }));
    stopMediaRecv();
    // Back to the fixture's sink: a send that fails makes the send thread
    // pause, and the next run's first request would come late.
    setControlSendFunction(coretest::SentMessages::send);
    setHostControlSocket(-1);

    MediaSessionStats stats = mediaSessionStats();
    stats.framesReceived -= before.framesReceived;
    const uint32_t dropped = videoCounter(VIDEO_COUNTER_FRAMES_DROPPED) - droppedBefore;
    std::printf(
        "%s at %d %% loss: frames received %u, handed on %u, held for a key frame %u, lost %u, rebuilt by "
        "parity %u\n",
        codec.c_str(), loss, stats.framesReceived, stats.framesDelivered, dropped, stats.framesLost,
        stats.framesRebuilt);
    EXPECT_GT(stats.framesReceived, 0u);
    EXPECT_GT(stats.framesRebuilt, 0u);
    // Whole frames still waiting for an older one when the host stopped are
    // the only ones neither handed on nor held.
    const uint32_t accounted = stats.framesDelivered + dropped;
    EXPECT_LE(accounted, stats.framesReceived);
    EXPECT_LE(stats.framesReceived - accounted, static_cast<uint32_t>(streamCommon::VideoDemuxer::kFramesInReassembly));
    std::lock_guard<std::mutex> lock(g_handedLock);
    // Every frame handed on reached the decoder, unless its queue overflowed
    // on a slow machine (which it logs, and which then waits for a key frame).
    if (LogCapture::CountContaining("video buffer full") == 0) {
        EXPECT_EQ(g_handed.size(), stats.framesDelivered);
    }
    for (size_t i = 1; i < g_handed.size(); ++i) ASSERT_LT(g_handed[i - 1], g_handed[i]) << "at " << i;
}

// The runs one after another: side by side they would starve each other's
// receiving thread.
TEST_F(VideoDemuxerTest, EveryWholeFrameIsHandedOnInOrderAfterLossesForEitherCodec)
{
#if defined(__SANITIZE_THREAD__)
    // The demuxer's threads are checked under ThreadSanitizer by the cases
    // above; four live 720p streams cost a CPU-minute there for no more.
    GTEST_SKIP() << "the live lossy streams run in the build without ThreadSanitizer";
#endif
    for (const char* codec : {"h264", "hevc"}) {
        for (int loss : {10, 25}) {
            SCOPED_TRACE(std::string(codec) + " at " + std::to_string(loss) + " %");
            ASSERT_NO_FATAL_FAILURE(streamWithLoss(*dir_, codec, loss));
        }
    }
}

}  // namespace
