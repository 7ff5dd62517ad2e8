// Small senders: each builds one message and queues it with
// `ctrl_client_sendmsg`. Any thread may call them; `send_get_title_info`
// reads the main window's title and so belongs to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/message/ctrl_msg.h"

// Wall-clock milliseconds (the time stamps carried on the wire).
int64_t ctrl_time_ms();

// Sends the window title (type 19) while the title flag is set and a
// window exists, at most once per 1001 ms (the first at any time).
// Returns 1 when a message was queued.
int send_get_title_info();
// The title flag starts set; the host's title message clears it for good.
bool ctrl_title_flag();
void ctrl_title_flag_clear();
// The clock of the title interval, steady milliseconds; null puts the
// steady clock back. For tests; main thread.
using CtrlTitleClock = int64_t (*)();
void ctrl_title_set_clock(CtrlTitleClock now);

// Sends at most 500 bytes of the text (type 13), cut where a UTF-8
// character starts; length 0 logs and sends nothing. Returns the bytes of
// text sent, or 0.
int SendClipDataToServer(const char* text, size_t length);
// The 5-byte frame-rate system message (rates above 255 go out as 255).
int SendFrameRateMsg(int fps);
// The launcher command (type 35, 504 bytes); command 0 is the recharge
// notice.
int SendCommandToLauncher(const ctrl_launcher_command* command);
