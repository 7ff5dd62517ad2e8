// The media server's receive path: datagrams from a few fuzzed senders,
// clock steps, broadcasts and history limits, in fuzzed order. Property: a sender becomes
// a session only through an activation that carries the sign of the
// server's key, and leaves only through a signed finish or the time-out.
#include <cstring>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "source/RtpServer.h"

using namespace LunaLight;

namespace {

const char kKey[] = "fuzz-session-key";

class Server : public RtpServer {
public:
    using RtpServer::on_receive;
    using RtpServer::on_timer;
};

iposix_addr sender(int i)
{
    static const char* const texts[] = {"127.0.0.1", "127.0.0.2", "::1", "10.1.2.3"};
    iposix_addr a;
    iposix_addr_make(&a, -1, texts[i & 3], 40000 + (i & 3));
    return a;
}

// Whether the datagram is a `Msg` record with the right sign.
template <typename Msg>
bool signed_record(const std::string& d, uint16_t type)
{
    System::ByteArray b(d);
    try {
        if (d.size() < 4 || (uint8_t)d[0] != RTP_KIND_COMMAND || d[1] != 0 || command_type(b) != type) return false;
        Msg msg;
        msg.unmarshal(b);
        return msg.sign == make_key_sign(kKey);
    } catch (const System::ByteError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    fuzz::Input in(data, size);
    uint32_t now = in.u32();
    Server server;
    server.set_clock([&now] { return now; });
    server.set_key(kKey);
    server.timeout = 1 + in.u16();

    while (!in.empty()) {
        uint8_t op = in.u8();
        int who = op & 3;
        switch ((op >> 2) % 5) {
        case 0:
        case 1: {
            std::string d = in.run16();
            iposix_addr from = sender(who);
            int before = server.client_count();
            System::ByteArray b(d);
            try {
                server.on_receive(b, -1, from);
            } catch (const System::ByteError&) {
            }
            int after = server.client_count();
            if (after > before) FUZZ_CHECK(signed_record<MsgRtpActive>(d, MSG_RTP_ACTIVE));
            if (after < before) FUZZ_CHECK(signed_record<MsgRtpFinish>(d, MSG_RTP_FINISH));
            break;
        }
        case 2:
            now += in.u16();
            server.update_time();
            server.on_timer();
            break;
        case 3: {
            auto packet = std::make_unique<RtpPacket>(RTP_PACKET_OVERHEAD + in.u8());
            server.broadcast(std::move(packet));
            break;
        }
        case 4:
            // a shrunk or grown resend history
            server.option(4100, (int16_t)in.u16());
            break;
        }
        QualitySummary summary;
        server.quality_summary(summary);
        server.get_quality(-1);
    }
    return 0;
}
