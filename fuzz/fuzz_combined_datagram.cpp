// Combined datagrams: fuzzed bytes split into entries that stay within the
// datagram; then fuzzed packets pushed through a Combinator with fuzzed
// limit, period and clock come back, split, as exactly the packets pushed.
#include <map>
#include <string>
#include <utility>

#include "fuzz/fuzz_input.h"
#include "quicknet/Combinator.h"

using QuickNet::Combinator;
using QuickNet::ProtocolPacket;

namespace {

// Counts each (channel, payload) pair, so duplicates are kept and order does not matter when
// tallies are compared.
typedef std::map<std::pair<int, std::string>, int> Parts;

// A Combinator whose deliver callback tallies every part it splits out.
struct Split {
    Combinator c;
    Parts parts;
    size_t bytes = 0;
    Split()
    {
        // The callback finds its Split through user, so a Split must stay where it was built.
        c.user = this;
        c.deliver = [](const uint8_t* d, int n, int ch, void* u) {
            auto* s = static_cast<Split*>(u);
            s->parts[{ch, std::string((const char*)d, (size_t)n)}]++;
            s->bytes += (size_t)n + 2;
        };
    }
};

void split_raw(const std::string& bytes)
{
    Split s;
    auto* p = new ProtocolPacket((int)bytes.size());
    p->push_tail(bytes.data(), (int)bytes.size());
    // Marking the raw bytes as combined makes Split parse them as entries.
    p->protocol = Combinator::PROTOCOL_COMBINED;
    s.c.Split(p);
    FUZZ_CHECK(s.bytes <= bytes.size());
    for (auto& e : s.parts) FUZZ_CHECK(e.first.first < 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    // The first u16-length run is the raw datagram; the rest of the input drives tx.
    split_raw(in.run16());

    Split back;
    Combinator tx;
    tx.user = &back;
    // Every packet tx emits is split straight back into back.parts.
    tx.output = [](ProtocolPacket* p, void* u) { static_cast<Split*>(u)->c.Split(p); };
    tx.Option(0, in.u16());
    tx.Option(1, in.u16());
    uint32_t now = in.u32();
    tx.Flush(now, false);
    Parts pushed;
    while (!in.empty()) {
        uint8_t op = in.u8();
        // Bit 7 advances the clock by a u8 and flushes, forcing when bit 0 is set.
        if (op & 0x80) {
            now += in.u8();
            tx.Flush(now, op & 1);
            continue;
        }
        int protocol = in.u8() % 20;
        // Bit 6 picks a payload of up to 5999 bytes instead of up to 255.
        std::string s = in.run(op & 0x40 ? in.u16() % 6000 : in.u8());
        auto* p = new ProtocolPacket((int)s.size());
        p->push_tail(s.data(), (int)s.size());
        p->protocol = (uint8_t)protocol;
        tx.Push(p);
        pushed[{protocol, s}]++;
    }
    // A final forced flush leaves nothing held back before the tallies are compared.
    tx.Flush(now, true);
    FUZZ_CHECK(back.parts == pushed);
    return 0;
}
