// Packet buffer: head room, little-endian fields, the error codes of misuse
// and copies.
#include "quicknet/PacketBuffer.h"

#include <gtest/gtest.h>

#include <string>

using QuickNet::NetError;
using QuickNet::ProtocolPacket;

namespace {

// code_of returns the NetError code f throws, or 0 when nothing is thrown, and also requires the
// error text to carry the module's prefix.
int code_of(void (*f)(ProtocolPacket&), ProtocolPacket& p)
{
    try {
        f(p);
    } catch (const NetError& e) {
        EXPECT_NE(std::string(e.what()).find("quicknet/PacketBuffer:"), std::string::npos);
        return e.code();
    }
    return 0;
}

TEST(PacketBuffer, FieldsAndHeadRoom)
{
    // Each push_head_* writes little-endian in front of the previous field, so the bytes read u8,
    // u16, u32, then the tail; the clone keeps key and protocol, and popping it leaves p's 9
    // bytes.
    ProtocolPacket p(8);
    EXPECT_EQ(p.headroom(), 48);
    p.push_tail("ab", 2);
    p.push_head_u32(0x01020304);
    p.push_head_u16(0xA0B0);
    p.push_head_u8(7);
    ASSERT_EQ(p.size(), 9);
    EXPECT_EQ(std::string((const char*)p.data(), 9), std::string("\x07\xB0\xA0\x04\x03\x02\x01"
                                                                 "ab",
                                                                 9));
    p.key = 3;
    p.protocol = 238;
    ProtocolPacket* c = p.clone();
    EXPECT_EQ(c->pop_head_u8(), 7);
    EXPECT_EQ(c->pop_head_u16(), 0xA0B0);
    EXPECT_EQ(c->pop_head_u32(), 0x01020304u);
    EXPECT_EQ(c->size(), 2);
    EXPECT_EQ(c->protocol, 238);
    EXPECT_EQ(c->key, 3);
    delete c;
    EXPECT_EQ(p.size(), 9);
}

// With 48 bytes of head room, 49 pushed at the head is refused; the tail push exceeds a packet
// sized for 4 and already full, and popping 5 of 4 fails at either end while 4 succeeds.
TEST(PacketBuffer, MisuseRaisesItsCode)
{
    struct {
        void (*f)(ProtocolPacket&);
        int code;
    } cases[] = {
        {[](ProtocolPacket& p) { p.push_head(nullptr, 49); }, 1005},
        {[](ProtocolPacket& p) { p.push_tail(nullptr, 5); }, 1006},
        {[](ProtocolPacket& p) { p.pop_head(nullptr, 5); }, 1007},
        {[](ProtocolPacket& p) { p.pop_tail(nullptr, 5); }, 1008},
        {[](ProtocolPacket& p) { p.pop_head(nullptr, 4); }, 0},
    };
    for (auto& c : cases) {
        ProtocolPacket p(4);
        p.push_tail("wxyz", 4);
        EXPECT_EQ(code_of(c.f, p), c.code);
    }
}

}  // namespace
