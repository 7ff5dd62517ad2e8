// The media client's receive path, end to end over loopback: a plain UDP
// socket plays the host and sends fuzzed datagrams (media and commands) to
// a connected client, a second one plays a stranger, with fuzzed clock
// steps between polls, delivered through the queue or, with an odd start of
// the clock, to a sink. Only what the host sent is delivered, a sink gets
// the headers parsed as the bytes say, and the size query of receive bounds
// what receive writes. Runs of numbered datagrams (op 0xF8 and up) play a
// sender's resends, late copies, strays and restarts, the host's stream
// (op 0xF2) its sound and pictures with their own counters, losses of one
// kind and restarts, forged datagrams from the host's address (op 0xF4)
// numbers and counters near the host's, and the host answers the client's
// announcements (op 0xF7): while the clock moves on less than the least
// quiet time over them, nothing is a new sender (no datagram, however far its
// number, starts the tracking over) and no datagram is delivered twice, nor
// a number but where an advance on it was undone (the sender's own datagram
// at a number a forger's advance took);
// start-overs are told to the hook at least START_OVER_MIN_MS apart, and
// never more than the client counts.
// After that prefix, the host sends a genuine stream (the tail): 800
// datagrams of consecutive transport numbers, one of sound for four of
// pictures, each kind's counter rising by one per datagram of its kind,
// with time stamps of their own, the client's clock 5 ms on per datagram
// and a poll after each, as the receive thread does; a host that answers
// (the tail spec says) answers each announcement of the client's first.
// Whatever came before, each of the last 200 is delivered exactly once, in
// the order sent.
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
#include "fuzz/handed_once.h"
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
    // Reads (and forgets) what the client sent: activations, requests,
    // reports. True when an announcement (MsgRtpActive) was among them.
    bool drain() const
    {
        unsigned char buffer[2048];
        bool announced = false;
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) return announced;
            if (n >= 4 && buffer[0] == RTP_KIND_COMMAND && buffer[1] == 0 &&
                (buffer[2] | buffer[3] << 8) == MSG_RTP_ACTIVE)
                announced = true;
        }
    }
};

// A datagram's transport number (bytes 6-7, big-endian); it has at least 8.
uint16_t number_of(const std::string& d) { return (uint16_t)((unsigned char)d[6] << 8 | (unsigned char)d[7]); }

// Numbers and datagrams delivered, with how often.
std::map<uint16_t, int> g_taken;
std::map<std::string, int> g_takenDatagrams;
// While the tail runs: every datagram delivered, in order.
bool g_inTail = false;
std::vector<std::string> g_tailTaken;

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
    g_takenDatagrams[std::string((const char*)d, (size_t)size)]++;
    if (g_inTail) g_tailTaken.emplace_back((const char*)d, (size_t)size);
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

// A media datagram of either kind: transport number sn, the kind's counter
// `seq`, time stamp ts; a video one (28 bytes) with a video header of a
// one-packet frame numbered by its counter.
std::string media(bool video, uint16_t sn, uint16_t seq, uint32_t ts)
{
    std::string d = numbered(sn, seq);
    d[1] = (char)(video ? RTP_TYPE_VIDEO : RTP_TYPE_AUDIO);
    for (int i = 0; i < 4; i++) d[8 + i] = (char)(ts >> (24 - 8 * i));
    if (!video) return d;
    unsigned char v[RTP_PACKET_OVERHEAD - RTP_HEADER_SIZE] = {};
    // little-endian: sindex, frame, flags, content size, info, fec word
    v[4] = (unsigned char)seq;
    v[5] = (unsigned char)(seq >> 8);
    v[8] = VIDEO_FLAG_DATA | VIDEO_FLAG_FIRST | VIDEO_FLAG_LAST;
    const uint32_t fec = fec_word(1, 0, 0);
    for (int i = 0; i < 4; i++) v[12 + i] = (unsigned char)(fec >> (8 * i));
    d.append((const char*)v, sizeof v);
    return d;
}

// A host's stream: one datagram of sound for four of pictures, the
// transport numbers consecutive, each kind's counter its own.
struct Stream {
    bool started = false;
    uint16_t sn = 0;
    uint16_t counter[2] = {0, 0};  // sound, pictures
    uint32_t ts = 0;
    uint32_t index = 0;

    void start(uint16_t first, uint16_t sound, uint16_t pictures, uint32_t stamps)
    {
        started = true;
        sn = first;
        counter[0] = sound;
        counter[1] = pictures;
        ts = stamps;
        index = 0;
    }
    bool video() const { return index % 5 != 0; }
    std::string next()
    {
        const bool v = video();
        const std::string d = media(v, sn, counter[v], ts);
        sn++;
        counter[v]++;
        ts++;
        index++;
        return d;
    }
};

// Datagrams the runs, the host's stream and the forgeries of one input send
// at most.
constexpr int RUN_DATAGRAMS_MAX = 4096;

// The tail: datagrams sent, the last ones delivered, the clock's step.
constexpr int TAIL_DATAGRAMS = 800;
constexpr int TAIL_DELIVERED = 200;
constexpr uint32_t TAIL_STEP_MS = 5;

// The host answers an announcement: MsgRtpActiveResp{0, the client's now}.
void answer(const Host& host, uint16_t port, uint32_t now)
{
    std::string resp("\x03\x00\x02\x66\x00\x00\x00\x00", 8);
    for (int i = 0; i < 4; i++) resp += (char)(now >> (8 * i));
    host.send(resp, port);
}

}  // namespace

// Input: the clock's start (u32; odd: a sink), the report interval - 1
// (u8), then ops: below 0xD0 a datagram from the host, below 0xE0 one from
// the stranger (u16 % 1500 bytes each); below 0xF0 a clock step (u16); 0xF0
// take the queue; 0xF2 the host's stream: count - 1 (u8), flags (u8; bit 0
// its sound lost on the way, bit 1 its pictures, bit 2 a restarted host: an
// i16 start after the last number sent follows, its counters from 0 and
// time stamps of its own); 0xF4 a datagram forged from the host's address:
// its number (i16 after the host's stream's next), kind (u8; bit 0
// pictures), counter (i16 after the host's next of that kind); 0xF6 ends
// the prefix (the tail spec follows); 0xF7 the host answers; 0xF8 and up a
// run (see below). An odd op polls after it. The last number sent is that
// of the last run, stream or forged datagram, or media datagram from the
// host. The host's stream starts, at its first use, right after it, its
// counters from 0.
// The tail spec: flags (u8; bit 0 the start absolute, bit 1 the host
// answers, bit 2 the counters relative), the first number (a u16, or an i16
// after the last number a media datagram of the host's address carried),
// the counters of sound and pictures (u16 each, or i16 each after the
// host's stream's next). Without it the tail starts right after the last
// number, its counters from 0 (a restarted host's), and the host does not
// answer. Inputs of before the tail read as they did, but for ops 0xF2,
// 0xF4 and 0xF6 (they took the queue) and a run after a datagram from the
// host (which now counts as sent); each now ends with the tail.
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
    const bool sink = client.now & 1;
    if (sink) client.set_sink(take, &sunk);
    Told startOvers;
    startOvers.client = &client;
    startOvers.now = &client.now;
    client.set_start_over(told, &startOvers);
    FUZZ_CHECK(client.connect("127.0.0.1", host.port, "fuzz-session-key"));
    iposix_addr local;
    client.socket().local_address(local);
    uint16_t port = (uint16_t)iposix_addr_get_port(&local);

    g_taken.clear();
    g_takenDatagrams.clear();
    g_tailTaken.clear();
    g_inTail = false;
    uint64_t advanced = 0;  // the clock's steps since connect
    int datagrams = 0;
    int run_datagrams = 0;
    uint16_t last = 0xFFFF;
    Stream stream;
    uint32_t stamps = 0x10000000;  // the host's time stamps, a restart's its own
    auto sent = [&](const std::string& d) {
        host.send(d, port);
        from_host.insert(d);
        last = number_of(d);
    };
    auto start_stream = [&]() {
        if (!stream.started) stream.start((uint16_t)(last + 1), 0, 0, stamps);
    };
    bool tail_spec = false;
    while (!in.empty() && datagrams < 64 && !tail_spec) {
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
                    sent(numbered(sn, (uint16_t)(sn + counters)));
                }
            }
        } else if (op < 0xE0) {
            // up to a full shard; longer datagrams are no different here
            std::string d = in.run(in.u16() % 1500);
            if (d.empty()) continue;
            if (op < 0xD0) {
                host.send(d, port);
                from_host.insert(d);
                if (d.size() >= RTP_HEADER_SIZE && d[0] == RTP_KIND_MEDIA) last = number_of(d);
            } else {
                stranger.send(d, port);
            }
            ++datagrams;
        } else if (op < 0xF0) {
            const uint16_t step = in.u16();
            client.now += step;
            advanced += step;
        } else if ((op & 0xFE) == 0xF2) {
            const int count = in.u8() + 1;
            const uint8_t flags = in.u8();
            if (flags & 4) {
                const int16_t start = (int16_t)in.u16();
                stamps += 0x01000000;
                stream.start((uint16_t)(last + 1 + start), 0, 0, stamps);
            }
            start_stream();
            for (int i = 0; i < count && run_datagrams < RUN_DATAGRAMS_MAX; i++, run_datagrams++) {
                const bool lost = (flags & (stream.video() ? 2 : 1)) != 0;
                const std::string d = stream.next();
                if (!lost) sent(d);
            }
        } else if ((op & 0xFE) == 0xF4) {
            start_stream();
            const int16_t at = (int16_t)in.u16();
            const bool video = in.u8() & 1;
            const int16_t counter = (int16_t)in.u16();
            if (run_datagrams < RUN_DATAGRAMS_MAX) {
                run_datagrams++;
                sent(media(video, (uint16_t)(stream.sn + at), (uint16_t)(stream.counter[video] + counter), 0));
            }
        } else if (op == 0xF6) {
            tail_spec = true;
        } else if (op == 0xF7) {
            answer(host, port, client.now);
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
        for (const auto& t : g_takenDatagrams) FUZZ_CHECK(t.second == 1);
        if (client.undone() == 0)
            for (const auto& t : g_taken) FUZZ_CHECK(t.second == 1);
    }

    // The tail: the host's genuine stream.
    uint8_t flags = 0;
    uint16_t first = (uint16_t)(last + 1);
    uint16_t counters[2] = {0, 0};
    if (tail_spec) {
        flags = in.u8();
        const uint16_t start = in.u16();
        first = (flags & 1) ? start : (uint16_t)(last + 1 + (int16_t)start);
        for (int k = 0; k < 2; k++) {
            const uint16_t c = in.u16();
            counters[k] = (flags & 4) ? (uint16_t)(stream.counter[k] + (int16_t)c) : c;
        }
    }
    Stream genuine;
    genuine.start(first, counters[0], counters[1], 0x7A000000);
    std::vector<std::string> tail;
    g_inTail = true;
    for (int i = 0; i < TAIL_DATAGRAMS; i++) {
        // what the client sent is read; an announcement answered first
        if (host.drain() && (flags & 2)) answer(host, port, client.now);
        const std::string d = genuine.next();
        sent(d);
        tail.push_back(d);
        client.now += TAIL_STEP_MS;
        client.poll(0);
        if (!sink) drain_client(client, from_host);
    }
    g_inTail = false;
    FUZZ_CHECK(client.restarts() == startOvers.at.size());
    // Each of the last ones delivered once, in the order sent.
    size_t at = 0;
    for (int i = TAIL_DATAGRAMS - TAIL_DELIVERED; i < TAIL_DATAGRAMS; i++)
        fuzz::checkHandedOnceAfter(g_tailTaken.size(), at, [&](size_t k) { return g_tailTaken[k] == tail[(size_t)i]; });

    host.drain();
    stranger.drain();
    QualitySummary summary;
    client.quality(summary);
    client.close();
    host.drain();
    return 0;
}
