// The dialogs laid over the game picture: QRVAlertView (two buttons, save
// a picture), QRVBigAlertView (two buttons, leave the game) and QRVToast
// (one button and an optional "do not show again" box). A dialog removes
// itself after any of its buttons ran its action. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "overlay/qrv_controls.h"

// Title colour of the confirming buttons, and of the toast's box title.
constexpr SDL_Color kQRVGoldTitleColor = {130, 95, 34, 255};
constexpr SDL_Color kQRVRadioTitleColor = {137, 154, 144, 255};

// Shared by the three dialogs: a tracking area that runs mouseEnter and
// mouseExit.
class QRVDialogView : public ov::View {
public:
    explicit QRVDialogView(ov::Rect frame);
    std::function<void()> mouseEnter, mouseExit;
    void mouseEntered() override;
    void mouseExited() override;
};

class QRVAlertView : public QRVDialogView {
public:
    // Null button titles give "保存" and "取消".
    QRVAlertView(ov::Rect frame, const std::string& title, const char* okTitle, const char* cancelTitle);
    std::function<void()> sureBlock, cancelBlock;
    ov::TextField& titleLabel() { return *title_; }
    QRVImageButton& okButton() { return *ok_; }
    QRVImageButton& cancelButton() { return *cancel_; }

private:
    std::shared_ptr<ov::TextField> title_;
    std::shared_ptr<QRVImageButton> ok_, cancel_;
};

class QRVBigAlertView : public QRVDialogView {
public:
    // Null button titles give "确认" and "取消".
    QRVBigAlertView(ov::Rect frame, const std::string& title, const char* okTitle, const char* cancelTitle);
    std::function<void()> okBlock, cancelBlock;
    ov::TextField& titleLabel() { return *title_; }
    QRVImageButton& okButton() { return *ok_; }
    QRVImageButton& cancelButton() { return *cancel_; }

private:
    std::shared_ptr<ov::TextField> title_;
    std::shared_ptr<QRVImageButton> ok_, cancel_;
};

class QRVToast : public QRVDialogView {
public:
    // A null button title gives "关闭提示".
    QRVToast(ov::Rect frame, const std::string& text, const char* buttonTitle, bool showRadioBox);
    int level = 0;
    // 1 when the box is there and ticked, else 0.
    std::function<void(int)> confirmBlock;
    ov::TextField& textLabel() { return *text_; }
    QRVImageButton& button() { return *button_; }
    // Null without the box.
    QRVRadioButton* radioBtn() const { return radio_.get(); }

private:
    std::shared_ptr<ov::TextField> text_;
    std::shared_ptr<QRVRadioButton> radio_;
    std::shared_ptr<QRVImageButton> button_;
};
