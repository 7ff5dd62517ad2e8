// FEC datagrams into a receiving FecTransmission. Mode 0: raw payloads and
// option flips, checked by the sanitizers only. Mode 1: genuine groups of a
// table code with fuzzed contents, losses and duplicates: every group with
// at most n - k losses gives all its data back, the others exactly the data
// that arrived, and nothing is delivered twice.
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "quicknet/FecTransmission.h"

using QuickNet::FecTransmission;
using QuickNet::ProtocolPacket;

namespace {

struct Fec {
    FecTransmission t;
    std::vector<std::string> out, got;
    Fec()
    {
        t.user = this;
        t.output = [](ProtocolPacket* p, void* u) {
            static_cast<Fec*>(u)->out.emplace_back((const char*)p->data(), (size_t)p->size());
            delete p;
        };
        t.deliver = [](ProtocolPacket* p, void* u) {
            static_cast<Fec*>(u)->got.emplace_back((const char*)p->data(), (size_t)p->size());
            delete p;
        };
    }
    void feed(const std::string& s, bool input)
    {
        auto* p = new ProtocolPacket((int)s.size());
        p->push_tail(s.data(), (int)s.size());
        if (input) t.Input(p);
        else t.Output(p);
    }
};

void raw(fuzz::Input& in)
{
    Fec rx;
    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op == 0xFE) rx.t.SetOption(QuickNet::FEC_OPTION_SORTED, in.u8() & 1);
        else rx.feed(in.run16(), true);
    }
}

void genuine(fuzz::Input& in)
{
    Fec tx, rx;
    const auto& codes = tx.t.coder().table().entries();
    const auto& code = codes[in.u8() % codes.size()];
    int k = code.k, n = code.n;
    FUZZ_CHECK(tx.t.coder().select(k, n, false) == 0);
    int groups = 1 + in.u8() % 5;
    std::vector<std::string> sent;
    for (int i = 0; i < groups * k; i++) {
        sent.push_back(in.run(in.u8() % 4 ? in.u8() % 64 : in.u16() % 3000));
        tx.feed(sent.back(), false);
    }
    FUZZ_CHECK(tx.out.size() == (size_t)(groups * n));
    std::map<std::string, int> want, got;
    for (int g = 0; g < groups; g++) {
        int losses = 0;
        std::vector<bool> lost((size_t)n);
        for (int i = 0; i < n; i++) {
            uint8_t fate = in.u8();
            lost[(size_t)i] = fate & 1;
            losses += fate & 1;
            if (!(fate & 1)) rx.feed(tx.out[(size_t)(g * n + i)], true);
            if ((fate & 3) == 2) rx.feed(tx.out[(size_t)(g * n + i)], true);
        }
        for (int i = 0; i < k; i++)
            if (losses <= n - k || !lost[(size_t)i]) want[sent[(size_t)(g * k + i)]]++;
    }
    for (auto& s : rx.got) got[s]++;
    FUZZ_CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    if (in.u8() & 1) genuine(in);
    else raw(in);
    return 0;
}
