// loopback_host: a game host for one machine. Streams the access units of an
// Annex-B H.264/HEVC file at the file's frame rate, and the packets of an
// Ogg/Opus file at their times, to media clients on 127.0.0.1.
//
//   loopback_host --video FILE [--audio FILE] [--port N] [--user NAME]
//                 [--password TEXT] [--loss PERCENT] [--loop]
//                 [--control-port N [--control-transport enet|tcp|quicknet]
//                  [--control-script FILE]]
//
// Port 0 (the default) picks a free port; the first line printed names it.
// The media key is made from the user name and password exactly as the
// client makes it. Streaming starts when the first client is admitted and
// ends with the files (or never, with --loop).
//
// With --control-port the host also serves the control channel on that
// port (ENet over UDP by default, TCP, or QuickNet over UDP): every client
// message is printed as a "control: ..." line, the time-statistics message
// is answered, and the host messages of the control script are sent once a
// client connects. A client's key-frame request is answered at once with
// the file's next key unit, the units before it skipped, as a real host
// encodes a key frame at once; a request the last key unit already answers
// is not.
//
// Printed: the broadcaster's line for each client that comes or goes, and
// one traffic line per second; on standard error one line per frame that
// cannot be sent, with its size (and the largest frame sent, when that is
// what it passed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "source/FramePush.h"
#include "source/LunaVideo.h"
#include "source/MediaTrace.h"
#include "loopback_host/control_session.h"
#include "loopback_host/media_reader.h"
#include "network/trace.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::atomic<bool> g_stop{false};

// A request-IDR packet (which names no frame) that comes this soon after a
// key unit was sent was made before the client had that unit (the client
// asks so as it starts): the unit answers it. On loopback a key unit of a
// 1080p stream, its re-sent datagrams included, arrives well within this.
constexpr int64_t kKeyUnitAnswersMs = 100;

void on_signal(int) { g_stop = true; }

// The broadcaster's client life-cycle lines ("new client from: ...",
// "... finish, removed", "... timeout, removed") go to standard output.
void enable_client_lines()
{
    trace_open(nullptr, true);
    trace_set_mask(LunaLight::TRACE_SERVER_SESSION, 1);
}

struct Options {
    std::string video, audio, user, password;
    int port = 0;
    int loss = 0;
    bool loop = false;
    int controlPort = -1;  // no control server
    loopback::ControlTransport controlTransport = loopback::ControlTransport::Enet;
    std::string controlScript;
};

int usage(const char* why)
{
    std::fprintf(
        stderr,
        "loopback_host: %s\n"
        "usage: loopback_host --video FILE [--audio FILE] [--port N] [--user NAME]\n"
        "                     [--password TEXT] [--loss PERCENT] [--loop]\n"
        "                     [--control-port N [--control-transport enet|tcp|quicknet] [--control-script FILE]]\n",
        why);
    return 2;
}

bool parse_int(const char* text, int lo, int hi, int& out)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A stream source that rewinds when asked to loop.
template <class Reader>
struct Source {
    Reader reader;
    std::string path;
    bool loop = false;
    bool done = true;
    loopback::MediaUnit unit;
    int64_t offset = 0;  // time added to unit times after rewinds
    int64_t last = 0;

    bool open()
    {
        if (path.empty()) return true;
        if (!reader.open(path)) return false;
        done = false;
        advance();
        return true;
    }

    void advance()
    {
        if (reader.next(unit)) {
            last = unit.time_ms;
            return;
        }
        if (!reader.error().empty()) std::fprintf(stderr, "loopback_host: %s\n", reader.error().c_str());
        if (loop && reader.error().empty() && reader.open(path) && reader.next(unit)) {
            offset += last + 40;
            return;
        }
        done = true;
    }

    int64_t due() const { return offset + unit.time_ms; }

    // Skips to the next key unit and makes it due at `now`: the count of
    // units skipped (the source is done when no key unit follows).
    int skip_to_key(int64_t now)
    {
        int skipped = 0;
        while (!done && !unit.key) {
            advance();
            ++skipped;
        }
        if (!done) offset = now - unit.time_ms;
        return skipped;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                usage((std::string(name) + " needs a value").c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--video") opt.video = value("--video");
        else if (a == "--audio") opt.audio = value("--audio");
        else if (a == "--user") opt.user = value("--user");
        else if (a == "--password") opt.password = value("--password");
        else if (a == "--port") {
            if (!parse_int(value("--port"), 0, 65535, opt.port)) return usage("bad port");
        } else if (a == "--loss") {
            if (!parse_int(value("--loss"), 0, 100, opt.loss)) return usage("bad loss percentage");
        } else if (a == "--loop") opt.loop = true;
        else if (a == "--control-port") {
            if (!parse_int(value("--control-port"), 1, 65535, opt.controlPort)) return usage("bad control port");
        } else if (a == "--control-transport") {
            std::string t = value("--control-transport");
            if (t == "enet") opt.controlTransport = loopback::ControlTransport::Enet;
            else if (t == "tcp") opt.controlTransport = loopback::ControlTransport::Tcp;
            else if (t == "quicknet") opt.controlTransport = loopback::ControlTransport::Quicknet;
            else return usage("control transport must be enet, tcp or quicknet");
        } else if (a == "--control-script") opt.controlScript = value("--control-script");
        else return usage(("unknown argument " + a).c_str());
    }
    if (opt.video.empty()) return usage("--video is required");
    if (opt.controlPort < 0 && !opt.controlScript.empty()) return usage("--control-script needs --control-port");
    std::vector<loopback::ScriptStep> script;
    if (!opt.controlScript.empty()) {
        std::ifstream file(opt.controlScript);
        if (!file) return usage(("cannot read " + opt.controlScript).c_str());
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        if (!loopback::parse_control_script(text.str(), &script, &error)) return usage(error.c_str());
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    av_log_set_level(AV_LOG_ERROR);

    Source<loopback::VideoFileReader> video;
    video.path = opt.video;
    video.loop = opt.loop;
    if (!video.open()) {
        std::fprintf(stderr, "loopback_host: %s\n", video.reader.error().c_str());
        return 1;
    }
    Source<loopback::OpusFileReader> audio;
    audio.path = opt.audio;
    audio.loop = opt.loop;
    if (!audio.open()) {
        std::fprintf(stderr, "loopback_host: %s\n", audio.reader.error().c_str());
        return 1;
    }

    // Loopback only: the socket is ours, the broadcaster borrows it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(opt.port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        std::fprintf(stderr, "loopback_host: cannot bind 127.0.0.1:%d: %s\n", opt.port, std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);

    // The key is never printed.
    std::string key = opt.user.empty() ? std::string() : LunaLight::make_signature(opt.password, opt.user);
    LunaLight::LunaVideo host;
    host.set_key(key);
    if (host.start(0, &fd, 1) != 0) {
        std::fprintf(stderr, "loopback_host: cannot start the broadcaster\n");
        close(fd);
        return 1;
    }
    if (opt.loss > 0) host.option(LunaLight::RtpServer::OPTION_LOSS, opt.loss);
    enable_client_lines();
    loopback::ControlSession control;
    if (opt.controlPort > 0) {
        std::string error;
        if (!control.start(opt.controlTransport, static_cast<uint16_t>(opt.controlPort), script, &error)) {
            std::fprintf(stderr, "loopback_host: %s\n", error.c_str());
            host.stop();
            close(fd);
            return 1;
        }
        std::printf("control on 0.0.0.0:%d\n", opt.controlPort);
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(local.sin_port));

    auto wait = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    };

    // Streaming starts with the first admitted client.
    while (!g_stop && host.client_count() == 0) {
        host.poll();
        wait(20);
    }

    int64_t start = now_ms(), report = start + 1000, end_at = -1;
    int frames = 0, packets = 0;
    int64_t sentUnits = 0;     // the stream's frame number is this + 1
    int64_t lastKeyAt = -1;    // ms from the start when a key unit was last sent
    int64_t lastKeyFrame = 0;  // its frame number in the stream
    int answeredBefore = 0;    // requests the key unit just sent answered
    AsyncNet::SocketUdp::Stats last{};
    while (!g_stop) {
        int64_t t = now_ms() - start;
        // An invalidation names the newest frame the client had: one older
        // than the last key unit was sent before that unit reached it.
        const loopback::KeyFrameRequests asked = control.take_key_frame_requests();
        const bool stale = lastKeyAt >= 0 &&
                           (!asked.invalidation || asked.newestSeen < static_cast<uint64_t>(lastKeyFrame)) &&
                           (!asked.strict || t - lastKeyAt < kKeyUnitAnswersMs);
        if (!asked.any() || video.done) {
            // nothing to answer
        } else if (stale) {
            ++answeredBefore;
        } else {
            const int skipped = video.skip_to_key(t);
            if (video.done)
                std::printf("key frame requested: no key unit follows in the file (%d units skipped)\n", skipped);
            else
                std::printf("key frame requested: frame %lld is a key unit, %d units skipped\n",
                            static_cast<long long>(sentUnits + 1), skipped);
        }
        while (!video.done && video.due() <= t) {
            const size_t size = video.unit.bytes.size();
            int rc = host.push_video(video.unit.bytes.data(), static_cast<int>(size), 0, 0);
            if (rc == LunaLight::FramePush::PUSH_TOO_MANY)
                std::fprintf(stderr,
                             "loopback_host: frame refused: %zu bytes, past the largest frame sent (%d bytes)\n", size,
                             LunaLight::FRAME_PUSH_MAX_FRAME);
            else if (rc != 0) std::fprintf(stderr, "loopback_host: frame refused: %zu bytes (%d)\n", size, rc);
            else ++frames, ++sentUnits;
            if (video.unit.key) {
                lastKeyAt = t;
                lastKeyFrame = sentUnits;
            }
            video.advance();
        }
        while (!audio.done && audio.due() <= t) {
            if (host.push_audio(audio.unit.bytes.data(), static_cast<int>(audio.unit.bytes.size())) == 0) ++packets;
            audio.advance();
        }
        host.poll();
        int64_t now = now_ms();
        if (now >= report) {
            AsyncNet::SocketUdp::Stats st{};
            host.get_stats(st);
            std::printf("traffic: clients=%d frames=%d audio=%d sent=%llu datagrams %llu bytes\n", host.client_count(),
                        frames, packets, static_cast<unsigned long long>(st.sent_packets - last.sent_packets),
                        static_cast<unsigned long long>(st.sent_bytes - last.sent_bytes));
            last = st;
            frames = packets = 0;
            report += 1000;
        }
        if (video.done && audio.done) {
            if (end_at < 0 && answeredBefore > 0)
                std::printf("key frame requests answered by the key unit sent just before them: %d\n", answeredBefore);
            // Stay a little longer to answer the last retransmission requests.
            if (end_at < 0) end_at = now + 1000;
            if (now >= end_at) break;
        }
        int64_t next = report;
        if (!video.done && start + video.due() < next) next = start + video.due();
        if (!audio.done && start + audio.due() < next) next = start + audio.due();
        int ms = static_cast<int>(next - now);
        wait(ms < 0 ? 0 : (ms > 20 ? 20 : ms));
    }
    control.stop();
    host.stop();
    close(fd);
    std::printf("done\n");
    return 0;
}
