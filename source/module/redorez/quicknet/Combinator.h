// Packs the small datagrams of one session's channels 0..15 into one
// combined datagram (protocol 238) and splits such datagrams on receipt.
// Combined payload: entries of u16 little-endian (length << 4 | channel)
// followed by length bytes.
//
// Owned by one session; no locks.
#ifndef REDOREZ_QUICKNET_COMBINATOR_H
#define REDOREZ_QUICKNET_COMBINATOR_H

#include <stdint.h>

#include <deque>

#include "quicknet/PacketBuffer.h"

namespace QuickNet {

class Combinator {
public:
    typedef void (*OutputFn)(ProtocolPacket* packet, void* user);
    typedef void (*DeliverFn)(const uint8_t* payload, int length, int channel, void* user);

    enum { PROTOCOL_COMBINED = 238 };
    enum { OPTION_SET_LIMIT = 0, OPTION_SET_PERIOD = 1, OPTION_GET_LIMIT = 2, OPTION_GET_PERIOD = 3 };

    Combinator() {}
    virtual ~Combinator();

    Combinator(const Combinator&) = delete;
    Combinator& operator=(const Combinator&) = delete;

    // Takes the packet: queues it for combining or sends it alone.
    void Push(ProtocolPacket* packet);
    // Combines what is pending when the period has passed (or when forced).
    void Flush(uint32_t now, bool force);
    // Takes the packet and hands each entry to the deliver function.
    void Split(ProtocolPacket* packet);
    int Option(int which, int value);

    OutputFn output = nullptr;
    DeliverFn deliver = nullptr;
    void* user = nullptr;

private:
    void Combine();
    void Out(ProtocolPacket* packet);

    std::deque<ProtocolPacket*> _pending;
    bool _started = false;
    int _limit = 900;
    int _pending_bytes = 0;
    uint32_t _clock = 0;
    uint32_t _next = 0;
    int _period = 20;
};

}  // namespace QuickNet

#endif
