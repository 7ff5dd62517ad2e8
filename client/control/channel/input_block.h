// The input-blocked flag: set while the pointer is over an overlay view or
// the import panel is open, when mouse input is not forwarded to the host.
// The overlay and the import panel set it, the window's event handler reads
// it; it sits below both the desktop and the file code so neither needs the
// other for it.
//
// Any thread may call these; the flag is an atomic byte.
#pragma once

bool CrossInputBlocked();
void CrossSetInputBlocked(bool blocked);
