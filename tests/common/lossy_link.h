// In-memory lossy datagram link on a virtual clock, for testing protocol
// engines that take `now` as an argument (KCP, the reliable stream, the
// QuickNet session and its channels).
//
// A LossyLink carries datagrams one way. Each datagram sent is, from the
// link's own seeded generator:
//   - dropped with probability `loss`;
//   - otherwise delivered after `delay_ms`, plus, with probability
//     `reorder`, an extra 1..`reorder_ms` so that later datagrams overtake
//     it;
//   - and, with probability `duplicate`, delivered a second time after its
//     own independent delay.
// Datagrams come out in arrival order (ties in send order). The same seed
// and the same calls give the same run, so a failure can be replayed.
//
// A LossyPath is two links, a->b and b->a, sharing one VirtualClock.
//
// Typical loop:
//   lossy::VirtualClock clock(1000);
//   lossy::LossyPath path(opts, seed);
//   // engines' output functions call path.ab.send(bytes, n, clock.now())
//   while (!done) {
//       engine_a.update(clock.now()); engine_b.update(clock.now());
//       std::vector<uint8_t> d;
//       while (path.ab.receive(clock.now(), &d)) engine_b.input(d);
//       while (path.ba.receive(clock.now(), &d)) engine_a.input(d);
//       clock.advance(1);
//   }
//
// Header-only, no dependencies beyond the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

namespace lossy {

// Millisecond clock that moves only when told to; 32-bit and wrapping like
// the engines' own time base.
class VirtualClock {
public:
    explicit VirtualClock(uint32_t start_ms = 1000) : now_(start_ms) {}
    uint32_t now() const { return now_; }
    void advance(uint32_t ms) { now_ += ms; }
    void set(uint32_t ms) { now_ = ms; }

private:
    uint32_t now_;
};

struct LinkOptions {
    double loss = 0.0;        // probability a datagram is dropped
    double duplicate = 0.0;   // probability a delivered datagram comes twice
    double reorder = 0.0;     // probability a datagram gets the extra delay
    uint32_t delay_ms = 0;    // one-way delay of every datagram
    uint32_t reorder_ms = 0;  // largest extra delay of a reordered datagram
};

struct LinkStats {
    uint64_t sent = 0;  // datagrams handed to send()
    uint64_t dropped = 0;
    uint64_t duplicated = 0;  // extra copies scheduled
    uint64_t reordered = 0;   // copies given the extra delay
    uint64_t delivered = 0;   // copies taken out by receive()
    uint64_t bytes_sent = 0;
};

// One direction of a link.
class LossyLink {
public:
    LossyLink(const LinkOptions& options, uint64_t seed) : opt_(options), rng_(seed) {}

    void send(const void* data, size_t size, uint32_t now)
    {
        stats_.sent++;
        stats_.bytes_sent += size;
        if (chance(opt_.loss)) {
            stats_.dropped++;
            return;
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        schedule(std::vector<uint8_t>(p, p + size), now);
        if (chance(opt_.duplicate)) {
            stats_.duplicated++;
            schedule(std::vector<uint8_t>(p, p + size), now);
        }
    }

    // Takes the next datagram due at `now`; false when none is due.
    bool receive(uint32_t now, std::vector<uint8_t>* out)
    {
        if (queue_.empty()) return false;
        const Item& top = queue_.top();
        if (static_cast<int32_t>(now - top.arrival) < 0) return false;
        *out = top.bytes;
        queue_.pop();
        stats_.delivered++;
        return true;
    }

    // Arrival time of the next datagram; false when the link is empty.
    bool next_arrival(uint32_t* when) const
    {
        if (queue_.empty()) return false;
        *when = queue_.top().arrival;
        return true;
    }

    size_t in_flight() const { return queue_.size(); }
    const LinkStats& stats() const { return stats_; }
    LinkOptions& options() { return opt_; }

private:
    struct Item {
        uint32_t arrival;
        uint64_t serial;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const
        {
            int32_t d = static_cast<int32_t>(a.arrival - b.arrival);
            if (d != 0) return d > 0;
            return a.serial > b.serial;
        }
    };

    bool chance(double p)
    {
        if (p <= 0.0) return false;
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
    }

    void schedule(std::vector<uint8_t> bytes, uint32_t now)
    {
        uint32_t delay = opt_.delay_ms;
        if (opt_.reorder_ms > 0 && chance(opt_.reorder)) {
            stats_.reordered++;
            delay += 1 + static_cast<uint32_t>(rng_() % opt_.reorder_ms);
        }
        queue_.push(Item{now + delay, serial_++, std::move(bytes)});
    }

    LinkOptions opt_;
    std::mt19937_64 rng_;
    std::priority_queue<Item, std::vector<Item>, Later> queue_;
    uint64_t serial_ = 0;
    LinkStats stats_;
};

// Both directions between ends a and b; each direction has its own
// generator drawn from the one seed.
struct LossyPath {
    LossyPath(const LinkOptions& options, uint64_t seed) : ab(options, seed * 2 + 1), ba(options, seed * 2 + 2) {}
    LossyLink ab;
    LossyLink ba;
};

}  // namespace lossy
