/*
 * Builds the three overlay dialogs from a background picture, a centred text field and picture
 * buttons, all placed at fixed offsets within the dialog's frame. Each button's clickBlock goes
 * through Finish, so the caller's action runs first and the dialog then takes itself out of its
 * superview. QRVDialogView turns pointer tracking into the mouseEnter and mouseExit callbacks that
 * the overlay uses to block game input.
 */
#include "overlay/qrv_alerts.h"

namespace {

std::shared_ptr<ov::TextField> DialogText(ov::Rect frame, int points, const std::string& text)
{
    auto label = std::make_shared<ov::TextField>(frame);
    label->setFontSize(points);
    label->setAlignment(ov::TextAlign::Center);
    label->setText(text);
    return label;
}

// The gold confirming button or the plain one.
std::shared_ptr<QRVImageButton> DialogButton(ov::Rect frame, bool gold, const std::string& title)
{
    // The stem picks one of two picture sets; the three suffixes below give the resting, pressed
    // and highlighted pictures.
    const std::string stem = gold ? "金色按钮" : "弹窗按钮";
    auto button = std::make_shared<QRVImageButton>(frame);
    button->upImage = OverlayImage(stem + "普通.png");
    button->downImage = OverlayImage(stem + "点击.png");
    button->highlightImage = OverlayImage(stem + "高亮.png");
    button->setImage(button->upImage);
    if (gold) button->setTitleColor(kQRVGoldTitleColor);
    button->setTitleStr(title);
    return button;
}

// Runs the action when set, then the dialog leaves its superview.
void Finish(ov::View* dialog, const std::function<void()>& action)
{
    // The action runs while the dialog is still in its superview; removal comes last.
    if (action) action();
    dialog->removeFromSuperview();
}

}  // namespace

QRVDialogView::QRVDialogView(ov::Rect frame) : ov::View(frame) { setTracksMouse(true); }

void QRVDialogView::mouseEntered()
{
    if (mouseEnter) mouseEnter();
}

void QRVDialogView::mouseExited()
{
    if (mouseExit) mouseExit();
}

QRVAlertView::QRVAlertView(ov::Rect frame, const std::string& title, const char* okTitle, const char* cancelTitle)
    : QRVDialogView(frame)
{
    const float w = frame.w, h = frame.h;
    addSubview(std::make_shared<ov::ImageView>(bounds(), OverlayImage("弹框背景.png")));
    // For the 576 by 144 save alert, the title sits at y 52 and both buttons at y 87, all derived
    // from the frame's height.
    title_ = DialogText({50, h / 2 - 20, w - 95, 18}, 14, title);
    ok_ = DialogButton({135, h / 2 + 15, 120.5f, 29}, true, okTitle ? okTitle : "保存");
    cancel_ = DialogButton({350, h / 2 + 15, 120.5f, 29}, false, cancelTitle ? cancelTitle : "取消");
    ok_->clickBlock = [this] { Finish(this, sureBlock); };
    cancel_->clickBlock = [this] { Finish(this, cancelBlock); };
    addSubview(title_);
    addSubview(ok_);
    addSubview(cancel_);
}

QRVBigAlertView::QRVBigAlertView(ov::Rect frame, const std::string& title, const char* okTitle, const char* cancelTitle)
    : QRVDialogView(frame)
{
    const float w = frame.w, h = frame.h;
    addSubview(std::make_shared<ov::ImageView>(bounds(), OverlayImage("bg_msg.png")));
    title_ = DialogText({105, h / 2 - 20, w - 160, 18}, 14, title);
    // These buttons sit at a fixed y of 195 instead of one derived from the height; in the 505 by
    // 276 exit alert the title sits at y 118.
    ok_ = DialogButton({140, 195, 120.5f, 29}, true, okTitle ? okTitle : "确认");
    cancel_ = DialogButton({305, 195, 120.5f, 29}, false, cancelTitle ? cancelTitle : "取消");
    ok_->clickBlock = [this] { Finish(this, okBlock); };
    cancel_->clickBlock = [this] { Finish(this, cancelBlock); };
    addSubview(title_);
    addSubview(ok_);
    addSubview(cancel_);
}

QRVToast::QRVToast(ov::Rect frame, const std::string& text, const char* buttonTitle, bool showRadioBox)
    : QRVDialogView(frame)
{
    const float w = frame.w, h = frame.h;
    addSubview(std::make_shared<ov::ImageView>(bounds(), OverlayImage("弹框背景.png")));
    text_ = DialogText({50, h / 2 - 15, w - 95, 18}, 12, text);
    addSubview(text_);
    if (showRadioBox) {
        radio_ = std::make_shared<QRVRadioButton>(ov::Rect{330, h / 2 + 20, 80, 17});
        radio_->setTitleStr("不再提示");
        radio_->setTitleColor(kQRVRadioTitleColor);
        QRVRadioButton* radio = radio_.get();
        // Each press flips the tick and its picture.
        radio_->clickBlock = [radio] { radio->setSelected(!radio->selected()); };
        addSubview(radio_);
    }
    button_ = DialogButton({420, h / 2 + 15, 120.5f, 29}, false, buttonTitle ? buttonTitle : "关闭提示");
    button_->clickBlock = [this] {
        // Read before Finish, so the confirm callback gets 1 only when the box exists and is
        // ticked.
        const int ticked = radio_ && radio_->selected() ? 1 : 0;
        Finish(this, [&] {
            if (confirmBlock) confirmBlock(ticked);
        });
    };
    addSubview(button_);
}
