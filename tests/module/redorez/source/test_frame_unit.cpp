// Frame splitting and reassembly: FramePush cuts frames into data and parity
// packets, FrameUnit rebuilds them after losses, for real H.264 access units
// made by the ffmpeg tool (libx264) and for seeded random frames.
#include "source/FramePush.h"
#include "source/FrameUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/media_fixtures.h"
#include "common/peer.h"

using namespace LunaLight;

namespace {

using Packets = std::vector<std::unique_ptr<RtpPacket>>;

Packets push_frame(FramePush& push, const std::string& frame, int info = 0)
{
    Packets out;
    EXPECT_EQ(push.push(frame.data(), (int)frame.size(), info), 0);
    while (auto p = push.pop()) out.push_back(std::move(p));
    return out;
}

// A datagram as the media client delivers it: in a reused receive buffer
// whose bytes past the datagram still hold an earlier one's.
std::unique_ptr<RtpPacket> copy(const RtpPacket& p)
{
    auto c = std::make_unique<RtpPacket>(std::max(p.data.size(), PacketBuffers::BUFFER_SIZE));
    memset(c->data.data(), 0xA5, (size_t)c->data.size());
    memcpy(c->data.data(), p.data.data(), (size_t)p.data.size());
    c->data.resize(p.data.size());
    return c;
}

std::string frame_bytes(const FrameUnit& unit)
{
    std::string out((size_t)std::max(unit.read(-1, nullptr), 0), '\0');
    EXPECT_EQ(unit.read(-1, out.data()), (int)out.size());
    return out;
}

// An Annex-B frame of `size` bytes: a start code, then seeded random bytes.
std::string random_frame(std::mt19937& rng, int size)
{
    std::string f = peer::random_bytes(rng, (size_t)size);
    memcpy(f.data(), "\0\0\0\1", std::min(size, 4));
    return f;
}

// Drops the packets in `lost`, feeds the rest in a shuffled order and checks
// that the frame comes out identical, rebuilt packets included.
void check_recovery(const Packets& sent, const std::string& frame, const std::vector<int>& lost, std::mt19937& rng)
{
    std::vector<int> order;
    for (int i = 0; i < (int)sent.size(); i++)
        if (std::find(lost.begin(), lost.end(), i) == lost.end()) order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);

    FrameUnit unit;
    int count = sent[0]->count;
    for (int i : order) {
        // as the media client delivers them, or as bare datagrams: both mix
        auto packet = copy(*sent[(size_t)i]);
        if (i % 2) packet->parse();
        int r = unit.input_packet(std::move(packet));
        ASSERT_TRUE(r == 0 || r == 1) << "packet " << i << " gave " << r;
    }
    ASSERT_EQ(unit.status(), FrameUnit::COMPLETE);
    ASSERT_EQ(frame_bytes(unit), frame);
    for (int i : lost) {
        if (i >= count) continue;
        // a rebuilt data packet: same datagram from the video header on,
        // seq restored, the stamps of the sender not rebuilt
        System::ByteArray got;
        ASSERT_EQ(unit.read_bytes(i, got), sent[(size_t)i]->data.size());
        ASSERT_EQ(0, memcmp(got.data() + 12, sent[(size_t)i]->data.data() + 12, (size_t)got.size() - 12));
        ASSERT_EQ(unit.packet(i)->rtp.seq, sent[(size_t)i]->rtp.seq);
        ASSERT_EQ(unit.packet(i)->index, i);
    }
}

// Every way to lose `ps` packets for small frames, a sample for big ones.
void check_all_losses(const Packets& sent, const std::string& frame, std::mt19937& rng)
{
    int total = (int)sent.size(), ps = total - sent[0]->count;
    std::vector<std::vector<int>> patterns;
    if (total <= 12) {
        std::vector<bool> pick((size_t)total, false);
        std::fill(pick.begin(), pick.begin() + ps, true);
        do {
            std::vector<int> lost;
            for (int i = 0; i < total; i++)
                if (pick[(size_t)i]) lost.push_back(i);
            patterns.push_back(lost);
        } while (std::prev_permutation(pick.begin(), pick.end()));
    } else {
        std::vector<int> all(total);
        for (int i = 0; i < total; i++) all[(size_t)i] = i;
        for (int k = 0; k < 6; k++) {
            std::shuffle(all.begin(), all.end(), rng);
            patterns.emplace_back(all.begin(), all.begin() + ps);
        }
        patterns.emplace_back();
        for (int i = 0; i < ps; i++) patterns.back().push_back(i);  // the first data packets
    }
    for (const auto& lost : patterns) {
        SCOPED_TRACE(testing::Message() << "lost " << testing::PrintToString(lost));
        check_recovery(sent, frame, lost, rng);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(FramePush, SplitsFrameIntoDataAndParityPackets)
{
    std::mt19937 rng(1);
    FramePush push;
    Packets p = push_frame(push, random_frame(rng, 3000), 9);
    ASSERT_EQ(p.size(), 4u);
    const int flags[] = {5, 1, 3, 0}, sizes[] = {1036, 1036, 1012, 1036}, content[] = {1008, 1008, 984};
    for (int i = 0; i < 4; i++) {
        p[(size_t)i]->read_rtp();
        p[(size_t)i]->read_video();
        p[(size_t)i]->read_fec();
        EXPECT_EQ(p[(size_t)i]->data.size(), sizes[i]);
        EXPECT_EQ(p[(size_t)i]->rtp.header, RTP_KIND_MEDIA);
        EXPECT_EQ(p[(size_t)i]->rtp.type, RTP_TYPE_VIDEO);
        EXPECT_EQ(p[(size_t)i]->rtp.seq, i);
        EXPECT_EQ(p[(size_t)i]->rtp.bs, 1024);
        EXPECT_EQ(p[(size_t)i]->video.frame, 1u);
        EXPECT_EQ(p[(size_t)i]->count, 3);
        EXPECT_EQ(p[(size_t)i]->index, i);
        EXPECT_EQ(p[(size_t)i]->percent, 20);
        if (i < 3) {
            EXPECT_EQ(p[(size_t)i]->video.flags, flags[i]);
            EXPECT_EQ(p[(size_t)i]->video.contentSize, content[i]);
            EXPECT_EQ(p[(size_t)i]->video.sindex, (uint32_t)i << 8);
            EXPECT_EQ(p[(size_t)i]->video.info, 9);
        }
    }

    // next frame: one packet with flags 7 and one parity packet, numbers go on
    Packets q = push_frame(push, random_frame(rng, 500));
    ASSERT_EQ(q.size(), 2u);
    q[0]->read_rtp();
    q[0]->read_video();
    EXPECT_EQ(q[0]->video.flags, 7);
    EXPECT_EQ(q[0]->video.frame, 2u);
    EXPECT_EQ(q[0]->rtp.seq, 4);
    EXPECT_EQ(q[0]->video.sindex, 3u << 8);

    push.set_percent(0);
    EXPECT_EQ(push_frame(push, random_frame(rng, 3000)).size(), 3u);

    push.reset();
    Packets r = push_frame(push, random_frame(rng, 100));
    r[0]->read_rtp();
    r[0]->read_video();
    EXPECT_EQ(r[0]->rtp.seq, 0);
    EXPECT_EQ(r[0]->video.frame, 1u);
}

TEST(FramePush, RefusesBadFramesAndKeepsSettingsOnTheWire)
{
    FramePush push;
    // the most the fec word counts, each in the largest shard: 1023 x 4084
    // bytes (a frame beyond 1023 shards of the set size is cut larger first)
    const int most = FEC_MAX_COUNT * (FRAME_PUSH_MAX_BS - 16);
    std::string big(most + 1, '\0'), limit(most, '\0');
    big[3] = limit[3] = 1;
    struct Case {
        std::string frame;
        int bs;
        int result;
    } cases[] = {
        {std::string("\0\0\2\5\6", 5), 1024, -1}, {std::string("\0\0\1", 3), 1024, -1},
        {std::string("\1\0\0\1\5", 5), 1024, -1}, {std::string("\0\0\0\2\5", 5), 1024, -1},
        {std::string("\0\0\1\5", 4), 16, -2},     {big, 1024, -4},
    };
    for (auto& c : cases) {
        push.set_bs(c.bs);
        EXPECT_EQ(push.push(c.frame.data(), (int)c.frame.size(), 0), c.result);
        EXPECT_EQ(push.queued(), 0u);
        EXPECT_EQ(push.frame_index, 1u);
    }
    EXPECT_EQ(FramePush::check_frame("\0\0\2\1", 4), -3);
    EXPECT_EQ(FramePush::check_frame("\0\1\0\1", 4), -2);
    EXPECT_EQ(FramePush::check_frame("\0\0\1", 3), -1);
    push.set_bs(1024);
    push.set_percent(0);
    EXPECT_EQ(push.push(limit.data(), (int)limit.size(), 0), 0);
    EXPECT_EQ(push.queued(), 1023u);
    EXPECT_EQ(push.unit_size, FRAME_PUSH_MAX_BS - 16);

    // a percentage the 8-bit wire field cannot carry, or a shard that would
    // not fit the client's receive buffer, is kept within range
    push.set_percent(300);
    EXPECT_EQ(push.percent(), 100);
    push.set_percent(-5);
    EXPECT_EQ(push.percent(), 0);
    push.set_bs(9000);
    EXPECT_EQ(push.bs(), FRAME_PUSH_MAX_BS);
}

TEST(FrameRoundTrip, RandomFramesSurviveAnyParityCountOfLosses)
{
    std::mt19937 rng(2024);
    struct Case {
        int size, bs, percent;
    } cases[] = {
        {4, 1024, 20},    {500, 1024, 20},   {1008, 1024, 20},   {1009, 1024, 20},  {3000, 1024, 20}, {200, 17, 10},
        {4000, 100, 100}, {60000, 1024, 20}, {200000, 4100, 30}, {180000, 1024, 5}, {7000, 1400, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, bs " << c.bs << ", " << c.percent << "%");
        FramePush push;
        push.set_bs(c.bs);
        push.set_percent(c.percent);
        std::string frame = random_frame(rng, c.size);
        Packets sent = push_frame(push, frame);
        ASSERT_FALSE(sent.empty());
        check_all_losses(sent, frame, rng);
        if (HasFatalFailure()) return;
    }
}

// A frame that needs more shards than the coder serves at the configured
// block size goes out in larger shards, still protected, up to the largest
// the client's receive buffer takes; beyond that it goes without parity and
// without parity datagrams. Data shards the coder serves: 212 at 20 %, 127
// at 100 %.
TEST(FramePush, LargeFramesGetLargerShardsUntilTheyCannotBeProtected)
{
    std::mt19937 rng(300);
    const int most = FRAME_PUSH_MAX_BS - 16;  // payload of the largest shard
    struct Case {
        int size, bs, percent;
        int wire_bs, count, wire_percent;
    } cases[] = {
        {212 * 1008, 1024, 20, 1024, 212, 20},               // fits as configured
        {212 * 1008 + 1, 1024, 20, 1008 + 1 + 16, 212, 20},  // one byte more: shards grow by one
        {300000, 1024, 20, (300000 + 211) / 212 + 16, 212, 20},
        {212 * most, 1024, 20, FRAME_PUSH_MAX_BS, 212, 20},  // the largest protectable
        {212 * most + 1, 1024, 20, FRAME_PUSH_MAX_BS, 213, 0},
        {127 * 400 + 1, 100, 100, 400 + 1 + 16, 127, 100},
        {128 * most, 1024, 100, FRAME_PUSH_MAX_BS, 128, 0},
        {600 * 1008, 1024, 0, 1024, 600, 0},  // no parity asked for: nothing to raise
        // more shards than the fec word counts at the set size: 4K key
        // frames of 1, 2 and 4 MB go in the largest shards, without parity
        {1023 * 1008 + 1, 1024, 0, FRAME_PUSH_MAX_BS, (1023 * 1008 + most) / most, 0},
        {1000000, 1024, 20, FRAME_PUSH_MAX_BS, (1000000 + most - 1) / most, 0},
        {2000000, 1024, 20, FRAME_PUSH_MAX_BS, (2000000 + most - 1) / most, 0},
        {4000000, 1024, 20, FRAME_PUSH_MAX_BS, (4000000 + most - 1) / most, 0},
        {1023 * most, 1400, 0, FRAME_PUSH_MAX_BS, 1023, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, bs " << c.bs << ", " << c.percent << "%");
        FramePush push;
        push.set_bs(c.bs);
        push.set_percent(c.percent);
        std::string frame = random_frame(rng, c.size);
        Packets sent = push_frame(push, frame);
        ASSERT_FALSE(sent.empty());
        int parity = parity_count(c.count, c.wire_percent);
        ASSERT_EQ((int)sent.size(), c.count + parity);
        EXPECT_LE(c.count + parity, c.wire_percent ? 255 : FEC_MAX_COUNT);
        for (auto& p : sent) {
            p->read_rtp();
            p->read_fec();
            ASSERT_EQ(p->rtp.bs, c.wire_bs);
            ASSERT_EQ(p->count, c.count);
            ASSERT_EQ(p->percent, c.wire_percent);
            ASSERT_LE(p->data.size(), MEDIA_DATAGRAM_MAX);
        }
        // the settings stay for the next frame
        EXPECT_EQ(push.bs(), c.bs);
        EXPECT_EQ(push.percent(), c.percent);
        if (parity > 0) {
            check_all_losses(sent, frame, rng);
        } else {
            FrameUnit unit;
            for (auto& p : sent) unit.input_packet(copy(*p));
            EXPECT_EQ(unit.status(), FrameUnit::COMPLETE);
            EXPECT_EQ(frame_bytes(unit), frame);
        }
        if (HasFatalFailure()) return;
    }
    // a small frame after a large one is cut as configured again
    FramePush push;
    push_frame(push, random_frame(rng, 400000));
    Packets small = push_frame(push, random_frame(rng, 3000));
    ASSERT_EQ(small.size(), 4u);
    small[0]->read_rtp();
    EXPECT_EQ(small[0]->rtp.bs, 1024);
}

TEST(FrameRoundTrip, H264AccessUnitsFromLibx264SurviveLosses)
{
    fixtures::VideoClip clip;
    clip.size = "1280x720";
    clip.frames = 8;
    clip.gop = 4;
    clip.preset = "ultrafast";
    clip.delimiters = true;
    clip.repeatHeaders = false;
    clip.pixelFormat = "";
    TempDir dir;
    const std::string file = fixtures::makeVideo(dir, "clip.h264", clip);
    ASSERT_FALSE(file.empty()) << fixtures::videoCommand(clip, dir.file("clip.h264"));
    std::string stream = ReadFile(file);
    // access units start at their access unit delimiter (NAL type 9)
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
    ASSERT_EQ(starts.size(), 8u);
    starts.push_back(stream.size());

    std::mt19937 rng(264);
    FramePush push;
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        std::string au = stream.substr(starts[k], starts[k + 1] - starts[k]);
        SCOPED_TRACE(testing::Message() << "access unit " << k << ", " << au.size() << " bytes");
        Packets sent = push_frame(push, au);
        ASSERT_GT(sent.size(), 10u);
        check_all_losses(sent, au, rng);
        if (HasFatalFailure()) return;
    }
}

// Five data packets and one parity packet, bs 64.
Packets small_frame(std::string* frame_out = nullptr, int bs = 64)
{
    static std::mt19937 rng(5);
    FramePush push;
    push.set_bs(bs);
    std::string frame = random_frame(rng, 5 * (bs - 16) - 7);
    if (frame_out) *frame_out = frame;
    return push_frame(push, frame);
}

TEST(FrameUnit, ResultsOfInputPacket)
{
    std::string frame;
    Packets p = small_frame(&frame);
    ASSERT_EQ(p.size(), 6u);

    FrameUnit unit;
    EXPECT_EQ(unit.read(-1, nullptr), -1);
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(unit.input_packet(copy(*p[(size_t)i])), 0);
    EXPECT_EQ(unit.input_packet(copy(*p[1])), 2);  // duplicate
    EXPECT_EQ(unit.status(), FrameUnit::COLLECTING);
    EXPECT_EQ(unit.read(-1, nullptr), -1);

    // wrong position, index and shard size are refused and the unit goes on
    auto moved = copy(*p[5]);
    moved->data.data()[2] = 0x40;  // seq far outside the frame
    EXPECT_EQ(unit.input_packet(std::move(moved)), -3);
    auto misplaced = copy(*p[4]);
    misplaced->data.data()[3] = 2;  // seq of position 2 on packet index 4
    EXPECT_EQ(unit.input_packet(std::move(misplaced)), -4);
    auto other_bs = copy(*p[2]);
    other_bs->data.data()[5] = 65;
    EXPECT_EQ(unit.input_packet(std::move(other_bs)), -5);

    EXPECT_EQ(unit.input_packet(copy(*p[5])), 0);  // parity completes it
    EXPECT_EQ(unit.status(), FrameUnit::COMPLETE);
    EXPECT_EQ(unit.input_packet(copy(*p[2])), 1);
    EXPECT_EQ(frame_bytes(unit), frame);
    EXPECT_EQ(unit.read(-1, nullptr), 5 * 48 - 7);
    EXPECT_EQ(unit.read(5, nullptr), -2);
    EXPECT_EQ(unit.read(-2, nullptr), -2);
    // the rebuilt packet 2: seq base + 2, frame and fec rewritten, trimmed
    const RtpPacket* rebuilt = unit.packet(2);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->rtp.seq, unit.base() + 2);
    EXPECT_EQ(rebuilt->data.size(), RTP_PACKET_OVERHEAD + 48);
    EXPECT_EQ(rebuilt->video.fec, fec_word(5, 2, 20));
    EXPECT_EQ(rebuilt->video.frame, 1u);

    unit.reset();
    EXPECT_EQ(unit.status(), FrameUnit::EMPTY);
    EXPECT_EQ(unit.input_packet(copy(*p[0])), 0);
    EXPECT_EQ(unit.input_packet(nullptr), -7);
}

TEST(FrameUnit, TwoLossesWithOneParityKeepCollecting)
{
    Packets p = small_frame();
    FrameUnit unit;
    for (int i : {0, 2, 4, 5}) EXPECT_EQ(unit.input_packet(copy(*p[(size_t)i])), 0);
    EXPECT_EQ(unit.status(), FrameUnit::COLLECTING);
    EXPECT_EQ(unit.read(-1, nullptr), -1);
}

// Wire values a sender can get wrong or forge: the unit fails or refuses the
// packet, nothing throws, and the packets are freed (the sanitizer checks).
TEST(FrameUnit, HostileWireValuesFailTheUnitWithoutThrowing)
{
    Packets p = small_frame();
    auto with = [&](int i, std::function<void(RtpPacket&)> edit) {
        auto c = copy(*p[(size_t)i]);
        edit(*c);
        return c;
    };
    auto set_bs = [](int bs) {
        return [bs](RtpPacket& c) {
            c.data.data()[4] = (unsigned char)(bs >> 8);
            c.data.data()[5] = (unsigned char)bs;
        };
    };
    auto set_fec = [](uint32_t fec) {
        return [fec](RtpPacket& c) {
            c.data.seek(24);
            c.data.set_big_endian(false);
            c.data.push_uint32(fec);
        };
    };
    struct Case {
        const char* name;
        std::function<Packets()> packets;
        int last_result;
        int state;
    } cases[] = {
        // first packet announces no data packets: fails, later packets give 1
        {"count 0",
         [&] {
             Packets v;
             v.push_back(with(0, set_fec(0)));
             v.push_back(copy(*p[1]));
             return v;
         },
         1, FrameUnit::FAILED},
        // a shard too small for the headers, then a loss to recover
        {"bs 10",
         [&] {
             Packets v;
             for (int i : {1, 2, 3, 4, 5}) v.push_back(with(i, set_bs(10)));
             return v;
         },
         1, FrameUnit::FAILED},
        {"bs 16",
         [&] {
             Packets v;
             v.push_back(with(0, set_bs(16)));
             return v;
         },
         -5, FrameUnit::FAILED},
        {"bs beyond a datagram",
         [&] {
             Packets v;
             v.push_back(with(0, set_bs(65500)));
             return v;
         },
         -5, FrameUnit::FAILED},
        // too short to hold its headers: refused, the unit is untouched
        {"short packet",
         [&] {
             Packets v;
             auto c = copy(*p[0]);
             c->data.resize(20);
             v.push_back(std::move(c));
             return v;
         },
         -7, FrameUnit::EMPTY},
        // a payload size a datagram of bs + 12 bytes cannot hold
        {"content too large",
         [&] {
             Packets v;
             for (int i = 0; i < 5; i++)
                 v.push_back(with(i, [](RtpPacket& c) {
                     c.data.data()[21] = 49;
                     c.data.data()[22] = 0;
                 }));
             return v;
         },
         -6, FrameUnit::FAILED},
        {"flags above 15",
         [&] {
             Packets v;
             for (int i = 0; i < 5; i++) v.push_back(with(i, [](RtpPacket& c) { c.data.data()[20] = 16; }));
             return v;
         },
         -6, FrameUnit::FAILED},
    };
    // The same bounds hold for packets whose headers the receiving side
    // parsed already (the unit then takes the fields as they are).
    for (bool parsed : {false, true}) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (parsed ? ", parsed" : ""));
            FrameUnit unit;
            int r = 0;
            for (auto& packet : c.packets()) {
                if (parsed) packet->parse();
                EXPECT_NO_THROW(r = unit.input_packet(std::move(packet)));
            }
            EXPECT_EQ(r, c.last_result);
            EXPECT_EQ(unit.status(), c.state);
        }
    }
}

// A sender that announces more shards than the coder serves: 300 data and,
// at 20 %, 60 parity packets. Our sender never does (it raises the shard
// size), so the packets are forged from an unprotected split.
TEST(FrameUnit, MoreShardsThanTheCoderServesFailsOnLoss)
{
    std::mt19937 rng(9);
    FramePush push;
    push.set_bs(64);
    push.set_percent(0);
    std::string frame = random_frame(rng, 300 * 48);
    Packets sent = push_frame(push, frame);
    ASSERT_EQ(sent.size(), 300u);
    for (int i = 0; i < 360; i++) {
        if (i >= 300) sent.push_back(std::make_unique<RtpPacket>(64 + RTP_HEADER_SIZE));
        RtpPacket& p = *sent[(size_t)i];
        p.rtp.header = RTP_KIND_MEDIA;
        p.rtp.type = RTP_TYPE_VIDEO;
        p.rtp.seq = (uint16_t)i;
        p.rtp.bs = 64;
        p.write_rtp();
        p.data.set_big_endian(false);
        p.data.seek(24);
        p.data.push_uint32(fec_word(300, (uint32_t)i, 20));
    }
    // data packet 0 lost: recovery is needed once 300 packets are in
    FrameUnit unit;
    int r = 0;
    for (size_t i = 1; i < sent.size() && r == 0; i++) r = unit.input_packet(copy(*sent[i]));
    EXPECT_EQ(r, -6);
    EXPECT_EQ(unit.status(), FrameUnit::FAILED);

    // without a loss the frame still completes
    FrameUnit whole;
    for (int i = 0; i < 300; i++) whole.input_packet(copy(*sent[(size_t)i]));
    EXPECT_EQ(whole.status(), FrameUnit::COMPLETE);
    EXPECT_EQ(frame_bytes(whole), frame);
}

TEST(ReedSolomonWrapper, ResultCodes)
{
    ReedSolomon rs;
    EXPECT_EQ(rs.encode(16), -1000);
    EXPECT_EQ(rs.decode(16), -1000);
    ASSERT_EQ(rs.init(3, 0), 0);
    EXPECT_EQ(rs.encode(16), 0);
    EXPECT_EQ(rs.decode(16), -1000);
    ASSERT_EQ(rs.init(3, 2), 0);
    std::vector<unsigned char> blocks(5 * 16, 7);
    for (int i = 0; i < 4; i++) rs.set_shard(i, &blocks[(size_t)i * 16]);
    EXPECT_EQ(rs.encode(16), -2000);
    rs.set_shard(4, &blocks[64]);
    EXPECT_EQ(rs.encode(16), 0);
    rs.set_mark(0, 1);
    rs.set_mark(1, 1);
    rs.set_mark(2, 1);
    EXPECT_EQ(rs.decode(16), -1);
    EXPECT_EQ(rs.init(200, 56), -1);
}

}  // namespace
