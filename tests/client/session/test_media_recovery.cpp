// The media stream's recovery, end to end: the loopback host streams a clip
// through the stray relay (stray_relay.py) into the media receive thread, and
// each picture handed to the decoder and each sound packet played is known
// by its place in the clip. An outage of one kind alone (video or sound,
// from half a second to 30 s) costs that kind its span and no more: a
// second after it ended, picture and sound are handed on again. A forger on
// the host's address, blind (transport numbers rising at random, frame
// numbers and parity at random) or aimed (numbers 150 ahead of the host's,
// spread over one of its pauses), costs few pictures, starts the stream over
// at most once a second and makes the client ask for no number the host has
// not sent. Each case prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/child_output.h"
#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "session/audio_stream.h"
#include "session/media_recv.h"
#include "session_fixtures.h"
#include "tools/host_process.h"

namespace {

const char* const kRelay = CG_SOURCE_DIR "/tests/client/session/stray_relay.py";

// The clips' Opus packets: 20 ms each.
constexpr double kSoundPacketSeconds = 0.02;

// A clip the host streams, with its pictures and sound packets read back so
// that what the client hands on is known by its index in the clip.
struct Clip {
    std::string video, audio;  // audio empty: a stream without sound
    int fps = 30;
    std::vector<fixtures::Unit> pictures, sounds;
    // Each sound payload's indices, rising (a few payloads recur).
    std::map<std::string, std::vector<size_t>> soundAt;

    bool make(const TempDir& dir, const std::string& name, const fixtures::VideoClip& picture, double soundSeconds)
    {
        fps = picture.fps;
        video = fixtures::makeVideo(dir, name + ".h264", picture);
        if (video.empty()) return false;
        pictures = fixtures::readPackets(video);
        if (soundSeconds > 0) {
            audio = fixtures::makeTone(dir, name + ".ogg", fixtures::fecTone(soundSeconds));
            if (audio.empty()) return false;
            sounds = fixtures::readPackets(audio);
            for (size_t i = 0; i < sounds.size(); ++i)
                soundAt[std::string(reinterpret_cast<const char*>(sounds[i].data.get()), sounds[i].size)].push_back(i);
        }
        return pictures.size() == size_t(picture.frames) && (soundSeconds <= 0 || !sounds.empty());
    }
    double seconds() const { return double(pictures.size()) / fps; }
};

// What the client handed on in one run: the clip's pictures and sound
// packets by index (each counted once), what was none of them, and the
// loss signals of the sound.
struct Shown {
    std::set<size_t> pictures, sounds;
    int strangePictures = 0, strangeSounds = 0, soundLosses = 0;
    bool anySound = false;
    size_t lastSound = 0;

    size_t picturesIn(size_t from, size_t to) const
    {
        return size_t(std::distance(pictures.lower_bound(from), pictures.lower_bound(to)));
    }
    size_t soundsIn(size_t from, size_t to) const
    {
        return size_t(std::distance(sounds.lower_bound(from), sounds.lower_bound(to)));
    }
    size_t newestPicture() const { return pictures.empty() ? 0 : *pictures.rbegin(); }
    size_t newestSound() const { return sounds.empty() ? 0 : *sounds.rbegin(); }
};

std::mutex g_lock;
Shown g_shown;       // guarded by g_lock
const Clip* g_clip;  // the clip of the run

Shown shown()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_shown;
}

// The decoder's entry: the picture is the clip's unit whose bytes it holds
// (the host numbers its frames from 1, a unit each: that one is tried
// first).
int showPicture(const uint8_t* payload, int length, int frame)
{
    const std::vector<fixtures::Unit>& units = g_clip->pictures;
    auto holds = [&](size_t i) {
        return units[i].size == size_t(length) && std::memcmp(units[i].data.get(), payload, size_t(length)) == 0;
    };
    long index = frame >= 1 && size_t(frame - 1) < units.size() && holds(size_t(frame - 1)) ? long(frame - 1) : -1;
    for (size_t i = 0; index < 0 && i < units.size(); ++i)
        if (holds(i)) index = long(i);
    std::lock_guard<std::mutex> guard(g_lock);
    if (index < 0) ++g_shown.strangePictures;
    else g_shown.pictures.insert(size_t(index));
    return DR_OK;
}

// The sound's entry: packets come in the clip's order, so a payload that
// recurs is the first of its indices after the last packet played.
void playSound(const uint8_t* payload, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (payload == nullptr || length <= 0) {
        ++g_shown.soundLosses;
        return;
    }
    const auto at = g_clip->soundAt.find(std::string(reinterpret_cast<const char*>(payload), size_t(length)));
    if (at == g_clip->soundAt.end()) {
        ++g_shown.strangeSounds;
        return;
    }
    const std::vector<size_t>& indices = at->second;
    auto next =
        g_shown.anySound ? std::upper_bound(indices.begin(), indices.end(), g_shown.lastSound) : indices.begin();
    if (next == indices.end()) {
        ++g_shown.strangeSounds;
        return;
    }
    g_shown.anySound = true;
    g_shown.lastSound = *next;
    g_shown.sounds.insert(*next);
}

// The relay's once-a-second totals (-1: not printed yet).
struct RelayCounts {
    long strays = -1, relayed = -1, unsentRequests = -1, requests = -1, dropped = -1, frame = -1;

    static RelayCounts read(const std::string& line)
    {
        RelayCounts c;
        std::sscanf(line.c_str(), "strays %ld relayed %ld unsent-requests %ld requests %ld dropped %ld frame %ld",
                    &c.strays, &c.relayed, &c.unsentRequests, &c.requests, &c.dropped, &c.frame);
        return c;
    }
};

// One run: the loopback host on a clip, the relay in front of it, and the
// media receive thread with the sound started, counting what it hands on.
class Run {
public:
    // False (with the failure added) when a part did not start.
    bool start(const Clip& clip, const std::vector<std::string>& relayArgs)
    {
        std::vector<std::string> hostArgs{"--video", clip.video, "--user", "player", "--password", "secret"};
        if (!clip.audio.empty()) {
            hostArgs.push_back("--audio");
            hostArgs.push_back(clip.audio);
        }
        if (!host.start(hostArgs) || !wait_until([&] { return host.port() != 0; })) {
            ADD_FAILURE() << "the loopback host did not start: " << host.all();
            return false;
        }
        std::vector<std::string> args{kRelay, std::to_string(host.port())};
        args.insert(args.end(), relayArgs.begin(), relayArgs.end());
        const std::string front = relay.start(CG_PYTHON3, args) ? relay.await("relay on 127.0.0.1:") : "";
        if (front.empty()) {
            ADD_FAILURE() << "the relay did not start: " << relay.all();
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_shown = Shown();
            g_clip = &clip;
        }
        coretest::useLoopback(std::stoi(front.substr(19)));
        CoreConnection& c = coreConnectionForTest();
        c.video.submitFrame = showPicture;
        c.audio.open = [](int, const OpusConfig*, void*, int) { return 0; };
        c.audio.start = c.audio.stop = c.audio.release = [] {};
        c.audio.playSample = playSound;
        c.audioPacketDurationMs = int(kSoundPacketSeconds * 1000);
        streams_ = coretest::startStreams();
        sound_ = streams_ && audioStreamStart(nullptr, 0) == 0;
        if (!sound_) {
            ADD_FAILURE() << "the control or sound stream did not start";
            return false;
        }
        audioStreamSetDropCounter(0);  // every packet is played
        startOvers_ = mediaSessionStats().senderStartOvers;
        receiving_ = startMediaRecv() == 0;
        if (!receiving_) ADD_FAILURE() << "the media receive thread did not start";
        return receiving_;
    }

    // The relay's latest totals.
    RelayCounts counts()
    {
        std::string last;
        for (const std::string& line : relay.output())
            if (line.rfind("strays ", 0) == 0) last = line;
        return RelayCounts::read(last);
    }

    // Stops the client and waits for the relay's next totals, which count
    // every request the client made.
    void stop()
    {
        if (receiving_) {
            stopMediaRecv();
            startOvers_ = mediaSessionStats().senderStartOvers - startOvers_;
        }
        if (sound_) audioStreamStop();
        if (streams_) coretest::stopStreams();
        receiving_ = sound_ = streams_ = false;
        size_t next = relay.output().size();
        std::string line;
        wait_until([&] {
            return relay.find_new_line(
                next, [](const std::string& l) { return l.rfind("strays ", 0) == 0; }, &line);
        });
        after_ = RelayCounts::read(line);
    }

    ~Run()
    {
        if (receiving_ || streams_) stop();
    }

    uint32_t startOvers() const { return startOvers_; }
    // The relay's totals once the client stopped.
    const RelayCounts& after() const { return after_; }

    HostProcess host;
    ChildOutput relay;

private:
    bool streams_ = false, sound_ = false, receiving_ = false;
    uint32_t startOvers_ = 0;
    RelayCounts after_;
};

// The clip of the outage cases: 45 s of 640x360 at 30 frames a second, a
// key frame each second, with sound: room for a 30 s outage 5 s in and the
// seconds after it that are counted.
bool makeOutageClip(const TempDir& dir, Clip& clip)
{
    return clip.make(dir, "outage", fixtures::fixedGopClip("h264", 30, 45 * 30, 30, "640x360"), 45);
}

// An outage of one kind (the relay's mode `mode`) of `seconds`, 5 s into the
// clip: the pictures and sound packets of the clip from 1 s to 3 s after
// the outage's end (the first of each kind the host began after it) are
// handed on, at least 90 % of each.
void checkOutage(const Clip& clip, const char* mode, double seconds)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s of %.1f s", mode, seconds);
    SCOPED_TRACE(name);
    Run run;
    ASSERT_TRUE(run.start(clip, {mode, "5", std::to_string(seconds)}));
    const std::string ended =
        run.relay.await("outage from ", int((5 + seconds + clip.seconds()) * 1000) + int(kWaitBound.count()));
    double from = 0, to = 0;
    long dropped = 0, frameAfter = -1, seqAfter = -1;
    ASSERT_EQ(std::sscanf(ended.c_str(), "outage from %lf to %lf: dropped %ld, after it frame %ld seq %ld", &from, &to,
                          &dropped, &frameAfter, &seqAfter),
              5)
        << run.relay.all();
    ASSERT_GE(frameAfter, 1) << ended;
    ASSERT_GE(seqAfter, 0) << ended;
    // In the clip's time: the outage ended when the later of the two kinds
    // came back.
    const double end = std::max(double(frameAfter - 1) / clip.fps, double(seqAfter) * kSoundPacketSeconds);
    const size_t picturesFrom = size_t(std::ceil((end + 1) * clip.fps));
    const size_t picturesTo = size_t(std::ceil((end + 3) * clip.fps));
    const size_t soundsFrom = size_t(std::ceil((end + 1) / kSoundPacketSeconds));
    const size_t soundsTo = size_t(std::ceil((end + 3) / kSoundPacketSeconds));
    ASSERT_LE(picturesTo, clip.pictures.size());
    ASSERT_LE(soundsTo, clip.sounds.size());
    // Until both spans were handed on, or the host went 5 s past them.
    size_t hostLines = 0;
    bool hostDone = false;
    wait_until(
        [&] {
            const Shown s = shown();
            if (s.newestPicture() + 1 >= picturesTo && s.newestSound() + 1 >= soundsTo) return true;
            if (run.counts().frame >= long(picturesTo) + 5 * clip.fps) return true;
            run.host.visit_new_lines(hostLines, [&](const std::string& l) { hostDone = hostDone || l == "done"; });
            return hostDone;
        },
        std::chrono::milliseconds(int(clip.seconds() * 1000) + kWaitBound.count()), std::chrono::milliseconds(20));
    run.stop();
    const Shown s = shown();
    const size_t pictures = s.picturesIn(picturesFrom, picturesTo), sounds = s.soundsIn(soundsFrom, soundsTo);
    std::printf(
        "%s: after it %zu of %zu pictures, %zu of %zu sound packets; in all %zu pictures, %zu sound packets, %d "
        "loss signals, %d pictures and %d sound packets not of the clip; %u start-overs; relay: %ld dropped, %ld "
        "relayed, %ld requests, %ld for unsent numbers\n",
        name, pictures, picturesTo - picturesFrom, sounds, soundsTo - soundsFrom, s.pictures.size(), s.sounds.size(),
        s.soundLosses, s.strangePictures, s.strangeSounds, run.startOvers(), dropped, run.after().relayed,
        run.after().requests, run.after().unsentRequests);
    EXPECT_GE(pictures * 10, (picturesTo - picturesFrom) * 9) << "pictures after the outage";
    EXPECT_GE(sounds * 10, (soundsTo - soundsFrom) * 9) << "sound packets after the outage";
    EXPECT_EQ(run.after().unsentRequests, 0);
}

// A forger beside the host (the relay's arguments `forger`): the clip is
// streamed whole once without it and once with it. The pictures handed on
// with the forger are at least `share` percent of those without, the
// stream starts over at most once a second of the clip, and the client asks
// for no number the host has not sent.
void checkForger(const Clip& clip, const std::vector<std::string>& forger, int share)
{
    SCOPED_TRACE(forger.front());
    size_t pictures[2] = {0, 0}, sounds[2] = {0, 0};
    uint32_t startOvers[2] = {0, 0};
    RelayCounts counts[2];
    for (int forged = 0; forged < 2; ++forged) {
        Run run;
        ASSERT_TRUE(run.start(clip, forged ? forger : std::vector<std::string>{"none"}));
        EXPECT_FALSE(run.host.await("done", int(clip.seconds() * 1000) + int(kWaitBound.count())).empty())
            << run.host.all();
        run.stop();
        const Shown s = shown();
        pictures[forged] = s.pictures.size();
        sounds[forged] = s.sounds.size();
        startOvers[forged] = run.startOvers();
        counts[forged] = run.after();
        std::printf(
            "%s: %zu of %zu pictures, %zu of %zu sound packets, %d pictures and %d sound packets not of the clip, %u "
            "start-overs; relay: %ld strays, %ld relayed, %ld requests, %ld for unsent numbers\n",
            forged ? forger.front().c_str() : "without it", s.pictures.size(), clip.pictures.size(), s.sounds.size(),
            clip.sounds.size(), s.strangePictures, s.strangeSounds, run.startOvers(), counts[forged].strays,
            counts[forged].relayed, counts[forged].requests, counts[forged].unsentRequests);
    }
    std::printf(
        "%s: %zu pictures of the %zu without it (%.0f %%), %zu sound packets of %zu, %u start-overs in %.0f s, %ld "
        "requests for unsent numbers\n",
        forger.front().c_str(), pictures[1], pictures[0], pictures[0] ? 100.0 * pictures[1] / pictures[0] : 0.0,
        sounds[1], sounds[0], startOvers[1], clip.seconds(), counts[1].unsentRequests);
    EXPECT_GE(pictures[0] * 10, clip.pictures.size() * 8) << "the run without the forger";
    EXPECT_GE(pictures[1] * 100, pictures[0] * size_t(share));
    EXPECT_LE(startOvers[1], uint32_t(clip.seconds()));
    EXPECT_EQ(counts[1].unsentRequests, 0);
    EXPECT_EQ(counts[0].unsentRequests, 0);
}

}  // namespace

// Outages of the sound alone, of 2.3 and 30 s, and a video outage shorter
// than the demuxer's reach: picture and sound are back after them.
TEST(MediaRecovery, PictureAndSoundComeBackAfterAShortOrASoundOnlyOutage)
{
    TempDir dir;
    Clip clip;
    ASSERT_TRUE(makeOutageClip(dir, clip));
    checkOutage(clip, "video-outage", 0.5);
    checkOutage(clip, "audio-outage", 2.3);
    checkOutage(clip, "audio-outage", 30);
}

// Video outages of 2.3, 5 and 30 s (more frames than the demuxer remembers)
// while the sound plays on: the picture is back after them.
TEST(MediaRecovery, ThePictureComesBackAfterALongVideoOnlyOutage)
{
    TempDir dir;
    Clip clip;
    ASSERT_TRUE(makeOutageClip(dir, clip));
    for (double seconds : {2.3, 5.0, 30.0}) checkOutage(clip, "video-outage", seconds);
}

// A blind forger at 100 datagrams a second over 15 s of 640x360 at 30
// frames a second with sound (at least 85 % of the pictures), its numbers
// passing the host's during the run, and one aimed at the host's numbers
// and its pauses over 15 s of a stream without sound at 15 frames a second,
// which pauses 67 ms between frames (at least 90 %).
TEST(MediaRecovery, AForgerOnTheHostsAddressCostsFewPictures)
{
    TempDir dir;
    Clip withSound, paused;
    ASSERT_TRUE(withSound.make(dir, "rising", fixtures::fixedGopClip("h264", 30, 15 * 30, 30, "640x360"), 15));
    ASSERT_TRUE(paused.make(dir, "aimed", fixtures::fixedGopClip("h264", 15, 15 * 15, 15, "640x360"), 0));
    // Seed 63 starts the forger's numbers 7000 short of the host's first:
    // rising ten times as fast as the host's, they reach them 4 s in.
    checkForger(withSound, {"rising-forger", "100", "--seed", "63"}, 85);
    checkForger(paused, {"aimed-forger"}, 90);
}
