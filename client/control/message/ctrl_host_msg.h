// Reader of the messages the game host sends. The bytes come from the
// network, so nothing in them is trusted: every field is read at its fixed
// offset only when it lies inside the bytes received (the header's size
// field is reported, never used to bound a read), texts end at their NUL,
// at the end of their area or at the end of the bytes, and declared lengths
// are cut to what actually arrived. A field past the end reads as zero or
// empty and marks the message `truncated`.
//
// A pure function of its input: any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/message/ctrl_msg.h"

enum ctrl_host_kind {
    CTRL_HOST_IGNORED = 0,        // a type the client receives and ignores
    CTRL_HOST_OPENURL,            // 5
    CTRL_HOST_TEXTINPUT,          // 6
    CTRL_HOST_WARPMOUSE,          // 8
    CTRL_HOST_SHOWCURSOR,         // 10
    CTRL_HOST_SETCURSOR,          // 11
    CTRL_HOST_DYNCURSOR,          // 12
    CTRL_HOST_CLIPBOARD,          // 13
    CTRL_HOST_SETTITLE,           // 14
    CTRL_HOST_GAME_TO_STREAMING,  // 17
    CTRL_HOST_STREAMING_RSP,      // 18
    CTRL_HOST_EXPORTFILE,         // 20
    CTRL_HOST_SENDIMPORT,         // 22
    CTRL_HOST_SHELLOPENDIR,       // 26
    CTRL_HOST_GETSTATIC,          // 28
    CTRL_HOST_SWAPMOUSE,          // 29
    CTRL_HOST_SAVEPICTURE,        // 30 and 34
    CTRL_HOST_INITOPENDIR,        // 31
    CTRL_HOST_POSTQUIT,           // 36
    CTRL_HOST_RESOURCE_INFO,      // 37
    CTRL_HOST_VOICE,              // 150 to 162
};

constexpr size_t CTRL_VOICE_COMMAND_SIZE = 868;

// The file export (type 20): byte 4 state, 5-6 data length (little-endian),
// 7-102 file name, 103-199 account name (both GB 18030, NUL-terminated
// inside their field), 200-203 folder flags (big-endian), 231.. data.
constexpr size_t FILE_EXPORT_NAME_OFFSET = 7;
constexpr size_t FILE_EXPORT_NAME_SIZE = 96;
constexpr size_t FILE_EXPORT_ACCOUNT_OFFSET = 103;
constexpr size_t FILE_EXPORT_ACCOUNT_SIZE = 97;
constexpr size_t FILE_EXPORT_FLAGS_OFFSET = 200;
constexpr size_t FILE_EXPORT_DATA_OFFSET = 231;

// The picture offer (types 30 and 34): 7.. port text of the host's HTTP
// service, 19.. remote path text, 209.. host-side folder text (Windows
// style, "\\" separators, GB 18030), each NUL-terminated inside its field;
// the offer ends at 721.
constexpr size_t PICTURE_PORT_OFFSET = 7;
constexpr size_t PICTURE_REMOTE_OFFSET = 19;
constexpr size_t PICTURE_FOLDER_OFFSET = 209;
constexpr size_t PICTURE_OFFER_SIZE = 721;

// The statistics echo (type 28).
struct ctrl_host_statistics {
    uint64_t sendTimeMs = 0;  // of the client's type-27 message it answers
    int32_t index = 0;
    int32_t maxLatency = 0, minLatency = 0, avgLatency = 0;
    int32_t encodeLatencyMs = 0;
    int32_t hostPid = 0;
    std::string version;  // "Dll Version"
    std::string user;
    std::string zq5;
    std::string taskId;
    uint32_t bitrateKbps = 0;
    double balance = 0.0;
};

// The file export as it arrived (type 20), read once here for the file
// bridge (control/files/file_export.h).
struct ctrl_host_export {
    bool hasState = false;  // the state byte arrived; nothing else counts without it
    uint8_t state = 0;
    uint16_t dataLength = 0;  // as declared
    std::string fileName;     // GB 18030 bytes as sent
    std::string accountName;  // GB 18030 bytes as sent
    uint32_t folderFlags = 0;
    const uint8_t* data = nullptr;  // the declared data; null unless all of it arrived
    size_t dataReceived = 0;        // bytes that arrived past the data's offset
};

// The picture offer as it arrived (types 30 and 34), read once here for
// the file bridge (control/files/picture_download.h): each text up to its
// NUL, the end of its field or the end of the bytes received.
struct ctrl_host_picture {
    std::string portText;
    std::string remotePath;  // standard Base64 in a type-34 offer
    std::string folderText;  // GB 18030 bytes as sent
};

struct ctrl_host_message {
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint16_t sizeField = 0;  // as the header claims; not trusted
    size_t length = 0;       // bytes actually received
    ctrl_host_kind kind = CTRL_HOST_IGNORED;
    bool truncated = false;  // a field lay past the bytes received

    // Big-endian words at 4, 8, 12, 16 (type 6).
    uint32_t w[4] = {};
    // Type 8: host-order (little-endian) x, y at 8 and 10. Type 11: the
    // cursor index (big-endian, at 4) in x.
    uint16_t x = 0, y = 0;
    // Byte 4: the custom-cursor flag (10) or the swap flag (29).
    uint8_t flag = 0;

    // Type 12: fragment length as declared, cursor number, index and flag;
    // `data`/`dataLength` is the part of the fragment that arrived.
    uint32_t declaredLength = 0;
    uint16_t cursorNumber = 0;
    uint8_t fragmentIndex = 0;
    uint8_t fragmentFlag = 0;

    // Texts: the URL (5), clipboard (13, GB 18030), title (14), prompt
    // (22), folder path (26, 31), sender's name (37).
    std::string text;

    // Type 17: msgtype, and for the resize reply time and state, else the
    // further value. Type 18: msgtype at 3 and result at 7. Type 36: the
    // exit code in value. Type 37: message type and content.
    uint32_t msgtype = 0;
    uint64_t time = 0;
    uint32_t resizeWindowState = 0;
    uint32_t value = 0;
    uint32_t result = 0;

    ctrl_host_statistics stats;
    ctrl_host_export exportFile;
    ctrl_host_picture picture;

    // The bytes a later reader takes as a whole: the fragment (12) and the
    // voice command (150-162, at most 868 bytes).
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
};

// Reads one host message. Returns its type (0..255), or -1 when fewer than
// four bytes (no whole header) arrived; `out` is filled in both cases.
int ctrl_parse_host_message(const uint8_t* data, size_t length, ctrl_host_message* out);
