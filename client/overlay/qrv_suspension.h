// The floating button over the game picture and the panel it unfolds:
// QRVSuspensionContainer holds QRVSuspensionButton (the draggable button
// with the latency) and QRVSuspensionView (server area, latency, balance,
// recharge and fold-away buttons). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "overlay/qrv_controls.h"

// Declares the floating latency button, the panel it unfolds and the container that holds both,
// all linked through std::function callbacks that a caller sets and the classes invoke. The
// container passes the area name and balance straight on to the panel, while latency goes through
// its own updateDelay. Presses travel by the host's bubbling: a handler that returns false hands
// the event to its superview. So the panel's handlers, which always return true, stop presses
// there. Drags are not overridden by the panel, so they can still reach whatever view holds it.
class QRVSuspensionButton : public ov::View {
public:
    explicit QRVSuspensionButton(ov::Rect frame);

    std::function<void()> clickBlock;

    void setDelay(int ms);
    int delay() const { return delay_; }
    // The icon takes the flag, the latency label the opposite.
    void iconImageHidden(bool hidden);
    // Only clears the pressed flag and runs no callback.
    void cancelDwon() { isDown_ = false; }
    bool isDown() const { return isDown_; }

    // Each accessor dereferences its shared pointer, so it is valid only once the constructor has
    // made that subview.
    ov::ImageView& imageView() { return *imageView_; }
    ov::TextField& delayLabel() { return *delayLabel_; }
    ov::ImageView& iconImage() { return *iconImage_; }

    // The result decides whether the press goes on to the superview.
    bool mouseDown(const ov::MouseEvent&) override;
    bool mouseUp(const ov::MouseEvent&) override;
    // The host fires these only while tracksMouse is on, as the pointer comes onto or leaves what
    // the view draws.
    void mouseEntered() override;
    void mouseExited() override;

private:
    void centreDelayLabel();

    int delay_ = 0;
    bool isDown_ = false;
    std::shared_ptr<ov::ImageView> imageView_;
    std::shared_ptr<ov::TextField> delayLabel_;
    std::shared_ptr<ov::ImageView> iconImage_;
};

class QRVSuspensionView : public ov::View {
public:
    QRVSuspensionView(ov::Rect frame, int defaultQuality);

    std::function<void()> rechargeBlock;
    std::function<void(int)> pictureQualityBlock;
    std::function<void()> hiddenBlock;

    void setServerAreaName(const std::string& name);
    void setDelay(int ms);
    void setBalance(int balance);
    int defaultQuality() const { return defaultQuality_; }

    QRVImageButton& rechargeBtn() { return *rechargeBtn_; }
    QRVImageButton& hideBtn() { return *hideBtn_; }
    ov::TextField& balanceLabel() { return *balanceLabel_; }
    ov::TextField& areaLabel() { return *areaLabel_; }
    ov::TextField& delayLabel() { return *delayLabel_; }

    // Presses on the panel go nowhere else.
    bool mouseDown(const ov::MouseEvent&) override { return true; }
    // A release whose bubbling reaches the panel ends here, so a press begun on the panel never
    // ends in a superview's mouseUp.
    bool mouseUp(const ov::MouseEvent&) override { return true; }

private:
    void rechargeBtnClick();
    void hideBtnClick();

    std::string serverAreaName_;
    int delay_ = 0, balance_ = 0, defaultQuality_ = 0;
    std::shared_ptr<ov::ImageView> imageView_, mirvelBg_, mirvelIcon_;
    std::shared_ptr<QRVImageButton> rechargeBtn_, hideBtn_;
    std::shared_ptr<ov::TextField> balanceLabel_, areaLabel_, delayLabel_;
};

class QRVSuspensionContainer : public ov::View {
public:
    QRVSuspensionContainer(ov::Rect frame, int defaultQuality);

    std::function<void()> rechargeBlock;
    std::function<void(int)> pictureQualityBlock;
    std::function<void()> mouseEnter, mouseExit;

    QRVSuspensionButton& susBtn() { return *susBtn_; }
    QRVSuspensionView& susView() { return *susView_; }
    int defaultQuality() const { return defaultQuality_; }

    // Forwards at once: the container keeps no copy of the name or the balance.
    void updateServerAreaName(const std::string& name) { susView_->setServerAreaName(name); }
    void updateDelay(int ms);
    void updateBalance(int balance) { susView_->setBalance(balance); }

    // Gets drags bubbled up from a view below it that got the button-down and did not take them.
    bool mouseDragged(const ov::MouseEvent& event) override;
    void mouseEntered() override;
    void mouseExited() override;

private:
    void buttonClicked();
    void panelHidden();

    int defaultQuality_;
    std::shared_ptr<QRVSuspensionView> susView_;
    std::shared_ptr<QRVSuspensionButton> susBtn_;
};
