// The control channel's vocabulary: message type codes both ways, the
// system-message and control-stream codes, wire sizes and the records laid
// out on the wire. Kept in state/, below the session, which wraps its feedback in
// control-stream messages; the builders and the queues live above it, in
// control/channel/. Declarations only: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types, client to host.
enum : uint8_t {
    SDL_EVENT_MSGTYPE_KEY_C2S = 1,
    SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S = 2,
    SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S = 3,
    SDL_EVENT_MSGTYPE_WHEEL_C2S = 4,
    SDL_EVENT_MSGTYPE_TEXTINPUT_C2S = 7,
    SDL_EVENT_MSGTYPE_CLIPBOARD_C2S = 13,
    SDL_EVENT_MSGTYPE_TITLEINFO_C2S = 19,
    SDL_EVENT_MSGTYPE_IMPORTFILE_C2S = 23,
    SDL_EVENT_MSGTYPE_TIMESTATIC_C2S = 27,
    SDL_EVENT_MSGTYPE_STOPENCODE_C2S = 32,
    SDL_EVENT_MSGTYPE_STARTENCODE_C2S = 33,
    SDL_EVENT_MSGTYPE_LAUNCHER_C2S = 35,
    SDL_EVENT_MSGTYPE_RESOURCE_INFO_C2S = 37,
};

// Message types, host to client.
enum : uint8_t {
    SDL_EVENT_MSGTYPE_OPENURL_S2C = 5,
    SDL_EVENT_MSGTYPE_TEXTINPUT_S2C = 6,
    SDL_EVENT_MSGTYPE_WARPMOUSE_S2C = 8,
    SDL_EVENT_MSGTYPE_SHOWCURSOR_S2C = 10,
    SDL_EVENT_MSGTYPE_SETCURSOR_S2C = 11,
    SDL_EVENT_MSGTYPE_DYNCURSOR_S2C = 12,
    SDL_EVENT_MSGTYPE_CLIPBOARD_S2C = 13,
    SDL_EVENT_MSGTYPE_SETTITLE_S2C = 14,
    SDL_EVENT_MSGTYPE_GAME_TO_STREAMING = 17,
    SDL_EVENT_MSGTYPE_STREAMING_RSP = 18,
    SDL_EVENT_MSGTYPE_EXPORTFILE_S2C = 20,
    SDL_EVENT_MSGTYPE_SENDIMPORT_S2C = 22,
    SDL_EVENT_MSGTYPE_SHELLOPENDIR_S2C = 26,
    SDL_EVENT_MSGTYPE_GETSTATIC_S2C = 28,
    SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C = 29,
    SDL_EVENT_MSGTYPE_SAVEPICTURE_S2C = 30,
    SDL_EVENT_MSGTYPE_INITOPENDIR_S2C = 31,
    SDL_EVENT_MSGTYPE_SAVEPICTURE2_S2C = 34,  // same body as type 30
    SDL_EVENT_MSGTYPE_POSTQUITMSG_S2C = 36,
    SDL_EVENT_MSGTYPE_RESOURCE_INFO_S2C = 37,
    SDL_EVENT_MSGTYPE_VOICE_INIT_S2C = 150,  // first voice command
    SDL_EVENT_MSGTYPE_VOICE_LAST_S2C = 162,  // last voice command
};

// Value of the type-17 msgtype field that carries a resize reply.
constexpr uint32_t STREAMING_EVENT_RESIZE_WINDOW_RSP = 1025;

// System messages and the control-stream wrapper.
enum : uint8_t {
    CTRLSYS_MSGTYPE_STREAM = 0xFD,
    CTRLSYS_MSGTYPE_SYSTEM = 0xFE,
};
enum : uint8_t {
    CTRLSYS_SUBTYPE_NETREPORT = 2,
    CTRLSYS_SUBTYPE_EMPTY = 3,
    CTRLSYS_SUBTYPE_FRAMERATE = 4,
    CTRLSYS_SUBTYPE_LAST = 4,  // above this a subtype is unknown
};
constexpr uint16_t CTRLSYS_CODE_BITRATE = 777;

// Sizes on the wire.
constexpr int SDLMSG_KEY_SIZE = 19;
constexpr int SDLMSG_MOUSE_SIZE = 16;     // button, motion and wheel
constexpr int SDLMSG_COMMAND_SIZE = 504;  // text input and every command-layout message
constexpr int SDLMSG_COMMAND_PAYLOAD_OFFSET = 24;
constexpr int SDLMSG_COMMAND_PAYLOAD_MAX = 480;
constexpr int CTRLMSG_CLIPBOARD_SIZE = 510;
constexpr int CTRLMSG_CLIPBOARD_TEXT_MAX = 500;
constexpr int CTRLMSG_TITLEINFO_SIZE = 522;
constexpr int CTRLMSG_TITLEINFO_TEXT_MAX = 512;
constexpr int CTRLSYS_STREAM_PAYLOAD_MAX = 124;
constexpr int CTRLSYS_EMPTY_SIZE = 4;
constexpr int CTRLSYS_FRAMERATE_SIZE = 5;
constexpr int CTRLSYS_NETREPORT_SIZE = 28;
constexpr int CTRLMSG_MAX_SIZE = 1024;  // largest message the send queue takes

// Every message starts with this header: the total length including these
// four bytes (big-endian), the type, and the subtype (the click count of a
// mouse-button message, 0 in every other message the client builds).
struct ctrlmsg_header {
    uint8_t size[2];
    uint8_t type;
    uint8_t subtype;
};
static_assert(sizeof(ctrlmsg_header) == 4, "the header is four bytes on the wire");

// Any whole message, as large as the send queue takes.
struct ctrlmsg {
    ctrlmsg_header hdr;
    uint8_t body[CTRLMSG_MAX_SIZE - sizeof(ctrlmsg_header)];
};

// The input record: 516 bytes of storage; each kind goes out with its own
// length, never with 516.
struct sdlmsg {
    ctrlmsg_header hdr;
    uint8_t body[512];
};
static_assert(sizeof(sdlmsg) == 516, "the input record holds 516 bytes");

// A system message (type 0xFE); the largest body, the network report,
// is 24 bytes.
struct ctrlsys_msg {
    ctrlmsg_header hdr;
    uint8_t body[24];
};

// A launcher command: a code and 256 bytes of text (260 bytes).
struct ctrl_launcher_command {
    int32_t code;
    char text[256];
};
static_assert(sizeof(ctrl_launcher_command) == 260, "a launcher command is 260 bytes");
