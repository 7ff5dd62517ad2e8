/*
 * Builds the client's outgoing control messages in buffers the caller supplies, and turns received
 * input records into host order. Every builder goes through start_msg, which zeroes the message's
 * full size and writes the header: a big-endian size, then the type byte and the subtype byte. The
 * builder then stores its fields at fixed unaligned offsets: input events and network reports
 * big-endian, while text lengths, launcher codes, encode words and the bitrate payload are
 * little-endian. The buffer must hold at least the size written. ctrl_utf8_cut keeps text lengths
 * on a UTF-8 character boundary.
 */
#include "control/message/ctrl_msg.h"

#include <cstring>

namespace {

uint8_t* bytes(void* msg) { return static_cast<uint8_t*>(msg); }

void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
// Bytes are promoted to int before shifting, so both bytes survive.
uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Clears `size` bytes and writes the header.
uint8_t* start_msg(void* msg, uint16_t size, uint8_t type, uint8_t subtype)
{
    uint8_t* p = bytes(msg);
    // Zeroing first leaves every unwritten byte, such as byte 5 of a key message, at zero, and
    // gives the clipboard text its closing NUL.
    memset(p, 0, size);
    put_be16(p, size);
    p[2] = type;
    p[3] = subtype;
    return p;
}

// The big-endian 16- and 32-bit fields of an input record turned around
// in place (a no-op on a big-endian machine).
void swap16_at(uint8_t* p)
{
    uint16_t v = get_be16(p);
    // Reads the big-endian value and stores it in native order, which reverses the bytes on a
    // little-endian machine.
    memcpy(p, &v, 2);
}
void swap32_at(uint8_t* p)
{
    uint32_t v = get_be32(p);
    memcpy(p, &v, 4);
}

}  // namespace

uint16_t ctrlmsg_get_size(const void* message) { return get_be16(static_cast<const uint8_t*>(message)); }

void ctrlmsg_set_size(void* message, uint16_t size) { put_be16(bytes(message), size); }

sdlmsg* sdlmsg_build_key(sdlmsg* msg, uint8_t pressed, uint16_t scancode, int32_t keycode, uint16_t modifiers,
                         uint32_t unicode, uint8_t repeat)
{
    uint8_t* p = start_msg(msg, SDLMSG_KEY_SIZE, SDL_EVENT_MSGTYPE_KEY_C2S, 0);
    // Key layout: pressed at 4, repeat at 6, scancode at 7, keycode at 9, unicode at 13 and
    // modifiers at 17, all big-endian; byte 5 stays zero.
    p[4] = pressed;
    p[6] = repeat;
    put_be16(p + 7, scancode);
    put_be32(p + 9, uint32_t(keycode));
    put_be32(p + 13, unicode);
    put_be16(p + 17, modifiers);
    return msg;
}

sdlmsg* sdlmsg_build_button(sdlmsg* msg, uint8_t pressed, uint8_t button, uint16_t x, uint16_t y, uint8_t type,
                            uint8_t clicks)
{
    // The caller's type and clicks go into the header, with clicks as the subtype.
    uint8_t* p = start_msg(msg, SDLMSG_MOUSE_SIZE, type, clicks);
    p[4] = pressed;
    p[5] = button;
    put_be16(p + 8, x);
    put_be16(p + 10, y);
    return msg;
}

sdlmsg* sdlmsg_build_motion(sdlmsg* msg, uint16_t x, uint16_t y, int16_t relx, int16_t rely, uint32_t state,
                            int relative)
{
    uint8_t* p = start_msg(msg, SDLMSG_MOUSE_SIZE, SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S, 0);
    // Only the low 8 bits of state are kept; relative is stored as 0 or 1.
    p[6] = uint8_t(state);
    p[7] = relative ? 1 : 0;
    put_be16(p + 8, x);
    put_be16(p + 10, y);
    // Negative deltas are stored as two's complement, e.g. -1 becomes 0xFFFF.
    put_be16(p + 12, uint16_t(relx));
    put_be16(p + 14, uint16_t(rely));
    return msg;
}

sdlmsg* sdlmsg_build_wheel(sdlmsg* msg, int16_t first, int16_t second)
{
    uint8_t* p = start_msg(msg, SDLMSG_MOUSE_SIZE, SDL_EVENT_MSGTYPE_WHEEL_C2S, 0);
    put_be16(p + 8, uint16_t(first));
    put_be16(p + 10, uint16_t(second));
    return msg;
}

sdlmsg* sdlmsg_build_command(sdlmsg* msg, uint8_t type, const void* payload, int payloadlen, uint32_t w0, uint32_t w1,
                             uint32_t w2, uint32_t w3)
{
    // Rejects a negative or oversized length, and a null payload with a nonzero length, before
    // anything is written to msg.
    if (payloadlen < 0 || payloadlen > SDLMSG_COMMAND_PAYLOAD_MAX) return nullptr;
    if (payloadlen > 0 && payload == nullptr) return nullptr;
    uint8_t* p = start_msg(msg, SDLMSG_COMMAND_SIZE, type, 0);
    put_be32(p + 4, w0);
    put_be32(p + 8, w1);
    put_be32(p + 12, w2);
    put_be32(p + 16, w3);
    // With no payload, the payload area stays zeroed by start_msg.
    if (payloadlen > 0) memcpy(p + SDLMSG_COMMAND_PAYLOAD_OFFSET, payload, size_t(payloadlen));
    return msg;
}

void sdlmsg_to_host_order(sdlmsg* msg)
{
    if (msg == nullptr) return;
    uint8_t* p = bytes(msg);
    // Only the types below are converted; on a little-endian machine a second call restores the
    // original byte order.
    switch (msg->hdr.type) {
    case SDL_EVENT_MSGTYPE_KEY_C2S:
        swap16_at(p + 7);
        swap32_at(p + 9);
        swap32_at(p + 13);
        swap16_at(p + 17);
        break;
    case SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S:
    case SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S:
    case SDL_EVENT_MSGTYPE_WHEEL_C2S:
        // Offsets 8, 10, 12 and 14 are x, y, relx and rely as the builders write them.
        for (int at = 8; at <= 14; at += 2) swap16_at(p + at);
        break;
    case SDL_EVENT_MSGTYPE_TEXTINPUT_C2S:
        for (int at = 4; at <= 16; at += 4) swap32_at(p + at);
        break;
    default:
        break;
    }
}

ctrlmsg* ctrlsys_build_stream_packet(ctrlmsg* msg, uint8_t type, const void* payload, int payloadlen)
{
    // The payload must be 1 to CTRLSYS_STREAM_PAYLOAD_MAX bytes; the header size is payload plus
    // 4, e.g. the 6-byte bitrate payload gives 10.
    if (payloadlen <= 0 || payloadlen > CTRLSYS_STREAM_PAYLOAD_MAX || payload == nullptr) return nullptr;
    uint8_t* p = start_msg(msg, uint16_t(payloadlen + 4), type, 0);
    memcpy(p + 4, payload, size_t(payloadlen));
    return msg;
}

ctrlmsg* ctrlsys_build_bitrate(uint32_t kbps, ctrlmsg* msg, int* payloadlen)
{
    // Payload: a little-endian 16-bit code, then 32-bit kbps, six bytes in all, which is also what
    // *payloadlen reports.
    uint8_t payload[6];
    put_le16(payload, CTRLSYS_CODE_BITRATE);
    put_le32(payload + 2, kbps);
    ctrlsys_build_stream_packet(msg, CTRLSYS_MSGTYPE_STREAM, payload, sizeof payload);
    if (payloadlen != nullptr) *payloadlen = sizeof payload;
    return msg;
}

ctrlsys_msg* ctrlsys_build_empty(ctrlsys_msg* msg)
{
    start_msg(msg, CTRLSYS_EMPTY_SIZE, CTRLSYS_MSGTYPE_SYSTEM, CTRLSYS_SUBTYPE_EMPTY);
    return msg;
}

ctrlsys_msg* ctrlsys_build_framerate(ctrlsys_msg* msg, uint8_t fps)
{
    uint8_t* p = start_msg(msg, CTRLSYS_FRAMERATE_SIZE, CTRLSYS_MSGTYPE_SYSTEM, CTRLSYS_SUBTYPE_FRAMERATE);
    p[4] = fps;
    return msg;
}

ctrlsys_msg* ctrlsys_build_netreport(ctrlsys_msg* msg, const uint32_t values[6])
{
    uint8_t* p = start_msg(msg, CTRLSYS_NETREPORT_SIZE, CTRLSYS_MSGTYPE_SYSTEM, CTRLSYS_SUBTYPE_NETREPORT);
    // Six big-endian words at offsets 4 to 27.
    for (int i = 0; i < 6; i++) put_be32(p + 4 + 4 * i, values[i]);
    return msg;
}

size_t ctrl_utf8_cut(const char* text, size_t length, size_t max)
{
    if (length <= max) return length;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // Back off over continuation bytes (10xxxxxx) to the start of the
    // character that the cut would split; a character is at most four
    // bytes, so more than three means the text is not UTF-8.
    for (size_t cut = max; cut + 3 >= max && cut > 0; cut--) {
        if ((p[cut] & 0xC0) != 0x80) return cut;
    }
    return max;
}

int ctrlmsg_build_clipboard(ctrlmsg* msg, const char* text, size_t length)
{
    // Null or empty text builds nothing and leaves msg untouched.
    if (text == nullptr || length == 0) return 0;
    size_t n = ctrl_utf8_cut(text, length, CTRLMSG_CLIPBOARD_TEXT_MAX);
    uint8_t* p = start_msg(msg, CTRLMSG_CLIPBOARD_SIZE, SDL_EVENT_MSGTYPE_CLIPBOARD_C2S, 0);
    put_le32(p + 4, uint32_t(n));
    memcpy(p + 8, text, n);  // the NUL after it is already there
    return int(n);
}

int ctrlmsg_build_titleinfo(ctrlmsg* msg, const char* title, size_t length)
{
    // Unlike the clipboard, a null title still builds a message, with length 0; ctrl_utf8_cut then
    // returns 0 without reading.
    if (title == nullptr) length = 0;
    size_t n = ctrl_utf8_cut(title, length, CTRLMSG_TITLEINFO_TEXT_MAX);
    uint8_t* p = start_msg(msg, CTRLMSG_TITLEINFO_SIZE, SDL_EVENT_MSGTYPE_TITLEINFO_C2S, 0);
    put_le32(p + 4, uint32_t(n));
    if (n > 0) memcpy(p + 8, title, n);
    return int(n);
}

sdlmsg* ctrlmsg_build_launcher(sdlmsg* msg, const ctrl_launcher_command* command)
{
    uint8_t* p = start_msg(msg, SDLMSG_COMMAND_SIZE, SDL_EVENT_MSGTYPE_LAUNCHER_C2S, 0);
    // The code is little-endian at 24; the whole text array is copied at 28, whatever its NUL
    // position.
    put_le32(p + 24, uint32_t(command->code));
    memcpy(p + 28, command->text, sizeof command->text);
    return msg;
}

sdlmsg* ctrlmsg_build_encode(sdlmsg* msg, bool start)
{
    uint8_t type = start ? SDL_EVENT_MSGTYPE_STARTENCODE_C2S : SDL_EVENT_MSGTYPE_STOPENCODE_C2S;
    uint8_t* p = start_msg(msg, SDLMSG_COMMAND_SIZE, type, 0);
    // Start and stop both carry the words 1 and 1, little-endian, at 4 and 8.
    put_le32(p + 4, 1);
    put_le32(p + 8, 1);
    return msg;
}
