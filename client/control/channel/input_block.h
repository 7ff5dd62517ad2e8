// The input-blocked flag: set while the pointer is over an overlay view or
// the import panel is open, when mouse input is not forwarded to the host.
// The overlay and the import panel (files/file_import) set and clear it, the
// desktop functions clear it when a save alert is answered, and the input
// translation (desktop/input_translation) reads it before it forwards mouse
// motion, buttons and wheel turns. It sits below both the desktop and the
// file code so neither needs the other for it; the Cross names are the ones
// its callers know.
//
// Any thread may call these; the flag is an atomic byte.
#pragma once

bool CrossInputBlocked();
void CrossSetInputBlocked(bool blocked);
