// QuickNet datagrams into the framing reader (ProtocolUdp::Decode) with a
// fuzzed mask byte: a datagram it accepts is framed again to the very same
// bytes; one it refuses is short, fails the checksum or the command mark.
#include <string.h>

#include <memory>

#include "fuzz/fuzz_input.h"
#include "quicknet/ProtocolUdp.h"

using QuickNet::ProtocolPacket;
using QuickNet::ProtocolUdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mask = data[0];
    const uint8_t* d = data + 1;
    int n = (int)(size - 1);
    int error = 1;
    std::unique_ptr<ProtocolPacket> p(ProtocolUdp::Decode(d, n, mask, &error));
    if (p == nullptr) {
        FUZZ_CHECK(error == ProtocolUdp::DECODE_SHORT || error == ProtocolUdp::DECODE_CHECKSUM ||
                   error == ProtocolUdp::DECODE_COMMAND);
        FUZZ_CHECK(error != ProtocolUdp::DECODE_SHORT || n < ProtocolUdp::HEADER_SIZE);
        return 0;
    }
    FUZZ_CHECK(error == ProtocolUdp::DECODE_OK);
    FUZZ_CHECK(p->size() == n - ProtocolUdp::HEADER_SIZE);
    FUZZ_CHECK(p->cmd <= ProtocolUdp::CMD_MASK);
    // the key field holds the scramble byte; the key byte goes back on the wire
    p->key = (uint8_t)(p->key ^ mask ^ ProtocolUdp::SCRAMBLE_CONSTANT);
    FUZZ_CHECK(p->key == d[0]);
    FUZZ_CHECK(ProtocolUdp::Encode(p.get(), mask));
    FUZZ_CHECK(p->size() == n && memcmp(p->data(), d, (size_t)n) == 0);
    return 0;
}
