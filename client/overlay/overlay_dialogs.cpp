/*
 * Keeps one overlay record for the life of the process, holding the window, its OverlayHost and
 * the current floating panel, and builds toasts, the floating panel and the save and exit alerts
 * into that host's root view. Each show function first sizes the host to the window, so Centred
 * works from the current dimensions. Each dialog blocks game input while the pointer is over it,
 * and lifts the block when the pointer leaves or when its action runs. OverlayInstall routes the
 * desktop dialog hooks, the renderer's draw hooks and mouse events here; OverlayUninstall clears
 * all three and drops the views.
 */
#include "overlay/overlay_dialogs.h"

#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/desktop/event_handler.h"
#include "control/channel/input_block.h"
#include "state/main_state.h"
#include "media/renderer.h"
#include "overlay/qrv_alerts.h"
#include "overlay/view/painter.h"

namespace {

struct OverlayState {
    void* window = nullptr;
    std::unique_ptr<ov::OverlayHost> host;
    std::shared_ptr<QRVSuspensionContainer> panel;
};

OverlaySaveAction g_saveAction = CrossSaveToUserData;

OverlayState& State()
{
    // Never destroyed: threads may still use it while the process ends.
    static OverlayState* state = new OverlayState();
    return *state;
}

// These are plain functions so they can be stored in the views' mouseEnter and mouseExit
// callbacks.
void BlockInput() { CrossSetInputBlocked(true); }
void UnblockInput() { CrossSetInputBlocked(false); }

// The content view's size is the window's.
ov::OverlayHost* SizedHost(void* window)
{
    ov::OverlayHost* host = OverlayHostOf(window);
    if (!host) return nullptr;
    int w = 0, h = 0;
    SDL_GetWindowSize(static_cast<SDL_Window*>(window), &w, &h);
    host->setSize(float(w), float(h));
    return host;
}

// Centred in the content view by its frame.
ov::Rect Centred(const ov::OverlayHost& host, float w, float h)
{
    // Example: a 1280 by 720 root and a 576 by 144 dialog give x 352 and y 288.
    const ov::Rect content = host.root().frame();
    return {content.w / 2 - w / 2, content.h / 2 - h / 2, w, h};
}

template <typename T>
void RemoveAll(ov::OverlayHost& host)
{
    // Iterates a copy of the child list, so removing a child does not disturb the loop.
    const auto children = host.root().subviews();
    for (auto& child : children)
        if (dynamic_cast<T*>(child.get())) child->removeFromSuperview();
}

template <typename T>
void TrackInputBlock(T& view)
{
    view.mouseEnter = BlockInput;
    view.mouseExit = UnblockInput;
}

}  // namespace

ov::OverlayHost* OverlayHostOf(void* window)
{
    OverlayState& s = State();
    if (!window) return nullptr;
    // A different window replaces the host, and the old panel is dropped with it, so
    // OverlayFloatingPanel does not hand back a panel from another window's host.
    if (window != s.window || !s.host) {
        s.window = window;
        s.panel.reset();
        s.host = std::make_unique<ov::OverlayHost>();
    }
    return s.host.get();
}

QRVSuspensionContainer* OverlayFloatingPanel() { return State().panel.get(); }

void OverlayShowToast(void* window, const char* text, const char* buttonTitle, void (*confirm)(int), int level,
                      bool showRadioBox)
{
    ov::OverlayHost* host = SizedHost(window);
    if (!host) return;
    // A null text is a request to close every toast.
    if (!text) {
        RemoveAll<QRVToast>(*host);
        return;
    }
    const auto children = host->root().subviews();
    for (auto& child : children) {
        auto* toast = dynamic_cast<QRVToast*>(child.get());
        if (!toast) continue;
        // A toast of a higher level stays and the new request is dropped, while toasts of equal or
        // lower level are replaced. Example: with a level 2 toast shown, a level 1 request returns
        // here and a level 3 request removes it.
        if (toast->level > level) return;
        toast->removeFromSuperview();
    }
    ov::Rect frame = Centred(*host, 576, 144);
    // Above the centre.
    frame.y -= 250;
    auto toast = std::make_shared<QRVToast>(frame, text, buttonTitle, showRadioBox);
    toast->level = level;
    toast->confirmBlock = [confirm](int ticked) {
        ctrl_log("%s confirmed, box ticked:%d\n", "CrossShowToast", ticked);
        // The block set on mouse entry is lifted here, before the toast removes itself.
        CrossSetInputBlocked(false);
        if (confirm) confirm(ticked);
    };
    TrackInputBlock(*toast);
    host->root().addSubview(toast);
}

void OverlayShowSuspension(void* window, void (*recharge)(), void (*quality)(int), int defaultSlot)
{
    ov::OverlayHost* host = SizedHost(window);
    if (!host) return;
    OverlayState& s = State();
    // Asking again for a panel that is already in this host does nothing, so the panel keeps its
    // position and its callbacks.
    if (s.panel && s.panel->superview() == &host->root()) return;
    // 10 points from the left and the top.
    auto panel = std::make_shared<QRVSuspensionContainer>(ov::Rect{10, 10, 150, 150}, defaultSlot);
    panel->rechargeBlock = [recharge] {
        if (recharge) recharge();
    };
    panel->pictureQualityBlock = [quality](int slot) {
        if (quality) quality(slot);
    };
    TrackInputBlock(*panel);
    // A panel left in an older root is detached before the new one takes its place.
    if (s.panel) s.panel->removeFromSuperview();
    s.panel = panel;
    host->root().addSubview(panel);
}

void OverlayUpdateServerAreaName(const char* text)
{
    if (auto* panel = OverlayFloatingPanel()) panel->updateServerAreaName(text ? text : "");
}

void OverlayUpdateDelay(int ms)
{
    if (auto* panel = OverlayFloatingPanel()) panel->updateDelay(ms);
}

void OverlayUpdateBalance(int balance)
{
    if (auto* panel = OverlayFloatingPanel()) panel->updateBalance(balance);
}

void OverlayShowSaveAlert(void* window, std::shared_ptr<const ctrl_host_picture> offer)
{
    ov::OverlayHost* host = SizedHost(window);
    if (!host || !offer) return;
    RemoveAll<QRVAlertView>(*host);
    auto alert = std::make_shared<QRVAlertView>(Centred(*host, 576, 144), "是否保存到本地？", "保存", "取消");
    // The lambda holds the shared offer, so the picture stays alive as long as this block does.
    alert->sureBlock = [offer] {
        CrossSetInputBlocked(false);
        g_saveAction(*offer);
    };
    alert->cancelBlock = UnblockInput;
    TrackInputBlock(*alert);
    host->root().addSubview(alert);
}

void OverlayShowExitAlert(void* window)
{
    ov::OverlayHost* host = SizedHost(window);
    if (!host) return;
    RemoveAll<QRVBigAlertView>(*host);
    auto alert = std::make_shared<QRVBigAlertView>(Centred(*host, 505, 276), "是否退出当前游戏", "确认", "取消");
    alert->okBlock = [] {
        CrossSetInputBlocked(false);
        MainState::instance().stop();
    };
    alert->cancelBlock = UnblockInput;
    TrackInputBlock(*alert);
    host->root().addSubview(alert);
}

void OverlaySetSaveAction(OverlaySaveAction action) { g_saveAction = action ? action : CrossSaveToUserData; }

bool OverlayDispatchMouse(const SDL_Event& event)
{
    OverlayState& s = State();
    if (!s.host) return false;
    // Motion events carry the window in motion and button events carry it in button; events for
    // any other window are left to the game.
    const Uint32 id = event.type == SDL_MOUSEMOTION ? event.motion.windowID : event.button.windowID;
    if (SDL_GetWindowFromID(id) != s.window) return false;
    return s.host->dispatchMouse(event);
}

void OverlayDraw(SDL_Renderer* renderer, SDL_Window* window)
{
    OverlayState& s = State();
    if (!s.host || window != s.window) return;
    int w = 0, h = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(window, &w, &h);
    // A failed size query or an empty window skips the frame, which also keeps the divisions below
    // away from zero.
    if (SDL_GetRendererOutputSize(renderer, &ow, &oh) != 0 || w <= 0 || h <= 0) return;
    s.host->setSize(float(w), float(h));
    // The scale is output pixels per window point: a 1280 by 720 window on a 2560 by 1440 output
    // draws at 2 by 2.
    s.host->draw(renderer, float(ow) / float(w), float(oh) / float(h));
}

void OverlayRendererGone(SDL_Renderer* renderer) { ov::SharedResources().dropTextures(renderer); }

void OverlayInstall()
{
    CrossDialogHooks dialogs;
    dialogs.showToast = OverlayShowToast;
    dialogs.showSuspension = OverlayShowSuspension;
    dialogs.updateServerAreaName = OverlayUpdateServerAreaName;
    dialogs.updateDelay = OverlayUpdateDelay;
    dialogs.updateBalance = OverlayUpdateBalance;
    dialogs.showSaveAlert = OverlayShowSaveAlert;
    dialogs.showExitAlert = OverlayShowExitAlert;
    CrossSetDialogHooks(dialogs);
    RendererViewHooks view;
    view.draw = OverlayDraw;
    view.rendererGone = OverlayRendererGone;
    SetRendererViewHooks(view);
    EventHandlerSetOverlayMouse(OverlayDispatchMouse);
}

void OverlayUninstall()
{
    CrossSetDialogHooks(CrossDialogHooks());
    SetRendererViewHooks(RendererViewHooks());
    EventHandlerSetOverlayMouse(nullptr);
    OverlayState& s = State();
    // The panel is dropped before the host whose root holds it.
    s.panel.reset();
    s.host.reset();
    s.window = nullptr;
}
