// The voice-chat driver against the scripted voice kit: commands built by
// an independent peer (voice_fixtures.py) run in order on the worker, wait
// behind an EnterRoom until the room is there (or the kit refuses it, or
// the wait times out), the 61st queued command is dropped, and a stop
// leaves the room and uninitialises the kit once. Run under
// ThreadSanitizer: the test thread posts and reads while the worker calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/peer.h"
#include "control/desktop/voice_chat.h"
#include "voicekit/voice_kit_fake.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

const std::map<std::string, Bytes>& Fixtures()
{
    static const auto fx = peer::named_fixtures(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/control/voice_fixtures.py");
    return fx;
}

int Post(const std::string& name)
{
    const Bytes& m = Fixtures().at(name);
    VoiceCommand c;
    VoiceCommandRead(m.data(), m.size(), &c);
    return VoiceChatPostCommand(&c);
}

int PostMicVolume(uint32_t volume)
{
    VoiceCommand c;
    const Bytes& m = Fixtures().at("mic_volume");
    VoiceCommandRead(m.data(), m.size(), &c);
    for (int i = 0; i < 4; ++i) c.bytes[860 + i] = uint8_t(volume >> (8 * i));
    return VoiceChatPostCommand(&c);
}

class VoiceChat : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Fixtures().empty()) << "voice_fixtures.py printed nothing";
        fake().install();
        VoiceChatSetEnterTimeout(20000);
    }
    void TearDown() override
    {
        VoiceChatStop();
        fake().uninstall();
    }
    static VoiceKitFake& fake() { return VoiceKitFake::instance(); }
};

TEST_F(VoiceChat, BurstRunsInOrderAndWaitsForTheRoom)
{
    fake().script([](VoiceKitFake& f) { f.enterAfterPolls = -1; });
    std::string log = fixtures::captureLog([&] {
        for (const char* name : {"init", "auth", "enter", "mic_on", "speaker_on"}) ASSERT_EQ(Post(name), 0);
        ASSERT_TRUE(fake().waitForCalls(3));
        // The room is not there: the worker polls and the rest waits.
        ASSERT_TRUE(fake().waitForPolls(3));
        EXPECT_EQ(fake().recorded().size(), 3u);
        EXPECT_FALSE(VoiceChatIsRoomEntered());
        EXPECT_FALSE(VoiceChatIsMicOn());
        fake().enterNow();
        ASSERT_TRUE(fake().waitForCalls(5));
        VoiceChatStop();
    });
    const Calls expected = {"Init 1400089356 player-1",
                            "GenAuthBuffer 1400089356 room-7 player-1",
                            "EnterRoom room-7 2 22 auth:1400089356:room-7",
                            "EnableMic 1",
                            "EnableSpeaker 1",
                            "ExitRoom",
                            "Uninit"};
    EXPECT_EQ(fake().recorded(), expected);
    // The kit got the key; the log never shows it.
    EXPECT_EQ(fake().lastKey, "K3y-s3cr3t-t0ken");
    EXPECT_EQ(log.find("K3y-s3cr3t-t0ken"), std::string::npos) << log;
    EXPECT_NE(log.find("[GME-SDK] EnableMic:1"), std::string::npos) << log;
    EXPECT_NE(log.find("[GME-SDK] EnableSpeaker:1"), std::string::npos) << log;
}

TEST_F(VoiceChat, FlagsFollowTheRoomMicAndSpeakerAndStopClearsThem)
{
    for (const char* name : {"enter", "mic_on", "speaker_on"}) ASSERT_EQ(Post(name), 0);
    ASSERT_TRUE(fake().waitForCalls(3));
    EXPECT_TRUE(VoiceChatIsRoomEntered());
    EXPECT_TRUE(VoiceChatIsMicOn());
    EXPECT_TRUE(VoiceChatIsSpeakerOn());
    // A second EnterRoom leaves the room it is in first.
    ASSERT_EQ(Post("enter"), 0);
    ASSERT_TRUE(fake().waitForCalls(5));
    const Calls calls = fake().recorded();
    EXPECT_EQ(calls[3], "ExitRoom");
    EXPECT_EQ(calls[4].rfind("EnterRoom room-7 2 0", 0), 0u) << calls[4];  // no authentication made
    VoiceChatStop();
    EXPECT_FALSE(VoiceChatIsRoomEntered());
    EXPECT_FALSE(VoiceChatIsMicOn());
    EXPECT_FALSE(VoiceChatIsSpeakerOn());
}

TEST_F(VoiceChat, SixtyFirstQueuedCommandIsDropped)
{
    fake().script([](VoiceKitFake& f) { f.enterAfterPolls = -1; });
    ASSERT_EQ(Post("enter"), 0);
    ASSERT_TRUE(fake().waitForCalls(1));
    for (uint32_t v = 1; v <= 60; ++v) ASSERT_EQ(PostMicVolume(v), 0) << v;
    EXPECT_EQ(PostMicVolume(61), -1);
    fake().enterNow();
    ASSERT_TRUE(fake().waitForCalls(61));
    VoiceChatStop();
    Calls expected = {fake().recorded().front()};
    for (int v = 1; v <= 60; ++v) expected.push_back("SetMicVolume " + std::to_string(v));
    expected.insert(expected.end(), {"ExitRoom", "Uninit"});
    EXPECT_EQ(fake().recorded(), expected);
}

TEST_F(VoiceChat, StopDiscardsQueuedCommandsAndLeavesOnce)
{
    fake().script([](VoiceKitFake& f) { f.enterAfterPolls = -1; });
    ASSERT_EQ(Post("enter"), 0);
    ASSERT_TRUE(fake().waitForCalls(1));
    for (const char* name : {"mic_on", "exit", "uninit", "voice_type"}) ASSERT_EQ(Post(name), 0);
    VoiceChatStop();
    VoiceChatStop();
    EXPECT_EQ(fake().recorded(), (Calls{"EnterRoom room-7 2 0 ", "ExitRoom", "Uninit"}));
    // A later start finds nothing left over.
    fake().script([](VoiceKitFake& f) { f.calls.clear(); });
    VoiceChatStart();
    ASSERT_EQ(Post("voice_type"), 0);
    ASSERT_TRUE(fake().waitForCalls(1));
    EXPECT_EQ(fake().recorded(), (Calls{"SetVoiceType 3"}));
}

// An EnterRoom the kit never confirms must not hold back what follows:
// a failure event or the time-out lets the queue go on.
TEST_F(VoiceChat, UnconfirmedRoomReleasesTheQueue)
{
    struct Case {
        const char* name;
        int failure;
        const char* logLine;
    } cases[] = {
        {"failure event", 1003, "[GME-SDK] EnterRoom failed"},
        {"time-out", 0, "[GME-SDK] EnterRoom not confirmed within 200 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake().install();
        fake().script([&](VoiceKitFake& f) {
            f.enterAfterPolls = -1;
            f.enterFailure = c.failure;
        });
        VoiceChatSetEnterTimeout(200);
        const std::string log = fixtures::captureLog([&] {
            for (const char* name : {"enter", "exit", "uninit"}) ASSERT_EQ(Post(name), 0);
            ASSERT_TRUE(fake().waitForCalls(3));
            VoiceChatStop();
        });
        EXPECT_EQ(fake().recorded(), (Calls{"EnterRoom room-7 2 0 ", "ExitRoom", "Uninit", "ExitRoom", "Uninit"}));
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_FALSE(VoiceChatIsRoomEntered());
        if (c.failure != 0) {
            EXPECT_NE(log.find("[GME-SDK] OnEvent, type:1,  data:1003"), std::string::npos) << log;
        }
    }
}

// Every command type: the kit call it makes and its log line; a failed
// call is logged with its result and the next command still runs.
TEST_F(VoiceChat, EachCommandMakesItsCallAndLogsFailures)
{
    struct Case {
        const char* fixture;
        const char* call;
        const char* log;
    } cases[] = {
        {"init", "Init 1400089356 player-1", nullptr},
        {"uninit", "Uninit", "[GME-SDK]Uninit"},
        {"exit", "ExitRoom", "[GME-SDK] ExitRoom"},
        {"mic_off", "EnableMic 0", "[GME-SDK] EnableMic:0"},
        {"speaker_on", "EnableSpeaker 1", "[GME-SDK] EnableSpeaker:1"},
        {"loopback_on", "EnableLoopBack 1", "[GME-SDK] EnableLoopBack:1"},
        {"block", "AddAudioBlackList noisy-9", "[GME-SDK] AddAudioBlackList: noisy-9"},
        {"unblock", "RemoveAudioBlackList noisy-9", "[GME-SDK] RemoveAudioBlackList: noisy-9"},
        {"mic_volume", "SetMicVolume 80", "[GME-SDK] SetMicVolume: 80"},
        {"speaker_volume", "SetSpeakerVolume -1", "[GME-SDK] SetSpeakerVolume: -1"},
        {"voice_type", "SetVoiceType 3", "[GME-SDK] SetVoiceType: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        fake().script([](VoiceKitFake& f) { f.calls.clear(); });
        const std::string log = fixtures::captureLog([&] {
            ASSERT_EQ(Post(c.fixture), 0);
            ASSERT_TRUE(fake().waitForCalls(1));
        });
        EXPECT_EQ(fake().recorded(), (Calls{c.call}));
        if (c.log != nullptr) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }

    fake().script([](VoiceKitFake& f) {
        f.calls.clear();
        f.failCall = "SetVoiceType";
        f.failResult = -7;
    });
    const std::string log = fixtures::captureLog([&] {
        ASSERT_EQ(Post("voice_type"), 0);
        ASSERT_EQ(Post("mic_volume"), 0);
        ASSERT_TRUE(fake().waitForCalls(2));
    });
    EXPECT_EQ(fake().recorded(), (Calls{"SetVoiceType 3", "SetMicVolume 80"}));
    EXPECT_NE(log.find("[GME-SDK] SetVoiceType failed, ret=-7"), std::string::npos) << log;
}

TEST_F(VoiceChat, WithoutTheKitTheWorkerLogsAndEnds)
{
    fake().uninstall();  // the system's driver: no kit on this platform
    const std::string log = fixtures::captureLog([&] {
        VoiceChatStart();
        ASSERT_EQ(Post("init"), 0);
        VoiceChatStop();
    });
    EXPECT_NE(log.find("[GME-SDK] Get instance failed"), std::string::npos) << log;
    EXPECT_TRUE(fake().recorded().empty());
    // A later kit does not see the command queued while there was none.
    fake().install();
    VoiceChatStart();
    ASSERT_EQ(Post("voice_type"), 0);
    ASSERT_TRUE(fake().waitForCalls(1));
    EXPECT_EQ(fake().recorded(), (Calls{"SetVoiceType 3"}));
}

}  // namespace
