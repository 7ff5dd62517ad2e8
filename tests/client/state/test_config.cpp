// Configuration store, file reader, URL parser and the stream record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "state/main_state.h"
#include "common/temp_dir.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "system/cxlog.h"

namespace {

// Reads a top-level value through the C getter into a 16384-byte buffer, which is large enough for
// the 8187-character value of the long-line case. A null return from the getter becomes nullopt,
// which the tables below use to mean the key must not be stored.
std::optional<std::string> Get(const char* key)
{
    char buffer[16384];
    if (qx_config_get_string(key, buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

TEST(ConfigReader, LineRules)
{
    // Each case loads one file into an emptied store. The result is the count that load returns,
    // and key/value is one lookup made afterwards.
    struct Case {
        const char* name;
        std::string text;
        int result;  // lines read, or -1
        const char* key;
        std::optional<std::string> value;
    };
    // The long line is "k = " plus 8200 x. By the expected numbers, the first piece keeps 4 + 8187
    // = 8191 characters. The 13 x left over become a second line without '=' that sets nothing,
    // hence a count of 2.
    const std::string longValue(8187, 'x');
    const Case cases[] = {
        {"comment", "title = My Game # comment\n", 1, "title", "My Game"},
        {"semicolon", "key = a;b\n", 1, "key", "a"},
        {"double slash", "key = a//b\n", 1, "key", "a"},
        {"only first slash counts", "key = a/b//c\n", 1, "key", "a/b//c"},
        {"url value", "key = http://x\n", 1, "key", "http:"},
        {"no key", "   = value\n", 1, "", std::nullopt},
        {"no value", "key =\n", 1, "key", std::nullopt},
        {"bracket key", "[video] = x\n", 1, "[video]", std::nullopt},
        {"bracket value", "key = [x]\n", 1, "key", std::nullopt},
        {"no equals", "key value\n", 1, "key value", std::nullopt},
        {"crlf", "key = v\r\nother = w\r\n", 2, "key", "v"},
        {"blanks", "  key\t=\t spaced value  \n", 1, "key", "spaced value"},
        {"later wins", "key = 1\nkey = 2\n", 2, "key", "2"},
        {"first equals splits", "a = b = c\n", 1, "a", "b = c"},
        {"no newline at end", "key = last", 1, "key", "last"},
        // A line longer than the read buffer is read in pieces.
        {"long line", "k = " + std::string(8200, 'x') + "\n", 2, "k", longValue},
        {"map entry", "video-specific[preset] = fast\n", 1, "video-specific", ""},
        {"map without key", "video-specific[] = x\n", -1, "video-specific", std::nullopt},
        {"map without bracket", "video-specific[preset = x\n", -1, "video-specific", std::nullopt},
        {"text after bracket", "video-specific[a]b = x\nlater = 1\n", -1, "later", std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Clearing before each case keeps a value left by an earlier case, such as 'key', from
        // satisfying a later lookup.
        qx_config_clear();
        std::string file = dir.Write("case.conf", c.text);
        EXPECT_EQ(qx_config_load(file.c_str()), c.result) << c.name;
        EXPECT_EQ(Get(c.key), c.value) << c.name;
    }
    // The map entry went into the sub-key map, not the value.
    qx_config_clear();
    dir.Write("map.conf", "video-specific[preset] = fast\nvideo-specific[crf] = 23\n");
    ASSERT_EQ(qx_config_load((dir.path() + "/map.conf").c_str()), 2);
    // Two lines with the same base key fill one map with two sub-keys, and mapget_int parses '23'
    // from the stored text.
    EXPECT_EQ(qx_config_map_size("video-specific"), 2);
    char buffer[64];
    ASSERT_NE(qx_config_mapget_string("video-specific", "preset", buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "fast");
    EXPECT_EQ(qx_config_mapget_int("video-specific", "crf"), 23);
    // Asking for an absent sub-key finds nothing and adds nothing.
    EXPECT_EQ(qx_config_mapget_string("video-specific", "tune", buffer, sizeof buffer), nullptr);
    EXPECT_EQ(qx_config_map_size("video-specific"), 2);
    EXPECT_EQ(qx_config_has_mapkey("video-specific", "tune"), 0);
    // A file that cannot be opened and a null path both give -1.
    EXPECT_EQ(qx_config_load((dir.path() + "/missing.conf").c_str()), -1);
    EXPECT_EQ(qx_config_load(nullptr), -1);
}

TEST(ConfigReader, TypedGetters)
{
    qx_config_clear();
    struct IntCase {
        const char* value;
        long expected;
    };
    // get_int behaves like strtol with base 0: '0x' means hex and a leading 0 means octal. Digits
    // stop at the first non-digit, so '27015/app' gives 27015, and text with no digits or a
    // missing key gives 0.
    for (const IntCase& c : {IntCase{"0x10", 16}, {"010", 8}, {"abc", 0}, {"-42", -42}, {"27015/app", 27015}}) {
        qx_config_set("n", c.value);
        EXPECT_EQ(qx_config_get_int("n"), c.expected) << c.value;
    }
    EXPECT_EQ(qx_config_get_int("missing"), 0);

    struct BoolCase {
        const char* value;
        int defaultValue;
        int expected;
    };
    // Words match regardless of case. Anything not recognised as true or false, like 'maybe',
    // returns the default passed in, as does a missing key.
    for (const BoolCase& c : {BoolCase{"Enabled", 0, 1},
                              {"YES", 0, 1},
                              {"1", 0, 1},
                              {"y", 0, 1},
                              {"enable", 0, 1},
                              {"true", 0, 1},
                              {"False", 1, 0},
                              {"no", 1, 0},
                              {"Disable", 1, 0},
                              {"0", 1, 0},
                              {"maybe", 1, 1},
                              {"maybe", 0, 0}}) {
        qx_config_set("b", c.value);
        EXPECT_EQ(qx_config_get_bool("b", c.defaultValue), c.expected) << c.value;
    }
    EXPECT_EQ(qx_config_get_bool("missing", 1), 1);

    // get_ints stops at the first token that is not a number, so 'x' ends the list after 1, 2 and
    // -3, and 5 is never read. The count argument caps how many are stored.
    qx_config_set("list", "1 0x2 -3 x 5");
    int values[8] = {};
    EXPECT_EQ(qx_config_get_ints("list", values, 8), 3);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], -3);
    EXPECT_EQ(qx_config_get_ints("list", values, 2), 2);

    qx_config_set("text", "abcdef");
    // A 4-byte buffer holds three characters plus the terminator, so 'abcdef' comes back cut to
    // 'abc'.
    char small[4];
    EXPECT_STREQ(qx_config_get_string("text", small, sizeof small), "abc");
    // With a null buffer the getter returns a heap copy of the full value, which the caller must
    // release with free.
    char* copy = qx_config_get_string("text", nullptr, 0);
    EXPECT_STREQ(copy, "abcdef");
    std::free(copy);
    EXPECT_EQ(qx_config_get_string("missing", small, sizeof small), nullptr);

    // Map cursors walk the sub-keys in byte order; a plain set empties the map.
    qx_config_mapset("m", "b", "2");
    qx_config_mapset("m", "a", "1");
    // mapreset moves the cursor of map 'm' to its first sub-key. mapkey and mapvalue read at the
    // cursor, and mapnextkey advances it, returning null past the last.
    qx_config_mapreset("m");
    char key[8], value[8];
    EXPECT_STREQ(qx_config_mapkey("m", key, sizeof key), "a");
    EXPECT_STREQ(qx_config_mapvalue("m", value, sizeof value), "1");
    EXPECT_STREQ(qx_config_mapnextkey("m", key, sizeof key), "b");
    EXPECT_EQ(qx_config_mapnextkey("m", key, sizeof key), nullptr);
    qx_config_set("m", "plain");
    EXPECT_EQ(qx_config_is_map("m"), 0);

    qx_config_clear();
    qx_config_set("y", "1");
    qx_config_set("x", "1");
    // The store-wide iterator walks top-level keys in the same byte order, so 'x' comes first
    // though 'y' was set first. The clear beforehand leaves only these two keys.
    qx_config_iter_reset();
    EXPECT_STREQ(qx_config_iter_key(), "x");
    EXPECT_STREQ(qx_config_iter_next(), "y");
    EXPECT_EQ(qx_config_iter_next(), nullptr);
}

TEST(ConfigReader, IncludesAndCycles)
{
    TempDir dir;
    mkdir((dir.path() + "/sub").c_str(), 0755);
    dir.Write("sub/more.conf", "from-more = 1\n");
    dir.Write("abs.conf", "from-abs = 2\n");
    dir.Write("twice.conf", "counter = again\n");
    // Relative to the including file's folder, or absolute; the same file may
    // be included twice one after the other.
    std::string main =
        dir.Write("sub/main.conf", "include = more.conf\ninclude = " + dir.path() +
                                       "/abs.conf\ninclude = ../twice.conf\ninclude = ../twice.conf\nlast = 3\n");
    qx_config_clear();
    // The count of 5 is the lines of main.conf alone; lines read from included files are not added
    // to it.
    EXPECT_EQ(qx_config_load(main.c_str()), 5);
    EXPECT_EQ(Get("from-more"), "1");
    EXPECT_EQ(Get("from-abs"), "2");
    EXPECT_EQ(Get("counter"), "again");
    EXPECT_EQ(Get("last"), "3");

    // Each pair is written as a.conf and b.conf in one folder, and loading a.conf must fail. The
    // four cases are a file including itself, two files including each other, a loop whose paths
    // are spelled differently, and an include of a file that does not exist.
    struct Case {
        const char* name;
        const char* first;
        const char* second;
    };
    const Case failing[] = {
        {"self", "include = a.conf\n", "x = 1\n"},
        {"two files", "include = b.conf\n", "include = a.conf\n"},
        {"through a longer path", "include = ./b.conf\n", "include = ../" /* filled below */},
        {"missing file", "include = nowhere.conf\n", "x = 1\n"},
    };
    for (const Case& c : failing) {
        std::string second = c.second;
        // The third case points back to a.conf as '../<temp folder name>/a.conf', which names the
        // same file only once the path is resolved, so the loop is caught even though the two
        // spellings differ.
        if (second == "include = ../") {
            // base is the last component of the temp folder's path, taken after its final '/'.
            std::string base = dir.path().substr(dir.path().rfind('/') + 1);
            second += base + "/a.conf\n";
        }
        dir.Write("a.conf", c.first);
        dir.Write("b.conf", second);
        qx_config_clear();
        EXPECT_EQ(qx_config_load((dir.path() + "/a.conf").c_str()), -1) << c.name;
    }
}

TEST(ConfigReader, StreamUrl)
{
    // name, port and live555 are the values parse_url must leave under server-name, server-port
    // and media-protocol-live555; nullopt means the key is not written.
    struct Case {
        const char* url;
        int result;
        std::optional<std::string> name, port, live555;
    };
    const std::string digits(70, '7');
    // The scheme is matched without regard to case, and only rtsp and vantor are accepted; rtsp
    // sets the live555 flag to 'true', vantor to 'false'. The port is the run of digits after ':',
    // so '12ab' gives '12' and a bare ':' gives an empty port. A ':' after the first '/' belongs
    // to the path, and an empty host or a missing '//' fails.
    const Case cases[] = {
        {"rtsp://host:27015/app", 0, "host", "27015", "true"},
        {"VANTOR://10.0.0.2", 0, "10.0.0.2", std::nullopt, "false"},
        {"RtSp://h/path:99", 0, "h", std::nullopt, "true"},
        {"vantor://h:12ab", 0, "h", "12", "false"},
        {"vantor://h:", 0, "h", "", "false"},
        {"http://host:80", -1, std::nullopt, std::nullopt, std::nullopt},
        {"rtsp:/host", -1, std::nullopt, std::nullopt, std::nullopt},
        {"rtsp://", -1, std::nullopt, std::nullopt, std::nullopt},
        {"rtsp://:554", -1, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        qx_config_clear();
        // A failed parse writes none of the keys, which the nullopt expectations check against the
        // cleared store.
        EXPECT_EQ(qx_config_parse_url(c.url), c.result) << c.url;
        EXPECT_EQ(Get("server-name"), c.name) << c.url;
        EXPECT_EQ(Get("server-port"), c.port) << c.url;
        EXPECT_EQ(Get("media-protocol-live555"), c.live555) << c.url;
        if (c.result == 0) {
            // On success the whole URL text is stored unchanged under server-url.
            EXPECT_EQ(Get("server-url"), c.url);
        }
    }
    qx_config_clear();
    // A 70-digit port is cut to 63 characters rather than rejected.
    std::string longPort = "rtsp://h:" + digits;
    ASSERT_EQ(qx_config_parse_url(longPort.c_str()), 0);
    EXPECT_EQ(Get("server-port")->size(), 63u);
    EXPECT_EQ(qx_config_parse_url(nullptr), -1);
}

TEST(StreamRecord, DefaultsRangesAndPackedPorts)
{
    // With an empty store, parse fills every field from its fallback for a missing key. The
    // protocol numbers 17 and 6 used here are the IP numbers for UDP and TCP.
    qx_rtsp_config record;
    qx_config_clear();
    ASSERT_EQ(qx_rtsp_config_parse(&record), 0);
    EXPECT_STREQ(record.object, "/streaming");
    EXPECT_STREQ(record.title, "Real-Time Streaming Game");
    EXPECT_STREQ(record.display, ":0");
    EXPECT_EQ(record.controlEnabled, 1);
    EXPECT_EQ(record.serverPort, 0);
    EXPECT_EQ(record.controllerPort, 10000);
    EXPECT_EQ(record.videoPort, 0);
    EXPECT_EQ(record.audioPort, 10000);
    EXPECT_EQ(record.videoFps, 30);
    EXPECT_EQ(record.audioBitrate, 1024000);
    EXPECT_EQ(record.audioSampleRate, 48000);
    EXPECT_EQ(record.audioChannels, 2);
    EXPECT_EQ(record.sendMouseMotion, 1);
    EXPECT_EQ(record.proto, 17);
    EXPECT_EQ(record.controlProto, 17);
    EXPECT_STREQ(record.mediaPassword, "");
    EXPECT_EQ(qx_rtsp_config_parse(nullptr), -1);

    // Initial values before parsing differ from the defaults of missing keys.
    ASSERT_EQ(qx_rtsp_config_init(&record), 0);
    EXPECT_EQ(record.videoFps, 24);
    EXPECT_EQ(record.audioSampleRate, 44100);
    EXPECT_EQ(record.serverPort, 554);
    EXPECT_EQ(record.controllerPort, 555);

    struct Setting {
        const char* key;
        const char* value;
    };
    // server-port and control-port each hold two ports packed as upper * 100000 + lower.
    // server-port 1000027015 gives videoPort 27015 and audioPort 10000, and control-port
    // 2000027015 gives serverPort 27015 and controllerPort 20000. Zero channels fall back to 2,
    // the title is cut to 255 characters, and 'no' turns mouse-motion sending off.
    qx_config_clear();
    const std::string longTitle(300, 't');
    for (const Setting& s : {Setting{"video-fps", "120"},
                             {"server-port", "1000027015"},
                             {"control-port", "2000027015"},
                             {"streaming-manager-port", "70000"},
                             {"proto", "tcp"},
                             {"control-proto", "tcp"},
                             {"video-renderer", "software"},
                             {"audio-channels", "0"},
                             {"media_passwd", "s3cret"},
                             {"title", longTitle.c_str()},
                             {"control-send-mouse-motion", "no"}})
        qx_config_set(s.key, s.value);
    qx_config_mapset("video-specific", "preset", "fast");
    qx_config_mapset("video-specific", "crf", "23");
    qx_config_mapset("video-specific", "empty", "");
    ASSERT_EQ(qx_rtsp_config_parse(&record), 0);
    EXPECT_EQ(record.videoFps, 120);
    EXPECT_EQ(record.videoPort, 27015);
    EXPECT_EQ(record.audioPort, 10000);
    EXPECT_EQ(record.serverPort, 27015);
    EXPECT_EQ(record.controllerPort, 20000);
    // managerPort keeps 70000, even though the next test shows this value is logged as invalid.
    EXPECT_EQ(record.managerPort, 70000);
    EXPECT_EQ(record.proto, 6);
    EXPECT_EQ(record.controlProto, 6);
    EXPECT_EQ(record.softwareRenderer, 1);
    EXPECT_EQ(record.audioChannels, 2);
    EXPECT_EQ(record.sendMouseMotion, 0);
    EXPECT_STREQ(record.mediaPassword, "s3cret");
    EXPECT_EQ(std::string(record.title), std::string(255, 't'));
    // Sub-key entries are flattened into key, value pairs in byte order, and the sub-key with an
    // empty value is left out.
    EXPECT_EQ(record.videoSpecific, (std::vector<std::string>{"crf", "23", "preset", "fast"}));

    // 121 is not accepted and falls back to 30, while 120 was kept. With control off, serverPort
    // is 554, the value init gives, not the 27015 left by the previous parse on the same record.
    qx_config_set("video-fps", "121");
    qx_config_set("control-enabled", "false");
    ASSERT_EQ(qx_rtsp_config_parse(&record), 0);
    EXPECT_EQ(record.videoFps, 30);
    EXPECT_EQ(record.controlEnabled, 0);
    EXPECT_EQ(record.serverPort, 554);  // control-port is read only with control enabled

    // The split takes lower = n % 100000 and upper = n / 100000 with C truncation, and a zero
    // quotient makes upper lower + 10000. For example, 12345 gives 12345 and 22345, 100000 gives 0
    // and 1, and -100005 gives -5 and -1.
    struct Packed {
        long n;
        int lower, upper;
    };
    for (const Packed& p : {Packed{12345, 12345, 22345},
                            {2000027015, 27015, 20000},
                            {27015, 27015, 37015},
                            {70000, 70000, 80000},
                            {0, 0, 10000},
                            {100000, 0, 1},
                            {-100005, -5, -1}}) {
        int lower = 0, upper = 0;
        qx_split_packed_port(p.n, &lower, &upper);
        EXPECT_EQ(lower, p.lower) << p.n;
        EXPECT_EQ(upper, p.upper) << p.n;
    }
}

// Parses the record from the store with the logger echoing on the console;
// what it logged.
std::string ParseLogged(qx_rtsp_config* record)
{
    // The logger is started for this one call and shut down afterwards, so each parse logs through
    // a fresh logger whose console output gtest captures.
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qx_rtsp_config_parse(record), 0);
    // Flushing every C stream before reading the captures makes sure buffered log lines reach the
    // captured text.
    std::fflush(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    CXLogShutdown();
    return out;
}

TEST(StreamRecord, NumbersAreRangeCheckedBeforeTheyAreNarrowed)
{
    // Values past int (and past 64 bits) must not wrap into a valid-looking
    // int: they take the key's fallback, the manager port its log line.
    struct Case {
        const char* key;
        const char* value;
        // A pointer to an int member lets one table check a different field of the record in each
        // case.
        int qx_rtsp_config::*field;
        int expect;
        const char* logged;  // a line the parse must log, or null
    };
    // 4294967297 is 2^32 + 1 and would leave 1 if narrowed to 32 bits; -4294967295 would leave 1
    // as well. Both, like values past 64 bits, must take the fallback instead. 0x1f90 is hex for
    // 8080, so the manager port accepts the same prefixes as get_int.
    const Case cases[] = {
        {"audio-channels", "99999999999999999999", &qx_rtsp_config::audioChannels, 2, nullptr},
        {"audio-channels", "4294967297", &qx_rtsp_config::audioChannels, 2, nullptr},
        {"audio-channels", "6", &qx_rtsp_config::audioChannels, 6, nullptr},
        {"audio-bitrate", "4294967297", &qx_rtsp_config::audioBitrate, 1024000, nullptr},
        {"audio-samplerate", "-4294967295", &qx_rtsp_config::audioSampleRate, 48000, nullptr},
        {"video-fps", "4294967326", &qx_rtsp_config::videoFps, 30, nullptr},
        {"load-perf-module", "4294967297", &qx_rtsp_config::loadPerfModule, 0, nullptr},
        {"streaming-manager-port", "4294967297", &qx_rtsp_config::managerPort, 0,
         "# RTSP[config]: invalid streaming-manager-port 4294967297"},
        {"streaming-manager-port", "99999999999999999999", &qx_rtsp_config::managerPort, 0,
         "# RTSP[config]: invalid streaming-manager-port 99999999999999999999"},
        {"streaming-manager-port", "70000", &qx_rtsp_config::managerPort, 70000,
         "# RTSP[config]: invalid streaming-manager-port 70000"},
        {"streaming-manager-port", "0x1f90", &qx_rtsp_config::managerPort, 8080, nullptr},
        {"server-port", "4294967297", &qx_rtsp_config::videoPort, 0, "# RTSP[config]: invalid server-port 4294967297"},
        {"control-port", "99999999999999999999", &qx_rtsp_config::controllerPort, 10000,
         "# RTSP[config]: invalid control-port 99999999999999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        qx_config_clear();
        qx_config_set(c.key, c.value);
        qx_rtsp_config record;
        std::string log = ParseLogged(&record);
        // record.*c.field reads the member chosen by the case.
        EXPECT_EQ(record.*c.field, c.expect);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
    // Clearing at the end keeps the last value out of tests that run later in the same process.
    qx_config_clear();
}

TEST(StreamRecord, QualityTableAndServerAddress)
{
    // kbps is kbytes times 5.6, truncated: 3 gives 16.8, so 16, and 383479222 gives 2147483643.2,
    // so 2147483643. 383479223 would give 2147483648.8, past INT_MAX, so it is clamped.
    struct Case {
        long kbytes;
        int kbps;
    };
    // the ends of the range hold: a huge value is the largest int, never a
    // negative bitrate, and a negative value is none
    for (const Case& c : {Case{1000, 5600},
                          {1, 5},
                          {3, 16},
                          {0, 0},
                          {-10, 0},
                          {12345, 69132},
                          {383479222, 2147483643},
                          {383479223, INT_MAX},
                          {9999999999L, INT_MAX},
                          {LONG_MAX, INT_MAX},
                          {LONG_MIN, 0}})
        EXPECT_EQ(qx_kbytes_to_kbps(c.kbytes), c.kbps) << c.kbytes;

    qx_config_clear();
    qx_config_set("VideoQualityLow", "500");
    qx_config_set("VideoQualityHigh", "2000");
    // Slots 1 and 3 hold the Low and High values converted (500 to 2800, 2000 to 11200), and slot
    // 2 stays 0. The return is 6000 for an argument of 0 or below, and the converted argument
    // otherwise, so 1000 gives 5600.
    EXPECT_EQ(qx_build_quality_table(0), 6000);
    // The slots are read through the table's singleton, so the same pointer later sees the values
    // of the rebuild.
    const int* slots = QualityTable::instance().slots;
    EXPECT_EQ(slots[1], 2800);
    EXPECT_EQ(slots[2], 0);
    EXPECT_EQ(slots[3], 11200);
    EXPECT_EQ(qx_build_quality_table(-3), 6000);
    EXPECT_EQ(qx_build_quality_table(1000), 5600);
    qx_config_set("VideoQualityLow", "9999999999");
    qx_build_quality_table(0);
    // An oversized Low value clamps to INT_MAX, as the direct conversion does.
    EXPECT_EQ(slots[1], INT_MAX);

    qx_rtsp_config record;
    qx_rtsp_config_init(&record);
    // serverAddress holds the IPv4 address in network byte order, so it is compared with htonl of
    // 127.0.0.1. A host name is looked up as well, and an empty name leaves 0.
    qx_rtsp_config_resolve_server(&record, "127.0.0.1");
    EXPECT_EQ(record.serverAddress, htonl(0x7F000001));
    qx_rtsp_config_resolve_server(&record, "localhost");
    EXPECT_EQ(record.serverAddress, htonl(0x7F000001));
    qx_rtsp_config_resolve_server(&record, "");
    EXPECT_EQ(record.serverAddress, 0u);
}

}  // namespace
