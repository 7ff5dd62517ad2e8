// The media client's receive path, end to end over loopback: a plain UDP
// socket plays the host and sends fuzzed datagrams (media and commands) to
// a connected client, a second one plays a stranger, with fuzzed clock
// steps between polls, delivered through the queue or, with an odd start of
// the clock, to a sink. Only what the host sent is delivered, a sink gets
// the headers parsed as the bytes say, and the size query of receive bounds
// what receive writes. Runs of numbered datagrams (op 0xF8 and up) play a
// sender's resends, late copies and restarts: while every number the host
// used stays within the client's window, none lies before its first one,
// and each stands for one datagram, the client never starts its tracking
// over and takes no number twice.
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
    FUZZ_CHECK(client.connect("127.0.0.1", host.port, "fuzz-session-key"));
    iposix_addr local;
    client.socket().local_address(local);
    uint16_t port = (uint16_t)iposix_addr_get_port(&local);

    g_taken.clear();
    // the numbers the host used, each with the header it carried first
    std::map<uint16_t, std::string> numbers;
    int first_number = -1;  // the number of the host's first media datagram
    bool one_datagram_per_number = true;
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
                    if (first_number < 0) first_number = sn;
                    auto known = numbers.emplace(sn, d);
                    if (known.first->second != d) one_datagram_per_number = false;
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
                if (d.size() >= RTP_HEADER_SIZE && (uint8_t)d[0] == RTP_KIND_MEDIA) {
                    const uint16_t sn = (uint16_t)((uint8_t)d[6] << 8 | (uint8_t)d[7]);
                    if (first_number < 0) first_number = sn;
                    // a copy carries the same kind and counter
                    auto known = numbers.emplace(sn, d);
                    if (known.first->second.compare(0, 4, d, 0, 4) != 0) one_datagram_per_number = false;
                }
            } else {
                stranger.send(d, port);
            }
            ++datagrams;
        } else if (op < 0xF0) {
            client.now += in.u16();
        } else {
            drain_client(client, from_host);
        }
        if (op & 1) client.poll(0);
    }
    client.poll(0);
    drain_client(client, from_host);
    // Numbers within the window (no wrap), none before the first one, each
    // standing for one datagram: late copies and resends only, never a new
    // sender.
    if (one_datagram_per_number && !numbers.empty() && numbers.begin()->first == first_number &&
        numbers.rbegin()->first - numbers.begin()->first < (int)client.window()) {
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
