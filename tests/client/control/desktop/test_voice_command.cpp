// The voice command reader against commands built by an independent peer
// (voice_fixtures.py, struct): fields at their offsets, texts that fill
// their field read without running into the next one, and a message of
// any length copied as at most 868 bytes with the rest zero (under ASan a
// read past the received bytes fails the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/peer.h"
#include "control/desktop/voice_command.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::map<std::string, Bytes>& Fixtures()
{
    static const auto fx = peer::named_fixtures(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/control/voice_fixtures.py");
    return fx;
}

VoiceCommandFields ReadFields(const Bytes& m, size_t length)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
    std::copy(m.begin(), m.begin() + long(std::min(length, m.size())), exact.get());
    VoiceCommand c;
    VoiceCommandRead(exact.get(), length, &c);
    return VoiceCommandParse(c);
}

TEST(VoiceCommand, FieldsAtTheirOffsets)
{
    ASSERT_FALSE(Fixtures().empty()) << "voice_fixtures.py printed nothing";
    const Bytes& auth = Fixtures().at("auth");
    VoiceCommandFields f = ReadFields(auth, auth.size());
    EXPECT_EQ(f.type, SDL_EVENT_MSGTYPE_VOICE_AUTH_S2C);
    EXPECT_EQ(f.appId, 1400089356u);
    EXPECT_EQ(f.openId, "player-1");
    EXPECT_EQ(f.key, "K3y-s3cr3t-t0ken");
    EXPECT_EQ(f.roomId, "room-7");

    f = ReadFields(Fixtures().at("init"), 868);
    EXPECT_EQ(f.appIdText, "1400089356");
    f = ReadFields(Fixtures().at("enter"), 868);
    EXPECT_EQ(f.roomType, 2u);
    EXPECT_EQ(ReadFields(Fixtures().at("speaker_on"), 868).speakerSwitch, 7u);
    EXPECT_EQ(ReadFields(Fixtures().at("loopback_on"), 868).loopbackSwitch, 1u);
    EXPECT_EQ(ReadFields(Fixtures().at("speaker_volume"), 868).volume, 0xFFFFFFFFu);
    EXPECT_EQ(ReadFields(Fixtures().at("voice_type"), 868).voiceType, 3u);
}

TEST(VoiceCommand, TextsFillingTheirFieldStopAtItsEnd)
{
    const VoiceCommandFields f = ReadFields(Fixtures().at("full_fields"), 868);
    EXPECT_EQ(f.appIdText, std::string(64, 'A'));
    EXPECT_EQ(f.openId, std::string(64, 'B'));
    EXPECT_EQ(f.key, std::string(128, 'k'));
    EXPECT_EQ(f.roomId, std::string(64, 'R'));
    EXPECT_EQ(f.roomType, 9u);
}

TEST(VoiceCommand, AnyLengthIsCopiedAsAtMost868BytesZeroFilled)
{
    const Bytes& full = Fixtures().at("full_fields");
    for (size_t length = 0; length <= full.size(); ++length) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
        std::copy(full.begin(), full.begin() + long(length), exact.get());
        VoiceCommand c;
        std::fill(std::begin(c.bytes), std::end(c.bytes), 0xEE);
        VoiceCommandRead(length > 0 ? exact.get() : nullptr, length, &c);
        ASSERT_TRUE(std::equal(full.begin(), full.begin() + long(length), c.bytes)) << length;
        ASSERT_TRUE(std::all_of(c.bytes + length, std::end(c.bytes), [](uint8_t b) { return b == 0; })) << length;
    }
    // A cut key text ends where the message ends.
    EXPECT_EQ(ReadFields(full, 136 + 10).key, std::string(10, 'k'));

    // A longer message: only its first 868 bytes are taken.
    Bytes longer = full;
    longer.resize(2000, 0x55);
    VoiceCommand c;
    VoiceCommandRead(longer.data(), longer.size(), &c);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), c.bytes));
}

}  // namespace
