/*
 * Keeps one block from imem_alloc with room before and after the data. _head and _tail start at
 * the headroom offset; push_head moves _head back toward the block start, push_tail moves _tail
 * toward _end, and pops move them inward. Every size error throws NetError with its own code, and
 * the u16 and u32 helpers use little-endian order. ProtocolPacket allocates through the same imem
 * functions, and clone rebuilds both the data and the header fields.
 */
#include "quicknet/PacketBuffer.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "system/imembase.h"

namespace QuickNet {

static const char* kFile = "quicknet/PacketBuffer";

PacketBuffer::PacketBuffer(int capacity, int headroom)
{
    if (capacity < 0) capacity = 0;
    if (headroom < 0) headroom = 0;
    // Keeps capacity + headroom + 1 within int: capacity 100 with headroom 16 allocates 117 bytes,
    // with _head and _tail at offset 16 and _end at 116.
    if (capacity > 0x7FFFFFFF - 1 - headroom) QUICKNET_THROW("PacketBuffer: can not allocate memory", 1000, kFile);
    _capacity = capacity + headroom;
    _storage = (uint8_t*)imem_alloc((size_t)_capacity + 1);
    if (_storage == nullptr) QUICKNET_THROW("PacketBuffer: can not allocate memory", 1000, kFile);
    _head = _tail = _storage + headroom;
    _end = _storage + _capacity;
}

PacketBuffer::~PacketBuffer() { imem_free(_storage); }

void PacketBuffer::push_head(const void* bytes, int n)
{
    if (n < 0 || n > headroom()) QUICKNET_THROW("PacketBuffer: push head error", 1005, kFile);
    _head -= n;
    if (bytes != nullptr && n > 0) memcpy(_head, bytes, (size_t)n);
}

void PacketBuffer::push_tail(const void* bytes, int n)
{
    if (n < 0 || n > tailroom()) {
        printf("%d %d %d\n", (int)_capacity, (int)(_tail - _storage) + n, (int)(_end - _storage));
        QUICKNET_THROW("PacketBuffer: push tail error", 1006, kFile);
    }
    if (bytes != nullptr && n > 0) memcpy(_tail, bytes, (size_t)n);
    _tail += n;
}

void PacketBuffer::pop_head(void* out, int n)
{
    if (n < 0 || n > size()) QUICKNET_THROW("PacketBuffer: pop head size error", 1007, kFile);
    if (out != nullptr && n > 0) memcpy(out, _head, (size_t)n);
    _head += n;
}

void PacketBuffer::pop_tail(void* out, int n)
{
    if (n < 0 || n > size()) QUICKNET_THROW("PacketBuffer: pop tail size error", 1008, kFile);
    // The tail moves first, so the bytes copied out are the last n of the data.
    _tail -= n;
    if (out != nullptr && n > 0) memcpy(out, _tail, (size_t)n);
}

void PacketBuffer::push_head_u16(uint16_t v)
{
    uint8_t b[2];
    write_u16le(b, v);
    push_head(b, 2);
}

void PacketBuffer::push_head_u32(uint32_t v)
{
    uint8_t b[4];
    write_u32le(b, v);
    push_head(b, 4);
}

uint8_t PacketBuffer::pop_head_u8()
{
    uint8_t b = 0;
    pop_head(&b, 1);
    return b;
}

uint16_t PacketBuffer::pop_head_u16()
{
    uint8_t b[2];
    pop_head(b, 2);
    return read_u16le(b);
}

uint32_t PacketBuffer::pop_head_u32()
{
    uint8_t b[4];
    pop_head(b, 4);
    return read_u32le(b);
}

uint32_t PacketBuffer::pop_tail_u32()
{
    uint8_t b[4];
    pop_tail(b, 4);
    return read_u32le(b);
}

void* ProtocolPacket::operator new(size_t size)
{
    void* p = imem_alloc(size);
    // Because this throws, new ProtocolPacket never yields null.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void ProtocolPacket::operator delete(void* ptr) { imem_free(ptr); }

ProtocolPacket* ProtocolPacket::clone() const
{
    // The clone gets the same headroom, so headers can still be pushed in front of its data.
    ProtocolPacket* p = new ProtocolPacket(size(), headroom());
    p->push_tail(data(), size());
    p->key = key;
    p->checksum = checksum;
    p->cmd = cmd;
    p->protocol = protocol;
    p->conv = conv;
    p->hid = hid;
    p->repeat_sn = repeat_sn;
    p->repeat_kind = repeat_kind;
    p->event = event;
    p->wparam = wparam;
    p->lparam = lparam;
    return p;
}

}  // namespace QuickNet
