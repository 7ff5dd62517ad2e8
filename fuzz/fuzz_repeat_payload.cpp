// Repeat-channel payloads and clock steps into a RequestRepeat: data and
// pull payloads of any shape, sequence numbers anywhere, fuzzed history and
// skip sizes. Messages leave in strictly rising sequence order and
// recv_sn never goes back.
#include <string>

#include "fuzz/fuzz_input.h"
#include "quicknet/RequestRepeat.h"

using QuickNet::ProtocolPacket;
using QuickNet::RequestRepeat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    RequestRepeat rr;
    rr.output = [](ProtocolPacket* p, void*) { delete p; };
    uint32_t now = in.u32();
    uint32_t last = 0, recv_sn = 0;
    while (!in.empty()) {
        switch (in.u8() % 6) {
        case 0: {
            std::string s = in.run8();
            auto* p = new ProtocolPacket((int)s.size());
            p->push_tail(s.data(), (int)s.size());
            rr.input_packet(p);
            break;
        }
        case 1:
            now += in.u16();
            rr.update(now, (int8_t)in.u8() * 4);
            break;
        case 2:
            while (ProtocolPacket* p = rr.recv_packet()) {
                FUZZ_CHECK(p->repeat_sn > last);
                last = p->repeat_sn;
                delete p;
            }
            break;
        case 3: {
            std::string s = in.run8();
            auto* p = new ProtocolPacket((int)s.size());
            p->push_tail(s.data(), (int)s.size());
            rr.send_packet(p);
            break;
        }
        case 4:
            rr.set_bufsize((int8_t)in.u8());
            break;
        default:
            rr.set_skipsize((int8_t)in.u8());
            break;
        }
        uint32_t r = 0;
        rr.get_stats(&r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        FUZZ_CHECK(r >= recv_sn);
        recv_sn = r;
    }
    return 0;
}
