// The dialog functions of the desktop layer reaching the overlay: posted
// from any thread to the main queue, placed in the window, their actions
// and the input-blocked flag; SDL's dummy video driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/desktop/cross_bridge.h"
#include "control/channel/input_block.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"
#include "maindispatch/main_dispatch.h"
#include "overlay/overlay_dialogs.h"
#include "overlay/qrv_alerts.h"
#include "client/overlay/overlay_kit.h"

using namespace overlaykit;

namespace {

int g_confirmed = -1;
void Confirm(int value) { g_confirmed = value; }
int g_recharges = 0;
void Recharge() { ++g_recharges; }
// What the save alerts' OK handed on, in order.
std::vector<ctrl_host_picture> g_saved;
void Save(const ctrl_host_picture& offer) { g_saved.push_back(offer); }

class OverlayDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(sdl_.startDummy(kOverlaySdl)) << sdl_.failure(); }
    static void TearDownTestSuite() { sdl_.stop(); }
    inline static fixtures::SdlVideo sdl_;

    void SetUp() override
    {
        window = SDL_CreateWindow("overlay", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr);
        MainState::instance().window = window;
        MainState::instance().running = true;
        OverlayInstall();
        OverlaySetSaveAction(Save);
        g_saved.clear();
        CrossSetInputBlocked(false);
        g_confirmed = -1;
        g_recharges = 0;
    }
    void TearDown() override
    {
        drain();
        OverlaySetSaveAction(nullptr);
        OverlayUninstall();
        MainState::instance().window = nullptr;
        SDL_DestroyWindow(window);
        CrossSetInputBlocked(false);
    }

    // What the main loop does with the dispatch events.
    void drain()
    {
        MainDispatchDrain();
        SDL_FlushEvent(SDL_USEREVENT);
    }
    bool send(const SDL_Event& e)
    {
        SDL_Event copy = e;
        if (copy.type == SDL_MOUSEMOTION) copy.motion.windowID = SDL_GetWindowID(window);
        else copy.button.windowID = SDL_GetWindowID(window);
        return OverlayDispatchMouse(copy);
    }
    auto sender()
    {
        return [this](const SDL_Event& e) { return send(e); };
    }
    template <typename T>
    std::vector<T*> shown()
    {
        std::vector<T*> out;
        if (ov::OverlayHost* host = OverlayHostOf(window))
            for (auto& v : host->root().subviews())
                if (auto* t = dynamic_cast<T*>(v.get())) out.push_back(t);
        return out;
    }

    AssetFolder assets;
    SDL_Window* window = nullptr;
};

TEST_F(OverlayDialogs, ToastLevelsDecideWhichToastStays)
{
    struct Step {
        const char* text;
        int level;
    };
    struct Case {
        std::vector<Step> steps;
        std::vector<std::string> shownTexts;
    };
    const std::vector<Case> cases = {
        {{{"high", 1}, {"low", 0}}, {"high"}},       {{{"low", 0}, {"high", 1}}, {"high"}},
        {{{"first", 0}, {"second", 0}}, {"second"}}, {{{"low", 0}, {"high", 1}, {nullptr, 0}}, {}},
        {{{"high", 1}, {nullptr, 5}}, {}},
    };
    for (const auto& c : cases) {
        for (const auto& s : c.steps) CrossShowToast(window, s.text, nullptr, nullptr, s.level, false);
        drain();
        std::vector<std::string> texts;
        for (QRVToast* t : shown<QRVToast>()) texts.push_back(t->textLabel().text());
        EXPECT_EQ(texts, c.shownTexts);
        CrossShowToast(window, nullptr, nullptr, nullptr, 0, false);
        drain();
    }
}

TEST_F(OverlayDialogs, ToastSitsAboveTheCentreAndReportsTheBox)
{
    CrossShowToast(window, "大侠延迟较高", nullptr, Confirm, 0, true);
    drain();
    ASSERT_EQ(shown<QRVToast>().size(), 1u);
    const ov::Rect f = shown<QRVToast>()[0]->frame();
    EXPECT_FLOAT_EQ(f.x, 640 - 288);
    EXPECT_FLOAT_EQ(f.y, 360 - 72 - 250);
    EXPECT_FLOAT_EQ(f.w, 576);
    EXPECT_FLOAT_EQ(f.h, 144);
    send(Motion(f.x + 10, f.y + 10));
    EXPECT_TRUE(CrossInputBlocked());
    Click(sender(), f.x + 335, f.y + 72 + 28);  // the box
    Click(sender(), f.x + 480, f.y + 72 + 30);  // the button
    EXPECT_EQ(g_confirmed, 1);
    EXPECT_FALSE(CrossInputBlocked());
    EXPECT_TRUE(shown<QRVToast>().empty());
}

TEST_F(OverlayDialogs, CallsFromOtherThreadsCopyTheirTexts)
{
    std::thread([this] {
        char text[64], button[64];
        std::strcpy(text, "网络断开, 正在重连 ...");
        std::strcpy(button, "好的");
        CrossShowToast(window, text, button, nullptr, 1, false);
        // The caller's buffers are reused at once.
        std::memset(text, 'x', sizeof text - 1);
        std::memset(button, 'y', sizeof button - 1);
        CrossShowExitAlert(window);
    }).join();
    // Nothing is made off the main thread.
    EXPECT_TRUE(shown<QRVToast>().empty());
    drain();
    ASSERT_EQ(shown<QRVToast>().size(), 1u);
    EXPECT_EQ(shown<QRVToast>()[0]->textLabel().text(), "网络断开, 正在重连 ...");
    EXPECT_EQ(shown<QRVToast>()[0]->button().titleStr(), "好的");
    EXPECT_EQ(shown<QRVBigAlertView>().size(), 1u);
}

TEST_F(OverlayDialogs, NoWindowNoDialog)
{
    CrossShowToast(nullptr, "t", nullptr, nullptr, 0, false);
    CrossShowExitAlert(nullptr);
    drain();
    EXPECT_TRUE(shown<QRVToast>().empty());
    EXPECT_TRUE(shown<QRVBigAlertView>().empty());
    // Asked for a window that is gone by the time the main thread looks.
    CrossShowToast(window, "t", nullptr, nullptr, 0, false);
    MainState::instance().window = nullptr;
    drain();
    MainState::instance().window = window;
    EXPECT_TRUE(shown<QRVToast>().empty());
}

TEST_F(OverlayDialogs, FloatingPanelShownOnceAndUpdated)
{
    CrossShowSuspension(window, Recharge, nullptr, 2);
    CrossShowSuspension(window, Recharge, nullptr, 3);
    drain();
    ASSERT_EQ(shown<QRVSuspensionContainer>().size(), 1u);
    QRVSuspensionContainer* panel = OverlayFloatingPanel();
    ASSERT_EQ(panel, shown<QRVSuspensionContainer>()[0]);
    EXPECT_EQ(panel->defaultQuality(), 2);
    EXPECT_FLOAT_EQ(panel->frame().x, 10);
    EXPECT_FLOAT_EQ(panel->frame().y, 10);

    std::thread([] {
        CrossUpdateDelay(42);
        CrossUpdateBalance(300);
        CrossUpdateServerAreaName("华北");
    }).join();
    drain();
    EXPECT_EQ(panel->susBtn().delayLabel().text(), "42ms");
    EXPECT_EQ(panel->susView().balanceLabel().text(), "300");
    EXPECT_EQ(panel->susView().areaLabel().text(), "服务器：华北");

    // Over the panel the mouse stays here; elsewhere it goes to the host.
    EXPECT_TRUE(Click(sender(), 85, 85));
    EXPECT_TRUE(CrossInputBlocked());
    EXPECT_FALSE(send(Button(true, 900, 600)));
    send(Button(false, 900, 600));
    EXPECT_FALSE(CrossInputBlocked());
    send(Motion(300, 100));
    EXPECT_TRUE(CrossInputBlocked());
    Click(sender(), 57 + 222 + 16, 46 + 19);  // recharge
    EXPECT_EQ(g_recharges, 1);
    Click(sender(), 57 + 330, 46 + 44);  // fold away
    EXPECT_FALSE(CrossInputBlocked());
    EXPECT_FLOAT_EQ(panel->frame().w, 150);
}

TEST_F(OverlayDialogs, ExitAlertOkEndsTheRunCancelDoesNot)
{
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "cancel");
        CrossShowExitAlert(window);
        CrossShowExitAlert(window);
        drain();
        ASSERT_EQ(shown<QRVBigAlertView>().size(), 1u);
        const ov::Rect f = shown<QRVBigAlertView>()[0]->frame();
        EXPECT_FLOAT_EQ(f.x, 640 - 252.5f);
        EXPECT_FLOAT_EQ(f.y, 360 - 138);
        EXPECT_EQ(shown<QRVBigAlertView>()[0]->titleLabel().text(), "是否退出当前游戏");
        send(Motion(f.x + 5, f.y + 5));
        EXPECT_TRUE(CrossInputBlocked());
        Click(sender(), f.x + (ok ? 140 : 305) + 60, f.y + 195 + 14);
        EXPECT_FALSE(CrossInputBlocked());
        EXPECT_EQ(MainState::instance().running.load(), !ok);
        EXPECT_TRUE(shown<QRVBigAlertView>().empty());
    }
}

// Each save alert keeps its own copy of its offer: neither the caller's
// (changed right after the call) nor a later offer changes what an alert
// hands to the download when its OK is pressed.
TEST_F(OverlayDialogs, SaveAlertKeepsItsOwnMessage)
{
    ctrl_host_picture offerA{"8081", "pics/a.png", "userdata\\a"};
    std::thread([&] {
        CrossShowSaveAlert(window, offerA);
        offerA = ctrl_host_picture{"9", "pics/z.png", "userdata\\z"};
    }).join();
    drain();
    ASSERT_EQ(shown<QRVAlertView>().size(), 1u);
    const ov::Rect f = shown<QRVAlertView>()[0]->frame();
    EXPECT_EQ(shown<QRVAlertView>()[0]->titleLabel().text(), "是否保存到本地？");
    EXPECT_FLOAT_EQ(f.x, 640 - 288);
    EXPECT_FLOAT_EQ(f.y, 360 - 72);

    // A second offer arrives while the first alert is shown; it replaces
    // the alert, and the first alert's copy is untouched.
    const ctrl_host_picture offerB{"8082", "pics/b.png", "userdata\\b"};
    std::thread([&] { CrossShowSaveAlert(window, offerB); }).join();
    drain();
    ASSERT_EQ(shown<QRVAlertView>().size(), 1u);
    send(Motion(f.x + 5, f.y + 5));
    EXPECT_TRUE(CrossInputBlocked());
    Click(sender(), f.x + 135 + 60, f.y + 72 + 15 + 14);  // OK
    ASSERT_EQ(g_saved.size(), 1u);
    EXPECT_EQ(g_saved[0].portText, offerB.portText);
    EXPECT_EQ(g_saved[0].remotePath, offerB.remotePath);
    EXPECT_EQ(g_saved[0].folderText, offerB.folderText);
    EXPECT_FALSE(CrossInputBlocked());

    // An alert shown, then a later message's alert cancelled: the first
    // alert is gone (replaced); nothing was saved by the cancel.
    CrossShowSaveAlert(window, offerA);
    drain();
    Click(sender(), f.x + 350 + 60, f.y + 72 + 15 + 14);  // cancel
    EXPECT_EQ(g_saved.size(), 1u);
    EXPECT_TRUE(shown<QRVAlertView>().empty());
}

// The overlay in front of the event handler, as the client runs it: what
// the overlay does not take reaches the host's control queue.
class OverlayOverTheGame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sdl_.startDummy(kOverlaySdl)) << sdl_.failure();
        // Titles to the host are another test's subject.
        ctrl_title_flag_clear();
    }
    static void TearDownTestSuite() { sdl_.stop(); }
    inline static fixtures::SdlVideo sdl_;

    void SetUp() override
    {
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        config = *qx_rtsp_config_global();
        qx_rtsp_config_global()->controlEnabled = 1;
        qx_rtsp_config_global()->sendMouseMotion = 1;
        SDL_Event create;
        SDL_zero(create);
        create.type = SDL_USEREVENT;
        create.user.code = UserEventCreateWindow();
        ProcessEvent(create);
        window = MainState::instance().window.load();
        ASSERT_NE(window, nullptr);
        // The player has parsed a stream of the window's size: input goes
        // to the host. SDL's dummy display (1024x768) is taken as larger,
        // so the window keeps that size.
        WindowGeometrySetUsableBounds([](int, SDL_Rect* area) {
            *area = {0, 0, 1920, 1080};
            return 0;
        });
        EventHandlerStreamSize(1280, 720);
        MainState::instance().running = true;
        CrossSetInputBlocked(false);
        OverlayInstall();
        sent();
    }
    void TearDown() override
    {
        drain();
        OverlayUninstall();
        EventHandlerReset();
        CrossSetInputBlocked(false);
        MainState::instance().window = nullptr;
        if (window) SDL_DestroyWindow(window);
        ctrl_client_queue_clear();
        *qx_rtsp_config_global() = config;
    }

    void drain()
    {
        MainDispatchDrain();
        SDL_FlushEvent(SDL_USEREVENT);
    }
    // Messages queued for the host since the last call.
    size_t sent()
    {
        size_t n = 0;
        while (void* slot = ctrl_client_queue_peek()) {
            ++n;
            ctrl_client_queue_release(slot);
        }
        return n;
    }
    void process(SDL_Event e)
    {
        const Uint32 id = SDL_GetWindowID(window);
        if (e.type == SDL_MOUSEMOTION) e.motion.windowID = id;
        else if (e.type == SDL_MOUSEWHEEL) e.wheel.windowID = id;
        else e.button.windowID = id;
        ProcessEvent(e);
    }
    std::vector<QRVToast*> toasts()
    {
        std::vector<QRVToast*> out;
        for (auto& v : OverlayHostOf(window)->root().subviews())
            if (auto* t = dynamic_cast<QRVToast*>(v.get())) out.push_back(t);
        return out;
    }
    // A move there, a click and a wheel turn: how many reached the host.
    size_t mouseAt(float x, float y)
    {
        process(Motion(x, y, 1, 1));
        process(Button(true, x, y));
        process(Button(false, x, y));
        SDL_Event wheel;
        SDL_zero(wheel);
        wheel.type = SDL_MOUSEWHEEL;
        wheel.wheel.y = 1;
        process(wheel);
        return sent();
    }

    AssetFolder assets;
    qx_rtsp_config config{};
    SDL_Window* window = nullptr;
};

// The connection notices come and go while the player plays: a toast that
// leaves from under the pointer (the connection is back) leaves the mouse
// to the game again.
TEST_F(OverlayOverTheGame, ToastLeavingFromUnderThePointerFreesTheMouse)
{
    constexpr size_t kAll = 4;  // motion, press, release, wheel
    ASSERT_EQ(mouseAt(1000, 650), kAll);
    std::thread([this] { CrossShowToast(window, "网络断开, 正在重连 ...", nullptr, nullptr, 1, false); }).join();
    drain();
    ASSERT_EQ(toasts().size(), 1u);
    const ov::Rect f = toasts()[0]->frame();
    EXPECT_EQ(mouseAt(f.x + 20, f.y + 20), 0u);
    EXPECT_TRUE(CrossInputBlocked());
    // The connection is back: the notice goes, the pointer still on it.
    std::thread([this] { CrossShowToast(window, nullptr, nullptr, nullptr, 0, false); }).join();
    drain();
    EXPECT_TRUE(toasts().empty());
    EXPECT_FALSE(CrossInputBlocked());
    EXPECT_EQ(mouseAt(f.x + 20, f.y + 20), kAll);
    EXPECT_EQ(mouseAt(1000, 650), kAll);
}

// A hint that appears under the pointer while the player drags in the game
// (the latency hint comes whenever the host's figures say so) leaves that
// drag to the game: the moves and the release reach the host, nothing is
// blocked under the held button. Once released over the hint, the hint
// takes the mouse from the next move on, as usual.
TEST_F(OverlayOverTheGame, AHintDuringADragLeavesTheDragToTheGame)
{
    for (Uint8 button : {Uint8(SDL_BUTTON_LEFT), Uint8(SDL_BUTTON_RIGHT)}) {
        SCOPED_TRACE(int(button));
        process(Motion(1000, 650, 1, 1));
        process(Button(true, 1000, 650, button));
        EXPECT_EQ(sent(), 2u);
        std::thread([this] { CrossShowToast(window, "网络延迟较高", nullptr, nullptr, 1, false); }).join();
        drain();
        ASSERT_EQ(toasts().size(), 1u);
        const ov::Rect f = toasts()[0]->frame();
        SDL_Event drag = Motion(f.x + 20, f.y + 20, int(f.x + 20 - 1000), int(f.y + 20 - 650), true);
        drag.motion.state = SDL_BUTTON(button);
        process(drag);
        EXPECT_FALSE(CrossInputBlocked());
        process(Button(false, f.x + 20, f.y + 20, button));
        EXPECT_EQ(sent(), 2u) << "the drag's move and its release";
        // The drag is over; the next move over the hint is the hint's.
        EXPECT_EQ(mouseAt(f.x + 20, f.y + 20), 0u);
        EXPECT_TRUE(CrossInputBlocked());
        std::thread([this] { CrossShowToast(window, nullptr, nullptr, nullptr, 0, false); }).join();
        drain();
        EXPECT_FALSE(CrossInputBlocked());
    }
}

// A missing picture file: the view neither draws nor takes the game's
// clicks at its place; with the file there the overlay takes them.
TEST_F(OverlayOverTheGame, FloatingButtonWithoutItsPictureLetsClicksThrough)
{
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "picture there" : "picture missing");
        if (!present) {
            // A fresh overlay (forgetting the views forgets their block too).
            OverlayUninstall();
            CrossSetInputBlocked(false);
            ASSERT_EQ(std::remove("config/UI/SuspensionImage/悬浮按钮.png"), 0);
            ov::SharedResources().dropImages();
            OverlayInstall();
        }
        CrossShowSuspension(window, nullptr, nullptr, 2);
        drain();
        QRVSuspensionContainer* panel = OverlayFloatingPanel();
        ASSERT_NE(panel, nullptr);
        // A corner of the button, away from its latency label.
        Canvas canvas(1280, 720);
        canvas.paint(*OverlayHostOf(window));
        EXPECT_EQ(Rgb(canvas.at(20, 150)), present ? "0,200,0" : "0,0,0");
        EXPECT_EQ(mouseAt(20, 150), present ? 0u : 4u);
        EXPECT_EQ(CrossInputBlocked(), present);
        EXPECT_EQ(panel->susView().hidden(), !present) << "a click on the button unfolds the panel";
    }
}

}  // namespace
