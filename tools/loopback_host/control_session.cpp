/*
 * Runs the loopback host's control channel: it parses a control script into host messages, prints
 * each client message, answers statistics and title reports, and records key-frame requests. The
 * server-thread callbacks (on_system, on_stream, on_message) first rebuild each incoming message
 * into one layout, with the big-endian size at 0 and the type at 2; then describe_control_message
 * prints it and the answers are sent. g_requests and g_title are shared between threads under
 * their own mutexes; g_clients is bumped by the new-client hook. ControlSession::start installs
 * the handlers and clears that state before it starts the server thread and the script thread.
 * stop clears running_, wakes the server and joins both threads.
 */
#include "loopback_host/control_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "control/message/ctrl_b64.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_enet.h"
#include "hostside/ctrl_server_quicknet.h"
#include "hostside/ctrl_tcp_server.h"
#include "system/imemdata.h"

namespace loopback {
namespace {

// The size field and most client fields are big-endian; lengths, statistics and invalidation
// frames are little-endian. For le64, bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }
// This writes the message size field: 721 becomes 0x02 0xD1.
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// A text field within the message, shown printable and cut.
std::string text_at(const uint8_t* m, int length, int offset, int count)
{
    std::string out;
    // Reading stops at the first NUL, at the end of the received bytes, or after count characters.
    // Control bytes and 0x7F show as '.', while bytes from 0x80 up pass through unchanged, so
    // UTF-8 text stays readable.
    for (int i = offset; i < length && i < offset + count && m[i]; i++)
        out += (m[i] >= 0x20 && m[i] < 0x7F) || m[i] >= 0x80 ? char(m[i]) : '.';
    return out;
}

// A field read past the received bytes reads as zero.
struct View {
    const uint8_t* m;
    int n;
    // A field must lie wholly inside the n bytes. A 4-byte read at offset 6 of a 9-byte message
    // gives 0, since 6 + 4 > 9.
    bool has(int offset, int width) const { return offset + width <= n; }
    uint32_t u8(int o) const { return has(o, 1) ? m[o] : 0; }
    uint32_t b16(int o) const { return has(o, 2) ? be16(m + o) : 0; }
    uint32_t b32(int o) const { return has(o, 4) ? be32(m + o) : 0; }
    uint32_t l32(int o) const { return has(o, 4) ? le32(m + o) : 0; }
    uint64_t l64(int o) const { return has(o, 8) ? le64(m + o) : 0; }
};

using Bytes = std::vector<uint8_t>;

// The bytes of a hexadecimal text (spaces skipped), from `least` to `most`
// of them; false when it is not that.
bool bytes_of_hex(const std::string& text, size_t least, size_t most, Bytes* out)
{
    // Spaces are dropped first, so "0a 1b" and "0a1b" give the same two bytes.
    std::string hex;
    for (char ch : text)
        if (ch != ' ') hex += ch;
    // An odd digit count, a byte count outside least..most, or any non-hex character rejects the
    // text. A least of 0 lets an empty text through.
    if (hex.size() % 2 || hex.size() < 2 * least || hex.size() > 2 * most ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    // *out is cleared only after the whole text has passed the checks, so a rejected text leaves
    // it as it was.
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) out->push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

// Every host message starts with its total size (big-endian) at 0-1 and its type at 2. All other
// bytes, byte 3 included, start as zero.
std::vector<uint8_t> host_message(uint8_t type, size_t size)
{
    std::vector<uint8_t> m(size, 0);
    put_be16(m.data(), uint16_t(size));
    m[2] = type;
    return m;
}

std::vector<uint8_t> text_message(uint8_t type, const std::string& text)
{
    // 4-7 length (little-endian), the text and a NUL.
    std::vector<uint8_t> m = host_message(type, 8 + text.size() + 1);
    // The clipboard length counts the trailing NUL and the title length does not. For "hi" the
    // clipboard gets 3 and the title gets 2, in an 11-byte message.
    put_le32(m.data() + 4, uint32_t(text.size() + (type == SDL_EVENT_MSGTYPE_CLIPBOARD_S2C ? 1 : 0)));
    std::memcpy(m.data() + 8, text.data(), text.size());
    return m;
}

// A type-34 picture offer (721 bytes): port text at 7, the remote path at
// 19 in standard Base64 (the path itself is the name in the file-body
// Base64), the folder text at 209.
std::vector<uint8_t> picture_offer(uint16_t port, const std::string& name, const std::string& folder)
{
    // The 511-byte folder field at 209 ends at 719, so the last of the 721 bytes stays zero.
    std::vector<uint8_t> m = host_message(SDL_EVENT_MSGTYPE_SAVEPICTURE2_S2C, 721);
    const std::string portText = std::to_string(port);
    std::memcpy(m.data() + 7, portText.data(), portText.size());
    // A name of at most 100 bytes fits the 190-byte field twice encoded.
    const std::string path = b64_encode(name.data(), name.size());
    char remote[256];
    std::memcpy(m.data() + 19, remote, size_t(ibase64_encode(path.data(), ilong(path.size()), remote)));
    // The folder text is cut at 511 bytes, and the zero fill ends it.
    std::memcpy(m.data() + 209, folder.data(), std::min<size_t>(folder.size(), 511));
    return m;
}

// A type-20 export message with `length` data bytes of the pattern.
std::vector<uint8_t> export_message(uint8_t state, const std::string& name, const std::string& account, uint32_t flags,
                                    size_t length)
{
    // The state (0 open, 1 data, 2 close) goes at 4 and the 16-bit little-endian data length at
    // 5-6. Then come the name at 7, the account at 103, flags at 200 and data from 231. The script
    // limits of 95 and 96 bytes keep the name and account inside their fields.
    std::vector<uint8_t> m = host_message(SDL_EVENT_MSGTYPE_EXPORTFILE_S2C, 231 + length);
    m[4] = state;
    m[5] = uint8_t(length);
    m[6] = uint8_t(length >> 8);
    std::memcpy(m.data() + 7, name.data(), name.size());
    std::memcpy(m.data() + 103, account.data(), account.size());
    put_be32(m.data() + 200, flags);
    // The pattern starts again at 'a' in each message.
    for (size_t i = 0; i < length; i++) m[231 + i] = uint8_t('a' + i % 26);
    return m;
}

// Open, the data in messages of at most 768 bytes (one repeated step and
// the rest), close.
void export_steps(const std::string& text, const std::string& name, const std::string& account, uint32_t flags,
                  size_t bytes, std::vector<ScriptStep>* steps)
{
    constexpr size_t kChunk = 768;
    ScriptStep step;
    step.text = text + " (open)";
    step.message = export_message(0, name, account, flags, 0);
    steps->push_back(step);
    // For 2000 bytes: one data step sent twice (1536 bytes), a 464-byte rest step, then close. For
    // exactly 1536 there is no rest step, and for 0 only open and close.
    if (bytes >= kChunk) {
        step.text = text + " (data)";
        step.message = export_message(1, name, account, flags, kChunk);
        step.repeat = int(bytes / kChunk);
        steps->push_back(step);
    }
    if (bytes % kChunk != 0) {
        step.text = text + " (rest)";
        step.message = export_message(1, name, account, flags, bytes % kChunk);
        // The same step object is reused, so repeat must go back to 1 here and before close.
        // Otherwise the data step's count would carry over.
        step.repeat = 1;
        steps->push_back(step);
    }
    step.text = text + " (close)";
    step.message = export_message(2, name, account, flags, 0);
    step.repeat = 1;
    steps->push_back(step);
}

// The format attribute checks the arguments at compile time. This function becomes the control
// library's log sink in start.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...)
{
    char line[1100];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    std::printf("control-server: %s\n", line);
}

// Noted by the server thread, taken by the main thread; g_requestLock
// guards g_requests.
std::mutex g_requestLock;
// Requests only add up: flags are only set and newestSeen only grows. take_key_frame_requests
// resets them to the defaults.
KeyFrameRequests g_requests;

void note_key_frame_request(const uint8_t* message, int length);

// The host's title: the last one the script sent, answered again to each
// title report of the client's. A client drops a title that comes before
// its window is made and reports its own until one reaches it, as it does
// to a real host. Set by the script thread, read by the server thread;
// g_titleLock guards g_title.
std::mutex g_titleLock;
// This holds the whole SETTITLE message as last sent, or stays empty when the script has sent
// none.
std::vector<uint8_t> g_title;

// Server-thread handlers: each prints the message, answers statistics and
// notes key-frame requests.
void on_message(const uint8_t* message, int length)
{
    // Each message is printed before any answer to it is sent.
    std::printf("%s\n", describe_control_message(message, length).c_str());
    if (is_key_frame_request(message, length)) note_key_frame_request(message, length);
    if (length > 2 && message[2] == SDL_EVENT_MSGTYPE_TIMESTATIC_C2S) {
        // An empty answer (a message shorter than 16 bytes) sends nothing.
        std::vector<uint8_t> answer = statistics_answer(message, length, uint32_t(getpid()));
        if (!answer.empty()) ctrl_server_sendmsg(answer.data(), int(answer.size()));
    }
    if (length > 2 && message[2] == SDL_EVENT_MSGTYPE_TITLEINFO_C2S) {
        std::vector<uint8_t> title;
        {
            // The copy is taken under the lock and sent after it is released, so the script thread
            // is not held up by the send.
            std::lock_guard<std::mutex> lock(g_titleLock);
            title = g_title;
        }
        if (!title.empty() && ctrl_server_sendmsg(title.data(), int(title.size())) > 0) {
            std::printf("control: title answered\n");
            std::fflush(stdout);
        }
    }
}
void on_system(const uint8_t* message, int length)
{
    // The dispatch hands the size field over in host order: show the
    // message as it came.
    std::vector<uint8_t> copy(message, message + length);
    // The size field is rebuilt from the delivered length, so the printed size always equals the
    // bytes received.
    put_be16(copy.data(), uint16_t(length));
    if (length >= CTRLSYS_NETREPORT_SIZE && copy[3] == CTRLSYS_SUBTYPE_NETREPORT) {
        // ... and the network report's six values in host order too.
        for (int i = 0; i < 6; i++) {
            uint32_t value;
            // memcpy reads each host-order word without an aligned load. put_be32 stores it
            // big-endian, and describe then reads it with b32.
            std::memcpy(&value, copy.data() + 4 + 4 * i, sizeof value);
            put_be32(copy.data() + 4 + 4 * i, value);
        }
    }
    on_message(copy.data(), length);
}
void on_stream(const uint8_t* payload, int length)
{
    // A 4-byte header (size, STREAM type) is put before the payload, so the packet code lands at
    // 4-5 for stream_code and describe.
    std::vector<uint8_t> copy = host_message(CTRLSYS_MSGTYPE_STREAM, size_t(length) + 4);
    std::memcpy(copy.data() + 4, payload, size_t(length));
    on_message(copy.data(), int(copy.size()));
}

// This is only ever counted up; the script thread waits for it to leave zero.
std::atomic<int> g_clients{0};
void on_new_client() { g_clients++; }

}  // namespace

namespace {

// The stream message's packet codes that ask for a key frame.
constexpr uint16_t kRequestIdrCode = 0x0305;
// The codes are read little-endian from bytes 4-5, so 0x0301 arrives as 01 03.
constexpr uint16_t kInvalidateCode = 0x0301;

// The packet code of a stream message, 0 when it carries none.
uint16_t stream_code(const View& v)
{
    // Other types, or a stream message too short for a code, give 0, which matches neither request
    // code.
    if (v.u8(2) != CTRLSYS_MSGTYPE_STREAM || !v.has(4, 2)) return 0;
    return uint16_t(v.u8(4) | v.u8(5) << 8);
}

void note_key_frame_request(const uint8_t* message, int length)
{
    View v{message, length};
    std::lock_guard<std::mutex> lock(g_requestLock);
    // This is only called after is_key_frame_request, so any code other than request-IDR here is
    // an invalidation.
    if (stream_code(v) == kRequestIdrCode) {
        g_requests.strict = true;
    } else {
        g_requests.invalidation = true;
        // The range's last frame sits at 14 (describe shows first=6, last=14). max keeps the
        // newest across several invalidations arriving in any order.
        g_requests.newestSeen = std::max<uint64_t>(g_requests.newestSeen, v.l64(14));
    }
}

}  // namespace

bool is_key_frame_request(const uint8_t* message, int length)
{
    View v{message, length};
    const uint16_t code = stream_code(v);
    return code == kRequestIdrCode || code == kInvalidateCode;
}

std::string describe_control_message(const uint8_t* message, int length)
{
    View v{message, length};
    char line[700];
    int type = int(v.u8(2));
    int size = int(v.b16(0));
    const char* name = "unknown";
    std::string fields;
    // Each field text is added after a space. A part is cut at 600 characters and the finished
    // line at 700.
    auto add = [&](const char* format, auto... values) {
        char part[600];
        std::snprintf(part, sizeof part, format, values...);
        fields += ' ';
        fields += part;
    };
    switch (type) {
    case SDL_EVENT_MSGTYPE_KEY_C2S:
        name = "key";
        add("pressed=%u repeat=%u scancode=%u keycode=%u unicode=%u mod=0x%x", v.u8(4), v.u8(6), v.b16(7), v.b32(9),
            v.b32(13), v.b16(17));
        break;
    case SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S:
        name = "button";
        add("pressed=%u button=%u x=%u y=%u clicks=%u", v.u8(4), v.u8(5), v.b16(8), v.b16(10), v.u8(3));
        break;
    case SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S:
        name = "motion";
        // Relative motion is signed 16-bit, so 0xFFFE shows as -2.
        add("x=%u y=%u relx=%d rely=%d state=%u relative=%u", v.b16(8), v.b16(10), int(int16_t(v.b16(12))),
            int(int16_t(v.b16(14))), v.u8(6), v.u8(7));
        break;
    case SDL_EVENT_MSGTYPE_WHEEL_C2S:
        name = "wheel";
        add("first=%d second=%d", int(int16_t(v.b16(8))), int(int16_t(v.b16(10))));
        break;
    case SDL_EVENT_MSGTYPE_TEXTINPUT_C2S:
        name = "text";
        add("unicode=U+%04X", v.b32(8));
        break;
    case SDL_EVENT_MSGTYPE_CLIPBOARD_C2S:
        name = "clipboard";
        add("length=%u text=\"%s\"", v.l32(4), text_at(message, length, 8, 60).c_str());
        break;
    case SDL_EVENT_MSGTYPE_TITLEINFO_C2S:
        name = "title";
        add("length=%u text=\"%s\"", v.l32(4), text_at(message, length, 8, 120).c_str());
        break;
    case SDL_EVENT_MSGTYPE_TIMESTATIC_C2S:
        name = "statistics";
        {
            float loss = 0;
            // The loss float's bits are copied out of the little-endian word at 48. It stays 0
            // when the message has fewer than 52 bytes.
            if (v.has(48, 4)) {
                uint32_t bits = v.l32(48);
                std::memcpy(&loss, &bits, sizeof loss);
            }
            // Only the signature's start: enough to tell messages apart.
            add("sendtime=%llu index=%u latency=%u kbytes=%u fps=%u loss=%.2f signature=%s...",
                static_cast<unsigned long long>(v.l64(4)), v.l32(12), v.l32(36), v.l32(40), v.l32(44), double(loss),
                text_at(message, length, 180, 4).c_str());
        }
        break;
    case SDL_EVENT_MSGTYPE_STOPENCODE_C2S:
        name = "stop-encode";
        break;
    case SDL_EVENT_MSGTYPE_STARTENCODE_C2S:
        name = "start-encode";
        break;
    case SDL_EVENT_MSGTYPE_LAUNCHER_C2S:
        name = "launcher";
        add("code=%u text=\"%s\"", v.l32(24), text_at(message, length, 28, 60).c_str());
        break;
    case SDL_EVENT_MSGTYPE_RESOURCE_INFO_C2S:
        name = "resource-info";
        break;
    case CTRLSYS_MSGTYPE_STREAM:
        // A bitrate needs 10 bytes: the code at 4-5 and kbps at 6-9.
        if (v.has(4, 6) && stream_code(v) == CTRLSYS_CODE_BITRATE) {
            name = "bitrate";
            add("kbps=%u", v.l32(6));
        } else if (stream_code(v) == kRequestIdrCode) {
            name = "key-frame-request";
        } else if (stream_code(v) == kInvalidateCode) {
            name = "invalidate";
            add("first=%llu last=%llu", static_cast<unsigned long long>(v.l64(6)),
                static_cast<unsigned long long>(v.l64(14)));
        } else {
            name = "stream";
            // The payload count leaves out the 4-byte header.
            add("payload=%d", length - 4);
        }
        break;
    case CTRLSYS_MSGTYPE_SYSTEM:
        // System messages carry their subtype at byte 3.
        switch (v.u8(3)) {
        case CTRLSYS_SUBTYPE_FRAMERATE:
            name = "framerate";
            add("fps=%u", v.u8(4));
            break;
        case CTRLSYS_SUBTYPE_EMPTY:
            name = "system-empty";
            break;
        case CTRLSYS_SUBTYPE_NETREPORT:
            name = "netreport";
            add("values=%u,%u,%u,%u,%u,%u", v.b32(4), v.b32(8), v.b32(12), v.b32(16), v.b32(20), v.b32(24));
            break;
        default:
            name = "system";
            add("subtype=%u", v.u8(3));
        }
        break;
    default:
        break;
    }
    std::snprintf(line, sizeof line, "control: %s type=%d size=%d length=%d%s", name, type, size, length,
                  fields.c_str());
    return line;
}

std::vector<uint8_t> statistics_answer(const uint8_t* message, int length, uint32_t hostPid)
{
    // The echoed fields end at byte 16, so shorter messages get no answer.
    if (!message || length < 16) return {};
    // Send time and index echoed; the latencies, versions and balance of a
    // real host are not known here and stay zero.
    std::vector<uint8_t> answer = host_message(SDL_EVENT_MSGTYPE_GETSTATIC_S2C, 262);
    // The 8-byte send time and 4-byte index are copied to the same offsets 4-15 they had in the
    // request.
    std::memcpy(answer.data() + 4, message + 4, 12);
    put_le32(answer.data() + 32, hostPid);
    const char version[] = "loopback";
    // sizeof counts the NUL, so 9 bytes are written at 52.
    std::memcpy(answer.data() + 52, version, sizeof version);
    return answer;
}

bool parse_control_script(const std::string& text, std::vector<ScriptStep>* steps, std::string* error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // This sets *error with the line number and raw line, then returns false, so each check can
    // return fail(...) at once.
    auto fail = [&](const std::string& why) {
        *error = "control script line " + std::to_string(number) + ": " + why + ": " + line;
        return false;
    };
    // Empty words, trailing characters and out-of-range values all fail: with lo 0, "12x" and "-5"
    // are rejected.
    auto number_of = [](const std::string& word, long lo, long hi, long* out) {
        char* end = nullptr;
        long value = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end || value < lo || value > hi) return false;
        *out = value;
        return true;
    };
    while (std::getline(lines, line)) {
        number++;
        // The CR is dropped so CRLF scripts parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string body = line.substr(start);
        size_t space = body.find(' ');
        std::string word = body.substr(0, space);
        // rest keeps inner spaces, which title and clipboard use whole. Other steps use only the
        // first words, and b.empty() checks reject extra ones.
        std::string rest = space == std::string::npos ? "" : body.substr(space + 1);
        std::istringstream words(rest);
        std::string a, b, c;
        words >> a >> b >> c;
        ScriptStep step;
        step.text = body;
        long value = 0, x = 0, y = 0;
        if (word == "wait") {
            // The upper limit, 600000 ms, is ten minutes.
            if (!number_of(a, 0, 600000, &value) || !b.empty()) return fail("wait needs milliseconds");
            step.waitMs = int(value);
        } else if (word == "title" || word == "clipboard") {
            // 480 bytes keeps the message at most 8 + 480 + 1 = 489 bytes.
            if (rest.empty() || rest.size() > 480) return fail("needs a text of 1 to 480 bytes");
            step.message =
                text_message(word == "title" ? SDL_EVENT_MSGTYPE_SETTITLE_S2C : SDL_EVENT_MSGTYPE_CLIPBOARD_S2C, rest);
        } else if (word == "cursor") {
            if (!number_of(a, 0, 65535, &value) || !b.empty()) return fail("cursor needs an index");
            step.message = host_message(SDL_EVENT_MSGTYPE_SETCURSOR_S2C, 8);
            // The index is a big-endian value at 4 in an 8-byte message.
            put_be16(step.message.data() + 4, uint16_t(value));
        } else if (word == "showcursor" || word == "swapmouse") {
            if (!number_of(a, 0, 1, &value) || !b.empty()) return fail("needs 0 or 1");
            step.message = host_message(
                word == "showcursor" ? SDL_EVENT_MSGTYPE_SHOWCURSOR_S2C : SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C, 8);
            step.message[4] = uint8_t(value);
        } else if (word == "textinput") {
            step.message = host_message(SDL_EVENT_MSGTYPE_TEXTINPUT_S2C, 20);
            if ((a == "start" || a == "stop") && b.empty()) {
                // start/stop put 1 or 0 at 8 and leave 4 zero. pos puts 1 at 4 and X and Y at 8
                // and 12.
                put_be32(step.message.data() + 8, a == "start" ? 1 : 0);
            } else if (a == "pos" && number_of(b, 0, 65535, &x) && number_of(c, 0, 65535, &y)) {
                put_be32(step.message.data() + 4, 1);
                put_be32(step.message.data() + 8, uint32_t(x));
                put_be32(step.message.data() + 12, uint32_t(y));
            } else {
                return fail("textinput needs start, stop or pos X Y");
            }
        } else if (word == "quit") {
            if (!number_of(a, -2147483647L - 1, 2147483647L, &value) || !b.empty()) return fail("quit needs a code");
            step.message = host_message(SDL_EVENT_MSGTYPE_POSTQUITMSG_S2C, 8);
            // Negative codes go out as two's complement little-endian: -1 becomes FF FF FF FF.
            put_le32(step.message.data() + 4, uint32_t(value));
        } else if (word == "offer") {
            std::string d, e;
            words >> d >> e;
            if (!number_of(a, 1, 65535, &value) || b.empty() || b.size() > 100 || c.empty() || c.size() > 511 ||
                (!d.empty() && !number_of(d, 1, 100000, &x)) || !e.empty())
                return fail("offer needs a port, a name, a folder and an optional count");
            step.message = picture_offer(uint16_t(value), b, c);
            step.repeat = d.empty() ? 1 : int(x);
        } else if (word == "export") {
            std::string d, e;
            words >> d >> e;
            long flags = 0, bytes = 0;
            if (a.empty() || a.size() > 95 || b.empty() || b.size() > 96 || !number_of(c, 0, 0x7FFFFFFF, &flags) ||
                !number_of(d, 0, 1L << 30, &bytes) || !e.empty())
                return fail("export needs a name, an account, flags and a size");
            // "-" stands for no account. export_steps pushes its own steps, so continue skips the
            // push below.
            export_steps(body, a, b == "-" ? "" : b, uint32_t(flags), size_t(bytes), steps);
            continue;
        } else if (word == "raw") {
            // Raw bytes are sent exactly as given; their size field is not rewritten.
            if (!bytes_of_hex(rest, 1, CTRLMSG_MAX_SIZE, &step.message))
                return fail("raw needs 1 to 1024 bytes in hexadecimal");
        } else if (word == "flood") {
            // The body's hexadecimal is what follows the count and the type.
            std::string more;
            // Everything after the type is taken, so the hex may contain spaces. For "flood 10 13
            // 01 02 03", c is "01" and more is "02 03".
            std::getline(words >> std::ws, more);
            Bytes tail;
            if (!number_of(a, 1, kFloodMaxCount, &value) || !number_of(b, 0, 255, &x) ||
                !bytes_of_hex(c + more, 0, CTRLMSG_MAX_SIZE - 3, &tail))
                return fail("flood needs a count, a type and at most 1021 bytes in hexadecimal");
            // The message is 3 + tail bytes, and the tail replaces the bytes from 3, subtype
            // first. Empty hex gives a 3-byte message.
            step.message = host_message(uint8_t(x), 3 + tail.size());
            std::copy(tail.begin(), tail.end(), step.message.begin() + 3);
            step.repeat = int(value);
        } else {
            return fail("unknown step");
        }
        steps->push_back(step);
    }
    return true;
}

namespace {

// Sends one message, waiting while the server queue is full (a client that
// reads slowly), at most 10 s or until the session stops; the last try
// logs the drop.
bool send_waiting(const std::vector<uint8_t>& message, const std::atomic<int>& running)
{
    // That is up to 5000 tries 2 ms apart, ending early once running drops to 0.
    for (int waited = 0; running && waited < 10000; waited += 2) {
        // A push returning the full byte count means it was queued; any other result is taken as a
        // full queue.
        if (ctrl_server_queue_push(message.data(), int(message.size())) == int(message.size())) {
            ctrl_server_wakeup();  // the TCP server waits for it
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // After the timeout or a stop, one direct send is tried.
    return ctrl_server_sendmsg(message.data(), int(message.size())) > 0;
}

}  // namespace

bool ControlSession::start(ControlTransport transport, uint16_t port, std::vector<ScriptStep> script,
                           std::string* error)
{
    // The queue must exist before the handlers or the server thread can use it. Failing here
    // leaves nothing installed.
    if (ctrl_server_queue_init(327680, CTRLMSG_MAX_SIZE) < 0) {
        *error = "cannot create the control server queue";
        return false;
    }
    ctrl_set_log_function(log_line);
    // One handler serves every system subtype from 0 to CTRLSYS_SUBTYPE_LAST.
    for (int subtype = 0; subtype <= CTRLSYS_SUBTYPE_LAST; subtype++) ctrlsys_set_handler(subtype, on_system);
    ctrlsys_set_raw_handler(on_stream);
    ctrl_server_set_replay_callback(on_message);
    ctrl_server_set_new_client_callback(on_new_client);
    // Requests and a title left over from an earlier session are dropped so they are not answered
    // again.
    take_key_frame_requests();
    {
        std::lock_guard<std::mutex> lock(g_titleLock);
        g_title.clear();
    }
    // This is set before either thread starts, since both loops test it first.
    running_ = 1;
    server_ = std::thread([this, port, transport] {
        ctrl_server_config config;
        config.port = port;
        // The server loop watches running_ through this pointer, so stop ends it.
        config.running = &running_;
        // Tcp runs the evpp thread, Quicknet its own, and any other value ENet.
        if (transport == ControlTransport::Tcp) ctrl_server_thread_evpp(&config);
        else if (transport == ControlTransport::Quicknet) ctrl_server_thread_quicknet(&config);
        else ctrl_server_thread_enet(&config);
    });
    // The script is copied into the thread, so it outlives this call.
    script_ = std::thread([this, script] {
        // The script starts with the first client.
        while (running_ && g_clients == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const ScriptStep& step : script) {
            if (!running_) return;
            if (step.message.empty()) {
                // Pauses go in 20 ms slices, so a stop cuts even a ten-minute wait short within
                // about 20 ms.
                for (int waited = 0; running_ && waited < step.waitMs; waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // The title is stored before it is sent, so a title report arriving meanwhile is
            // answered with it.
            if (step.message.size() > 2 && step.message[2] == SDL_EVENT_MSGTYPE_SETTITLE_S2C) {
                std::lock_guard<std::mutex> lock(g_titleLock);
                g_title = step.message;
            }
            int sent = 0;
            // sent counts successful sends. A step with repeat above 1 is logged as dropped when
            // any send failed.
            for (int i = 0; i < step.repeat && running_; i++) sent += send_waiting(step.message, running_) ? 1 : 0;
            if (step.repeat == 1)
                std::printf("control: script %s: %s\n", sent > 0 ? "sent" : "dropped", step.text.c_str());
            else
                std::printf("control: script %s: %s (%d of %d)\n", sent == step.repeat ? "sent" : "dropped",
                            step.text.c_str(), sent, step.repeat);
            std::fflush(stdout);
        }
    });
    return true;
}

KeyFrameRequests ControlSession::take_key_frame_requests()
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    // The copy and reset happen under one lock, so a request noted in between is neither lost nor
    // taken twice.
    KeyFrameRequests taken = g_requests;
    g_requests = KeyFrameRequests();
    return taken;
}

void ControlSession::stop()
{
    // The script thread is joined first; it may be inside send_waiting, which ends once running_
    // is 0. The joinable checks skip threads never started or already joined, as when the
    // destructor follows an explicit stop.
    running_ = 0;
    ctrl_server_wakeup();
    if (script_.joinable()) script_.join();
    if (server_.joinable()) server_.join();
}

}  // namespace loopback
