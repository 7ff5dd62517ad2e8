// Selective-repeat channel: every message travels in one datagram with a
// sequence number; the receiver delivers in sequence order, pulls small
// gaps from the sender again, skips large ones at once, and gives a missing
// message up after a bounded wait instead of stalling. The sender keeps a
// short history to answer pulls.
//
// Payload (after the session header): u8 kind (1 data, 2 pull), u32 sn
// little-endian, then the data (kind 1 only).
//
// Owned by one session; no locks.
#ifndef REDOREZ_QUICKNET_REQUESTREPEAT_H
#define REDOREZ_QUICKNET_REQUESTREPEAT_H

#include <stdint.h>

#include <deque>
#include <list>
#include <map>

#include "quicknet/PacketBuffer.h"

namespace QuickNet {

class RequestRepeat {
public:
    typedef void (*OutputFn)(ProtocolPacket* packet, void* user);
    typedef void (*LogFn)(const char* text, void* user);

    enum { KIND_DATA = 1, KIND_PULL = 2 };
    enum { LOG_INFO = 2, LOG_ERROR = 4 };
    // A peer sn further than this past the last one delivered is refused:
    // every sn in between is recorded entry by entry.
    enum { MAX_GAP = 65536 };

    RequestRepeat();
    ~RequestRepeat();

    RequestRepeat(const RequestRepeat&) = delete;
    RequestRepeat& operator=(const RequestRepeat&) = delete;

    // Frames the packet (kind 1, next sn), keeps a copy for pulls and hands
    // it to the output.
    void send_packet(ProtocolPacket* packet);
    // Asks the peer once more for sn.
    void send_pull(uint32_t sn);
    // Takes the packet: 0, or -1 when it is malformed, of an unknown kind or
    // too far ahead (released).
    int input_packet(ProtocolPacket* packet);
    // Clock and ping rto; sends the pulls that are due.
    void update(uint32_t now, int rto);
    // The next message in order, or null while it must wait. The caller
    // owns the packet.
    ProtocolPacket* recv_packet();

    void set_bufsize(int n) { _bufsize = n; }
    int get_bufsize() const { return _bufsize; }
    void set_skipsize(int n) { _skipsize = n; }
    int get_skipsize() const { return _skipsize; }

    void get_stats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost, uint32_t* late,
                   uint32_t* skips, uint32_t* skipped_sns) const;

    OutputFn output = nullptr;
    void* user = nullptr;
    LogFn log = nullptr;
    int log_mask = 0;

private:
    struct Entry {
        uint32_t time;
        uint32_t sn;
    };

    void out(ProtocolPacket* packet);
    void trace(int bits, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool missing(uint32_t sn) const;

    int _bufsize = 160;
    int _skipsize = 23;
    uint32_t _next_sn = 0;
    std::map<uint32_t, ProtocolPacket*> _history;
    std::deque<uint32_t> _history_order;

    uint32_t _max_sn = 0;
    uint32_t _recv_sn = 0;
    std::map<uint32_t, ProtocolPacket*> _pending;
    std::deque<Entry> _order;
    std::list<Entry> _retry;

    uint32_t _now = 0;
    int32_t _wait = 0;

    uint32_t _pull_packets = 0;
    uint32_t _pulled_sns = 0;
    uint32_t _lost = 0;
    uint32_t _late = 0;
    uint32_t _duplicates = 0;
    uint32_t _skips = 0;
    uint32_t _skipped_sns = 0;
};

}  // namespace QuickNet

#endif
