// What the KCP and itcp segment targets share: an engine with the wire its
// datagrams leave on, and the two ways an input drives engines. Raw mode
// feeds one engine fuzzed datagrams, clock steps, sends and receives; pair
// mode joins two engines by a wire whose datagrams the input delivers,
// repeats, drops or reorders, while the first engine sends numbered bytes.
// The engine's own calls and checks come from a Link object:
//   void input(Side& to, const std::string& datagram);
//   void update(Side& side, uint32_t now);
//   void raw_send(Side& side, const std::string& message);
//   void raw_receive(Side& side, fuzz::Input& in);
//   void check(const Side& side);          after every raw step
//   void send(Side& side, const std::string& message);   pair mode: the first side's
//   void received();                       after every pair step: read and check the second side
//   kRawTick, kPairTick: clock units per step; kRawSendMax: raw message sizes stay below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/fuzz_input.h"

namespace fuzz {

// Datagrams still on the wire: the oldest go once there are more than
// this, as on a link that queues only so much.
constexpr size_t kWireDepth = 256;

template <typename Control>
struct SegmentSide {
    Control* engine = nullptr;
    std::deque<std::string> wire;  // datagrams on their way to the other side

    void carry(const char* buf, int len)
    {
        wire.emplace_back(buf, static_cast<size_t>(len));
        if (wire.size() > kWireDepth) wire.pop_front();
    }
};

// One engine, fed whatever the input says; the engine's output is dropped.
template <typename Link, typename Side>
void segment_raw(Input& in, Link& link, Side& a, uint32_t now)
{
    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xa0) {
            std::string d = in.run(in.u16() % 2000);
            link.input(a, d);
        } else if (op < 0xd0) {
            now += (op & 0x3f) * Link::kRawTick;
            link.update(a, now);
        } else if (op < 0xe0) {
            link.raw_send(a, std::string(in.u16() % Link::kRawSendMax, 'm'));
        } else {
            link.raw_receive(a, in);
        }
        link.check(a);
        a.wire.clear();
    }
}

// Two engines over a fuzzed wire; the first one sends.
template <typename Link, typename Side>
void segment_pair(Input& in, Link& link, Side& a, Side& b, uint32_t now)
{
    uint32_t counter = 0;
    while (!in.empty()) {
        uint8_t op = in.u8();
        Side* from = (op & 1) ? &b : &a;
        Side* to = (from == &a) ? &b : &a;
        if (op < 0x60) {
            if (!from->wire.empty()) {
                size_t at = in.u8() % from->wire.size();
                std::string d = from->wire[at];
                link.input(*to, d);
                // below 0x40 delivered; above, a repeat left in place for later
                if (op < 0x40) from->wire.erase(from->wire.begin() + static_cast<long>(at));
            }
        } else if (op < 0x80) {
            if (!from->wire.empty()) from->wire.erase(from->wire.begin() + in.u8() % from->wire.size());
        } else if (op < 0xc0) {
            now += (op & 0x3f) * Link::kPairTick;
            link.update(a, now);
            link.update(b, now);
        } else {
            std::string m(in.u16() % 5000, '\0');
            for (auto& c : m) c = static_cast<char>(counter++ * 131u >> 3);
            link.send(a, m);
        }
        link.received();
    }
}

}  // namespace fuzz
