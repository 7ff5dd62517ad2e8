/*
 * Tests for the trace object. Output happens only when an output callback is set and a mask bit
 * matches, and binary output is written as a hex dump. The default output appends time-stamped
 * lines to a per-day log file, and can also write to the console. When an injected clock passes
 * midnight, output moves to the next day's file. The free-function facade and two writer threads
 * on one trace are also covered. A Collector takes each emitted line through the callback's user
 * pointer, and shape and todays_file let the file tests check against the real clock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "system/idatetime.h"
#include "system/inetbase.h"
#include "network/trace.h"

namespace {

struct Collector {
    std::vector<std::string> lines;
    // The user pointer given to set_output comes back here, so each emitted line is copied into
    // the collector that registered it; it has no lock of its own.
    static void out(const char* text, void* user) { static_cast<Collector*>(user)->lines.push_back(text); }
};

TEST(Trace, EmitsOnlyWithAnOutputAndAMatchingBit)
{
    AsyncNet::Trace t;
    Collector c;
    const unsigned char bytes[3] = {1, 2, 3};
    t.enable(8);
    // Bit 8 is on but no output is set yet, so neither out nor binary emits anything, and
    // available reports false even with the bit enabled.
    t.out(8, "no output yet");
    t.binary(8, bytes, 3);
    EXPECT_FALSE(t.available(8));

    t.set_output(Collector::out, &c);
    t.set_mask(0);
    t.out(8, "masked");
    EXPECT_TRUE(c.lines.empty());

    t.enable(8);
    // available holds when any bit of the argument is enabled: 8|4 passes with only 8 set, 4 alone
    // fails, and below out(4) is dropped while out(8|4) emits "c".
    EXPECT_TRUE(t.available(8 | 4));
    EXPECT_FALSE(t.available(4));
    t.out(8, "a %d", 1);
    t.out(4, "b");
    t.out(8 | 4, "c");
    t.disable(8);
    t.out(8, "d");
    t.binary(8, bytes, 3);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"a 1", "c"}));

    t.enable(1);
    // A 20000-character line is cut to 8191 characters, so the collector still gets exactly one
    // line of bounded length.
    t.out(1, "%s", std::string(20000, 'x').c_str());
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines.back(), std::string(8191, 'x'));
    // set_color returns the previous color: a fresh trace reports -1, and the next call reports
    // the 5 set here.
    EXPECT_EQ(t.set_color(5), -1);
    EXPECT_EQ(t.set_color(-1), 5);

    // All six shared instances start with an empty mask, so none of them traces until bits are
    // enabled.
    for (AsyncNet::Trace* shared :
         {&AsyncNet::Trace::Global, &AsyncNet::Trace::Null, &AsyncNet::Trace::ConsoleWhite, &AsyncNet::Trace::LogFile,
          &AsyncNet::Trace::ConsoleMagenta, &AsyncNet::Trace::ConsoleGreen})
        EXPECT_EQ(shared->mask, 0);
    EXPECT_EQ(AsyncNet::Trace::Global.output, nullptr);
    EXPECT_EQ(AsyncNet::Trace::ConsoleMagenta.color, 13);
    EXPECT_STREQ(AsyncNet::Trace::LogFile.prefix, "Trace_");
}

TEST(Trace, HexDumpLines)
{
    std::vector<unsigned char> bytes(20);
    for (int i = 0; i < 20; i++) bytes[i] = (unsigned char)i;
    // Each dump line is a four-digit hex offset, two spaces, then up to sixteen bytes as uppercase
    // hex each followed by a space, with a dash after the eighth byte; 17 bytes give this full
    // line plus "0010  10 ".
    const std::string full = "0000  00 01 02 03 04 05 06 07-08 09 0A 0B 0C 0D 0E 0F ";
    struct {
        int size;
        std::vector<std::string> lines;
    } cases[] = {
        {16, {full}},
        {17, {full, "0010  10 "}},
        {20, {full, "0010  10 11 12 13 "}},
        {9, {"0000  00 01 02 03 04 05 06 07-08 "}},
        {0, {}},
        {-5, {}},
    };
    // A size of zero or less emits no line at all.
    for (auto& cs : cases) {
        AsyncNet::Trace t;
        Collector c;
        t.set_output(Collector::out, &c);
        t.enable(2);
        t.binary(2, bytes.data(), cs.size);
        EXPECT_EQ(c.lines, cs.lines) << cs.size;
    }
}

// every digit as 'd', so time stamps compare as a shape
std::string shape(std::string s)
{
    for (auto& c : s)
        if (c >= '0' && c <= '9') c = 'd';
    return s;
}

// "<dir>/<prefix>YYYYMMDD.log" of the local date now
std::string todays_file(const std::string& dir, const char* prefix)
{
    uint64_t now = 0;
    iposix_datetime(0, &now);
    char name[64];
    snprintf(name, sizeof(name), "%04d%02d%02d.log", IPOSIX_DATE_YEAR(now), IPOSIX_DATE_MON(now),
             IPOSIX_DATE_MDAY(now));
    return dir + "/" + prefix + name;
}

TEST(Trace, DefaultOutputAppendsToTheDailyFileAndTheConsole)
{
    TempDir tmp("cgtrace");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    {
        // With the second argument true each line also goes to stdout wrapped in escape sequences,
        // while the file gets only the bare time-stamped line.
        AsyncNet::Trace t((dir + "/Trace_").c_str(), true, 13);
        t.enable(1);
        testing::internal::CaptureStdout();
        t.out(1, "first %d", 1);
        t.out(1, "second");
        std::string console = testing::internal::GetCapturedStdout();
        // shape turns every digit into 'd', so the time stamp and color codes are compared by form
        // only; the substr check below pins the exact opening sequence.
        EXPECT_EQ(shape(console),
                  "\33[dd;dd;ddm[dd:dd:dd:ddd] first d\n\33[dm"
                  "\33[dd;dd;ddm[dd:dd:dd:ddd] second\n\33[dm");
        EXPECT_EQ(console.substr(0, 11), "\33[01;35;40m");
    }
    // a second trace appends to the same file
    {
        // The first trace was destroyed at the end of its scope; this one, with the console off,
        // reopens the same day's file and appends, so the file ends with three lines.
        AsyncNet::Trace t((dir + "/Trace_").c_str(), false, -1);
        t.enable(1);
        t.out(1, "third");
    }
    std::string name = todays_file(dir, "Trace_");
    std::string text = ReadFile(name);
    EXPECT_EQ(shape(text), "[dd:dd:dd:ddd] first d\n[dd:dd:dd:ddd] second\n[dd:dd:dd:ddd] third\n") << name;
}

// The trace's clock; the test moves it.
uint64_t g_date;
// Given to set_clock, so each line's time stamp and the choice of daily file follow g_date instead
// of the system clock.
uint64_t FakeDate() { return g_date; }
uint64_t Date(int mday, int hour, int min, int sec, int ms)
{
    uint64_t d = 0;
    iposix_date_make(&d, 2026, 12, mday, 6, hour, min, sec, ms);
    return d;
}

TEST(Trace, DayRollOverOpensTheNextFile)
{
    TempDir tmp("cgtrace");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    AsyncNet::Trace t((dir + "/Trace_").c_str(), false, -1);
    t.set_clock(&FakeDate);
    t.enable(1);
    g_date = Date(12, 23, 59, 58, 0);
    t.out(1, "line %d", 0);
    g_date = Date(12, 23, 59, 59, 999);
    t.out(1, "line %d", 1);
    // The step past midnight moves output to the next day's file; the line at 23:59:59:999 still
    // lands in the earlier file.
    g_date = Date(13, 0, 0, 0, 0);
    t.out(1, "after midnight");
    // close releases the file, so ReadFile sees every line written.
    t.close();
    EXPECT_EQ(ReadFile(dir + "/Trace_20261212.log"), "[23:59:58:000] line 0\n[23:59:59:999] line 1\n");
    EXPECT_EQ(ReadFile(dir + "/Trace_20261213.log"), "[00:00:00:000] after midnight\n");
}

TEST(TraceFacade, SilentUntilOpenedAndMasked)
{
    // Before trace_open and trace_set_mask the facade emits nothing, so this line reaches no file.
    EXPECT_FALSE(trace_enabled(8));
    trace_out(8, "dropped");
    TempDir tmp("cgtrace");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    trace_open((dir + "/Svr_").c_str(), false);
    EXPECT_FALSE(trace_enabled(8));
    // A last argument of 1 sets the given bits and 0 clears them: 8|16 is set, then 16 is cleared,
    // leaving only 8.
    trace_set_mask(8 | 16, 1);
    trace_set_mask(16, 0);
    EXPECT_TRUE(trace_enabled(8));
    EXPECT_FALSE(trace_enabled(16));
    trace_out(8, "client %d joined", 7);
    trace_out(16, "not this one");
    const unsigned char b[2] = {0xAB, 0xCD};
    // Binary output through the facade gets the same time-stamp prefix, so its dump line reads
    // "[time] 0000  AB CD ".
    trace_binary(8, b, 2);
    trace_open(nullptr, false);  // closes the file
    // Leaves the global facade with bit 8 cleared again.
    trace_set_mask(8, 0);

    std::string name = todays_file(dir, "Svr_");
    std::string text = ReadFile(name);
    EXPECT_EQ(shape(text), "[dd:dd:dd:ddd] client d joined\n[dd:dd:dd:ddd] dddd  AB CD \n");
}

// Two threads trace through one object: its lock lets only one line at a
// time into the output, so a collector without its own lock sees every
// line whole.
TEST(Trace, LinesOfTwoThreadsNeverMeetInTheOutput)
{
    AsyncNet::Trace t;
    Collector c;
    t.set_output(Collector::out, &c);
    t.enable(1);
    const int kLines = 300;
    auto writer = [&t](char mark) {
        for (int i = 0; i < kLines; i++) t.out(1, "%c %d %s", mark, i, std::string(40, mark).c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // All 600 lines arrive, each whole, and each thread's lines stay in increasing order, which
    // next[] checks line by line.
    ASSERT_EQ(c.lines.size(), 2u * kLines);
    int next[2] = {0, 0};
    for (const std::string& line : c.lines) {
        ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line;
        int who = line[0] - 'a';
        EXPECT_EQ(line, std::string(1, line[0]) + " " + std::to_string(next[who]++) + " " + std::string(40, line[0]));
    }
}

}  // namespace
