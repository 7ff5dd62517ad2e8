// The overlay of the game window: one OverlayHost per main window, the
// dialogs the desktop functions ask for (toast, floating panel, save and
// exit alerts) with their placement and actions, and its installation in
// the layers below (dialog hooks of the desktop functions, the renderer's
// view hooks, the event handler's mouse hook). Main thread only, except
// OverlayInstall (start-up, before other threads ask for dialogs).
#pragma once

#include <SDL.h>

#include <memory>

#include "control/desktop/cross_bridge.h"
#include "overlay/qrv_suspension.h"
#include "overlay/view/overlay_host.h"

void OverlayInstall();
// Takes the hooks out again and forgets every view (tests).
void OverlayUninstall();

// The host over the window (an SDL_Window), made at first use; another
// window gets a new, empty host. Null for a null window.
ov::OverlayHost* OverlayHostOf(void* window);
// The floating panel shown, or null.
QRVSuspensionContainer* OverlayFloatingPanel();

// The dialog functions the desktop functions reach through their hooks.
void OverlayShowToast(void* window, const char* text, const char* buttonTitle, void (*confirm)(int), int level,
                      bool showRadioBox);
void OverlayShowSuspension(void* window, void (*recharge)(), void (*quality)(int), int defaultSlot);
void OverlayUpdateServerAreaName(const char* text);
void OverlayUpdateDelay(int ms);
void OverlayUpdateBalance(int balance);
void OverlayShowSaveAlert(void* window, std::shared_ptr<const ctrl_host_picture> offer);
void OverlayShowExitAlert(void* window);

// What the save alert's OK runs with the alert's copy of the offer:
// CrossSaveToUserData, unless a test puts another (null puts it back).
using OverlaySaveAction = void (*)(const ctrl_host_picture& offer);
void OverlaySetSaveAction(OverlaySaveAction action);

// The event handler's and the renderer's hooks.
bool OverlayDispatchMouse(const SDL_Event& event);
void OverlayDraw(SDL_Renderer* renderer, SDL_Window* window);
void OverlayRendererGone(SDL_Renderer* renderer);
