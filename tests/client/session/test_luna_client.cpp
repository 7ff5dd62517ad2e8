// Client glue: the decoder input's zeroed padding, the bitrate request per
// quality slot, the connection-status toasts, and a refused frame asking for
// a key frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/luna_client.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "media/decoders/video_decoder.h"
#include "session_fixtures.h"

namespace {

TEST(LunaClient, DecoderInputIsPaddedWithZeros)
{
    std::vector<uint8_t> frame(1000, 0xAB);
    // The sanitizer build fills new memory with 0xbe, so padding left
    // unwritten shows here.
    std::shared_ptr<const uint8_t> copy = lunaPaddedCopy(frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(0, memcmp(copy.get(), frame.data(), frame.size()));
    for (size_t i = 0; i < kDecoderInputPadding; ++i) EXPECT_EQ(copy.get()[1000 + i], 0) << i;

    uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
    LengthBufferEntry second{b, 2, nullptr};
    LengthBufferEntry first{a, 3, &second};
    DecodeUnit unit;
    unit.frameNumber = 7;
    unit.fullLength = 5;
    unit.bufferList = &first;
    DecodeUnitBuilder builder;
    // The player is not running here: it refuses, which asks for a key frame.
    EXPECT_EQ(builder.buildFromUnit(&unit), DR_NEED_IDR);
    EXPECT_EQ(builder.lastFrameNumber(), 7);
}

TEST(LunaClient, UserBitrateBySlot)
{
    coretest::SentMessages::instance().clear();
    setControlSendFunction(coretest::SentMessages::send);
    int* slots = QualityTable::instance().slots;
    slots[0] = 6000;
    slots[1] = 3500;
    slots[2] = 4200;
    slots[3] = 0;
    qx_rtsp_config_global()->bitrateKbps = 4200;
    struct Case {
        int slot;
        int kbps;
    } cases[] = {{1, 3500}, {2, 4200}, {3, 6000}, {4, 4200}};
    for (const Case& c : cases) {
        coretest::SentMessages::instance().clear();
        aux_UserSetImageBitrate(c.slot);
        std::vector<std::vector<uint8_t>> sent = coretest::SentMessages::instance().withCode(777);
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<uint8_t>& m = sent[0];
        ASSERT_EQ(m.size(), 10u);
        EXPECT_EQ(m[0], 0);
        EXPECT_EQ(m[1], 10);
        EXPECT_EQ(m[2], 0xFD);
        EXPECT_EQ(m[6] | (m[7] << 8) | (m[8] << 16) | (m[9] << 24), c.kbps) << c.slot;
        EXPECT_EQ(MainState::instance().bitrateKbps.load(), c.kbps);
    }
    setControlSendFunction(nullptr);
}

std::vector<std::string> g_toasts;

TEST(LunaClient, ConnectionStatusToasts)
{
    LunaClientHooks hooks;
    hooks.showToast = [](const char* text, void (*confirm)(int)) {
        g_toasts.push_back(std::string(text ? text : "<none>") + (confirm ? " +confirm" : ""));
    };
    setLunaClientHooks(hooks);
    for (int status : {2, 1, 5, 3}) aux_ConnListenerConnectionStateUpdate(status);
    const std::vector<std::string> want = {"网络断开, 正在重连 ...", "<none>", "是否保存图片 +confirm", "<none>"};
    EXPECT_EQ(g_toasts, want);
    setLunaClientHooks(LunaClientHooks());
}

}  // namespace
