// The small controls the overlay's panels and dialogs are made of: an
// image button with three pictures and a centred title, a radio box with
// a check picture and a title, and the image button's title label.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "overlay/view/image_view.h"
#include "overlay/view/text_field.h"

// Folder of every overlay picture, relative to the working folder.
extern const char* const kOverlayImageFolder;
// A picture file of that folder.
std::string OverlayImage(const std::string& name);

// Default title colour of both buttons.
constexpr SDL_Color kQRVDefaultTitleColor = {20, 109, 95, 255};

// The title label of an image button; a press on it reaches the button.
class QRVLabel : public ov::TextField {
public:
    using ov::TextField::TextField;
};

class QRVImageButton : public ov::ImageView {
public:
    explicit QRVImageButton(ov::Rect frame = {});

    std::string upImage, downImage, highlightImage;
    std::function<void()> clickBlock;

    void setTitleStr(const std::string& title);
    const std::string& titleStr() const { return titleStr_; }
    void setTitleColor(SDL_Color colour);
    void setTitleFont(int points);
    // Null until a title is set.
    QRVLabel* titleLabel() const { return titleLabel_.get(); }
    bool isDown() const { return isDown_; }

    bool mouseDown(const ov::MouseEvent&) override;
    bool mouseUp(const ov::MouseEvent&) override;
    void mouseEntered() override;
    void mouseExited() override;

protected:
    // A missing pressed or highlighted picture shows the normal one.
    const std::string& restingImage() const override { return upImage; }

private:
    std::string titleStr_;
    bool hasColour_ = false, hasFont_ = false;
    SDL_Color titleColor_ = kQRVDefaultTitleColor;
    int titleFont_ = 12;
    std::shared_ptr<QRVLabel> titleLabel_;
    bool isDown_ = false;
};

class QRVRadioButton : public ov::View {
public:
    explicit QRVRadioButton(ov::Rect frame = {});

    std::function<void()> clickBlock;
    int signTag = 0;

    bool selected() const { return selected_; }
    void setSelected(bool selected);
    void setTitleStr(const std::string& title);
    void setTitleColor(SDL_Color colour);
    ov::ImageView& icon() { return *icon_; }
    ov::TextField& titleLabel() { return *titleLabel_; }

    bool mouseDown(const ov::MouseEvent&) override { return true; }
    bool mouseUp(const ov::MouseEvent&) override;

private:
    bool selected_ = false;
    std::shared_ptr<ov::ImageView> icon_;
    std::shared_ptr<ov::TextField> titleLabel_;
};
