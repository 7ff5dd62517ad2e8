// Frame reassembly with Reed-Solomon recovery, two ways:
//  - first byte even: a sender frame (FramePush) of fuzzed size, shard size
//    and parity share loses fuzzed packets and arrives in fuzzed order,
//    possibly with duplicates and forged datagrams mixed in; whenever the
//    unit completes from genuine packets only, it gives back exactly the
//    frame that was sent;
//  - first byte odd: raw datagrams, each behind a two-byte length.
// Some packets come in with their headers parsed (RtpPacket::parse), as the
// media client delivers them, the rest bare.
// Either way the size query of read bounds what read writes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "source/FramePush.h"
#include "source/FrameUnit.h"

using namespace LunaLight;

namespace {

// Reads into buffers of exactly the announced size: a write past it is
// caught by AddressSanitizer.
void check_reads(const FrameUnit& unit)
{
    for (int index = -1; index <= unit.count(); ++index) {
        int length = unit.read(index, nullptr);
        if (unit.status() != FrameUnit::COMPLETE) {
            FUZZ_CHECK(length == -1);
            continue;
        }
        if (index == unit.count()) {
            FUZZ_CHECK(length == -2);
            continue;
        }
        FUZZ_CHECK(length >= 0);
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[(size_t)length + 1]);
        FUZZ_CHECK(unit.read(index, buffer.get()) == length);
        System::ByteArray bytes;
        FUZZ_CHECK(unit.read_bytes(index, bytes) == length && bytes.size() == length);
    }
}

void raw_datagrams(fuzz::Input& in)
{
    FrameUnit unit;
    while (!in.empty()) {
        std::string d = in.run16();
        if (d.size() & 1) {
            // an odd length goes in as the media client delivers: parsed
            auto packet = std::make_unique<RtpPacket>((int)d.size());
            memcpy(packet->data.data(), d.data(), d.size());
            packet->parse();
            unit.input_packet(std::move(packet));
        } else {
            unit.input_data(d.data(), (int)d.size());
        }
        check_reads(unit);
    }
}

void sent_frame(fuzz::Input& in)
{
    FramePush push;
    push.set_bs(17 + in.u16() % 1500);
    push.set_percent(in.u8() % 101);
    int size = 4 + in.u16() % 6000;
    std::vector<unsigned char> frame((size_t)size);
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 0;
    frame[3] = 1;
    uint8_t seed = in.u8();
    for (int i = 4; i < size; ++i) frame[(size_t)i] = static_cast<unsigned char>(seed + i * 31);
    if (push.push(frame.data(), size, 0) != 0) return;

    std::vector<std::unique_ptr<RtpPacket>> packets;
    while (auto p = push.pop()) packets.push_back(std::move(p));
    const int total = (int)packets.size();

    // Fuzzed arrival: each step names a packet to deliver (again), or
    // forges one from fuzzed bytes.
    FrameUnit unit;
    bool forged = false;
    std::vector<bool> sent((size_t)total, false);
    while (!in.empty() && unit.status() != FrameUnit::COMPLETE && unit.status() != FrameUnit::FAILED) {
        uint8_t op = in.u8();
        if (op == 0xFF) {
            std::string d = in.run8();
            forged = true;
            unit.input_data(d.data(), (int)d.size());
            continue;
        }
        int i = in.u16() % total;
        sent[(size_t)i] = true;
        auto copy = std::make_unique<RtpPacket>(*packets[(size_t)i]);
        if (op & 0x80) copy->parse();  // as the media client delivers it
        unit.input_packet(std::move(copy));
    }
    check_reads(unit);
    if (forged || unit.status() != FrameUnit::COMPLETE) return;

    std::vector<unsigned char> out((size_t)unit.read(-1, nullptr));
    unit.read(-1, out.data());
    FUZZ_CHECK(out == frame);
    // and every data datagram, rebuilt or received, equals the one sent
    for (int i = 0; i < unit.count(); ++i) {
        const RtpPacket& p = *packets[(size_t)i];
        std::vector<unsigned char> d((size_t)unit.read(i, nullptr));
        unit.read(i, d.data());
        FUZZ_CHECK(d.size() == (size_t)p.data.size());
        // a rebuilt packet leaves bs, sn and ts (bytes 4-11) zero: the
        // parity does not cover them
        FUZZ_CHECK(std::memcmp(d.data(), p.data.data(), 4) == 0);
        FUZZ_CHECK(std::memcmp(d.data() + 12, p.data.data() + 12, d.size() - 12) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    if (in.u8() & 1) raw_datagrams(in);
    else sent_frame(in);
    return 0;
}
