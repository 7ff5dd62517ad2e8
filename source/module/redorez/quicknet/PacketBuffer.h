// The packet every QuickNet layer passes on: a byte buffer with head room,
// so that each layer pushes its header in front of the payload without
// copying. Misuse raises QuickNet::NetError (1000, 1005..1008).
#ifndef REDOREZ_QUICKNET_PACKETBUFFER_H
#define REDOREZ_QUICKNET_PACKETBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "quicknet/NetError.h"

namespace QuickNet {

enum { QUICKNET_HEADROOM = 48 };

class PacketBuffer {
public:
    PacketBuffer(int capacity, int headroom);
    virtual ~PacketBuffer();

    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    uint8_t* data() { return _head; }
    const uint8_t* data() const { return _head; }
    int size() const { return (int)(_tail - _head); }
    int headroom() const { return (int)(_head - _storage); }
    int tailroom() const { return (int)(_end - _tail); }

    // Moves the head back n bytes and copies the bytes there (null bytes
    // leave the space unwritten).
    void push_head(const void* bytes, int n);
    // Appends n bytes (null bytes only reserve the space).
    void push_tail(const void* bytes, int n);
    // Takes n bytes off the front / the back, copying them out when asked.
    void pop_head(void* out, int n);
    void pop_tail(void* out, int n);

    // Wire fields, little-endian, byte by byte.
    void push_head_u8(uint8_t v) { push_head(&v, 1); }
    void push_head_u16(uint16_t v);
    void push_head_u32(uint32_t v);
    uint8_t pop_head_u8();
    uint16_t pop_head_u16();
    uint32_t pop_head_u32();
    uint32_t pop_tail_u32();

protected:
    uint8_t* _storage;
    uint8_t* _head;
    uint8_t* _tail;
    uint8_t* _end;
    int32_t _capacity;
};

// A packet with the header fields of a QuickNet datagram. Objects and their
// storage come from imem_alloc; `delete` releases both.
class ProtocolPacket : public PacketBuffer {
public:
    ProtocolPacket(int capacity, int headroom = QUICKNET_HEADROOM) : PacketBuffer(capacity, headroom) {}
    virtual ~ProtocolPacket() {}

    static void* operator new(size_t size);
    static void operator delete(void* ptr);

    // New packet holding a copy of the payload and header fields.
    ProtocolPacket* clone() const;

    uint8_t key = 0;
    uint8_t checksum = 0;
    uint8_t cmd = 0;
    uint8_t protocol = 0;
    uint32_t conv = 0;
    uint32_t hid = 0;
    uint32_t repeat_sn = 0;
    uint32_t repeat_kind = 0;
    uint32_t event = 0;
    uint32_t wparam = 0;
    uint32_t lparam = 0;
};

// Packets waiting in order (a session's output and delivered queues).
typedef std::deque<ProtocolPacket*> PacketList;

// Little-endian field access over plain bytes.
inline uint16_t read_u16le(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t read_u32le(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void write_u16le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void write_u32le(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

}  // namespace QuickNet

#endif
