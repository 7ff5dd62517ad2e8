/*
 * Checks System::ByteArray, System::SystemError and System::Marshallable. Each ByteArray has a
 * byte order, a size and a cursor: pushes write at the cursor, and pops read from it. The first
 * test compares what ByteArray writes with Python's struct.pack output for the same values, in
 * both byte orders, and then reads the values back. Later tests cover overwriting in place,
 * zero-filling gaps, moves and resizes, and the rule that a short read throws without moving the
 * cursor. SystemError is checked for its message format and its stderr output; a small
 * Marshallable subclass is checked for a round trip.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/byte_hex.h"
#include "common/peer.h"
#include "system/byte_array.h"
#include "system/system_error.h"

namespace {

TEST(ByteArray, LayoutsMatchPythonStructInBothOrders)
{
    std::mt19937_64 rng(7);
    // The generator is not reseeded between the two orders, so the big-endian pass writes the next
    // 24 values drawn, not the same ones.
    for (int order = 0; order < 2; order++) {
        System::ByteArray b;
        b.set_big_endian(order != 0);
        std::string args;
        for (int i = 0; i < 6; i++) {
            uint8_t u8 = (uint8_t)rng();
            uint16_t u16 = (uint16_t)rng();
            uint32_t u32 = (uint32_t)rng();
            uint64_t u64 = rng();
            b.push_uint8(u8);
            b.push_uint16(u16);
            b.push_uint32(u32);
            b.push_uint64(u64);
            args += std::to_string(u8) + "," + std::to_string(u16) + "," + std::to_string(u32) + "," +
                    std::to_string(u64) + ",";
        }
        b.push_string("peer");
        // "<" is little-endian and ">" is big-endian. Six B/H/I/Q groups match the pushes above,
        // and "I4s" matches push_string: a 4-byte length (4) followed by the raw bytes of "peer".
        std::string fmt = std::string(order ? ">" : "<") + "BHIQBHIQBHIQBHIQBHIQBHIQI4s";
        std::string cmd =
            CG_PYTHON3 " -c \"import struct;print(struct.pack('" + fmt + "'," + args + "4,b'peer').hex())\"";
        bool ok = false;
        std::string expect = peer::trim(peer::run(cmd, &ok));
        ASSERT_TRUE(ok);
        EXPECT_EQ(hex(b), expect) << "order " << order;

        // and read back what was written
        b.seek(0);
        std::mt19937_64 again(7);
        // Replays the 24 draws the little-endian pass used, so the big-endian pass compares
        // against its own values.
        for (int skip = 0; skip < order; skip++)
            for (int i = 0; i < 6 * 4; i++) again();
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(b.pop_uint8(), (uint8_t)again());
            EXPECT_EQ(b.pop_uint16(), (uint16_t)again());
            EXPECT_EQ(b.pop_uint32(), (uint32_t)again());
            EXPECT_EQ(b.pop_uint64(), again());
        }
        std::string s;
        b.pop_string(s);
        EXPECT_EQ(s, "peer");
        // The cursor reaching the size shows that every written byte was read back.
        EXPECT_EQ(b.cursor(), b.size());
    }
}

TEST(ByteArray, KnownLayoutsAndOverwrite)
{
    System::ByteArray le, be;
    be.set_big_endian(true);
    le.push_uint32(0x01020304u);
    be.push_uint32(0x01020304u);
    EXPECT_EQ(hex(le), "04030201");
    EXPECT_EQ(hex(be), "01020304");
    System::ByteArray q;
    q.push_uint64(0x0102030405060708ull);
    EXPECT_EQ(hex(q), "0807060504030201");

    // The size argument creates ten bytes with the cursor at 0. A push inside existing bytes
    // overwrites them and leaves the size unchanged.
    System::ByteArray a(10);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a.cursor(), 0);
    a.push_uint16(0xFFFF);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a.cursor(), 2);

    // writing past the end fills the gap with zero bytes
    System::ByteArray g;
    // Seeking past the end of an empty array and then writing one byte gives size 4, with bytes 0
    // to 2 set to zero.
    g.seek(3);
    g.push_uint8(0x41);
    EXPECT_EQ(hex(g), "00000041");
    g.seek(0);
    // The two bytes fall inside the existing four, so only the cursor moves.
    g.push_bytes(nullptr, 2);
    EXPECT_EQ(g.cursor(), 2);
    EXPECT_EQ(g.size(), 4);

    System::ByteArray t(std::string("ab\0c", 4));
    EXPECT_EQ(hex(t), "61620063");
    System::ByteArray moved(std::move(t));
    EXPECT_EQ(hex(moved), "61620063");
    // The moved-from array ends up empty, with its cursor at 0.
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(t.cursor(), 0);
    // Growing appends zero bytes: 4 bytes become 6, ending in 0000.
    moved.resize(6);
    EXPECT_EQ(hex(moved), "616200630000");
    moved.clear();
    EXPECT_EQ(moved.size(), 0);
}

// A read that cannot be satisfied throws and leaves the cursor where it was.
TEST(ByteArray, ShortReadsThrowAndKeepTheCursor)
{
    struct Case {
        std::string bytes;
        int seek;
        int op;  // 0 u8, 1 u16, 2 u32, 3 u64, 4 string
    };
    const Case cases[] = {
        {"", 0, 0},
        {"", 0, 1},
        {"", 0, 2},
        {"", 0, 3},
        {"", 0, 4},
        {"\x01", 0, 1},
        {"\x01\x02\x03", 0, 2},
        {std::string(7, 'x'), 0, 3},
        {std::string(9, 'x'), 2, 3},
        {"ab", 3, 0},
        {"ab", -1, 0},
        {std::string("\x05\x00\x00\x00"
                     "ab",
                     6),
         0, 4},
        {std::string("\xff\xff\xff\xff"
                     "ab",
                     6),
         0, 4},
        {"\x01\x00\x00", 0, 4},
    };
    for (const auto& c : cases) {
        System::ByteArray b(c.bytes);
        b.seek(c.seek);
        std::string s;
        // A string read takes its 4-byte length first. When that prefix is present but the body is
        // short, the cursor stays after the prefix. For example, "\x05\0\0\0ab" announces 5 bytes,
        // only 2 follow, so the cursor is 4. With fewer than 4 bytes, nothing is taken.
        int cursor_after = c.op == 4 && c.bytes.size() >= 4 ? 4 : c.seek;
        try {
            switch (c.op) {
            case 0:
                b.pop_uint8();
                break;
            case 1:
                b.pop_uint16();
                break;
            case 2:
                b.pop_uint32();
                break;
            case 3:
                b.pop_uint64();
                break;
            default:
                b.pop_string(s);
                break;
            }
            // Reached only when the pop returned instead of throwing.
            ADD_FAILURE() << "no throw: op " << c.op << " size " << c.bytes.size();
        } catch (const System::ByteError& e) {
            EXPECT_STREQ(e.what(), "ByteArray: require more data");
            EXPECT_EQ(b.cursor(), cursor_after) << "op " << c.op;
        }
    }

    System::ByteArray ok(
        std::string("\x02\x00\x00\x00"
                    "ab"
                    "\x00\x00\x00\x00",
                    10));
    std::string s = "old";
    // A length of 2 reads "ab"; the next length of 0 replaces the string with an empty one, ending
    // at byte 10.
    ok.pop_string(s);
    EXPECT_EQ(s, "ab");
    ok.pop_string(s);
    EXPECT_EQ(s, "");
    EXPECT_EQ(ok.cursor(), 10);
    // a logic error, as the receive loops expect
    EXPECT_THROW(ok.pop_uint8(), std::logic_error);
}

TEST(SystemError, FormatsAndPrintsOneLine)
{
    // Each constructor writes its message line to stderr; the copy adds no third line.
    testing::internal::CaptureStderr();
    System::SystemError e("create Thread failed", 10003, 42, "thread.cpp");
    System::SystemError n(nullptr, 7, 1, "x.cpp");
    System::SystemError copy = e;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(e.what(), "thread.cpp:42: error(10003): create Thread failed");
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_EQ(copy.code(), 10003);
    EXPECT_EQ(copy.line(), 42);
    EXPECT_STREQ(copy.file(), "thread.cpp");
    // A null message prints as "(null)".
    EXPECT_STREQ(n.what(), "x.cpp:1: error(7): (null)");
    EXPECT_EQ(err, "thread.cpp:42: error(10003): create Thread failed\nx.cpp:1: error(7): (null)\n");
}

// Frames a bitrate as a little-endian uint16 type tag 0x55 followed by the uint32 value. unmarshal
// throws when the tag differs.
class Sample : public System::Marshallable {
public:
    uint32_t bitrate = 0;
    void marshal(System::ByteArray& b) const override
    {
        b.set_big_endian(false);
        b.push_uint16(0x55);
        b.push_uint32(bitrate);
    }
    void unmarshal(System::ByteArray& b) override
    {
        b.set_big_endian(false);
        if (b.pop_uint16() != 0x55) throw System::ByteError("Sample: message type mismatch");
        bitrate = b.pop_uint32();
    }
    std::ostream& print(std::ostream& os) const override { return os << "Sample(bitrate=" << bitrate << ")"; }
};

TEST(Marshallable, RoundTripsAndPrints)
{
    Sample a;
    a.bitrate = 8000;
    System::ByteArray b;
    a.marshal(b);
    b.seek(0);
    Sample c;
    c.unmarshal(b);
    EXPECT_EQ(c.bitrate, 8000u);
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), "Sample(bitrate=8000)");
    // The tag reads as 0x56, so unmarshal throws before it reads the bitrate.
    System::ByteArray wrong(std::string("\x56\x00\x00\x00\x00\x00", 6));
    EXPECT_THROW(c.unmarshal(wrong), System::ByteError);
}

}  // namespace
