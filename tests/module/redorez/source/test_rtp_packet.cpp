// Media datagram records and encoder control packets: bytes against Python
// struct, reading back, and the errors of short or mistyped input.
#include "source/EncoderControl.h"
#include "source/RtpPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <tuple>
#include <sstream>
#include <string>

#include "common/byte_hex.h"
#include "common/peer.h"
#include "common/temp_dir.h"

using namespace LunaLight;

namespace {

// Runs media_golden.py through peer::run and reads its output as whitespace-separated name and hex
// pairs. A failed run is only a non-fatal expectation, so a missing name is caught later by the
// ASSERT on count. A repeated name keeps its last hex, and an odd trailing token is dropped.
std::map<std::string, std::string> python_golden()
{
    bool ok = false;
    std::string out = peer::run(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/module/redorez/source/media_golden.py", &ok);
    EXPECT_TRUE(ok);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string name, h;
    while (in >> name >> h) m[name] = h;
    return m;
}

// Renders any record that has a const print(std::ostream&) member into a string, so each print
// test compares exact text.
template <class T>
std::string printed(const T& r)
{
    std::ostringstream os;
    r.print(os);
    return os.str();
}

// The same field values as media_golden.py.
struct Records {
    RtpHeader rtp;
    VideoHeader video;
    MsgRtpActive active;
    MsgRtpActiveResp resp;
    MsgRtpRequestPacket request;
    MsgRtpFinish finish;
    MsgRtpQuality quality;
    MsgENetLossStats loss;
    MsgENetInvalidFrame invalid;
    MsgSetEncodeBitrate bitrate;
    // Every value set here must match media_golden.py field for field, because the bytes test
    // compares the marshalled output with the script's hex. Changing one side alone fails that
    // test.
    Records()
    {
        rtp.header = 2;
        rtp.type = 'p';
        rtp.seq = 0x1234;
        rtp.bs = 1024;
        rtp.sn = 0xBEEF;
        rtp.ts = 0xDEADBEEF;
        // 5 << 8 is 1280, the sindex the print test expects.
        video.sindex = 5 << 8;
        video.frame = 77;
        video.flags = 5;
        video.contentSize = 1008;
        video.info = 9;
        // By the parity test below, fec_word(10, 3, 20) is 0x02803140.
        video.fec = fec_word(10, 3, 20);
        // Forty characters, the same length make_key_sign produces for any non-empty input.
        active.sign = std::string(40, 'a');
        active.ts = 123456;
        resp.status = 0;
        resp.ts = 4242;
        request.sn = 65535;
        finish.sign = std::string(40, 'b');
        finish.ts = 7;
        quality.interval = 200;
        quality.pkt_recv = 1000;
        quality.pkt_lost = 3;
        quality.pkt_saved = 1;
        quality.recv_size = 1200000;
        quality.recv_data = 1242000;
        quality.rtt = 35;
        quality.lost_rate = 30;
        quality.save_rate = 10;
        quality.bandwidth = 6210000;
        loss.loss = 3;
        loss.interval = 1000;
        loss.scale = 1000;
        loss.good_frame = 4660;
        loss.received = 500;
        invalid.start = 100;
        invalid.end = 132;
        bitrate.bitrateKbps = 8000;
    }
};

TEST(MediaRecords, BytesEqualPythonStructAndReadBack)
{
    auto golden = python_golden();
    Records r;
    // name -> (record, is a command datagram)
    std::vector<std::tuple<std::string, System::Marshallable*, std::shared_ptr<System::Marshallable>, bool>> table = {
        {"rtp_header", &r.rtp, std::make_shared<RtpHeader>(), false},
        {"video_header", &r.video, std::make_shared<VideoHeader>(), false},
        {"active", &r.active, std::make_shared<MsgRtpActive>(), true},
        {"active_resp", &r.resp, std::make_shared<MsgRtpActiveResp>(), true},
        {"request", &r.request, std::make_shared<MsgRtpRequestPacket>(), true},
        {"finish", &r.finish, std::make_shared<MsgRtpFinish>(), true},
        {"quality", &r.quality, std::make_shared<MsgRtpQuality>(), true},
        {"loss_stats", &r.loss, std::make_shared<MsgENetLossStats>(), false},
        {"invalid_frame", &r.invalid, std::make_shared<MsgENetInvalidFrame>(), false},
        {"bitrate", &r.bitrate, std::make_shared<MsgSetEncodeBitrate>(), false},
    };
    // For each row: write the record, compare it with the golden hex, parse the golden hex into a
    // fresh record, and write that again. Command datagrams go through write_command and carry a
    // prefix; plain records are marshalled bare.
    for (auto& [name, rec, blank, cmd] : table) {
        SCOPED_TRACE(name);
        // An ASSERT inside the loop ends the whole test, so one missing golden name stops all
        // later rows.
        ASSERT_TRUE(golden.count(name));
        System::ByteArray b;
        if (cmd) {
            write_command(b, *rec);
        } else {
            rec->marshal(b);
        }
        EXPECT_EQ(hex(b), golden[name]);

        System::ByteArray in = from_hex(golden[name]);
        if (cmd) {
            EXPECT_EQ(in.data()[0], RTP_KIND_COMMAND);
            // The returned type is discarded. The call only moves the cursor past the command
            // prefix, so the following unmarshal starts at the message body.
            command_type(in);  // leaves the cursor at the message
        }
        blank->unmarshal(in);
        // Ending exactly at the size shows that unmarshal consumed the whole record and left no
        // trailing bytes.
        EXPECT_EQ(in.cursor(), in.size());
        // read back and written again: the same bytes
        System::ByteArray again;
        if (cmd) {
            write_command(again, *blank);
        } else {
            blank->marshal(again);
        }
        EXPECT_EQ(hex(again), golden[name]);
    }
    // sizes the host relies on
    EXPECT_EQ(golden["active"].size() / 2, 56u);
    // Each hex string has two characters per byte. For example, 24 hex characters give the 12-byte
    // active_resp datagram.
    EXPECT_EQ(golden["active_resp"].size() / 2, 12u);
    EXPECT_EQ(golden["request"].size() / 2, 6u);
    EXPECT_EQ(golden["quality"].size() / 2, 44u);
    EXPECT_EQ(golden["loss_stats"].size() / 2, 34u);
    EXPECT_EQ(golden["invalid_frame"].size() / 2, 26u);
}

TEST(MediaRecords, PrintTexts)
{
    Records r;
    // The type 'p' prints as its integer value 112, and seq 0x1234 prints as 4660. sn and ts are
    // not printed.
    EXPECT_EQ(printed(r.rtp), "RtpHeader(header=2, type=112, seq=4660, bs=1024)");
    EXPECT_EQ(printed(r.video), "VideoHeader(sindex=1280, frame=77, flags=5, size=1008)");
    EXPECT_EQ(printed(r.resp), "MsgRtpActiveResp(status=0, ts=4242)");
    EXPECT_EQ(printed(r.request), "MsgRtpRequestPacket(65535)");
    // secrets never reach a log line
    EXPECT_EQ(printed(r.finish), "MsgRtpFinish(sign=***, passwd=, ts=7)");
    r.active.passwd = "hunter2";
    EXPECT_EQ(printed(r.active), "MsgRtpActive(sign=***, passwd=***, ts=123456)");
    // On a default record, the empty sign and passwd both print empty, so masking applies only to
    // non-empty values.
    EXPECT_EQ(printed(MsgRtpActive()), "MsgRtpActive(sign=, passwd=, ts=0)");
    EXPECT_EQ(printed(r.quality),
              "MsgRtpQuality(interval=200, pkt_recv=1000, pkt_lost=3, pkt_saved=1, recv_size=1200000, "
              "recv_data=1242000, rtt=35, lost_rate=30, save_rate=10, bandwidth=6210000)");
    // Only three of the five fields set in Records appear in the text.
    EXPECT_EQ(printed(r.loss), "MsgENetLossStats(loss=3, interval=1000, good_frame=4660)");
    EXPECT_EQ(printed(r.invalid), "MsgENetInvalidFrame(start=100, end=132, padding=0)");
    EXPECT_EQ(printed(r.bitrate), "MsgSetEncodeBitrate(bitrateKbps=8000)");
}

TEST(MediaRecords, ShortOrMistypedInputThrows)
{
    // One shared message covers every length shortfall, whatever the record type.
    const std::string more = "ByteArray: require more data";
    struct Case {
        const char* bytes;  // hex
        std::function<void(System::ByteArray&)> read;
        std::string error;
    } cases[] = {
        {"0270123404000000000000", [](System::ByteArray& b) { RtpHeader().unmarshal(b); }, more},
        {"0366ffff", [](System::ByteArray& b) { MsgRtpActive().unmarshal(b); }, "MsgRtpActive: message type mismatch"},
        {"01660000000000000000", [](System::ByteArray& b) { MsgRtpActiveResp().unmarshal(b); },
         "MsgRtpActiveResp: message type mismatch"},
        {"01660000", [](System::ByteArray& b) { MsgRtpRequestPacket().unmarshal(b); },
         "MsgRtpRequestPacket: message type mismatch"},
        {"0166000000000000000000000000", [](System::ByteArray& b) { MsgRtpFinish().unmarshal(b); },
         "MsgRtpFinish: message type mismatch"},
        {"0166", [](System::ByteArray& b) { MsgRtpQuality().unmarshal(b); }, "MsgRtpQulity: message type mismatch"},
        {"0560c8000000", [](System::ByteArray& b) { MsgRtpQuality().unmarshal(b); }, more},
        // a sign whose length runs past the end of the datagram
        {"0166ffffff7f6161", [](System::ByteArray& b) { MsgRtpActive().unmarshal(b); }, more},
        {"0903401f", [](System::ByteArray& b) { MsgSetEncodeBitrate().unmarshal(b); }, more},
        {"0103640000000000000084000000000000000000000000000000",
         [](System::ByteArray& b) { MsgENetLossStats().unmarshal(b); }, "MsgENetLossStats: message type mismatch"},
        {"0201", [](System::ByteArray& b) { MsgENetInvalidFrame().unmarshal(b); },
         "MsgENetInvalidFrame: message type mismatch"},
        {"0103401f0000", [](System::ByteArray& b) { MsgSetEncodeBitrate().unmarshal(b); },
         "MsgSetEncodeBitrate: message type mismatch"},
        {"09",
         [](System::ByteArray& b) {
             EncoderControl c;
             read_encoder_control(b, c);
         },
         more},
    };
    // Each case is decoded from hex and read. A read that returns normally is recorded as a
    // failure, and a ByteError must carry exactly the expected text. Any other exception type
    // escapes and fails the test.
    for (auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        System::ByteArray b = from_hex(c.bytes);
        try {
            c.read(b);
            ADD_FAILURE() << "no exception";
        } catch (const System::ByteError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(MediaRecords, PacketReadsFecOfDataAndParityPackets)
{
    // A parity packet: its other video-header bytes are parity garbage, but
    // frame and fec are real.
    RtpPacket p(40);
    // Bytes 12 through 39 are filled with distinct non-zero values, so only the frame and fec
    // fields written below carry meaning.
    for (int i = 12; i < 40; i++) p.data.data()[i] = (unsigned char)(0xA0 + i);
    p.data.seek(16);
    // These two fields are written little-endian, at offset 16 for the frame and offset 24 for
    // fec.
    p.data.set_big_endian(false);
    p.data.push_uint32(77);
    p.data.seek(24);
    p.data.push_uint32(fec_word(10, 11, 20));
    p.read_video();
    p.read_fec();
    EXPECT_EQ(p.video.frame, 77u);
    EXPECT_EQ(p.count, 10);
    EXPECT_EQ(p.index, 11);
    EXPECT_EQ(p.percent, 20);
    // After read_video and read_fec, the cursor sits just past both headers.
    EXPECT_EQ(p.data.cursor(), RTP_PACKET_OVERHEAD);
    // Twenty percent of 10 data packets gives 2 parity packets.
    EXPECT_EQ(parity_count(10, 20), 2);
    EXPECT_EQ(fec_word(10, 3, 20), 0x02803140u);

    // Twelve bytes hold the RTP header and eleven do not. Twenty-seven bytes fall short of the
    // video header, whose fec field ends at byte 27.
    RtpPacket twelve(12), eleven(11), short_video(27);
    EXPECT_NO_THROW(twelve.read_rtp());
    EXPECT_THROW(eleven.read_rtp(), System::ByteError);
    EXPECT_THROW(short_video.read_fec(), System::ByteError);
    EXPECT_THROW(short_video.read_video(), System::ByteError);
}

TEST(MediaRecords, ParseReadsWhatTheDatagramHoldsOnce)
{
    // Headers as the host writes them, cut to each length; parse must agree
    // with the field readers and never throw.
    RtpPacket sent(RTP_PACKET_OVERHEAD + 4);
    sent.rtp.header = RTP_KIND_MEDIA;
    sent.rtp.seq = 0x1234;
    sent.rtp.bs = 1024;
    sent.rtp.sn = 0xBEEF;
    sent.rtp.ts = 0x01020304;
    sent.video.sindex = 5;
    sent.video.frame = 99;
    sent.video.flags = VIDEO_FLAG_DATA | VIDEO_FLAG_LAST;
    sent.video.contentSize = 4;
    sent.video.fec = fec_word(6, 4, 20);
    struct Case {
        uint8_t type;
        int length;
        RtpPacket::Parsed want;
    } cases[] = {
        {RTP_TYPE_VIDEO, 0, RtpPacket::PARSED_NONE},
        {RTP_TYPE_VIDEO, RTP_HEADER_SIZE - 1, RtpPacket::PARSED_NONE},
        {RTP_TYPE_VIDEO, RTP_HEADER_SIZE, RtpPacket::PARSED_RTP},
        {RTP_TYPE_VIDEO, RTP_PACKET_OVERHEAD - 1, RtpPacket::PARSED_RTP},
        {RTP_TYPE_VIDEO, RTP_PACKET_OVERHEAD, RtpPacket::PARSED_VIDEO},
        {RTP_TYPE_VIDEO, RTP_PACKET_OVERHEAD + 4, RtpPacket::PARSED_VIDEO},
        {RTP_TYPE_AUDIO, RTP_PACKET_OVERHEAD + 4, RtpPacket::PARSED_RTP},  // no video header in audio
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.length << " bytes");
        sent.rtp.type = c.type;
        // Both headers are rewritten on each pass because the type changes. The video header is
        // written even for audio, so parse has to ignore it on its own.
        sent.write_rtp();
        sent.write_video();
        RtpPacket p(c.length);
        // A zero-length packet copies nothing; every other case copies a prefix of the sent bytes.
        if (c.length > 0) memcpy(p.data.data(), sent.data.data(), (size_t)c.length);
        // parse returns true whenever at least the RTP header was read.
        EXPECT_EQ(p.parse(), c.want != RtpPacket::PARSED_NONE);
        EXPECT_EQ(p.parsed, c.want);
        // Unlike the read_* calls, parse leaves the cursor at 0.
        EXPECT_EQ(p.data.cursor(), 0);
        if (c.want == RtpPacket::PARSED_NONE) continue;
        // A copy of the full datagram is read with the separate field readers, so both paths can
        // be compared.
        RtpPacket read(sent);
        read.read_rtp();
        EXPECT_EQ(std::tie(p.rtp.header, p.rtp.type, p.rtp.seq, p.rtp.bs, p.rtp.sn, p.rtp.ts),
                  std::tie(read.rtp.header, read.rtp.type, read.rtp.seq, read.rtp.bs, read.rtp.sn, read.rtp.ts));
        if (c.want != RtpPacket::PARSED_VIDEO) continue;
        read.read_video();
        read.read_fec();
        EXPECT_EQ(
            std::tie(p.video.sindex, p.video.frame, p.video.flags, p.video.contentSize, p.video.info, p.video.fec),
            std::tie(read.video.sindex, read.video.frame, read.video.flags, read.video.contentSize, read.video.info,
                     read.video.fec));
        EXPECT_EQ(std::tie(p.index, p.count, p.percent), std::tie(read.index, read.count, read.percent));
        // fec_word(6, 4, 20) reads back as index 4, count 6 and percent 20.
        EXPECT_EQ(std::tie(p.index, p.count, p.percent), std::make_tuple(4, 6, 20));
    }
}

// Digest of a file by a coreutils tool, lower-case hex.
std::string coreutils(const char* tool, const std::string& bytes)
{
    // The tool prints the digest, a space and the path, so the text up to the first space is the
    // digest.
    TempFile f(bytes);
    bool ok = false;
    std::string out = peer::run(std::string(tool) + " " + f.path(), &ok);
    EXPECT_TRUE(ok);
    return out.substr(0, out.find(' '));
}

TEST(MediaSignatures, EqualCoreutilsDigests)
{
    // A fixed seed keeps the 100 random bytes the same on every run.
    std::mt19937 rng(3);
    std::string binary = peer::random_bytes(rng, 100);
    std::pair<std::string, std::string> cases[] = {
        {"a", ""}, {"", "a"}, {"hunter2", "player-one"}, {std::string(64, 'x'), "y"}, {binary, binary},
    };
    for (auto& [a, b] : cases) {
        // make_signature(a, b) matches the MD5 of a + b, and make_key_sign matches the SHA-1 of
        // the same concatenation.
        EXPECT_EQ(make_signature(a, b), coreutils("md5sum", a + b));
        EXPECT_EQ(make_key_sign(a + b), coreutils("sha1sum", a + b));
    }
    // Only the concatenation matters, so ("a", "") and ("", "a") give the same signature.
    EXPECT_EQ(make_signature("a", ""), make_signature("", "a"));
    // Empty input returns an empty string, not the digest of empty input that the tools would
    // print.
    EXPECT_EQ(make_signature("", ""), "");
    EXPECT_EQ(make_key_sign(""), "");
    // Forty hex characters are the 20 bytes of a SHA-1 digest.
    EXPECT_EQ(make_key_sign("k").size(), 40u);
}

TEST(EncoderControl, ReadDispatchesOnType)
{
    struct Case {
        const char* bytes;
        // The result is 1 for a recognised type and 0 otherwise. The type field is still set to
        // the raw value 0x0204 for an unknown type.
        int result;
        uint16_t type;
    } cases[] = {
        {"0903401f0000", 1, ENC_SET_BITRATE},
        {"0503", 1, ENC_REQUEST_IDR},
        {"05030000", 1, ENC_REQUEST_IDR},
        {"0402", 0, 0x0204},
        {"010203000000e8030000e80300003412000000000000f40100000000000014000000ffff", 1, ENC_LOSS_STATS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        System::ByteArray b = from_hex(c.bytes);
        EncoderControl out;
        EXPECT_EQ(read_encoder_control(b, out), c.result);
        EXPECT_EQ(out.type, c.type);
    }
    System::ByteArray b = from_hex("0903401f0000");
    EncoderControl out;
    read_encoder_control(b, out);
    EXPECT_EQ(out.bitrate.bitrateKbps, 8000u);
    // The same EncoderControl is reused here, overwritten by a loss-stats read.
    b = from_hex("010203000000e8030000e80300003412000000000000f40100000000000014000000");
    read_encoder_control(b, out);
    EXPECT_EQ(out.loss.good_frame, 4660u);
    EXPECT_EQ(out.loss.received, 500u);
    MsgENetLossStats fresh;
    // A fresh MsgENetLossStats defaults reserved2 to 20, while its loss starts at 0.
    EXPECT_EQ(fresh.reserved2, 20u);
    EXPECT_EQ(fresh.loss, 0u);
}

// PacketBuffers is process-wide, so buffers left by earlier tests are taken out first to get a
// known count.
TEST(PacketBuffers, KeepsReceiveBuffersUpToItsBoundAndNothingElse)
{
    // drain what earlier tests left
    std::vector<System::ByteArray> taken;
    while (PacketBuffers::kept() > 0) taken.push_back(PacketBuffers::take());
    // Destroying the taken arrays does not return them to the pool, as the count of 1 further down
    // shows.
    taken.clear();

    {
        // A 100-byte packet is not BUFFER_SIZE, so its buffer is freed rather than kept.
        RtpPacket other(100);  // not a receive buffer: freed, not kept
        RtpPacket moved(PacketBuffers::BUFFER_SIZE);
        // After the move, only into holds the buffer, so the scope's end returns exactly one
        // buffer.
        RtpPacket into = std::move(moved);  // the buffer goes back once
    }
    EXPECT_EQ(PacketBuffers::kept(), 1u);

    // a kept buffer comes back at full size, whatever the packet used
    System::ByteArray b = PacketBuffers::take();
    EXPECT_EQ(PacketBuffers::kept(), 0u);
    EXPECT_EQ(b.size(), PacketBuffers::BUFFER_SIZE);
    EXPECT_EQ(b.cursor(), 0);

    // past the bound, freed packets free their buffers
    {
        // KEEP_MAX + 10 copies of a BUFFER_SIZE packet are destroyed here, but the pool stops at
        // KEEP_MAX and frees the rest.
        std::vector<RtpPacket> many(PacketBuffers::KEEP_MAX + 10, RtpPacket(PacketBuffers::BUFFER_SIZE));
    }
    EXPECT_EQ(PacketBuffers::kept(), PacketBuffers::KEEP_MAX);
    System::ByteArray batch[3];
    // take(batch, 3) fills three arrays at once, each at full BUFFER_SIZE.
    PacketBuffers::take(batch, 3);
    EXPECT_EQ(PacketBuffers::kept(), PacketBuffers::KEEP_MAX - 3);
    for (const auto& a : batch) EXPECT_EQ(a.size(), PacketBuffers::BUFFER_SIZE);
}

}  // namespace
