// The control channel's TCP framing (`ctrl_tcp_frame`) over a stream cut
// into arbitrary arrivals. Input: chunks, each a length byte and its bytes.
// Checks: every message handed on is whole (size field = length, at least
// the header), the messages are exactly those an independent walk of the
// stream finds before the first size below the header, and that size ends
// the connection with an empty buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "control/channel/ctrl_tcp_frame.h"
#include "fuzz/fuzz_input.h"

namespace {

void Collect(void* context, uint8_t* message, int size)
{
    FUZZ_CHECK(size >= 4);
    FUZZ_CHECK(((message[0] << 8) | message[1]) == size);
    static_cast<std::vector<std::string>*>(context)->emplace_back(reinterpret_cast<char*>(message), size_t(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    AsyncNet::TcpBuffer buffer;
    std::vector<std::string> got;
    std::string stream;
    bool closed = false;
    while (!in.empty() && !closed) {
        std::string chunk = in.run8();
        stream += chunk;
        buffer.Append(chunk.data(), chunk.size());
        closed = ctrl_tcp_frame(&buffer, Collect, &got, "fuzz", "fuzz: size zero\n") == CTRL_TCP_FRAME_INVALID;
        if (closed) FUZZ_CHECK(buffer.length() == 0);
    }

    // The independent walk over everything that arrived.
    std::vector<std::string> want;
    size_t pos = 0;
    bool invalid = false;
    while (stream.size() - pos >= 2) {
        size_t n = (uint8_t(stream[pos]) << 8) | uint8_t(stream[pos + 1]);
        if (n < 4) {
            invalid = true;
            break;
        }
        if (stream.size() - pos < n) break;
        want.push_back(stream.substr(pos, n));
        pos += n;
    }
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(closed == invalid);
    if (!closed) FUZZ_CHECK(buffer.length() == stream.size() - pos);
    return 0;
}
