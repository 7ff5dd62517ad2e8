// The audio stream with scripted datagram sequences and an injected clock:
// reordering, waiting, loss signals (also right after the sequence wrap),
// a new sender's numbers, overgrowth, oversized datagrams and decode-queue
// overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "session/audio_stream.h"
#include "session/connection.h"
#include "session/refusal_watch.h"

namespace {

constexpr int kLoss = -1;

std::mutex g_lock;
std::vector<int> g_played;  // first payload byte per packet (= seq & 0xFF), kLoss for a loss signal
std::atomic<bool> g_block{false};
uint64_t g_now = 1000;

uint64_t testClock() { return g_now; }

void recordSample(const uint8_t* packet, int length)
{
    while (g_block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(g_lock);
    g_played.push_back(packet ? (length > 0 ? packet[0] : -2) : kLoss);
}

int openAudio(int, const OpusConfig*, void*, int) { return 0; }
void nothing() {}

class AudioStreamTest : public ::testing::Test {
protected:
    void start(int capabilities)
    {
        g_played.clear();
        g_now = 1000;
        audioStreamSetClock(testClock);
        CoreConnection& c = coreConnectionForTest();
        c.audio = AudioCallbacks();
        c.audio.open = openAudio;
        c.audio.start = c.audio.stop = c.audio.release = nothing;
        c.audio.playSample = recordSample;
        c.audio.capabilities = capabilities;
        c.audioPacketDurationMs = 5;
        audioStreamInit();
        ASSERT_EQ(audioStreamStart(nullptr, 0), 0);
        audioStreamSetDropCounter(0);
    }
    void TearDown() override
    {
        g_block = false;
        audioStreamStop();
        audioStreamDestroy();
        audioStreamSetClock(nullptr);
    }

    // One datagram as the receive thread delivers it, in a malloc'd receive
    // buffer; the buffer is freed unless the audio path kept it.
    static int send(uint16_t seq, int length = 40)
    {
        uint8_t* b = static_cast<uint8_t*>(malloc(AUDIO_RECEIVE_BUFFER_SIZE));
        memset(b, 0, static_cast<size_t>(length));
        b[0] = 2;
        b[1] = 'a';
        b[2] = static_cast<uint8_t>(seq >> 8);
        b[3] = static_cast<uint8_t>(seq);
        b[12] = static_cast<uint8_t>(seq);
        int r = handleAudioPacketFromRtpClient(b, length);
        if (r != 1) free(b);
        return r;
    }

    static std::vector<int> played()
    {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_played;
    }
};

TEST_F(AudioStreamTest, ScriptedSequences)
{
    struct Step {
        uint16_t seq;
        int advanceMs;  // clock step before the datagram
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> want;
    } cases[] = {
        {"in order", {{10, 0}, {11, 5}, {12, 5}}, {10, 11, 12}},
        {"11 late", {{10, 0}, {12, 5}, {11, 5}}, {10, 11, 12}},
        {"11 lost, 12 forced out after 40 ms", {{10, 0}, {12, 5}, {13, 41}}, {10, kLoss, 12, 13}},
        {"older than expected is dropped", {{10, 0}, {11, 5}, {9, 5}, {12, 5}}, {10, 11, 12}},
        {"duplicate is dropped", {{10, 0}, {12, 5}, {12, 5}, {11, 5}}, {10, 11, 12}},
        {"wrap is consecutive", {{65534, 0}, {65535, 5}, {0, 5}, {1, 5}}, {0xFE, 0xFF, 0, 1}},
        // A loss right after the wrap to 0 still gets its signal.
        {"loss after the wrap", {{65535, 0}, {0, 5}, {2, 5}, {3, 41}}, {0xFF, 0, kLoss, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(CAPABILITY_DIRECT_SUBMIT);
        for (const Step& s : c.steps) {
            g_now += static_cast<uint64_t>(s.advanceMs);
            send(s.seq);
        }
        EXPECT_EQ(played(), c.want);
        audioStreamStop();
        audioStreamDestroy();
    }
    start(CAPABILITY_DIRECT_SUBMIT);
}

// A restarted host numbers its packets from 0 again, far behind the one
// expected: however many come, they are late ones to the stream, dropped.
// Once the media client says a new sender began, the stream starts over at
// its next packet, after one loss signal.
TEST_F(AudioStreamTest, ANewSendersNumbersArePlayedOnlyOnceTheMediaClientSaysSo)
{
    start(CAPABILITY_DIRECT_SUBMIT);
    const uint32_t startOvers = audioStreamStartOvers();
    send(500);
    send(501);
    for (uint16_t seq = 0; seq < 40; ++seq) {
        g_now += 5;
        EXPECT_EQ(send(seq), 0) << seq;
    }
    EXPECT_EQ(played(), (std::vector<int>{500 & 0xFF, 501 & 0xFF}));
    EXPECT_EQ(audioStreamStartOvers(), startOvers);
    audioStreamSenderStartedOver();
    EXPECT_EQ(audioStreamStartOvers(), startOvers + 1);
    send(40);
    send(42);  // held for 41, as in any stream
    send(41);
    EXPECT_EQ(played(), (std::vector<int>{500 & 0xFF, 501 & 0xFF, kLoss, 40, 41, 42}));
}

// Late packets that go on being all that comes (a forged packet far ahead
// took the counter, or a host restarted behind it), for the refusals'
// bounds: the sound asks its hook, and on a yes starts afresh at the packet
// in hand; on a no it keeps refusing and asks again after the bounds once
// more. A late packet now and then among packets played asks nothing.
TEST_F(AudioStreamTest, LatePacketsThatGoOnAskTheHookAndStartOverOnItsWord)
{
    struct Hook {
        std::vector<bool> answers;  // one per ask; the last repeats
        int asked = 0;
        static bool ask(void* context)
        {
            Hook& h = *static_cast<Hook*>(context);
            const bool yes = h.answers[std::min<size_t>(h.asked, h.answers.size() - 1)];
            ++h.asked;
            return yes;
        }
    };
    struct Case {
        const char* name;
        std::vector<bool> answers;
        int asked;   // times the hook was asked
        int played;  // of the 201 packets after the forged one
    };
    // Packets 5 ms apart: the bounds (8 packets and 250 ms) pass at the
    // 51st late one, and again 51 later.
    const int late = static_cast<int>(RefusalWatch::kRefusedForMs / 5);
    const Case cases[] = {
        {"yes", {true}, 1, 201 - late},
        {"no, then yes", {false, true}, 2, 201 - 2 * late - 1},
        {"never", {false}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(CAPABILITY_DIRECT_SUBMIT);
        Hook hook{c.answers};
        audioStreamSetRefusalHook(Hook::ask, &hook);
        const uint32_t refusals = audioStreamRefusalStartOvers();
        for (uint16_t seq = 500; seq < 510; ++seq) {
            g_now += 5;
            send(seq);
        }
        send(30000);  // forged, far ahead: played once the wait for 510 is over
        g_now += 41;
        send(510);
        for (uint16_t seq = 511; seq <= 710; ++seq) {
            g_now += 5;
            send(seq);
        }
        audioStreamSetRefusalHook(nullptr, nullptr);
        EXPECT_EQ(hook.asked, c.asked);
        EXPECT_EQ(audioStreamRefusalStartOvers() - refusals, c.answers.back() ? 1u : 0u);
        const std::vector<int> got = played();
        const auto after = std::find(got.begin(), got.end(), 30000 & 0xFF);
        ASSERT_NE(after, got.end());
        EXPECT_NEAR(std::count_if(after + 1, got.end(), [](int b) { return b != kLoss; }), c.played, 1);
        audioStreamStop();
        audioStreamDestroy();
    }
    // a late packet between packets played
    start(CAPABILITY_DIRECT_SUBMIT);
    Hook hook{{true}};
    audioStreamSetRefusalHook(Hook::ask, &hook);
    for (uint16_t seq = 500; seq < 700; ++seq) {
        g_now += 5;
        send(seq);
        send(static_cast<uint16_t>(seq - 50));
    }
    audioStreamSetRefusalHook(nullptr, nullptr);
    EXPECT_EQ(hook.asked, 0);
    EXPECT_EQ(played().size(), 200u);
}

TEST_F(AudioStreamTest, FirstHundredDatagramsAreDropped)
{
    start(CAPABILITY_DIRECT_SUBMIT);
    audioStreamSetDropCounter(100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(send(static_cast<uint16_t>(400 + i)), 0);
    EXPECT_TRUE(played().empty());
    send(500);
    send(501);
    EXPECT_EQ(played(), (std::vector<int>{500 & 0xFF, 501 & 0xFF}));
}

// Fifteen packets held waiting for 11: the sixteenth arrival forces the
// queue forward past the gap.
TEST_F(AudioStreamTest, OvergrownQueueMovesOn)
{
    start(CAPABILITY_DIRECT_SUBMIT);
    send(10);
    for (uint16_t s = 12; s < 27; ++s) send(s);
    EXPECT_EQ(played(), (std::vector<int>{10}));
    send(27);
    std::vector<int> want = {10, kLoss};
    for (int s = 12; s <= 27; ++s) want.push_back(s);
    EXPECT_EQ(played(), want);
}

// A datagram longer than the record's 1400-byte area would overwrite the
// queue links kept after it: it is refused and the stream goes on.
TEST_F(AudioStreamTest, OversizedDatagramIsRefused)
{
    start(CAPABILITY_DIRECT_SUBMIT);
    send(10);
    EXPECT_EQ(send(11, AUDIO_MAX_DATAGRAM + 1), 0);
    send(11, AUDIO_MAX_DATAGRAM);
    send(12);
    EXPECT_EQ(played(), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(handleAudioPacketFromRtpClient(nullptr, -1), -1);
}

// With the decoder stuck, the 31st packet overflows the decode queue: it is
// emptied and the stream carries on with later packets.
TEST_F(AudioStreamTest, DecodeQueueOverflowEmptiesIt)
{
    start(0);
    g_block = true;
    send(100);
    // AudioDec takes 100 and stays in the decoder: it takes nothing more.
    ASSERT_TRUE(wait_until([] { return audioQueueSize() == 0; }));
    for (uint16_t s = 101; s <= 130; ++s) EXPECT_EQ(send(s), 1) << s;
    EXPECT_EQ(audioQueueSize(), 30);
    EXPECT_EQ(send(131), 0);  // overflow: the queue is emptied, 131 stays with the caller
    EXPECT_EQ(audioQueueSize(), 0);
    EXPECT_EQ(send(132), 1);
    g_block = false;
    wait_until([] { return played().size() >= 3; });
    EXPECT_EQ(played(), (std::vector<int>{100, kLoss, 132}));
}

}  // namespace
