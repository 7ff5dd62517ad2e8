// The file bridge's entries that the event and host-message handlers call:
// encoding start and stop, the host's resource notices, and (through the
// headers below) exported game files, imports of a picked file and picture
// downloads. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/files/file_export.h"
#include "control/files/file_import.h"
#include "control/files/picture_download.h"

// Start or stop the host's encoder (types 33 and 32, 504 bytes).
void SendStartEncodeMsg();
void SendStopEncodeMsg();

// Host message 37: logs the three values.
void ClientResourceInfoProcess(int type, int content, const char* user);

// At start-up, before any host message: removes the partial files that
// earlier runs, ended in the middle of a write, left in the folders host
// files are written to (the exports' and pictures' folders below the
// working folder, the cursor folder), never one a writer holds locked (a
// run writing there now, whatever its PID namespace); one line when it
// removed any. Returns how many it removed.
size_t FileBridgeRemoveLeftovers();
// At the end of the session, once no host message comes any more: drops
// the exports still open (nothing is replaced) and logs what the session's
// caps on exported files, folders and cursor files refused past their first
// line.
void FileBridgeEndSession();
