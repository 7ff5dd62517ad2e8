// The host's media readers against files made by the ffmpeg tool; ffprobe is
// the independent account of what the files hold; and the fixtures' cache
// of such files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/media_fixtures.h"
#include "loopback_host/media_reader.h"

using loopback::MediaUnit;
using loopback::OpusFileReader;
using loopback::VideoCodec;
using loopback::VideoFileReader;

namespace {

// One probe record with its fields in the order the entries string names them: a is the first
// field parsed as an integer, b the second kept as text, so "size,flags" gives a = size and
// "pts,size" gives a = pts.
struct ProbePacket {
    long long a = 0;
    std::string b;
};

// One record per packet of the file's first stream: two fields each.
std::vector<ProbePacket> probe(const std::string& path, const std::string& entries)
{
    std::vector<ProbePacket> list;
    for (const auto& fields : fixtures::probePackets(path, entries)) {
        ProbePacket p;
        // std::stoll and at() throw on an empty record or a non-numeric first field, which fails
        // the calling test instead of yielding a zero.
        p.a = std::stoll(fields.at(0));
        // A record with a single field keeps an empty second field.
        p.b = fields.size() > 1 ? fields[1] : "";
        list.push_back(p);
    }
    return list;
}

}  // namespace

TEST(VideoFileReader, ReadsEveryAccessUnitAtTheFileFrameRate)
{
    struct Case {
        const char* codec;
        VideoCodec expect;
        int fps;
    } cases[] = {{"h264", VideoCodec::H264, 30}, {"hevc", VideoCodec::HEVC, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TempDir dir;
        const std::string path =
            fixtures::makeVideo(dir, std::string("v.") + c.codec, fixtures::fixedGopClip(c.codec, c.fps, 12, 5));
        ASSERT_FALSE(path.empty());
        std::vector<ProbePacket> ref = probe(path, "size,flags");
        ASSERT_EQ(ref.size(), 12u);

        VideoFileReader r;
        ASSERT_TRUE(r.open(path)) << r.error();
        EXPECT_EQ(r.codec(), c.expect);
        EXPECT_DOUBLE_EQ(r.frame_rate(), c.fps);

        std::vector<uint8_t> joined;
        MediaUnit u;
        size_t i = 0;
        while (r.next(u)) {
            ASSERT_LT(i, ref.size());
            EXPECT_EQ(static_cast<long long>(u.bytes.size()), ref[i].a) << "unit " << i;
            // The key flag is checked twice: against ffprobe's flags, where a 'K' marks a key
            // packet, and against the clip's fixed group of 5, where units 0, 5 and 10 are keys.
            EXPECT_EQ(u.key, ref[i].b.find('K') != std::string::npos) << "unit " << i;
            EXPECT_EQ(u.key, i % 5 == 0) << "unit " << i;
            // The time is truncated, not rounded: at 24 fps unit 5 is 5 * 1000 / 24 = 208.33, so
            // 208 ms.
            EXPECT_EQ(u.time_ms, static_cast<int64_t>(i * 1000.0 / c.fps));
            EXPECT_TRUE(loopback::has_start_code(u.bytes.data(), u.bytes.size()));
            joined.insert(joined.end(), u.bytes.begin(), u.bytes.end());
            ++i;
        }
        EXPECT_TRUE(r.error().empty()) << r.error();
        EXPECT_EQ(i, ref.size());
        // Units are the file cut at access-unit borders, nothing added or lost.
        EXPECT_EQ(std::string(joined.begin(), joined.end()), ReadFile(path));
    }
}

TEST(OpusFileReader, ReadsPacketsWithTheirTimes)
{
    TempDir dir;
    const std::string path = fixtures::makeTone(dir, "a.opus", {0.5});
    ASSERT_FALSE(path.empty());
    // ffprobe lists pts (48 kHz ticks) then size.
    std::vector<ProbePacket> ref = probe(path, "pts,size");
    ASSERT_GT(ref.size(), 10u);

    OpusFileReader r;
    ASSERT_TRUE(r.open(path)) << r.error();
    EXPECT_EQ(r.sample_rate(), 48000);
    EXPECT_EQ(r.channels(), 1);
    MediaUnit u;
    size_t i = 0;
    while (r.next(u)) {
        ASSERT_LT(i, ref.size());
        // With "pts,size" the size is the second field, kept as text and parsed here.
        EXPECT_EQ(static_cast<long long>(u.bytes.size()), std::stoll(ref[i].b)) << "packet " << i;
        // Times are relative to the first packet: a pts 960 ticks after the first, divided by 48,
        // gives 20 ms; integer division truncates.
        EXPECT_EQ(u.time_ms, (ref[i].a - ref[0].a) / 48) << "packet " << i;
        ++i;
    }
    EXPECT_TRUE(r.error().empty()) << r.error();
    EXPECT_EQ(i, ref.size());
}

TEST(MediaReaders, RefuseFilesTheyCannotServe)
{
    TempDir dir;
    const std::string h264 = fixtures::makeVideo(dir, "v.h264", fixtures::fixedGopClip("h264", 25, 3, 3));
    const std::string opus = fixtures::makeTone(dir, "a.opus", {0.1});
    const std::string mp4 = dir.file("v.mp4"), junk = dir.file("junk.bin");
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(opus.empty());
    // The same H.264 stream inside an MP4 container must be refused as not Annex-B.
    ASSERT_TRUE(fixtures::remux(h264, mp4));
    {
        // The inner scope closes the stream, so the text is on disk before any reader opens it.
        std::ofstream(junk) << "this is not media at all";
    }

    struct Case {
        std::string path;
        bool video;
        const char* why;
    } cases[] = {
        {dir.file("missing.h264"), true, "cannot open"},
        {mp4, true, "not an Annex-B"},
        {opus, true, "no video stream"},
        {junk, true, ""},
        {h264, false, "no audio stream"},
        {junk, false, ""},
    };
    // Each case checks that open fails, that next still yields nothing afterwards, and that the
    // error names the reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.video ? " as video" : " as audio"));
        std::string error;
        bool ok;
        if (c.video) {
            VideoFileReader r;
            ok = r.open(c.path);
            error = r.error();
            MediaUnit u;
            EXPECT_FALSE(r.next(u));
        } else {
            OpusFileReader r;
            ok = r.open(c.path);
            error = r.error();
            MediaUnit u;
            EXPECT_FALSE(r.next(u));
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // For the junk cases the reason is empty and find("") always matches, so only this
        // non-empty check tests them.
        EXPECT_FALSE(error.empty());
    }
}

// Clips are made once per build: the same clip again is a copy of the kept
// file, made without ffmpeg, and the caller's own; another clip is kept
// apart; a failed encode returns nothing and keeps nothing.
TEST(MediaFixtures, ClipCacheEncodesEachClipOnce)
{
    TempDir cache, work;
    // Lists the names of the files kept in the cache directory.
    const auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(cache.path()))
            names.push_back(entry.path().filename().string());
        return names;
    };
    const auto make = [&](const fixtures::VideoClip& clip, const std::string& name) {
        // makeCached takes a builder that turns an output path into an encode command, plus the
        // caller's output path and the cache directory; it returns the output path, or an empty
        // string on failure.
        return fixtures::makeCached([&](const std::string& out) { return fixtures::videoCommand(clip, out); },
                                    work.file(name), cache.path());
    };
    fixtures::VideoClip clip = fixtures::inOrderClip("h264", 64, 48, 4);
    const std::string first = make(clip, "first.h264");
    ASSERT_EQ(first, work.file("first.h264"));
    const std::string bytes = ReadFile(first);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(kept().size(), 1u);

    // The caller may change its file; with no ffmpeg on the PATH only the
    // kept file can give the next ones.
    std::ofstream(first, std::ios::binary | std::ios::trunc) << "changed";
    const std::string path = std::getenv("PATH");
    // With PATH pointing only at the work directory, ffmpeg cannot be found, so the next two makes
    // succeed only by copying the kept file.
    setenv("PATH", work.path().c_str(), 1);
    const std::string second = make(clip, "second.h264");
    const std::string again = make(clip, "first.h264");
    // PATH is restored before any ASSERT, because a failing ASSERT returns from the test and would
    // otherwise leave PATH changed for later tests.
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(second, work.file("second.h264"));
    EXPECT_TRUE(ReadFile(second) == bytes) << "the second make differs from the first";
    EXPECT_TRUE(ReadFile(again) == bytes) << "the caller's change reached the kept file";
    EXPECT_EQ(kept().size(), 1u);

    // One more frame makes a different clip, so it is encoded and kept beside the first.
    clip.frames = 5;
    ASSERT_FALSE(make(clip, "other.h264").empty());
    EXPECT_EQ(kept().size(), 2u);
    EXPECT_FALSE(ReadFile(work.file("other.h264")) == bytes);

    // An unknown preset makes the encode fail; the count that follows confirms the failure left no
    // cache entry.
    clip.preset = "no-such-preset";
    EXPECT_EQ(make(clip, "failed.h264"), "");
    EXPECT_FALSE(std::filesystem::exists(work.file("failed.h264")));
    EXPECT_EQ(kept().size(), 2u);
}
