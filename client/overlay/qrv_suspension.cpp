/*
 * Builds the floating panel: a 150-point button that shows the delay, and a hidden info panel with
 * the balance, server area, delay, a recharge button and a hide button. QRVSuspensionContainer
 * owns both. It opens or closes the info panel on button clicks, resizes its own frame to cover
 * what is visible, and lets the user drag it within its superview. updateDelay feeds the same
 * value to the button and to the panel.
 */
#include "overlay/qrv_suspension.h"

#include <algorithm>
#include <cstdio>

namespace {
constexpr SDL_Color kWhite = {255, 255, 255, 255};
constexpr SDL_Color kBlack = {0, 0, 0, 255};

std::shared_ptr<ov::TextField> PanelLabel(ov::Rect frame, ov::TextAlign align, const std::string& text)
{
    auto label = std::make_shared<ov::TextField>(frame);
    label->setFontSize(14);
    label->setTextColor(kWhite);
    label->setAlignment(align);
    label->setText(text);
    return label;
}

std::shared_ptr<QRVImageButton> PanelButton(ov::Rect frame, const std::string& normal, const std::string& down,
                                            const std::string& highlight)
{
    auto button = std::make_shared<QRVImageButton>(frame);
    button->upImage = OverlayImage(normal);
    button->downImage = OverlayImage(down);
    button->highlightImage = OverlayImage(highlight);
    button->setImage(button->upImage);
    return button;
}
}  // namespace

QRVSuspensionButton::QRVSuspensionButton(ov::Rect frame) : ov::View(frame)
{
    setTracksMouse(true);
    imageView_ = std::make_shared<ov::ImageView>(bounds(), OverlayImage("悬浮按钮.png"));
    imageView_->setRestingImage(OverlayImage("悬浮按钮.png"));
    delayLabel_ = std::make_shared<ov::TextField>();
    delayLabel_->setFontSize(12);
    delayLabel_->setTextColor(kBlack);
    delayLabel_->setAlignment(ov::TextAlign::Center);
    delayLabel_->setText("0ms");
    centreDelayLabel();
    iconImage_ =
        std::make_shared<ov::ImageView>(ov::Rect{frame.w / 2 - 16, frame.h / 2 - 16, 32, 32}, OverlayImage("icon.png"));
    // The icon and the delay text take turns: iconImageHidden shows exactly one of them, and the
    // delay text is shown first.
    iconImage_->setHidden(true);
    addSubview(imageView_);
    addSubview(delayLabel_);
    addSubview(iconImage_);
}

void QRVSuspensionButton::centreDelayLabel()
{
    delayLabel_->sizeToFit();
    ov::Rect f = delayLabel_->frame();
    f.x = frame().w / 2 - f.w / 2;
    f.y = frame().h / 2 - f.h / 2;
    delayLabel_->setFrame(f);
}

void QRVSuspensionButton::setDelay(int ms)
{
    delay_ = ms;
    char text[32];
    // 32 bytes hold any int with its suffix.
    std::snprintf(text, sizeof text, "%dms", ms);
    delayLabel_->setText(text);
    centreDelayLabel();
}

void QRVSuspensionButton::iconImageHidden(bool hidden)
{
    iconImage_->setHidden(hidden);
    delayLabel_->setHidden(!hidden);
}

bool QRVSuspensionButton::mouseDown(const ov::MouseEvent&)
{
    isDown_ = true;
    return true;
}

bool QRVSuspensionButton::mouseUp(const ov::MouseEvent&)
{
    // Clicks only after a press on this button, since mouseDown is what sets isDown_.
    if (isDown_ && clickBlock) clickBlock();
    return true;
}

void QRVSuspensionButton::mouseEntered() { imageView_->setImage(OverlayImage("悬浮按钮高亮.png")); }

void QRVSuspensionButton::mouseExited() { imageView_->setImage(OverlayImage("悬浮按钮.png")); }

QRVSuspensionView::QRVSuspensionView(ov::Rect frame, int defaultQuality)
    : ov::View(frame), defaultQuality_(defaultQuality)
{
    imageView_ = std::make_shared<ov::ImageView>(bounds(), OverlayImage("弹出框底板.png"));
    mirvelBg_ = std::make_shared<ov::ImageView>(ov::Rect{85, 8, 169.5f, 21.5f}, OverlayImage("霁币背景.png"));
    mirvelIcon_ = std::make_shared<ov::ImageView>(ov::Rect{85, 8, 30, 22}, OverlayImage("云彩.png"));
    rechargeBtn_ = PanelButton({222, 9, 33, 20}, "充值按钮普通.png", "充值按钮点击.png", "充值按钮高亮.png");
    rechargeBtn_->clickBlock = [this] { rechargeBtnClick(); };
    // Between the cloud icon and the recharge button, one point inside the
    // coin background.
    const ov::Rect bg = mirvelBg_->frame(), icon = mirvelIcon_->frame(), recharge = rechargeBtn_->frame();
    // With the default frames this gives x 115, y 9, width 107 and height 19.5.
    balanceLabel_ =
        PanelLabel({icon.x + icon.w, bg.y + 1, recharge.x - (icon.x + icon.w), bg.h - 2}, ov::TextAlign::Center, "0");
    areaLabel_ = PanelLabel({85, 33, 100, 20}, ov::TextAlign::Left, "服务器：华南");
    delayLabel_ = PanelLabel({85, 58, 100, 20}, ov::TextAlign::Left, "延    迟：999ms");
    hideBtn_ = PanelButton({320, 31, 20.5f, 26}, "back_normal.png", "back_down.png", "back_highlight.png");
    // mouseUp has just set the highlighted picture; resetting it to normal here leaves the button
    // at rest when the panel is shown again.
    hideBtn_->clickBlock = [this] {
        hideBtn_->setImage(OverlayImage("back_normal.png"));
        hideBtnClick();
    };
    for (const std::shared_ptr<ov::View>& v : std::initializer_list<std::shared_ptr<ov::View>>{
             imageView_, mirvelBg_, mirvelIcon_, rechargeBtn_, balanceLabel_, areaLabel_, delayLabel_, hideBtn_})
        addSubview(v);
}

void QRVSuspensionView::rechargeBtnClick()
{
    if (rechargeBlock) rechargeBlock();
}

void QRVSuspensionView::hideBtnClick()
{
    if (hiddenBlock) hiddenBlock();
}

void QRVSuspensionView::setServerAreaName(const std::string& name)
{
    serverAreaName_ = name;
    areaLabel_->setText("服务器：" + name);
}

void QRVSuspensionView::setDelay(int ms)
{
    delay_ = ms;
    char text[48];
    std::snprintf(text, sizeof text, "延    迟：%dms", ms);
    delayLabel_->setText(text);
}

void QRVSuspensionView::setBalance(int balance)
{
    balance_ = balance;
    balanceLabel_->setText(std::to_string(balance));
}

QRVSuspensionContainer::QRVSuspensionContainer(ov::Rect frame, int defaultQuality)
    : ov::View(frame), defaultQuality_(defaultQuality)
{
    setTracksMouse(true);
    // The info panel starts hidden, 47 points right of and 36 points down from the container's
    // corner.
    susView_ = std::make_shared<QRVSuspensionView>(ov::Rect{47, 36, 388, 110}, defaultQuality);
    susView_->setHidden(true);
    susBtn_ = std::make_shared<QRVSuspensionButton>(ov::Rect{0, 0, 150, 150});
    addSubview(susView_);
    addSubview(susBtn_);
    susBtn_->clickBlock = [this] { buttonClicked(); };
    susView_->hiddenBlock = [this] { panelHidden(); };
    // Forwards through lambdas that read rechargeBlock and pictureQualityBlock at call time, so
    // blocks that OverlayShowSuspension sets after construction still apply.
    susView_->rechargeBlock = [this] {
        if (rechargeBlock) rechargeBlock();
    };
    susView_->pictureQualityBlock = [this](int slot) {
        if (pictureQualityBlock) pictureQualityBlock(slot);
    };
}

void QRVSuspensionContainer::updateDelay(int ms)
{
    susBtn_->setDelay(ms);
    susView_->setDelay(ms);
}

void QRVSuspensionContainer::buttonClicked()
{
    susView_->setHidden(!susView_->hidden());
    susBtn_->iconImageHidden(susView_->hidden());
    ov::Rect f = frame();
    if (susView_->hidden()) {
        // Closed, the width shrinks back to the button's 150.
        f.w = susBtn_->frame().w;
    } else {
        // Open, the container spans to the info panel's right edge, 47 + 388 = 435, and shifts
        // left if that edge passes the superview's width. Example: at x 1000 in a 1280-wide window
        // it moves to 845.
        f.w = susView_->frame().x + susView_->frame().w;
        // Without a superview the limit equals the right edge, so nothing moves.
        const float limit = superview() ? superview()->frame().w : f.x + f.w;
        if (f.x + f.w > limit) f.x = limit - f.w;
    }
    setFrame(f);
}

// Run by the hide button. It closes the panel the way a second button click would, then runs
// mouseExit, which the overlay sets to lift the game-input block.
void QRVSuspensionContainer::panelHidden()
{
    ov::Rect f = frame();
    f.w = susBtn_->frame().w;
    setFrame(f);
    susView_->setHidden(true);
    susBtn_->iconImageHidden(true);
    // The pointer is taken to have left.
    if (mouseExit) mouseExit();
}

bool QRVSuspensionContainer::mouseDragged(const ov::MouseEvent& event)
{
    ov::Rect f = frame();
    f.x += event.deltaX;
    f.y += event.deltaY;
    // Kept inside the superview (the window), left and top first.
    if (const ov::View* parent = superview()) {
        // Example: a 150 by 150 container in a 1280 by 720 window keeps x within 0 to 1130 and y
        // within 0 to 570.
        f.x = std::min(std::max(0.0f, f.x), parent->frame().w - f.w);
        f.y = std::min(std::max(0.0f, f.y), parent->frame().h - f.h);
    }
    setFrame(f);
    susBtn_->cancelDwon();
    return true;
}

void QRVSuspensionContainer::mouseEntered()
{
    if (mouseEnter) mouseEnter();
}

void QRVSuspensionContainer::mouseExited()
{
    if (mouseExit) mouseExit();
}
