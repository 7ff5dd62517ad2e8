// A file the player picks, sent to the game host in 1000-byte fragments
// (client message 23, 1014 bytes), and the cancel message that tells the
// host no file comes.
//
// Fragment layout: 0-1 size 1014 (big-endian), 2 type, 3 zero, 4-7
// fragment size (little-endian), 8-9 zero, 10 fragment index, 11 flag (0
// first, 1 middle, 2 last; a one-fragment file sends 2), 12-1011 data
// (zero past the fragment size), 1012-1013 zero. Cancel form: 8-9 = 1
// (little-endian), 10 = 11, everything else past the header zero.
//
// The index has 8 bits, so a file of more than 256 fragments is refused.
// Fragments wait for room in the send queue rather than being dropped;
// whenever the file cannot be sent whole, the cancel message follows so
// the host stops waiting.
//
// The host asks for a file with a prompt (host message 22): the prompt
// runs the desktop's file picker on a thread of its own, one prompt at a
// time (a second request gets the cancel message). At the end of the run
// the picker's dialogs close and an open prompt queues the cancel message
// before the control channel stops (ImportPromptStop).
//
// Any thread (the import prompt's own thread in the client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/message/ctrl_msg.h"

constexpr int FILE_IMPORT_MESSAGE_SIZE = 1014;
constexpr uint32_t FILE_IMPORT_FRAGMENT_SIZE = 1000;
constexpr uint32_t FILE_IMPORT_MAX_FRAGMENTS = 256;
constexpr uint8_t FILE_IMPORT_FLAG_FIRST = 0;
constexpr uint8_t FILE_IMPORT_FLAG_MIDDLE = 1;
constexpr uint8_t FILE_IMPORT_FLAG_LAST = 2;
constexpr int FILE_IMPORT_SLOT_WAIT_MS = 5000;

// One fragment of at most 1000 bytes; null (nothing built) when larger.
ctrlmsg* ctrlmsg_build_import_fragment(ctrlmsg* msg, uint8_t type, const void* data, uint32_t size, uint8_t index,
                                       uint8_t flag);
// The type-23 cancel message.
ctrlmsg* ctrlmsg_build_import_cancel(ctrlmsg* msg);

// Reads the file and queues its fragments with the given type (the client
// passes 23). True when every fragment was queued, and for an empty file,
// which sends nothing. False when the file cannot be opened or read, has
// more than 256 fragments, or a fragment found no room in the queue in
// time: the cancel message is then sent.
bool SendImportFileToServer(const char* path, int type);
// Queues the cancel message (waiting for room like a fragment).
void SendImportCancel();

// How long one message may wait for room in the send queue (tests
// shorten it); FILE_IMPORT_SLOT_WAIT_MS by default.
void FileImportSetSlotWait(int ms);

// Host message 22: asks the player for a file with the host's prompt
// (GB 18030, the handler's copy of at most 255 bytes). Blocks until the
// picker ends, so the handler runs it on a thread of its own (below).
void showImportPrompt(std::string prompt, void* window);

// The import panel: asks the player, with the host's GB 18030 prompt, for
// one ".dat" file through the desktop's file picker and sends it to the
// host (type 23); when the player cancels, the cancel message goes
// instead. Blocks until the picker ends (the import prompt's own thread
// calls it); the input-blocked flag is set meanwhile.
void CrossShowImportPanel(const char* gb18030Prompt, size_t length, void* window);

// The handler's entry for host message 22: runs showImportPrompt on a
// detached thread of its own, one prompt at a time. A request while a
// prompt is open, or when no thread can start, is answered at once with
// the cancel message (without waiting for room in the send queue: the
// caller is the transport's thread) and one line. True when a prompt was
// started. Any thread; the open flag is an atomic.
bool StartImportPrompt(std::string prompt, void* window);
// True while a prompt started here is open.
bool ImportPromptOpen();
// The end of the run: the picker's dialogs close (FilePickerCloseAll) and an
// open prompt answers the host with the cancel message. Waits, at most
// timeoutMs, until the prompt's thread has queued it; false when it had not
// by then. A later request opens no dialog: the thread that asks (the
// control thread) queues its cancel at once, so that it still leaves with
// the control channel's stop. Called by the stop's owner, before the
// control channel stops.
bool ImportPromptStop(int timeoutMs);
