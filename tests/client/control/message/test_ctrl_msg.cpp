// Control-message builders, the Base64 variant and the host-message reader,
// checked against bytes made independently by a Python peer (struct and
// base64) at test time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/message/ctrl_b64.h"
#include "control/message/ctrl_host_msg.h"
#include "control/message/ctrl_msg.h"
#include "client/control/golden.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly n bytes from the start of a built message, so the comparison covers its fixed
// size and never the rest of the struct.
Bytes Take(const void* msg, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(msg);
    return Bytes(p, p + n);
}

std::string Text(size_t n, char base)
{
    std::string s;
    // Cycles through 26 letters from base, so Text(700, 'A') is 700 single-byte characters and any
    // cut lands on a character boundary.
    for (size_t i = 0; i < n; i++) s += char(base + i % 26);
    return s;
}

TEST(CtrlMsg, EveryBuilderMatchesThePythonPeer)
{
    const GoldenCases& g = Golden();
    // An empty error means the peer ran and printed cases; any other text names why it did not.
    ASSERT_EQ(g.error, "");

    struct Case {
        const char* name;
        std::function<Bytes()> build;
    };
    const Case cases[] = {
        {"key_down",
         [] {
             sdlmsg m;
             return Take(sdlmsg_build_key(&m, 1, 0x28, 13, 0x1001, 0, 1), SDLMSG_KEY_SIZE);
         }},
        {"key_up",
         [] {
             sdlmsg m;
             return Take(sdlmsg_build_key(&m, 0, 0x1E5, 0x40000052, 0, 0, 0), SDLMSG_KEY_SIZE);
         }},
        {"button",
         [] {
             sdlmsg m;
             return Take(sdlmsg_build_button(&m, 1, 3, 960, 540, 2, 2), SDLMSG_MOUSE_SIZE);
         }},
        {"motion",
         [] {
             sdlmsg m;
             return Take(sdlmsg_build_motion(&m, 100, 200, -5, 7, 0x105, 5), SDLMSG_MOUSE_SIZE);
         }},
        {"wheel",
         [] {
             sdlmsg m;
             return Take(sdlmsg_build_wheel(&m, -1, 1), SDLMSG_MOUSE_SIZE);
         }},
        {"textinput",
         [] {
             sdlmsg m;
             memset(&m, 0xAA, sizeof m);  // stale bytes must not leak out
             // No payload is passed, so every byte after the fields comes from the builder; any
             // 0xAA left over from the memset shows up as "aa" in the hex comparison.
             return Take(sdlmsg_build_command(&m, SDL_EVENT_MSGTYPE_TEXTINPUT_C2S, nullptr, 0, 0, 0x20AC, 1, 0),
                         SDLMSG_COMMAND_SIZE);
         }},
        {"command480",
         [] {
             Bytes payload(480);
             // A period of 251 ties each byte to its position, so a payload copied at any shift
             // that is not a multiple of 251 differs from the peer's bytes.
             for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i % 251);
             sdlmsg m;
             return Take(sdlmsg_build_command(&m, 33, payload.data(), 480, 1, 2, 0xFFFFFFFF, 0x01020304),
                         SDLMSG_COMMAND_SIZE);
         }},
        {"stream1",
         [] {
             uint8_t b = 7;
             ctrlmsg m;
             // The expected length is the payload plus 4 bytes: 1 gives 5 here, and 124 gives 128
             // below.
             return Take(ctrlsys_build_stream_packet(&m, CTRLSYS_MSGTYPE_STREAM, &b, 1), 5);
         }},
        {"stream124",
         [] {
             Bytes payload(124);
             for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i);
             ctrlmsg m;
             return Take(ctrlsys_build_stream_packet(&m, CTRLSYS_MSGTYPE_STREAM, payload.data(), 124), 128);
         }},
        {"bitrate6000",
         [] {
             ctrlmsg m;
             int payloadlen = 0;
             ctrlsys_build_bitrate(6000, &m, &payloadlen);
             // The builder reports only the payload length through its out parameter; the message
             // goes out with 4 more bytes.
             return Take(&m, size_t(payloadlen + 4));
         }},
        {"sys_empty",
         [] {
             ctrlsys_msg m;
             return Take(ctrlsys_build_empty(&m), CTRLSYS_EMPTY_SIZE);
         }},
        {"sys_framerate",
         [] {
             ctrlsys_msg m;
             return Take(ctrlsys_build_framerate(&m, 60), CTRLSYS_FRAMERATE_SIZE);
         }},
        {"sys_netreport",
         [] {
             // 0x7FFFFFFF and 0x80000000 sit on either side of the signed 32-bit limit, and 0 is
             // the low end, so each value's byte order and sign handling are checked.
             const uint32_t v[6] = {1, 2, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0};
             ctrlsys_msg m;
             return Take(ctrlsys_build_netreport(&m, v), CTRLSYS_NETREPORT_SIZE);
         }},
        {"clip_hello",
         [] {
             ctrlmsg m;
             ctrlmsg_build_clipboard(&m, "hello", 5);
             return Take(&m, CTRLMSG_CLIPBOARD_SIZE);
         }},
        {"clip_700",
         [] {
             std::string t = Text(700, 'A');
             ctrlmsg m;
             // 700 bytes are cut to 500.
             EXPECT_EQ(ctrlmsg_build_clipboard(&m, t.data(), t.size()), 500);
             return Take(&m, CTRLMSG_CLIPBOARD_SIZE);
         }},
        {"clip_euro_at_500",
         [] {
             std::string t = std::string(499, 'a') +
                             "\xE2\x82\xAC"
                             "tail";
             ctrlmsg m;
             // The 3-byte character would start at offset 499 and end at 502, past 500, so the
             // text stops before it at 499.
             EXPECT_EQ(ctrlmsg_build_clipboard(&m, t.data(), t.size()), 499);
             return Take(&m, CTRLMSG_CLIPBOARD_SIZE);
         }},
        {"clip_emoji_at_500",
         [] {
             std::string t = std::string(498, 'a') +
                             "\xF0\x9F\x98\x80"
                             "tail";
             ctrlmsg m;
             // The 4-byte character would occupy offsets 498 to 501, so the cut falls inside it
             // and the text stops at 498.
             EXPECT_EQ(ctrlmsg_build_clipboard(&m, t.data(), t.size()), 498);
             return Take(&m, CTRLMSG_CLIPBOARD_SIZE);
         }},
        {"title",
         [] {
             ctrlmsg m;
             ctrlmsg_build_titleinfo(&m, "Game 0 1280x720", 15);
             return Take(&m, CTRLMSG_TITLEINFO_SIZE);
         }},
        {"title_long",
         [] {
             std::string t = std::string(511, 't') + "\xC3\xA9" + std::string(100, 'x');
             ctrlmsg m;
             // The cut falls inside the 2-byte character that follows the 511 't' bytes, so the
             // title keeps only those 511 bytes.
             EXPECT_EQ(ctrlmsg_build_titleinfo(&m, t.data(), t.size()), 511);
             return Take(&m, CTRLMSG_TITLEINFO_SIZE);
         }},
        {"start_encode",
         [] {
             sdlmsg m;
             return Take(ctrlmsg_build_encode(&m, true), SDLMSG_COMMAND_SIZE);
         }},
        {"stop_encode",
         [] {
             sdlmsg m;
             return Take(ctrlmsg_build_encode(&m, false), SDLMSG_COMMAND_SIZE);
         }},
        {"launcher0",
         [] {
             // Value-initialized, so code is 0 and text is all zero bytes.
             ctrl_launcher_command c{};
             sdlmsg m;
             return Take(ctrlmsg_build_launcher(&m, &c), SDLMSG_COMMAND_SIZE);
         }},
        {"launcher7",
         [] {
             ctrl_launcher_command c{};
             c.code = 7;
             strcpy(c.text, "recharge");
             sdlmsg m;
             return Take(ctrlmsg_build_launcher(&m, &c), SDLMSG_COMMAND_SIZE);
         }},
    };
    // The names below are distinct and each must be found, so with equal counts the peer's cases
    // and these are the same set.
    EXPECT_EQ(std::size(cases), g.c2s.size()) << "every case of the peer is checked";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = g.c2s.find(c.name);
        ASSERT_NE(it, g.c2s.end());
        Bytes built = c.build();
        // Comparing hex strings makes a failure print both messages in readable form.
        EXPECT_EQ(Hex(built), Hex(it->second));
        // The size field always tells the length the message goes out with.
        ASSERT_GE(built.size(), 4u);
        // ctrlmsg_get_size reads the message's own size field; it must equal the number of bytes
        // Take copied.
        EXPECT_EQ(ctrlmsg_get_size(built.data()), built.size());
    }
}

TEST(CtrlMsg, OutOfRangeLengthsBuildNothing)
{
    Bytes payload(481, 1);
    sdlmsg s;
    ctrlmsg m;
    // A command payload of 481 bytes is refused, 480 is accepted, and a negative length is
    // refused.
    EXPECT_EQ(sdlmsg_build_command(&s, 33, payload.data(), 481, 0, 0, 0, 0), nullptr);
    EXPECT_NE(sdlmsg_build_command(&s, 33, payload.data(), 480, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(sdlmsg_build_command(&s, 33, payload.data(), -1, 0, 0, 0, 0), nullptr);
    // Stream packets take 1 to 124 payload bytes, as the cases above show; 0, 125 and -1 build
    // nothing.
    for (int len : {0, 125, -1}) {
        EXPECT_EQ(ctrlsys_build_stream_packet(&m, CTRLSYS_MSGTYPE_STREAM, payload.data(), len), nullptr) << len;
    }
    // An empty clipboard text yields length 0.
    EXPECT_EQ(ctrlmsg_build_clipboard(&m, "x", 0), 0);
}

TEST(CtrlMsg, Utf8CutStopsBeforeASplitCharacter)
{
    struct Case {
        std::string text;
        size_t max, expected;
    };
    const Case cases[] = {
        {"abcdef", 10, 6},  // short texts are whole
        {"abcdef", 3, 3},
        {"ab\xE2\x82\xAC"
         "c",
         3, 2},  // cut inside a 3-byte character
        {"ab\xE2\x82\xAC"
         "c",
         4, 2},
        {"ab\xE2\x82\xAC"
         "c",
         5, 5},                                              // the character just fits
        {"a\xF0\x9F\x98\x80", 4, 1},                         // inside a 4-byte character
        {std::string("\x80\x80\x80\x80\x80\x80", 6), 5, 5},  // not UTF-8: cut where asked
    };
    for (const Case& c : cases) {
        // The Hex dump of the text is printed on failure, so it shows which bytes were cut.
        EXPECT_EQ(ctrl_utf8_cut(c.text.data(), c.text.size(), c.max), c.expected)
            << Hex(Take(c.text.data(), c.text.size()));
    }
}

TEST(CtrlMsg, HostOrderTurnsTheInputFieldsAround)
{
    sdlmsg m;
    sdlmsg_build_key(&m, 1, 0x1234, 0x40000052, 0x0102, 0x20AC, 0);
    // The key fields sit at odd offsets (7, 9, 13 and 17), so they are read through memcpy rather
    // than through cast pointers.
    sdlmsg_to_host_order(&m);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    uint16_t scancode, mod;
    uint32_t key, unicode;
    memcpy(&scancode, p + 7, 2);
    memcpy(&key, p + 9, 4);
    memcpy(&unicode, p + 13, 4);
    memcpy(&mod, p + 17, 2);
    EXPECT_EQ(scancode, 0x1234);
    EXPECT_EQ(key, 0x40000052u);
    EXPECT_EQ(unicode, 0x20ACu);
    EXPECT_EQ(mod, 0x0102);

    sdlmsg_build_motion(&m, 640, 360, -3, 4, 1, 0);
    sdlmsg_to_host_order(&m);
    int16_t f[4];
    // Motion fields follow as four consecutive 16-bit values from offset 8; -3 comes back signed.
    memcpy(f, p + 8, sizeof f);
    EXPECT_EQ(f[0], 640);
    EXPECT_EQ(f[1], 360);
    EXPECT_EQ(f[2], -3);
    EXPECT_EQ(f[3], 4);

    sdlmsg_build_command(&m, SDL_EVENT_MSGTYPE_TEXTINPUT_C2S, nullptr, 0, 0, 0x20AC, 1, 0);
    sdlmsg_to_host_order(&m);
    uint32_t w[4];
    memcpy(w, p + 4, sizeof w);
    EXPECT_EQ(w[1], 0x20ACu);
    EXPECT_EQ(w[2], 1u);

    // Other kinds are left alone.
    sdlmsg_build_command(&m, 33, nullptr, 0, 0x01020304, 0, 0, 0);
    Bytes before = Take(&m, SDLMSG_COMMAND_SIZE);
    sdlmsg_to_host_order(&m);
    EXPECT_EQ(Take(&m, SDLMSG_COMMAND_SIZE), before);
    // A null message is accepted and does nothing.
    sdlmsg_to_host_order(nullptr);
}

TEST(CtrlB64, MatchesPythonBothWays)
{
    const GoldenCases& g = Golden();
    ASSERT_EQ(g.error, "");
    ASSERT_FALSE(g.b64.empty());
    for (const auto& [raw, text] : g.b64) {
        // Each peer pair is checked both ways: encoding the raw bytes gives the text, and decoding
        // the text gives the raw bytes back.
        EXPECT_EQ(b64_encode(raw.data(), raw.size()), text);
        std::string back = b64_decode(text.c_str());
        EXPECT_EQ(Bytes(back.begin(), back.end()), raw) << text;
    }
    EXPECT_EQ(b64_encode("abc", 3), "YWJj");
    // Decoding stops at the first character outside the alphabet, and a
    // lone final character yields nothing.
    EXPECT_EQ(b64_decode("YWJj/ZGVm"), "abc");
    EXPECT_EQ(b64_decode("YWJjZ"), "abc");
    // A null input decodes to an empty string.
    EXPECT_EQ(b64_decode(nullptr), "");
}

ctrl_host_message Parse(const Bytes& b)
{
    ctrl_host_message m;
    // The reader returns the type byte at offset 2 whenever at least 4 bytes arrived, and -1
    // otherwise.
    EXPECT_EQ(ctrl_parse_host_message(b.data(), b.size(), &m), b.size() >= 4 ? int(b[2]) : -1);
    return m;
}

TEST(CtrlHostMsg, ReadsTheFieldsOfEveryKind)
{
    const GoldenCases& g = Golden();
    ASSERT_EQ(g.error, "");
    auto msg = [&](const char* name) {
        auto it = g.s2c.find(name);
        EXPECT_NE(it, g.s2c.end()) << name;
        // A missing case yields empty bytes, so the parse of it fails visibly instead of throwing.
        return it == g.s2c.end() ? Bytes() : it->second;
    };

    ctrl_host_message m = Parse(msg("openurl"));
    EXPECT_EQ(m.kind, CTRL_HOST_OPENURL);
    EXPECT_EQ(m.text, "https://example.org/");

    m = Parse(msg("textinput"));
    EXPECT_EQ(m.kind, CTRL_HOST_TEXTINPUT);
    EXPECT_EQ(m.w[0], 1u);
    EXPECT_EQ(m.w[1], 300u);
    EXPECT_EQ(m.w[2], 400u);

    m = Parse(msg("warp"));
    EXPECT_EQ(m.x, 0x0580);
    EXPECT_EQ(m.y, 5);

    EXPECT_EQ(Parse(msg("showcursor")).flag, 1);
    EXPECT_EQ(Parse(msg("setcursor")).x, 64);

    const Bytes dyncursor = msg("dyncursor");  // the fragment points into it
    m = Parse(dyncursor);
    // declaredLength is the fragment length the message states, and here it matches the 8 bytes
    // that follow, so the message is not truncated.
    EXPECT_EQ(m.declaredLength, 8u);
    EXPECT_EQ(m.cursorNumber, 3);
    EXPECT_EQ(m.fragmentIndex, 1);
    EXPECT_EQ(m.fragmentFlag, 2);
    // m.data points into dyncursor, which must stay alive while it is read.
    EXPECT_EQ(Hex(m.data, m.dataLength), "0001020304050607");
    EXPECT_FALSE(m.truncated);

    m = Parse(msg("clipboard"));
    EXPECT_EQ(m.kind, CTRL_HOST_CLIPBOARD);
    EXPECT_EQ(m.text, "\xD6\xD0\xCE\xC4");  // GB 18030, passed on as it came

    m = Parse(msg("settitle"));
    EXPECT_EQ(m.text, "New title");

    m = Parse(msg("resize"));
    EXPECT_EQ(m.msgtype, STREAMING_EVENT_RESIZE_WINDOW_RSP);
    // Each byte of the 64-bit value differs, so a wrong byte order or a half-read value fails.
    EXPECT_EQ(m.time, 0x0102030405060708u);
    EXPECT_EQ(m.resizeWindowState, 3u);

    m = Parse(msg("game_other"));
    EXPECT_EQ(m.msgtype, 7u);
    EXPECT_EQ(m.value, 99u);

    m = Parse(msg("streaming_rsp"));
    EXPECT_EQ(m.msgtype, 1026u);
    EXPECT_EQ(m.result, 0xFFFFFFFEu);

    EXPECT_EQ(Parse(msg("sendimport")).text, "\xB5\xBC\xC8\xEB");
    m = Parse(msg("opendir"));
    EXPECT_EQ(m.kind, CTRL_HOST_SHELLOPENDIR);
    EXPECT_EQ(m.text, "save\\slot1");

    m = Parse(msg("statistics"));
    EXPECT_EQ(m.kind, CTRL_HOST_GETSTATIC);
    // 1700000000123 is above 2^32 (4294967296), so the field must be read as 64 bits.
    EXPECT_EQ(m.stats.sendTimeMs, 1700000000123u);
    EXPECT_EQ(m.stats.index, 20);
    EXPECT_EQ(m.stats.maxLatency, 50);
    EXPECT_EQ(m.stats.minLatency, 10);
    EXPECT_EQ(m.stats.avgLatency, 30);
    EXPECT_EQ(m.stats.encodeLatencyMs, 7);
    EXPECT_EQ(m.stats.hostPid, 4242);
    EXPECT_EQ(m.stats.version, "1.2.3");
    EXPECT_EQ(m.stats.user, "user");
    EXPECT_EQ(m.stats.zq5, "zq5");
    EXPECT_EQ(m.stats.taskId, "task-9");
    EXPECT_EQ(m.stats.bitrateKbps, 8000u);
    // 12.5 is exact in binary floating point, so equality holds.
    EXPECT_EQ(m.stats.balance, 12.5);
    EXPECT_FALSE(m.truncated);

    EXPECT_EQ(Parse(msg("swapmouse")).flag, 1);

    m = Parse(msg("savepicture"));
    EXPECT_EQ(m.kind, CTRL_HOST_SAVEPICTURE);
    EXPECT_EQ(m.picture.portText, "10080");
    // The remote path is kept as the text it arrived as, without decoding.
    EXPECT_EQ(m.picture.remotePath, "YWJjZA==");
    EXPECT_EQ(m.picture.folderText, "pics\\a.pn");
    EXPECT_FALSE(m.truncated);

    // The field is unsigned; its bit pattern read as int32_t gives -3.
    EXPECT_EQ(int32_t(Parse(msg("postquit")).value), -3);

    m = Parse(msg("resource"));
    EXPECT_EQ(m.msgtype, 2u);
    EXPECT_EQ(m.value, 5u);
    EXPECT_EQ(m.text, "bob");

    m = Parse(msg("voice"));
    EXPECT_EQ(m.kind, CTRL_HOST_VOICE);
    EXPECT_EQ(m.dataLength, CTRL_VOICE_COMMAND_SIZE);

    // A type the reader does not handle still parses, with kind CTRL_HOST_IGNORED.
    EXPECT_EQ(Parse(msg("ignored9")).kind, CTRL_HOST_IGNORED);
}

TEST(CtrlHostMsg, NeverReadsPastTheBytesReceived)
{
    const GoldenCases& g = Golden();
    ASSERT_EQ(g.error, "");

    // A size field and a text length that claim far more than arrived.
    ctrl_host_message m = Parse(g.s2c.at("lying_size"));
    // Both size fields are kept as received, but the text holds only the bytes that actually
    // arrived.
    EXPECT_EQ(m.sizeField, 0xFFFF);
    EXPECT_EQ(m.declaredLength, 0xFFFFFFFFu);
    EXPECT_EQ(m.text, "ab");

    // Every message cut at every length: each cut is copied to a buffer of
    // exactly that size, so AddressSanitizer sees any read past its end.
    for (const auto& [name, whole] : g.s2c) {
        // n runs up to whole.size() inclusive, so the whole message is checked too.
        for (size_t n = 0; n <= whole.size(); n++) {
            Bytes cut(whole.begin(), whole.begin() + long(n));
            ctrl_host_message part;
            // An empty cut passes nullptr explicitly, so the reader is also checked with a null
            // pointer and length 0.
            int type = ctrl_parse_host_message(cut.empty() ? nullptr : cut.data(), n, &part);
            if (n < 4) {
                EXPECT_EQ(type, -1) << name << " cut to " << n;
                continue;
            }
            // The type comes from byte 2 even when the rest of the message is cut off.
            EXPECT_EQ(type, whole[2]);
            // Any data the reader hands back must lie inside the cut buffer.
            EXPECT_LE(part.dataLength, n);
            if (part.dataLength > 0) {
                EXPECT_GE(part.data, cut.data());
                EXPECT_LE(part.data + part.dataLength, cut.data() + n);
            }
        }
    }
    ctrl_host_message shortStats;
    const Bytes& stats = g.s2c.at("statistics");
    // At 255 bytes the bitrate has arrived but the balance has not, so the balance stays 0.0 and
    // the message is marked truncated.
    ctrl_parse_host_message(stats.data(), 255, &shortStats);
    EXPECT_TRUE(shortStats.truncated);
    EXPECT_EQ(shortStats.stats.balance, 0.0);
    EXPECT_EQ(shortStats.stats.bitrateKbps, 8000u);

    // A picture offer cut inside its remote path keeps what arrived of it.
    ctrl_host_message shortPicture;
    // The cut at 23 bytes keeps the whole port text and the first four characters of the remote
    // path, and the folder text does not arrive at all.
    ctrl_parse_host_message(g.s2c.at("savepicture").data(), 23, &shortPicture);
    EXPECT_TRUE(shortPicture.truncated);
    EXPECT_EQ(shortPicture.picture.portText, "10080");
    EXPECT_EQ(shortPicture.picture.remotePath, "YWJj");
    EXPECT_EQ(shortPicture.picture.folderText, "");
}

}  // namespace
