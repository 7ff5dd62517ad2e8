// Video datagrams into streamCommon::VideoDemuxer::AddPacket (frames
// submitted directly, so no decode thread runs) or straight into a
// streamCommon::FrameUnitMgr of one to four units. Each datagram becomes a
// LunaLight::RtpPacket the way the media receive thread builds it.
//  - mode bit 0 clear: a few frames cut by FramePush (fuzzed first frame
//    number, shard size, parity share, sizes and key frames) arrive with
//    fuzzed loss, order and duplicates, mixed with forged datagrams (some
//    carrying a genuine frame number), the media client's word that a new
//    sender begins (SenderStartedOver) and steps of the demuxer's clock;
//  - mode bit 0 set: raw datagrams, each behind a two-byte length, and
//    clock steps.
// The demuxer runs on a fuzz clock, and its refusal hook plays the media
// client: yes when 1000 ms or more passed on that clock since its last yes
// (or there was none). After that prefix, a genuine sender's stream (the
// tail) follows: a fresh FramePush (shard size 200, 20 % parity) sends 100
// frames of a few hundred bytes, a key frame every 10, every datagram in
// order, the clock 20 ms on per frame and TakeWaitingFrames after each, as
// the receive thread calls it after each wait; then a pause of a second.
// Checks: the manager never holds more units than it may; frames are handed
// on in rising frame order, the first of them a key frame, and so the first
// after each start-over (the one time the order may go back); the demuxer
// starts over only on the media client's word or its hook's yes; a frame no
// other sender's datagram touched (a forged one, or one the prefix fed of a
// frame number the tail uses) is handed on exactly as it was sent; and
// whatever came before, every tail frame from the 80th on is handed on
// once, whole and exactly as sent, in order, but for those a datagram of
// the prefix named (and the frames after one up to the next key frame).
// The manager alone gets no tail: starting over is the demuxer's.
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/connection.h"
#include "session/video_demuxer.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/handed_once.h"
#include "fuzz/owner_grant.h"
#include "source/FramePush.h"

using LunaLight::RtpPacket;

namespace {

// A coded frame of `size` bytes (at least 5): a start code, a key frame's
// (a sequence parameter set) or a predicted one's first byte, then bytes
// from `seed` on in steps of `step`.
std::vector<uint8_t> codedFrame(size_t size, bool key, int seed, int step)
{
    std::vector<uint8_t> frame(size);
    frame[3] = 1;
    frame[4] = key ? 0x67 : 0x41;
    for (size_t i = 5; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(seed + static_cast<int>(i) * step);
    return frame;
}

struct Delivered {
    uint32_t frame;
    std::vector<uint8_t> payload;
};
std::vector<Delivered> g_delivered;

int submitFrame(const uint8_t* payload, int length, int frame)
{
    FUZZ_CHECK(length >= 0);
    g_delivered.push_back({static_cast<uint32_t>(frame), std::vector<uint8_t>(payload, payload + length)});
    return DR_OK;
}

// The demuxer's clock, stepped by the input.
uint64_t g_now = 0;
uint64_t fuzzClock() { return g_now; }

// As the media client does: copy the datagram, parse its headers once.
// Only video datagrams reach the demuxer, so the type byte says video.
std::unique_ptr<RtpPacket> packetOf(const uint8_t* bytes, size_t size)
{
    auto packet = std::make_unique<RtpPacket>(static_cast<int>(size));
    std::memcpy(packet->data.data(), bytes, size);
    packet->data.data()[1] = LunaLight::RTP_TYPE_VIDEO;
    FUZZ_CHECK(packet->parse() && packet->parsed == RtpPacket::PARSED_VIDEO);
    return packet;
}

// The sent frames' key frames begin 00 00 00 01 67 (an H.264 sequence
// parameter set), their other frames 00 00 00 01 41.
bool keyStart(const std::vector<uint8_t>& p)
{
    return p.size() >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x67;
}

bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The tail: frames, a key frame every kTailKeyEvery, from the 80th on
// handed on.
constexpr int kTailFrames = 100;
constexpr int kTailKeyEvery = 10;
constexpr int kTailHandedFrom = 80;
constexpr uint64_t kTailFrameMs = 20;

class Session {
public:
    Session(bool demuxer, uint8_t maxUnits) : maxUnits_(demuxer ? 2 : maxUnits)
    {
        if (demuxer) {
            demuxer_ = std::make_unique<streamCommon::VideoDemuxer>(2);
            demuxer_->SetClock(fuzzClock);
            granter_.now = &g_now;
            demuxer_->SetRefusalHook(fuzz::OwnerGrant::ask, &granter_);
        } else {
            manager_ = std::make_unique<streamCommon::FrameUnitMgr>(maxUnits);
        }
    }

    void feed(const uint8_t* bytes, size_t size, bool forged)
    {
        // The receive thread drops shorter datagrams before building a packet.
        if (size < static_cast<size_t>(LunaLight::RTP_PACKET_OVERHEAD)) return;
        auto packet = packetOf(bytes, size);
        const uint32_t frame = packet->video.frame;
        if (!inTail_) {
            named_.insert(frame);
            lastFrame_ = frame;
            lastSeq_ = packet->rtp.seq;
            if (forged) forged_.insert(frame);
        }
        const size_t before = g_delivered.size();
        if (demuxer_) {
            const int r = demuxer_->AddPacket(std::move(packet));
            FUZZ_CHECK(r >= -1 && r <= 1);
            checkHandedOn(before);
            return;
        }
        const int r = manager_->InputPacket(std::move(packet));
        FUZZ_CHECK(r >= -1 && r <= 1);
        FUZZ_CHECK(manager_->units() <= maxUnits_);
        if (r != 1) return;
        std::shared_ptr<LunaLight::FrameUnit> unit = manager_->GetFrameUnit(frame);
        FUZZ_CHECK(unit && unit->status() == LunaLight::FrameUnit::COMPLETE && unit->frame() == frame);
        Delivered d{frame, std::vector<uint8_t>(static_cast<size_t>(unit->read(-1, nullptr)))};
        FUZZ_CHECK(unit->read(-1, d.payload.data()) == static_cast<int>(d.payload.size()));
        FUZZ_CHECK(!after(frame, manager_->lastFrameNum()));
        if (genuine_.count(frame) && !forged_.count(frame)) FUZZ_CHECK(d.payload == genuine_[frame]);
        FUZZ_CHECK(manager_->Erase(frame) == 1);
    }

    void sent(uint32_t frame, const std::vector<uint8_t>& payload) { genuine_[frame] = payload; }

    // The media client's word: a new sender begins with the next datagram.
    void senderStartedOver()
    {
        if (!demuxer_) return;
        demuxer_->SenderStartedOver("the fuzzer");
        ++told_;
        FUZZ_CHECK(demuxer_->startOvers() == told_ + granter_.grants && demuxer_->manager().units() == 0);
    }

    // The receive thread's wait for datagrams took `ms`; then it hands on
    // the frames whose wait is over.
    void wait(uint64_t ms)
    {
        g_now += ms;
        if (!demuxer_) return;
        const size_t before = g_delivered.size();
        demuxer_->TakeWaitingFrames();
        checkHandedOn(before);
    }

    // The genuine sender's stream after the prefix; `spec` as the head
    // comment of LLVMFuzzerTestOneInput says, or null for the default.
    void tail(fuzz::Input* spec)
    {
        if (!demuxer_) return;
        uint32_t first = lastFrame_ + 1;
        uint16_t counter = 0;
        if (spec) {
            const uint8_t flags = spec->u8();
            if (flags & 1) first = spec->u32();
            else first = lastFrame_ + 1 + static_cast<uint32_t>(static_cast<int16_t>(spec->u16()));
            const uint16_t c = spec->u16();
            counter = (flags & 2) ? static_cast<uint16_t>(lastSeq_ + 1 + static_cast<int16_t>(c)) : c;
        }
        inTail_ = true;
        const size_t start = g_delivered.size();
        LunaLight::FramePush push;
        push.frame_index = first;
        push.set_bs(200);
        push.set_percent(20);
        for (int k = 0; k < kTailFrames; ++k) {
            const std::vector<uint8_t> frame =
                codedFrame(200 + static_cast<size_t>((k * 53) % 300), k % kTailKeyEvery == 0, k * 29 + 0x5A, 13);
            const uint32_t number = first + static_cast<uint32_t>(k);
            FUZZ_CHECK(push.push(frame.data(), static_cast<int>(frame.size()), 0) == 0);
            // Frame numbers the prefix fed belong to another sender there.
            if (named_.count(number)) touched_.insert(number);
            sent(number, frame);
            g_now += kTailFrameMs;
            while (auto p = push.pop()) {
                // the counter (bytes 2-3, big-endian) from the tail's start;
                // the parity starts after the RTP header, so stays right
                uint8_t* d = p->data.data();
                const uint16_t seq = static_cast<uint16_t>(((d[2] << 8) | d[3]) + counter);
                d[2] = static_cast<uint8_t>(seq >> 8);
                d[3] = static_cast<uint8_t>(seq);
                feed(d, static_cast<size_t>(p->data.size()), false);
            }
            wait(0);
        }
        // The stream pauses: the frames that wait for an older one go on.
        wait(4 * streamCommon::VideoDemuxer::kOlderFrameWaitMs);
        // From the 80th frame on, each one no prefix datagram named and
        // with a key frame after the last one named before it.
        int blocked = -1;  // the last tail frame the prefix named
        size_t at = start;
        for (int k = 0; k < kTailFrames; ++k) {
            const uint32_t number = first + static_cast<uint32_t>(k);
            if (named_.count(number)) blocked = k;
            if (k < kTailHandedFrom || blocked >= k - k % kTailKeyEvery) continue;
            const std::vector<uint8_t>& frame = genuine_.at(number);
            fuzz::checkHandedOnceAfter(g_delivered.size(), at, [&](size_t i) {
                return i >= start && g_delivered[i].frame == number && g_delivered[i].payload == frame;
            });
        }
    }

private:
    // The frames handed on since `before`: in order, none newer than the
    // newest frame completed, each as the checks say.
    void checkHandedOn(size_t before)
    {
        // Who the sender is, the media client alone says: the demuxer starts
        // over on its word or on its hook's yes.
        FUZZ_CHECK(demuxer_->startOvers() == told_ + granter_.grants);
        FUZZ_CHECK(demuxer_->refusalStartOvers() == granter_.grants);
        FUZZ_CHECK(demuxer_->manager().units() <= maxUnits_);
        // A packet that completes an awaited frame also hands on the whole
        // frames that waited for it: in order, none of them newer than the
        // newest frame completed.
        for (size_t i = before; i < g_delivered.size(); ++i) {
            if (i > before) FUZZ_CHECK(after(g_delivered[i].frame, g_delivered[i - 1].frame));
            FUZZ_CHECK(!after(g_delivered[i].frame, demuxer_->manager().lastFrameNum()));
            checkDelivered(g_delivered[i]);
        }
    }

    void checkDelivered(const Delivered& d)
    {
        const bool startedOver = demuxer_->startOvers() != startOvers_;
        if (havePrevious_ && !startedOver) FUZZ_CHECK(after(d.frame, previous_));
        havePrevious_ = true;
        previous_ = d.frame;
        startOvers_ = demuxer_->startOvers();
        if (forged_.count(d.frame) || touched_.count(d.frame)) return;
        auto it = genuine_.find(d.frame);
        FUZZ_CHECK(it != genuine_.end());
        FUZZ_CHECK(d.payload == it->second);
        if (g_delivered.size() == 1 || startedOver) FUZZ_CHECK(keyStart(d.payload));
    }

    size_t maxUnits_;
    std::unique_ptr<streamCommon::VideoDemuxer> demuxer_;
    std::unique_ptr<streamCommon::FrameUnitMgr> manager_;
    fuzz::OwnerGrant granter_;  // the media client's answer to the demuxer's refusals
    std::set<uint32_t> forged_;
    // Frame numbers any datagram of the prefix named, and the tail's among
    // them.
    std::set<uint32_t> named_;
    std::set<uint32_t> touched_;
    bool inTail_ = false;
    uint32_t lastFrame_ = 0xFFFFFFFF;  // the last frame number the prefix fed
    uint16_t lastSeq_ = 0xFFFF;        // and its counter
    uint32_t told_ = 0;                // the media client's words so far
    std::map<uint32_t, std::vector<uint8_t>> genuine_;
    bool havePrevious_ = false;
    uint32_t previous_ = 0;
    uint32_t startOvers_ = 0;  // the demuxer's count at the last frame handed on
};

// Raw datagrams: each a u16 length and its bytes; length 0xFFFE is a clock
// step (u16 ms), 0xFFFF ends the prefix (the tail spec follows).
void rawDatagrams(Session& session, fuzz::Input& in)
{
    while (!in.empty()) {
        const uint16_t length = in.u16();
        if (length == 0xFFFF) {
            session.tail(&in);
            return;
        }
        if (length == 0xFFFE) {
            session.wait(in.u16());
            continue;
        }
        std::string d = in.run(length);
        if (d.size() > static_cast<size_t>(LunaLight::MEDIA_DATAGRAM_MAX)) continue;
        session.feed(reinterpret_cast<const uint8_t*>(d.data()), d.size(), true);
    }
    session.tail(nullptr);
}

// Frames: first frame number (u32), shard size - 17 (u16), parity percent
// (u8), frame count - 1 (u8, of 6), per frame a size byte (bit 0: key
// frame); then ops: below 0xFB deliver packet u8 of frame op, 0xFB ends the
// prefix (the tail spec follows), 0xFC a clock step (u16 ms), 0xFD the
// media client's word of a new sender, 0xFE a forged datagram (run8)
// carrying frame u8's number, 0xFF a raw forged datagram.
void sentFrames(Session& session, fuzz::Input& in)
{
    LunaLight::FramePush push;
    push.frame_index = in.u32();
    push.set_bs(17 + in.u16() % 600);
    push.set_percent(in.u8() % 101);
    const int frames = 1 + in.u8() % 6;
    std::vector<std::vector<std::vector<uint8_t>>> datagrams;
    std::vector<uint32_t> numbers;
    for (int f = 0; f < frames; ++f) {
        const uint8_t shape = in.u8();
        const std::vector<uint8_t> frame = codedFrame(5 + static_cast<size_t>(shape) * 9, shape & 1, f * 53, 31);
        if (push.push(frame.data(), static_cast<int>(frame.size()), 0) != 0) {
            session.tail(nullptr);
            return;
        }
        std::vector<std::vector<uint8_t>> packets;
        uint32_t number = 0;
        while (auto p = push.pop()) {
            number = p->video.frame;
            packets.emplace_back(p->data.data(), p->data.data() + p->data.size());
        }
        FUZZ_CHECK(!packets.empty());
        session.sent(number, frame);
        numbers.push_back(number);
        datagrams.push_back(std::move(packets));
    }

    while (!in.empty()) {
        const uint8_t op = in.u8();
        if (op == 0xFF) {
            std::string d = in.run8();
            session.feed(reinterpret_cast<const uint8_t*>(d.data()), d.size(), true);
        } else if (op == 0xFB) {
            session.tail(&in);
            return;
        } else if (op == 0xFC) {
            session.wait(in.u16());
        } else if (op == 0xFD) {
            session.senderStartedOver();
        } else if (op == 0xFE) {
            const uint32_t number = numbers[in.u8() % numbers.size()];
            std::string d = in.run8();
            if (d.size() >= static_cast<size_t>(LunaLight::RTP_PACKET_OVERHEAD)) {
                // the video header is little-endian: frame at bytes 16-19
                for (int i = 0; i < 4; ++i) d[16 + static_cast<size_t>(i)] = static_cast<char>(number >> (8 * i));
            }
            session.feed(reinterpret_cast<const uint8_t*>(d.data()), d.size(), true);
        } else {
            const auto& packets = datagrams[op % datagrams.size()];
            const auto& d = packets[in.u8() % packets.size()];
            session.feed(d.data(), d.size(), false);
        }
    }
    session.tail(nullptr);
}

}  // namespace

// Input: mode byte (bit 0 raw datagrams, bit 1 the manager alone, bits 2-3
// its units - 1), then as above. The tail spec: flags (u8; bit 0 the first
// frame number absolute, bit 1 the counter relative), the first frame
// number (u32 when absolute, else an i16 after the last frame number a
// prefix datagram carried), the counter start (bytes 2-3 of the first
// datagram: a u16, or an i16 after the last counter a prefix datagram
// carried). Without it the tail's frames follow right after the prefix's
// last, counted from 0 as a restarted host's. Inputs of before the clock
// and the tail read as they did, but for ops 0xFB and 0xFC (they delivered
// a packet) and raw lengths 0xFFFE and 0xFFFF; each now ends with the tail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    CoreConnection& c = coreConnectionForTest();
    c.video = VideoCallbacks();
    c.video.submitFrame = submitFrame;
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    c.videoFormat = VIDEO_FORMAT_H264;
    g_delivered.clear();
    g_now = 0;

    Session session(!(mode & 2), static_cast<uint8_t>(1 + ((mode >> 2) & 3)));
    if (mode & 1) rawDatagrams(session, in);
    else sentFrames(session, in);
    return 0;
}
