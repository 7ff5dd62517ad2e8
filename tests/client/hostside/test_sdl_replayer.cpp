// The input replayer with the recording input poster: the key map's
// entries and exceptions, what each record kind posts (crop offset, button
// numbers, wheel signs, drop sets), and records too short for their kind
// posting nothing (each delivered in a buffer of exactly its length, so
// ASan catches a read past it).
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <memory>
#include <string>
#include <vector>

#include "control/channel/ctrl_msg.h"
#include "hostside/ctrl_server.h"
#include "hostside/sdl_replayer.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "inputposter/input_poster_fake.h"

namespace {

using Events = std::vector<std::string>;

// Copies only the first `length` bytes of the record, so each builder below sends just its kind's
// wire size (SDLMSG_KEY_SIZE or SDLMSG_MOUSE_SIZE) rather than the whole struct, whose size the
// init test expects to be logged as 516.
std::vector<uint8_t> Bytes(const sdlmsg& m, int length)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + length);
}
// The default scancode 4 is the one the undefined-key log line in EachKindPostsItsEvent expects to
// see.
std::vector<uint8_t> Key(int32_t keycode, bool down, uint16_t scancode = 4)
{
    sdlmsg m;
    sdlmsg_build_key(&m, down ? 1 : 0, scancode, keycode, 0, 0, 0);
    return Bytes(m, SDLMSG_KEY_SIZE);
}
std::vector<uint8_t> Button(uint8_t button, bool down)
{
    sdlmsg m;
    sdlmsg_build_button(&m, down ? 1 : 0, button, 0, 0, SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S, 1);
    return Bytes(m, SDLMSG_MOUSE_SIZE);
}
std::vector<uint8_t> Motion(uint16_t x, uint16_t y)
{
    sdlmsg m;
    // Only x and y show up in what gets posted, shifted by the crop's top-left corner: with crop
    // {10, 20, ...}, Motion(100, 200) posts "move 110 220".
    sdlmsg_build_motion(&m, x, y, 3, -3, 1, 0);
    return Bytes(m, SDLMSG_MOUSE_SIZE);
}
std::vector<uint8_t> Wheel(int16_t first, int16_t second)
{
    sdlmsg m;
    // Only the signs of the two values matter: the posted amounts are always 5. The first value's
    // sign is inverted (1 gives -5, -3 gives 5) and the second's is kept (-1 gives -5, 1 gives 5);
    // both 0 posts nothing.
    sdlmsg_build_wheel(&m, first, second);
    return Bytes(m, SDLMSG_MOUSE_SIZE);
}

void Deliver(const std::vector<uint8_t>& m, size_t length)
{
    // The buffer holds exactly `length` bytes, or one byte for an empty delivery so the pointer is
    // still valid; `length` must not exceed m.size().
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
    std::copy(m.begin(), m.begin() + long(length), exact.get());
    sdl_replayer_callback(exact.get(), int(length));
}
void Deliver(const std::vector<uint8_t>& m) { Deliver(m, m.size()); }

class Replayer : public ::testing::Test {
protected:
    // A fresh install for each test keeps one test's posted events out of the next one's Posted().
    void SetUp() override { InputPosterFake::instance().install(); }
    void TearDown() override { InputPosterFake::instance().uninstall(); }
    // Each call returns the events posted since the previous call, which the per-delivery
    // comparisons in the loops below depend on.
    static Events Posted() { return InputPosterFake::instance().take(); }
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(Replayer, KeyMapEntriesAndExceptions)
{
    // Pairs an SDL keycode with the code sdl_replayer_virtual_key must return for it; -1 is the
    // answer for a keycode that has no mapping.
    const struct {
        int32_t sdl;
        int mac;
    } cases[] = {
        {SDLK_a, 0},
        {SDLK_z, 6},
        {SDLK_0, 29},
        {SDLK_9, 25},
        {SDLK_RETURN, 36},
        {SDLK_TAB, 48},
        {SDLK_QUOTEDBL, 39},
        {SDLK_PLUS, 24},
        {SDLK_COLON, 41},
        {SDLK_LESS, 43},
        {SDLK_GREATER, 47},
        {SDLK_QUESTION, 44},
        {SDLK_UNDERSCORE, 27},
        {SDLK_KP_ENTER, 76},
        {SDLK_KP_0, 82},
        {SDLK_KP_9, 92},
        {SDLK_F1, 122},
        {SDLK_F15, 113},
        {SDLK_UP, 126},
        {SDLK_PAGEDOWN, 121},
        {SDLK_HELP, 114},
        // The three that differ from their US key: Backspace and Delete
        // crossed, the right Command key as the left one.
        {SDLK_BACKSPACE, 117},
        {SDLK_DELETE, 51},
        {SDLK_RGUI, 55},
        {SDLK_LGUI, 55},
        {SDLK_F16, -1},
        {SDLK_LEFTPAREN, -1},
        {SDLK_KP_COMMA, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(sdl_replayer_virtual_key(c.sdl), c.mac) << c.sdl;
}

TEST_F(Replayer, EachKindPostsItsEvent)
{
    const sdl_replayer_rect crop = {10, 20, 649, 499};
    // Buttons post at the last motion position, so once Motion(100, 200) has moved the pointer,
    // every click below reports 110 220.
    ASSERT_EQ(sdl_replayer_init(&crop), 0);
    LogCapture::Clear();
    const struct {
        const char* name;
        std::vector<uint8_t> message;
        Events posted;
    } cases[] = {
        {"a down", Key(SDLK_a, true), {"key 0 down"}},
        {"a up", Key(SDLK_a, false), {"key 0 up"}},
        {"backspace", Key(SDLK_BACKSPACE, true), {"key 117 down"}},
        {"F16", Key(SDLK_F16, true), {}},
        {"motion", Motion(100, 200), {"move 110 220"}},
        {"left", Button(1, true), {"button 0 down 110 220"}},
        {"right", Button(3, false), {"button 1 up 110 220"}},
        {"middle", Button(2, true), {"button 2 down 110 220"}},
        {"button 4", Button(4, true), {"scroll 1 -5 0"}},
        {"button 5", Button(5, true), {"scroll 1 5 0"}},
        {"button 5 released", Button(5, false), {}},
        {"button 9", Button(9, true), {}},
        {"wheel up", Wheel(1, 0), {"scroll 2 -5 0"}},
        {"wheel down left", Wheel(-3, -1), {"scroll 2 5 -5"}},
        // The client's flipped-direction flag arrives as the second value.
        {"wheel flipped", Wheel(1, 1), {"scroll 2 -5 5"}},
        {"wheel still", Wheel(0, 0), {}},
    };
    for (const auto& c : cases) {
        Deliver(c.message);
        EXPECT_EQ(Posted(), c.posted) << c.name;
    }
    // Of all the cases, only the F16 press has no mapping, so exactly one undefined-key line is
    // expected.
    EXPECT_EQ(LogCapture::Count("sdl replayer: undefined key scan=4(0004) key=1073741931(4000006b) mod=0(0000) "
                                "pressed=1"),
              1);
}

TEST_F(Replayer, DroppedKeysAreNotReplayed)
{
    // A second argument of 0 adds the code to its drop set and 1 removes it, as the checks after
    // the removals below show.
    ASSERT_EQ(sdl_replayer_drop_scancode(7, 0), 0);
    ASSERT_EQ(sdl_replayer_drop_keycode(SDLK_b, 0), 0);
    EXPECT_TRUE(sdl_replayer_is_dropped_scancode(7));
    EXPECT_TRUE(sdl_replayer_is_dropped_keycode(SDLK_b));
    Deliver(Key(SDLK_a, true, 7));
    Deliver(Key(SDLK_b, true, 5));
    // The a press is dropped by its scancode 7 even though its keycode is not dropped, and the b
    // press by its keycode; only c, on scancode 6, gets through.
    Deliver(Key(SDLK_c, true, 6));
    EXPECT_EQ(Posted(), (Events{"key 8 down"}));
    sdl_replayer_drop_scancode(7, 1);
    sdl_replayer_drop_keycode(SDLK_b, 1);
    EXPECT_FALSE(sdl_replayer_is_dropped_scancode(7));
    Deliver(Key(SDLK_a, true, 7));
    Deliver(Key(SDLK_b, true, 5));
    // With both drops removed, a and b replay again under their mapped codes.
    EXPECT_EQ(Posted(), (Events{"key 0 down", "key 11 down"}));
}

// A record is replayed only when the bytes received hold its kind's
// fields; a size field that differs from the length is logged.
TEST_F(Replayer, ShortRecordsPostNothing)
{
    const sdl_replayer_rect none = {0, 0, 0, 0};
    ASSERT_EQ(sdl_replayer_init(&none), 0);
    const std::vector<uint8_t> records[] = {Key(SDLK_a, true), Button(1, true), Motion(5, 6), Wheel(1, 0)};
    for (const auto& m : records) {
        // Every strict prefix, the empty one included, must post nothing; byte 2 is streamed only
        // to tell the four records apart when this fails.
        for (size_t length = 0; length < m.size(); ++length) {
            Deliver(m, length);
            ASSERT_EQ(Posted(), Events{}) << int(m[2]) << " at " << length;
        }
        Deliver(m);
        EXPECT_EQ(Posted().size(), 1u) << int(m[2]);
    }
    // Across all the prefixes, only the 18-byte prefix of the 19-byte key record is expected to
    // log this mismatch, and it still posts nothing.
    EXPECT_EQ(LogCapture::Count("message length mismatched. (18 != 19)"), 1);

    // Longer than its size field says: logged and replayed.
    std::vector<uint8_t> longer = Key(SDLK_a, true);
    // Zero padding keeps the key's fields intact, so the record still replays, but its length now
    // disagrees with the size field.
    longer.resize(30, 0);
    // Clearing first means the count below sees only this delivery's line.
    LogCapture::Clear();
    Deliver(longer);
    EXPECT_EQ(Posted(), (Events{"key 0 down"}));
    EXPECT_EQ(LogCapture::Count("message length mismatched. (30 != 19)"), 1);
}

TEST_F(Replayer, InitTakesTheScreenAndTheCrop)
{
    // The fake's screen size has to be set before init, because init reads it and reports it
    // through ctrl_get_screen_size.
    InputPosterFake::instance().script([](InputPosterFake& f) {
        f.width = 1280;
        f.height = 720;
    });
    // The corners are given swapped; init orders them into (100,50)-(300,400), so Motion(0, 0)
    // lands on the ordered top-left, 100 50.
    const sdl_replayer_rect reversed = {300, 400, 100, 50};
    ASSERT_EQ(sdl_replayer_init(&reversed), 0);
    int w = 0, h = 0;
    ctrl_get_screen_size(&w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(LogCapture::Count("controller: crop rect (100,50)-(300,400)"), 1);
    EXPECT_EQ(LogCapture::Count("sdl_replayer: sizeof(sdlmsg) = 516"), 1);
    EXPECT_EQ(LogCapture::Count("sdl replayer: Replay using CGPostEvent(), screen-size=1280x720"), 1);
    Deliver(Motion(0, 0));
    EXPECT_EQ(Posted(), (Events{"move 100 50"}));

    const sdl_replayer_module_record* module = sdl_replayer_module();
    EXPECT_EQ(module->kind, 1);
    EXPECT_STREQ(module->name, "control-SDL");
    EXPECT_EQ(module->init, &sdl_replayer_init);
    ASSERT_NE(module->zero, nullptr);
    EXPECT_EQ(module->zero(nullptr), 0);
}

}  // namespace
