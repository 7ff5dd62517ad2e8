// Control messages between the client and the game host: the builders
// that fill the records of state/ctrl_vocabulary.h (the four-byte header
// every message starts with, the input record `sdlmsg`, the system
// messages and the control-stream wrapper). Builders write into caller
// storage and send nothing; they keep no state, so any thread may call
// them on its own record.
//
// Byte order: the header's size field, the input fields (kinds 1 to 4 and
// 7) and the system-message bodies are big-endian; every other body field
// is little-endian. Every field is written byte by byte, so records need
// no alignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/ctrl_vocabulary.h"

// The header's size field (big-endian) of any message.
uint16_t ctrlmsg_get_size(const void* message);
void ctrlmsg_set_size(void* message, uint16_t size);

// Kind 1, 19 bytes; the Unicode value is written as given (the client
// passes 0).
sdlmsg* sdlmsg_build_key(sdlmsg* msg, uint8_t pressed, uint16_t scancode, int32_t keycode, uint16_t modifiers,
                         uint32_t unicode, uint8_t repeat);
// Kind 2, 16 bytes; the caller passes type 2.
sdlmsg* sdlmsg_build_button(sdlmsg* msg, uint8_t pressed, uint8_t button, uint16_t x, uint16_t y, uint8_t type,
                            uint8_t clicks);
// Kind 3, 16 bytes; only the low byte of the button state goes out, and
// the relative flag is stored as 0 or 1.
sdlmsg* sdlmsg_build_motion(sdlmsg* msg, uint16_t x, uint16_t y, int16_t relx, int16_t rely, uint32_t state,
                            int relative);
// Kind 4, 16 bytes: the two 16-bit values at bytes 8 and 10.
sdlmsg* sdlmsg_build_wheel(sdlmsg* msg, int16_t first, int16_t second);
// The 504-byte command layout; null (and nothing built) when the payload
// is longer than 480 bytes. A null payload with length 0 gives none.
sdlmsg* sdlmsg_build_command(sdlmsg* msg, uint8_t type, const void* payload, int payloadlen, uint32_t w0, uint32_t w1,
                             uint32_t w2, uint32_t w3);
// Turns the big-endian fields of kinds 1 to 4 and 7 into host order in
// place; other kinds and null are left alone.
void sdlmsg_to_host_order(sdlmsg* msg);

// Wraps 1 to 124 payload bytes in a control-stream packet (size = payload
// length + 4); null for any other length. Byte 3 is written as 0.
ctrlmsg* ctrlsys_build_stream_packet(ctrlmsg* msg, uint8_t type, const void* payload, int payloadlen);
// The 10-byte encode-bitrate request; *payloadlen is set to 6 (the caller
// sends payload length + 4 bytes).
ctrlmsg* ctrlsys_build_bitrate(uint32_t kbps, ctrlmsg* msg, int* payloadlen);

// System messages of subtypes 3 (4 bytes), 4 (5 bytes) and 2 (28 bytes).
ctrlsys_msg* ctrlsys_build_empty(ctrlsys_msg* msg);
ctrlsys_msg* ctrlsys_build_framerate(ctrlsys_msg* msg, uint8_t fps);
ctrlsys_msg* ctrlsys_build_netreport(ctrlsys_msg* msg, const uint32_t values[6]);

// Type 13: at most 500 bytes of text, cut where a UTF-8 character starts,
// then a NUL; 510 bytes. Returns the text length written (0 for no text:
// nothing built then).
int ctrlmsg_build_clipboard(ctrlmsg* msg, const char* text, size_t length);
// Type 19: at most 512 bytes of the window title, cut the same way; 522
// bytes. Returns the title length written.
int ctrlmsg_build_titleinfo(ctrlmsg* msg, const char* title, size_t length);
// Type 33 (start) or 32 (stop) encoding: 1 at bytes 4-7 and 8-11
// (little-endian); 504 bytes.
sdlmsg* ctrlmsg_build_encode(sdlmsg* msg, bool start);
// Type 35: the command's code and text at bytes 24-283; 504 bytes.
sdlmsg* ctrlmsg_build_launcher(sdlmsg* msg, const ctrl_launcher_command* command);

// The longest prefix of text[0..length) of at most max bytes that does not
// end inside a UTF-8 character. Bytes that are not UTF-8 are cut at max, so
// a broken text never shrinks by more than three bytes.
size_t ctrl_utf8_cut(const char* text, size_t length, size_t max);
