/*
 * Batches a session's small outgoing packets: Push queues channel packets, and Combine joins what
 * is queued into one combined packet once the byte limit is reached or Flush finds the period
 * over; Split takes a received packet apart for the deliver callback. Every packet handed in is
 * owned from then on and is either passed to output or deleted.
 */
#include "quicknet/Combinator.h"

namespace QuickNet {

Combinator::~Combinator()
{
    for (ProtocolPacket* p : _pending) delete p;
}

void Combinator::Out(ProtocolPacket* packet)
{
    if (output != nullptr) output(packet, user);
    else delete packet;
}

void Combinator::Push(ProtocolPacket* packet)
{
    // Packets are dropped until the first Flush starts the combinator, and a combined packet is
    // never nested.
    if (!_started || packet->protocol == PROTOCOL_COMBINED) {
        delete packet;
        return;
    }
    // Channels from 16 up do not fit the four channel bits of an entry head, so they go alone.
    if (packet->protocol >= 16) {
        Out(packet);
        return;
    }
    int length = packet->size();
    if (length > 4096) {
        Combine();
        Out(packet);
        return;
    }
    // Each entry costs its length plus a two-byte head. Example with limit 900: 800 bytes pending
    // and a 150-byte packet give 952, so the 800 go out first and 152 remain pending.
    if (_limit < _pending_bytes + length + 2) Combine();
    _pending.push_back(packet);
    _pending_bytes += length + 2;
    if (_pending_bytes >= _limit) Combine();
}

void Combinator::Flush(uint32_t now, bool force)
{
    _clock = now;
    if (!_started) {
        _started = true;
        _next = now;
    }
    int32_t late = (int32_t)(now - _next);
    if (!force && late < 0) return;
    if (late >= 0) {
        // one step to the first period boundary after now, however far
        // the clock jumped (and across its wrap)
        uint32_t period = _period > 0 ? (uint32_t)_period : 1;
        // Example: period 20, _next 100 and now 145 give late 45, so _next moves by (45 / 20 + 1)
        // * 20 = 60 to 160. A forced flush before the boundary combines without moving _next.
        _next += ((uint32_t)late / period + 1) * period;
    }
    Combine();
}

void Combinator::Combine()
{
    if (_pending.empty()) return;
    if (_pending.size() == 1) {
        ProtocolPacket* p = _pending.front();
        _pending.clear();
        _pending_bytes = 0;
        Out(p);
        return;
    }
    // Pending bytes never exceed the limit, at most 2048, so each entry's length shifted left by
    // four fits the 16-bit head.
    ProtocolPacket* combined = new ProtocolPacket(_pending_bytes + 8);
    for (ProtocolPacket* p : _pending) {
        uint8_t head[2];
        write_u16le(head, (uint16_t)((p->size() << 4) | (p->protocol & 0xF)));
        combined->push_tail(head, 2);
        combined->push_tail(p->data(), p->size());
        delete p;
    }
    _pending.clear();
    _pending_bytes = 0;
    combined->cmd = 17;
    combined->protocol = PROTOCOL_COMBINED;
    Out(combined);
}

void Combinator::Split(ProtocolPacket* packet)
{
    if (packet->protocol != PROTOCOL_COMBINED) {
        if (deliver != nullptr) deliver(packet->data(), packet->size(), packet->protocol, user);
        delete packet;
        return;
    }
    const uint8_t* p = packet->data();
    int left = packet->size();
    while (left >= 2) {
        uint16_t head = read_u16le(p);
        int length = head >> 4;
        p += 2;
        left -= 2;
        if (left < length) break;  // a truncated entry ends the datagram
        if (deliver != nullptr) deliver(p, length, head & 0xF, user);
        p += length;
        left -= length;
    }
    delete packet;
}

int Combinator::Option(int which, int value)
{
    switch (which) {
    case OPTION_SET_LIMIT:
        _limit = value < 100 ? 100 : (value > 2048 ? 2048 : value);
        return 0;
    case OPTION_SET_PERIOD:
        _period = value < 2 ? 2 : (value > 1000 ? 1000 : value);
        return 0;
    case OPTION_GET_LIMIT:
        return _limit;
    case OPTION_GET_PERIOD:
        return _period;
    default:
        return 0;
    }
}

}  // namespace QuickNet
