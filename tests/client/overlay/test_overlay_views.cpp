// The overlay's views without a display: SDL's dummy video driver, views
// driven by synthetic mouse events through the host, and pixels read back
// from a software renderer; the pictures' size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/qrv_alerts.h"
#include "overlay/qrv_controls.h"
#include "overlay/qrv_suspension.h"
#include "overlay/view/overlay_host.h"
#include "client/overlay/overlay_kit.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

using namespace overlaykit;

namespace {

// Per suite, one dummy SDL video session is started before the first test and stopped after the
// last. `assets` is declared before `host`, so it is constructed first and destroyed last. `host`
// is a fresh 1280x720 overlay that each test adds its views to.
class OverlayViews : public ::testing::Test {
protected:
    // A failed start reports `sdl_.failure()` with the assertion, so the reason the dummy driver
    // could not start is shown.
    static void SetUpTestSuite() { ASSERT_TRUE(sdl_.startDummy(kOverlaySdl)) << sdl_.failure(); }
    static void TearDownTestSuite() { sdl_.stop(); }
    inline static fixtures::SdlVideo sdl_;

    // `dispatchMouse`'s result is passed on unchanged. The tests read true as "the overlay took
    // the event" and false as "it would pass to the game".
    bool send(const SDL_Event& e) { return host.dispatchMouse(e); }
    // Wraps `send` so helpers such as `Click` and `Drag` can drive this fixture's host. The lambda
    // captures `this`, so it must not outlive the test.
    auto sender()
    {
        return [this](const SDL_Event& e) { return send(e); };
    }

    AssetFolder assets;
    // The panel's clamping edges in the drag test (1280 - 150 and 720 - 150) and the dialogs'
    // centring follow from this 1280x720 size.
    ov::OverlayHost host{1280, 720};
};

TEST_F(OverlayViews, ImageButtonClicksOnlyWhenReleasedOverIt)
{
    // Each case gives the mouse events to replay, the click count expected and the picture the
    // button must show once they are done.
    struct Case {
        const char* name;
        std::vector<SDL_Event> events;
        int clicks;
        const char* image;
    };
    // The button covers (100, 100) to (220, 129); of its pictures only
    // the normal one exists.
    const std::string up = OverlayImage("弹窗按钮普通.png"), down = OverlayImage("弹窗按钮点击.png"),
                      lit = OverlayImage("弹窗按钮高亮.png");
    // A press counts only if the release comes without the pointer having left. The third case
    // returns over the button before releasing and still gets 0 clicks. The relative moves match
    // the jumps: 300 - 150 = 150 and 300 - 110 = 190.
    const std::vector<Case> cases = {
        {"press and release inside",
         {Motion(150, 110), Button(true, 150, 110), Button(false, 150, 110)},
         1,
         lit.c_str()},
        {"press, leave, release outside",
         {Motion(150, 110), Button(true, 150, 110), Motion(300, 300, 150, 190, true), Button(false, 300, 300)},
         0,
         up.c_str()},
        {"press, leave, come back, release",
         {Motion(150, 110), Button(true, 150, 110), Motion(300, 300, 150, 190, true),
          Motion(150, 110, -150, -190, true), Button(false, 150, 110)},
         0,
         up.c_str()},
        {"hover only", {Motion(150, 110)}, 0, lit.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own host and button, so hover and press state left by one case cannot
        // leak into the next.
        ov::OverlayHost h(1280, 720);
        auto button = std::make_shared<QRVImageButton>(ov::Rect{100, 100, 120.5f, 29});
        button->upImage = up;
        button->downImage = down;
        button->highlightImage = lit;
        // The starting picture is set explicitly. The cases that end with the pointer away expect
        // to be back on this `up` picture.
        button->setImage(up);
        int clicks = 0;
        button->clickBlock = [&] { ++clicks; };
        h.root().addSubview(button);
        // The host's return value is ignored here; only the click count and the final picture are
        // checked.
        for (const auto& e : c.events) h.dispatchMouse(e);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_EQ(button->image(), c.image);
    }
}

// The title label lies on top of the button. A press on it must still reach the button, or clicks
// on the text would be lost.
TEST_F(OverlayViews, PressOnTitleLabelReachesTheButton)
{
    auto button = std::make_shared<QRVImageButton>(ov::Rect{100, 100, 120.5f, 29});
    button->upImage = OverlayImage("弹窗按钮普通.png");
    button->setImage(button->upImage);
    button->setTitleStr("确认");
    int clicks = 0;
    button->clickBlock = [&] { ++clicks; };
    host.root().addSubview(button);
    // `frameInWindow` is already in window coordinates, so the label's centre can be clicked
    // without adding the button's offset.
    const ov::Rect label = button->titleLabel()->frameInWindow();
    Click(sender(), label.x + label.w / 2, label.y + label.h / 2);
    EXPECT_EQ(clicks, 1);
}

// For every title, including an empty one and one wider than the button, the label's centre stays
// at half the button's size: 120.5 / 2 = 60.25 across and 14.5 down.
TEST_F(OverlayViews, TitlesStayCentred)
{
    QRVImageButton button(ov::Rect{0, 0, 120.5f, 29});
    for (const char* title : {"取消", "很长很长的按钮标题文字", "", "OK"}) {
        SCOPED_TRACE(title);
        button.setTitleStr(title);
        const ov::Rect f = button.titleLabel()->frame();
        EXPECT_FLOAT_EQ(f.x + f.w / 2, 120.5f / 2);
        EXPECT_FLOAT_EQ(f.y + f.h / 2, 29.0f / 2);
    }
    QRVSuspensionButton susBtn(ov::Rect{0, 0, 150, 150});
    // 0, 7 and 12345 give texts of 3, 3 and 7 characters. The delay label must stay centred at
    // (75, 75) in the 150x150 button whatever its width.
    for (int ms : {0, 7, 12345}) {
        susBtn.setDelay(ms);
        const ov::Rect f = susBtn.delayLabel().frame();
        EXPECT_EQ(susBtn.delayLabel().text(), std::to_string(ms) + "ms");
        EXPECT_FLOAT_EQ(f.x + f.w / 2, 75);
        EXPECT_FLOAT_EQ(f.y + f.h / 2, 75);
    }
    // Skipped without a font. With one, a longer title must make a wider label.
    if (ov::SharedResources().hasFont()) {
        button.setTitleStr("短");
        const float shortWidth = button.titleLabel()->frame().w;
        button.setTitleStr("长长长长长长");
        EXPECT_GT(button.titleLabel()->frame().w, shortWidth);
    }
}

TEST_F(OverlayViews, RadioButtonSwapsItsPictureEachTime)
{
    QRVRadioButton radio(ov::Rect{0, 0, 80, 17});
    EXPECT_FALSE(radio.selected());
    EXPECT_EQ(radio.icon().image(), "./config/UI/SuspensionImage/未选中.png");
    EXPECT_EQ(radio.titleLabel().text(), "title");
    // The sequence true, false, true checks that the icon switches both ways and back again, not
    // only once.
    for (bool on : {true, false, true}) {
        radio.setSelected(on);
        EXPECT_EQ(radio.icon().image(),
                  std::string("./config/UI/SuspensionImage/") + (on ? "已选中.png" : "未选中.png"));
    }
}

// Each test starts with the panel folded at (10, 10), 150x150, default quality 2. `entered` and
// `exited` count the panel's `mouseEnter` and `mouseExit` callbacks.
class FloatingPanel : public OverlayViews {
protected:
    void SetUp() override
    {
        panel = std::make_shared<QRVSuspensionContainer>(ov::Rect{10, 10, 150, 150}, 2);
        panel->mouseEnter = [this] { ++entered; };
        panel->mouseExit = [this] { ++exited; };
        host.root().addSubview(panel);
    }
    // Aims at the centre of the panel's current frame; folded at (10, 10) that is (85, 85).
    void clickButton() { Click(sender(), panel->frame().x + 75, panel->frame().y + 75); }

    std::shared_ptr<QRVSuspensionContainer> panel;
    int entered = 0, exited = 0;
};

// The first click unfolds the panel to 435 wide and swaps the delay label for the icon; the second
// folds it back. The pointer never leaves the panel between them, so there is a single enter.
TEST_F(FloatingPanel, ClickUnfoldsAndFolds)
{
    clickButton();
    EXPECT_FALSE(panel->susView().hidden());
    EXPECT_FLOAT_EQ(panel->frame().w, 435);
    EXPECT_FALSE(panel->susBtn().iconImage().hidden());
    EXPECT_TRUE(panel->susBtn().delayLabel().hidden());
    clickButton();
    EXPECT_TRUE(panel->susView().hidden());
    EXPECT_FLOAT_EQ(panel->frame().w, 150);
    EXPECT_FLOAT_EQ(panel->frame().h, 150);
    EXPECT_FALSE(panel->susBtn().delayLabel().hidden());
    EXPECT_EQ(entered, 1);
}

TEST_F(FloatingPanel, DragMovesWithoutTogglingAndStaysInside)
{
    struct Case {
        int dx, dy;
        float x, y;
    };
    // Each drag starts at (85, 85). A plain move of (100, 50) takes the panel from (10, 10) to
    // (110, 60). Large moves are clamped so the whole 150x150 panel stays in the 1280x720 host.
    const std::vector<Case> cases = {
        {100, 50, 110, 60},         // plain move
        {-500, 0, 0, 10},           // left edge
        {0, -500, 10, 0},           // top edge
        {2000, 0, 1280 - 150, 10},  // right edge
        {0, 2000, 10, 720 - 150},   // bottom edge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        // The frame is reset because each drag moves the panel and the next case expects to start
        // from (10, 10).
        panel->setFrame({10, 10, 150, 150});
        Drag(sender(), 85, 85, c.dx, c.dy);
        EXPECT_FLOAT_EQ(panel->frame().x, c.x);
        EXPECT_FLOAT_EQ(panel->frame().y, c.y);
        // A press that turns into a drag must not also count as a click, so the panel stays folded
        // and 150 wide.
        EXPECT_TRUE(panel->susView().hidden());
        EXPECT_FLOAT_EQ(panel->frame().w, 150);
    }
}

// Unfolded at x = 1100 the panel would reach 1100 + 435 = 1535, past 1280. It moves to 1280 - 435
// = 845 so it fits, and y stays at 200.
TEST_F(FloatingPanel, UnfoldingAtTheRightEdgeMovesLeftToFit)
{
    panel->setFrame({1100, 200, 150, 150});
    clickButton();
    EXPECT_FLOAT_EQ(panel->frame().w, 435);
    EXPECT_FLOAT_EQ(panel->frame().x, 1280 - 435);
    EXPECT_FLOAT_EQ(panel->frame().y, 200);
}

TEST_F(FloatingPanel, HideButtonFoldsAndCountsAsLeaving)
{
    int recharges = 0;
    panel->rechargeBlock = [&] { ++recharges; };
    clickButton();
    // Panel at (57, 46): recharge button at +(222, 9), hide button at +(320, 31).
    Click(sender(), 57 + 222 + 16, 46 + 9 + 10);
    EXPECT_EQ(recharges, 1);
    // The hide button is at (387, 90). Folding through it is reported as a mouse exit even though
    // the pointer has not moved, and the hide button goes back to its normal picture.
    Click(sender(), 57 + 320 + 10, 46 + 31 + 13);
    EXPECT_TRUE(panel->susView().hidden());
    EXPECT_FLOAT_EQ(panel->frame().w, 150);
    EXPECT_FALSE(panel->susBtn().delayLabel().hidden());
    EXPECT_TRUE(panel->susBtn().iconImage().hidden());
    EXPECT_EQ(panel->susView().hideBtn().image(), "./config/UI/SuspensionImage/back_normal.png");
    EXPECT_EQ(exited, 1);
    // A press on the panel itself is taken and goes nowhere else.
}

// One delay value reaches both the folded button ("37ms") and the unfolded panel's longer label. A
// negative balance is shown as given. The balance label keeps a fixed frame whatever its text.
TEST_F(FloatingPanel, UpdatesReachButtonAndPanel)
{
    panel->updateDelay(37);
    panel->updateBalance(-5);
    panel->updateServerAreaName("华东");
    EXPECT_EQ(panel->susBtn().delayLabel().text(), "37ms");
    EXPECT_EQ(panel->susView().delayLabel().text(), "延    迟：37ms");
    EXPECT_EQ(panel->susView().balanceLabel().text(), "-5");
    EXPECT_EQ(panel->susView().areaLabel().text(), "服务器：华东");
    const ov::Rect balance = panel->susView().balanceLabel().frame();
    EXPECT_FLOAT_EQ(balance.x, 115);
    EXPECT_FLOAT_EQ(balance.y, 9);
    EXPECT_FLOAT_EQ(balance.w, 107);
    EXPECT_FLOAT_EQ(balance.h, 19.5f);
}

// The test pictures are flat colours, so one pixel names which picture, if any, was drawn there.
// Black means nothing was drawn: at (300, 100) the folded panel is absent.
TEST_F(FloatingPanel, PixelsFollowHoverAndUnfolding)
{
    Canvas canvas(1280, 720);
    canvas.paint(host);
    EXPECT_EQ(Rgb(canvas.at(20, 150)), "0,200,0") << "button picture";
    EXPECT_EQ(Rgb(canvas.at(300, 100)), "0,0,0") << "folded panel";
    // Moving the pointer onto the button switches it to its highlight picture.
    send(Motion(30, 30));
    canvas.paint(host);
    EXPECT_EQ(Rgb(canvas.at(30, 30)), "0,0,200") << "highlighted button";
    clickButton();
    canvas.paint(host);
    EXPECT_EQ(Rgb(canvas.at(400, 146)), "200,0,0") << "panel background";
    // The icon's file is missing: the button's own picture shows through.
    EXPECT_EQ(Rgb(canvas.at(85, 85)), "0,0,200");
}

TEST_F(OverlayViews, DialogsHaveDefaultButtonTitles)
{
    // Passing nullptr for the button titles gives the default titles. A toast made without the box
    // has no radio button at all, not a hidden one.
    QRVAlertView alert({0, 0, 576, 144}, "标题", nullptr, nullptr);
    EXPECT_EQ(alert.okButton().titleStr(), "保存");
    EXPECT_EQ(alert.cancelButton().titleStr(), "取消");
    QRVBigAlertView big({0, 0, 505, 276}, "标题", nullptr, nullptr);
    EXPECT_EQ(big.okButton().titleStr(), "确认");
    EXPECT_EQ(big.cancelButton().titleStr(), "取消");
    QRVToast toast({0, 0, 576, 144}, "文字", nullptr, false);
    EXPECT_EQ(toast.button().titleStr(), "关闭提示");
    EXPECT_EQ(toast.radioBtn(), nullptr);
    QRVAlertView named({0, 0, 576, 144}, "标题", "好", "不");
    EXPECT_EQ(named.okButton().titleStr(), "好");
    EXPECT_EQ(named.cancelButton().titleStr(), "不");
}

TEST_F(OverlayViews, ButtonsRunTheirActionThenTheDialogLeaves)
{
    // `make` builds a dialog at (0, 0), with the action set or not. `x` and `y` are the target
    // button's centre inside the dialog; the +60 and +14 offsets aim at the middle of a button
    // about 120 by 29.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ov::View>(int*, bool)> make;
        float x, y;  // the button, in the dialog
    };
    const std::vector<Case> cases = {
        {"alert OK",
         [](int* runs, bool withBlock) {
             auto v = std::make_shared<QRVAlertView>(ov::Rect{0, 0, 576, 144}, "t", nullptr, nullptr);
             if (withBlock) v->sureBlock = [runs] { ++*runs; };
             return v;
         },
         135 + 60, 72 + 15 + 14},
        {"alert cancel",
         [](int* runs, bool withBlock) {
             auto v = std::make_shared<QRVAlertView>(ov::Rect{0, 0, 576, 144}, "t", nullptr, nullptr);
             if (withBlock) v->cancelBlock = [runs] { ++*runs; };
             return v;
         },
         350 + 60, 72 + 15 + 14},
        {"large alert OK",
         [](int* runs, bool withBlock) {
             auto v = std::make_shared<QRVBigAlertView>(ov::Rect{0, 0, 505, 276}, "t", nullptr, nullptr);
             if (withBlock) v->okBlock = [runs] { ++*runs; };
             return v;
         },
         140 + 60, 195 + 14},
        {"large alert cancel",
         [](int* runs, bool withBlock) {
             auto v = std::make_shared<QRVBigAlertView>(ov::Rect{0, 0, 505, 276}, "t", nullptr, nullptr);
             if (withBlock) v->cancelBlock = [runs] { ++*runs; };
             return v;
         },
         305 + 60, 195 + 14},
        {"toast",
         [](int* runs, bool withBlock) {
             auto v = std::make_shared<QRVToast>(ov::Rect{0, 0, 576, 144}, "t", nullptr, false);
             if (withBlock) v->confirmBlock = [runs](int) { ++*runs; };
             return v;
         },
         420 + 60, 72 + 15 + 14},
    };
    for (const auto& c : cases) {
        for (bool withBlock : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withBlock ? " with action" : " without action"));
            ov::OverlayHost h(1280, 720);
            int runs = 0;
            std::shared_ptr<ov::View> dialog = c.make(&runs, withBlock);
            // The dialog is moved to (100, 100) and keeps its own size, so the click lands at (100
            // + x, 100 + y).
            dialog->setFrame({100, 100, dialog->frame().w, dialog->frame().h});
            h.root().addSubview(dialog);
            auto dispatch = [&](const SDL_Event& e) { return h.dispatchMouse(e); };
            // The click must be taken whether or not an action is set.
            EXPECT_TRUE(Click(dispatch, 100 + c.x, 100 + c.y));
            EXPECT_EQ(runs, withBlock ? 1 : 0);
            // With or without an action, the dialog detaches itself after the press, leaving the
            // host's root empty.
            EXPECT_EQ(dialog->superview(), nullptr);
            EXPECT_TRUE(h.root().subviews().empty());
        }
    }
}

// The toast removes itself from inside its own action. Removal is deferred until dispatch ends:
// the view is still attached during the action and gone afterwards.
TEST_F(OverlayViews, RemovalWaitsForTheEndOfTheDispatch)
{
    auto toast = std::make_shared<QRVToast>(ov::Rect{0, 0, 576, 144}, "t", nullptr, false);
    QRVToast* raw = toast.get();
    bool attachedDuringAction = false;
    toast->confirmBlock = [&](int) {
        raw->removeFromSuperview();
        attachedDuringAction = raw->superview() != nullptr;
    };
    host.root().addSubview(toast);
    // After `reset` the tree is the toast's only owner. An immediate removal would destroy the
    // view while its own action was still running; only `raw` is used from here on.
    toast.reset();  // the tree holds the only reference
    Click(sender(), 420 + 60, 72 + 30);
    EXPECT_TRUE(attachedDuringAction);
    EXPECT_TRUE(host.root().subviews().empty());
}

TEST_F(OverlayViews, ToastConfirmsWhetherTheBoxWasTicked)
{
    struct Case {
        bool box;
        int ticks;
        int confirmed;
    };
    // Without a box the toast confirms 0. With the box, 0 ticks give 0, 1 tick gives 1, and 2
    // ticks toggle it back to 0.
    for (const Case& c : std::vector<Case>{{false, 0, 0}, {true, 0, 0}, {true, 1, 1}, {true, 2, 0}}) {
        SCOPED_TRACE(std::to_string(c.box) + " ticks " + std::to_string(c.ticks));
        ov::OverlayHost h(1280, 720);
        auto dispatch = [&](const SDL_Event& e) { return h.dispatchMouse(e); };
        auto toast = std::make_shared<QRVToast>(ov::Rect{0, 0, 576, 144}, "t", nullptr, c.box);
        int confirmed = -1;
        toast->confirmBlock = [&](int v) { confirmed = v; };
        h.root().addSubview(toast);
        if (c.box) {
            EXPECT_EQ(toast->radioBtn()->titleLabel().text(), "不再提示");
            // With the toast at the origin the radio button sits at (330, 92) in the window, so
            // the ticks at (335, 100) land on it.
            const ov::Rect r = toast->radioBtn()->frameInWindow();
            EXPECT_FLOAT_EQ(r.x, 330);
            EXPECT_FLOAT_EQ(r.y, 72 + 20);
        }
        for (int i = 0; i < c.ticks; ++i) Click(dispatch, 330 + 5, 72 + 20 + 8);
        Click(dispatch, 420 + 60, 72 + 30);
        EXPECT_EQ(confirmed, c.confirmed);
    }
}

TEST_F(OverlayViews, DialogTextIsDrawnInTheCjkFont)
{
    // Skipped without a CJK font, since the glyph check needs rendered text.
    if (!ov::SharedResources().hasFont()) GTEST_SKIP() << "no CJK font on this machine";
    auto toast = std::make_shared<QRVToast>(ov::Rect{0, 0, 576, 144}, "网络断开, 正在重连 ...", nullptr, false);
    host.root().addSubview(toast);
    Canvas canvas(1280, 720);
    canvas.paint(host);
    // The text (50, 57, 481, 18) on the white background: dark glyph pixels.
    int dark = 0;
    // Counts dark pixels over the text's area, x 50 to 530 and y 57 to 74. More than 50 means
    // glyphs were drawn rather than an empty label.
    for (int y = 57; y < 75; ++y)
        for (int x = 50; x < 531; ++x) dark += canvas.at(x, y).r < 128 ? 1 : 0;
    EXPECT_GT(dark, 50);
    EXPECT_EQ(Rgb(canvas.at(20, 20)), "255,255,255") << "background picture";
}

// A view the pointer is over gets its exit at once when it leaves the
// tree or is hidden, also when the tree held its only reference; the next
// motion sends no second one.
TEST_F(OverlayViews, ViewLeavingFromUnderThePointerGetsOneExit)
{
    // The host is held through `unique_ptr` so each case gets a fresh one. The holder is a
    // full-window plain view, so hiding or removing it takes the toast out with it.
    struct Parts {
        std::unique_ptr<ov::OverlayHost> host;
        std::shared_ptr<ov::View> holder;  // a plain view holding the toast
        std::shared_ptr<QRVToast> toast;
    };
    struct Case {
        const char* name;
        std::function<void(Parts&)> go;
    };
    // Six ways the hovered toast can go. In the last one, the toast's own close button at (100 +
    // 480, 100 + 101) = (580, 201) removes it, and the tree holds the only reference.
    const std::vector<Case> cases = {
        {"removed", [](Parts& p) { p.toast->removeFromSuperview(); }},
        {"removed, the tree holding it alone",
         [](Parts& p) {
             QRVToast* raw = p.toast.get();
             p.toast.reset();
             raw->removeFromSuperview();
         }},
        {"hidden", [](Parts& p) { p.toast->setHidden(true); }},
        {"its holder hidden", [](Parts& p) { p.holder->setHidden(true); }},
        {"its holder removed", [](Parts& p) { p.holder->removeFromSuperview(); }},
        {"removed by its own button",
         [](Parts& p) {
             p.toast.reset();
             auto dispatch = [&](const SDL_Event& e) { return p.host->dispatchMouse(e); };
             dispatch(Button(true, 100 + 480, 100 + 101));
             dispatch(Button(false, 100 + 480, 100 + 101));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int entered = 0, exited = 0;
        Parts p;
        p.host = std::make_unique<ov::OverlayHost>(1280, 720);
        p.holder = std::make_shared<ov::View>(ov::Rect{0, 0, 1280, 720});
        p.toast = std::make_shared<QRVToast>(ov::Rect{100, 100, 576, 144}, "t", nullptr, false);
        p.toast->mouseEnter = [&] { ++entered; };
        p.toast->mouseExit = [&] { ++exited; };
        p.holder->addSubview(p.toast);
        p.host->root().addSubview(p.holder);
        // (110, 110) lies inside the toast at (100, 100), so the pointer enters it exactly once.
        p.host->dispatchMouse(Motion(110, 110));
        ASSERT_EQ(entered, 1);
        c.go(p);
        EXPECT_EQ(exited, 1);
        // A further motion over the toast's old place must neither repeat the exit nor enter
        // anything again.
        p.host->dispatchMouse(Motion(111, 111));
        EXPECT_EQ(exited, 1);
        EXPECT_EQ(entered, 1);
    }
}

// What takes input is what is drawn: with a view's picture file missing
// neither its pixels nor its tracking area nor a press at its place are
// the overlay's; the controls drawn over it still are.
TEST_F(OverlayViews, MissingPictureNeitherDrawsNorTakesInput)
{
    // `x` and `y` are a point covered only by the picture, `colour` is its colour when the file is
    // present, and `stillX`/`stillY` are a control drawn over it (-1 when there is none).
    struct Case {
        const char* picture;
        std::function<std::shared_ptr<ov::View>()> make;
        float x, y;  // a point of the picture only
        const char* colour;
        float stillX, stillY;  // a control over the picture, still there
    };
    const std::vector<Case> cases = {
        {"悬浮按钮.png",
         [] {
             return std::make_shared<QRVSuspensionContainer>(ov::Rect{10, 10, 150, 150}, 2);
         },
         20, 150, "0,200,0", -1, -1},
        {"弹框背景.png",
         [] {
             return std::make_shared<QRVToast>(ov::Rect{100, 100, 576, 144}, "t", nullptr, true);
         },
         110, 110, "255,255,255", 100 + 480, 100 + 101},
    };
    for (const auto& c : cases) {
        for (bool present : {true, false}) {
            SCOPED_TRACE(std::string(c.picture) + (present ? " there" : " missing"));
            // The file is deleted and the image cache is dropped, so the next load finds it
            // missing. The present run comes first in the loop because the deletion is not undone.
            if (!present) {
                ASSERT_EQ(std::remove((std::string(kOverlayImageFolder) + c.picture).c_str()), 0);
                ov::SharedResources().dropImages();
            }
            ov::OverlayHost h(1280, 720);
            auto dispatch = [&](const SDL_Event& e) { return h.dispatchMouse(e); };
            auto view = c.make();
            int entered = 0;
            // The factories return plain views, so the enter counter is attached through a cast to
            // whichever type was built.
            if (auto* panel = dynamic_cast<QRVSuspensionContainer*>(view.get())) panel->mouseEnter = [&] { ++entered; };
            if (auto* dialog = dynamic_cast<QRVDialogView*>(view.get())) dialog->mouseEnter = [&] { ++entered; };
            h.root().addSubview(view);
            Canvas canvas(1280, 720);
            canvas.paint(h);
            EXPECT_EQ(Rgb(canvas.at(int(c.x), int(c.y))), present ? c.colour : "0,0,0");
            // A press at the picture's place is taken only when the picture is there; otherwise
            // the click is passed on, as if nothing were drawn.
            EXPECT_EQ(Click(dispatch, c.x, c.y), present);
            EXPECT_EQ(entered, present ? 1 : 0);
            // The toast's close button is drawn over its missing background and must still take
            // the click and remove the dialog.
            if (c.stillX >= 0) {
                EXPECT_TRUE(Click(dispatch, c.stillX, c.stillY));
                EXPECT_EQ(view->superview(), nullptr) << "its button still works";
            }
        }
    }
}

// The pictures the repository ships: every file a view of the overlay
// names loads, and none is larger than its view (so none is scaled).
TEST(ShippedPictures, EveryViewFindsItsPictureAndItFits)
{
    // A plain `TEST` outside the fixture starts its own dummy video session.
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startDummy(kOverlaySdl)) << sdl.failure();
    // Runs from the source tree, so the views' relative picture paths resolve to the files the
    // repository ships, not the test assets.
    WorkingFolder sources(CG_SOURCE_DIR);
    ASSERT_TRUE(sources.entered());
    // Dropping the cache forces every picture to be loaded from the source tree, not reused from
    // an earlier test.
    ov::SharedResources().dropImages();
    std::vector<std::string> seen;
    // Each picture must load and be no wider or taller than its view's frame. Paths are recorded
    // once each, so shared pictures are counted a single time.
    auto check = [&](const std::string& path, const ov::Rect& frame) {
        SCOPED_TRACE(path);
        SDL_Surface* picture = ov::SharedResources().image(path);
        ASSERT_NE(picture, nullptr);
        EXPECT_LE(picture->w, frame.w);
        EXPECT_LE(picture->h, frame.h);
        if (std::find(seen.begin(), seen.end(), path) == seen.end()) seen.push_back(path);
    };
    // Buttons are checked in all three of their states; image views only for the picture they
    // currently show. The walk then recurses into the children.
    std::function<void(ov::View&)> walk = [&](ov::View& v) {
        if (auto* button = dynamic_cast<QRVImageButton*>(&v)) {
            for (const std::string* p : {&button->upImage, &button->downImage, &button->highlightImage})
                check(*p, v.frame());
        } else if (auto* image = dynamic_cast<ov::ImageView*>(&v)) {
            check(image->image(), v.frame());
        }
        for (auto& child : v.subviews()) walk(*child);
    };
    QRVSuspensionContainer panel({10, 10, 150, 150}, 2);
    walk(panel);
    // Hovering the button switches it to its highlight picture, so the second walk also checks the
    // pictures of that state.
    panel.susBtn().mouseEntered();  // the highlighted button
    walk(panel);
    QRVToast toast({0, 0, 576, 144}, "t", nullptr, true);
    walk(toast);
    // Ticking the box swaps the radio icon, so the selected picture is checked as well.
    toast.radioBtn()->setSelected(true);
    walk(toast);
    QRVAlertView alert({0, 0, 576, 144}, "t", nullptr, nullptr);
    walk(alert);
    QRVBigAlertView big({0, 0, 505, 276}, "t", nullptr, nullptr);
    walk(big);
    EXPECT_EQ(seen.size(), 22u);
    // Dropping the cache again keeps the shipped pictures from being served to later tests.
    ov::SharedResources().dropImages();
    ASSERT_TRUE(sources.leave());
}

// A picture past 4096 pixels a side is refused before decoding, in one log
// line however often a view asks for it; one at the limit loads, and a
// missing one is no refusal (a view without its picture draws nothing).
TEST(OverlayPictures, OnePastTheSideLimitIsRefusedInOneLine)
{
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startDummy(kOverlaySdl)) << sdl.failure();
    TempDir dir("cg_overlay_pictures");
    // Writes a one-pixel-high PNG of the given width into the temporary folder and returns its
    // path, or an empty string if the surface could not be made.
    const auto write = [&](const std::string& name, int width) {
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, width, 1, 32, SDL_PIXELFORMAT_RGBA32);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return std::string();
        EXPECT_EQ(IMG_SavePNG(s, dir.file(name).c_str()), 0) << SDL_GetError();
        SDL_FreeSurface(s);
        return dir.file(name);
    };
    // 4097 is one past the 4096 side limit; 4096 sits exactly on it.
    const std::string past = write("past.png", 4097), edge = write("edge.png", 4096);
    ov::SharedResources().dropImages();
    SDL_Surface* pastPicture = nullptr;
    SDL_Surface* edgePicture = nullptr;
    SDL_Surface* missingPicture = nullptr;
    const std::string log = fixtures::captureLog([&] {
        // Asked for three times, yet the refusal must appear in the log only once.
        for (int i = 0; i < 3; ++i) pastPicture = ov::SharedResources().image(past);
        edgePicture = ov::SharedResources().image(edge);
        missingPicture = ov::SharedResources().image(dir.file("missing.png"));
    });
    EXPECT_EQ(pastPicture, nullptr);
    ASSERT_NE(edgePicture, nullptr);
    EXPECT_EQ(edgePicture->w, 4096);
    EXPECT_EQ(missingPicture, nullptr);
    size_t lines = 0;
    // Each search restarts one past the last match, so every occurrence of the message is counted
    // once.
    for (size_t at = log.find("refused the overlay picture"); at != std::string::npos;
         at = log.find("refused the overlay picture", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    // The refusal names the picture's size and the limit it exceeds.
    EXPECT_NE(log.find("4097x1 is larger than 4096 pixels a side"), std::string::npos) << log;
    ov::SharedResources().dropImages();
}

}  // namespace
