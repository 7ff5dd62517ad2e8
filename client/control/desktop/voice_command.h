// The host's voice-chat command (message types 150 to 162) as the voice
// driver keeps it: 868 bytes, integers little-endian, texts NUL-terminated
// inside fixed fields. A pure reader: nothing here trusts the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/message/ctrl_msg.h"

constexpr size_t VOICE_COMMAND_SIZE = 868;

struct VoiceCommand {
    uint8_t bytes[VOICE_COMMAND_SIZE];
};

// Voice command types, in order from SDL_EVENT_MSGTYPE_VOICE_INIT_S2C (150).
enum : uint8_t {
    SDL_EVENT_MSGTYPE_VOICE_UNINIT_S2C = 151,
    SDL_EVENT_MSGTYPE_VOICE_AUTH_S2C = 152,
    SDL_EVENT_MSGTYPE_VOICE_ENTERROOM_S2C = 153,
    SDL_EVENT_MSGTYPE_VOICE_EXITROOM_S2C = 154,
    SDL_EVENT_MSGTYPE_VOICE_MIC_S2C = 155,
    SDL_EVENT_MSGTYPE_VOICE_SPEAKER_S2C = 156,
    SDL_EVENT_MSGTYPE_VOICE_LOOPBACK_S2C = 157,
    SDL_EVENT_MSGTYPE_VOICE_BLOCK_S2C = 158,
    SDL_EVENT_MSGTYPE_VOICE_UNBLOCK_S2C = 159,
    SDL_EVENT_MSGTYPE_VOICE_MICVOLUME_S2C = 160,
    SDL_EVENT_MSGTYPE_VOICE_SPEAKERVOLUME_S2C = 161,
    SDL_EVENT_MSGTYPE_VOICE_VOICETYPE_S2C = 162,
};

// The fields one command may carry; which ones a type uses is the driver's
// business. Texts stop at their first NUL or at the end of their field.
struct VoiceCommandFields {
    uint8_t type = 0;
    std::string appIdText;        // bytes 4-67
    std::string openId;           // 68-131
    uint32_t appId = 0;           // 132
    std::string key;              // 136-263; a credential, never logged
    std::string roomId;           // 264-327
    uint32_t roomType = 0;        // 328
    uint32_t micSwitch = 0;       // 848
    uint32_t speakerSwitch = 0;   // 852
    uint32_t loopbackSwitch = 0;  // 856
    uint32_t volume = 0;          // 860
    uint32_t voiceType = 0;       // 864
};

// The command from the first min(length, 868) received bytes; the rest is
// zero. bytes may be null when length is 0.
void VoiceCommandRead(const uint8_t* bytes, size_t length, VoiceCommand* out);

VoiceCommandFields VoiceCommandParse(const VoiceCommand& command);
