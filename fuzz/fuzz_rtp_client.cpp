// The media client's receive path, end to end over loopback: a plain UDP
// socket plays the host and sends fuzzed datagrams (media and commands) to
// a connected client, a second one plays a stranger, with fuzzed clock
// steps between polls, delivered through the queue or, with an odd start of
// the clock, to a sink. Only what the host sent is delivered, a sink gets
// the headers parsed as the bytes say, and the size query of receive bounds
// what receive writes. Runs of numbered datagrams (op 0xF8 and up) play a
// sender's resends, late copies, strays and restarts, and the host answers
// the client's announcements (op 0xF7): while the clock moves on less than
// the least quiet time, nothing is a new sender (no datagram, however far
// its number, starts the tracking over) and no number is delivered twice;
// start-overs are told to the hook at least START_OVER_MIN_MS apart, and
// never more than the client counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "source/RtpClient.h"

using namespace LunaLight;

namespace {

class Client : public RtpClient {
public:
    uint32_t now = 0;

protected:
    uint32_t clock_ms() const override { return now; }
};

// The host's socket, bound once per process to a free loopback port.
struct Host {
    int fd = -1;
    uint16_t port = 0;
    Host()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        FUZZ_CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(bind(fd, (sockaddr*)&a, sizeof a) == 0);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Host() { close(fd); }
    void send(const std::string& d, uint16_t to) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a);
    }
    // Reads (and forgets) what the client sent: activations, requests, reports.
    void drain() const
    {
        char buffer[2048];
        while (recv(fd, buffer, sizeof buffer, 0) >= 0) {
        }
    }
};

// Numbers delivered, with how often.
std::map<uint16_t, int> g_taken;

// The start-overs told: the client's clock at each.
struct Told {
    const RtpClient* client = nullptr;
    const uint32_t* now = nullptr;
    std::vector<uint32_t> at;
};

void told(void* context)
{
    Told& t = *static_cast<Told*>(context);
    if (!t.at.empty()) FUZZ_CHECK(*t.now - t.at.back() >= RtpClient::START_OVER_MIN_MS);
    t.at.push_back(*t.now);
    FUZZ_CHECK(t.client->restarts() == t.at.size());
}

void taken(const unsigned char* d, int size)
{
    if (size >= RTP_HEADER_SIZE) g_taken[(uint16_t)(d[6] << 8 | d[7])]++;
}

// Takes every queued datagram with a buffer of exactly the announced size.
void drain_client(Client& client, const std::set<std::string>& from_host)
{
    for (;;) {
        int size = client.receive(nullptr, 0);
        if (size < 0) {
            FUZZ_CHECK(size == -1 && client.queued() == 0);
            return;
        }
        std::vector<unsigned char> buffer((size_t)size + 1);
        FUZZ_CHECK(client.receive(buffer.data(), size) == size);
        FUZZ_CHECK(buffer[0] == RTP_KIND_MEDIA);
        FUZZ_CHECK(from_host.count(std::string((const char*)buffer.data(), (size_t)size)) == 1);
        taken(buffer.data(), size);
    }
}

// The sink's side: each datagram as poll hands it over.
struct Sunk {
    const std::set<std::string>* from_host = nullptr;
    int count = 0;
};

void take(void* context, std::unique_ptr<RtpPacket> packet)
{
    Sunk& sunk = *static_cast<Sunk*>(context);
    ++sunk.count;
    const unsigned char* d = packet->data.data();
    const int size = packet->data.size();
    FUZZ_CHECK(size >= RTP_HEADER_SIZE && d[0] == RTP_KIND_MEDIA);
    FUZZ_CHECK(sunk.from_host->count(std::string((const char*)d, (size_t)size)) == 1);
    taken(d, size);
    // parsed once, and what the bytes say
    FUZZ_CHECK(packet->rtp.sn == (uint16_t)(d[6] << 8 | d[7]));
    const bool video = d[1] == RTP_TYPE_VIDEO && size >= RTP_PACKET_OVERHEAD;
    FUZZ_CHECK(packet->parsed == (video ? RtpPacket::PARSED_VIDEO : RtpPacket::PARSED_RTP));
    if (video) {
        const uint32_t fec = (uint32_t)d[24] | (uint32_t)d[25] << 8 | (uint32_t)d[26] << 16 | (uint32_t)d[27] << 24;
        FUZZ_CHECK(packet->video.fec == fec && packet->index == fec_index(fec) && packet->count == fec_count(fec));
    }
}

// A media datagram with its header only: audio, transport number sn, the
// audio counter `seq`.
std::string numbered(uint16_t sn, uint16_t seq)
{
    const unsigned char h[RTP_HEADER_SIZE] = {RTP_KIND_MEDIA,
                                              RTP_TYPE_AUDIO,
                                              (unsigned char)(seq >> 8),
                                              (unsigned char)seq,
                                              0,
                                              0,
                                              (unsigned char)(sn >> 8),
                                              (unsigned char)sn,
                                              0,
                                              0,
                                              0,
                                              0};
    return std::string((const char*)h, sizeof h);
}

// Datagrams the runs of one input send at most.
constexpr int RUN_DATAGRAMS_MAX = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    static Host host;
    static Host stranger;
    std::set<std::string> from_host;
    fuzz::Input in(data, size);
    Client client;
    client.now = in.u32();
    client.option(RtpClient::OPTION_REPORT_INTERVAL, 1 + in.u8());
    // An odd start of the clock hands datagrams to a sink instead of the
    // queue (the corpus keeps its meaning).
    Sunk sunk;
    sunk.from_host = &from_host;
    if (client.now & 1) client.set_sink(take, &sunk);
    Told startOvers;
    startOvers.client = &client;
    startOvers.now = &client.now;
    client.set_start_over(told, &startOvers);
    FUZZ_CHECK(client.connect("127.0.0.1", host.port, "fuzz-session-key"));
    iposix_addr local;
    client.socket().local_address(local);
    uint16_t port = (uint16_t)iposix_addr_get_port(&local);

    g_taken.clear();
    uint64_t advanced = 0;  // the clock's steps since connect
    int datagrams = 0;
    int run_datagrams = 0;
    uint16_t last = 0xFFFF;
    while (!in.empty() && datagrams < 64) {
        uint8_t op = in.u8();
        if (op >= 0xF8) {
            // A run: i8 start (after the last number sent), u8 count - 1, u8
            // step; op bit 1 sends it twice, bit 2 with counters of a
            // restarted sender.
            const int start = (int8_t)in.u8();
            const int count = in.u8() + 1;
            const int step = in.u8();
            const uint16_t counters = (op & 4) ? 0x8000 : 0;
            const uint16_t first = (uint16_t)(last + 1 + start);
            for (int pass = 0; pass < ((op & 2) ? 2 : 1); pass++) {
                for (int i = 0; i < count && run_datagrams < RUN_DATAGRAMS_MAX; i++, run_datagrams++) {
                    const uint16_t sn = (uint16_t)(first + i * step);
                    const std::string d = numbered(sn, (uint16_t)(sn + counters));
                    host.send(d, port);
                    from_host.insert(d);
                    last = sn;
                }
            }
        } else if (op < 0xE0) {
            // up to a full shard; longer datagrams are no different here
            std::string d = in.run(in.u16() % 1500);
            if (d.empty()) continue;
            if (op < 0xD0) {
                host.send(d, port);
                from_host.insert(d);
            } else {
                stranger.send(d, port);
            }
            ++datagrams;
        } else if (op < 0xF0) {
            const uint16_t step = in.u16();
            client.now += step;
            advanced += step;
        } else if (op == 0xF7) {
            // MsgRtpActiveResp{0, now}: the host admits the client (again)
            std::string resp("\x03\x00\x02\x66\x00\x00\x00\x00", 8);
            for (int i = 0; i < 4; i++) resp += (char)(client.now >> (8 * i));
            host.send(resp, port);
        } else {
            drain_client(client, from_host);
        }
        if (op & 1) client.poll(0);
    }
    client.poll(0);
    drain_client(client, from_host);
    FUZZ_CHECK(client.restarts() == startOvers.at.size());
    // Less time than any quiet: whatever the numbers, no new sender.
    if (advanced < RtpClient::QUIET_MIN_MS) {
        FUZZ_CHECK(client.restarts() == 0);
        for (const auto& t : g_taken) FUZZ_CHECK(t.second == 1);
    }
    host.drain();
    stranger.drain();
    QualitySummary summary;
    client.quality(summary);
    client.close();
    host.drain();
    return 0;
}
