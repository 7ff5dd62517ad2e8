/*
 * Copies the host's bytes into a fixed 868-byte command with a zero-filled tail. Fields are read
 * at fixed offsets: texts are bounded by their field width, and integers are assembled
 * little-endian byte by byte.
 */
#include "control/desktop/voice_command.h"

#include <cstring>

namespace {

std::string FieldText(const VoiceCommand& c, size_t offset, size_t width)
{
    const char* p = reinterpret_cast<const char*>(c.bytes + offset);
    // strnlen stops at the field's end, so a text without a NUL yields all width bytes and reads
    // nothing beyond them.
    return std::string(p, strnlen(p, width));
}

uint32_t FieldU32(const VoiceCommand& c, size_t offset)
{
    const uint8_t* p = c.bytes + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void VoiceCommandRead(const uint8_t* bytes, size_t length, VoiceCommand* out)
{
    const size_t n = length < VOICE_COMMAND_SIZE ? length : VOICE_COMMAND_SIZE;
    if (n > 0) memcpy(out->bytes, bytes, n);
    // With length 0, n is 0 and the whole command is zeroed, so parsing gives type 0 and empty
    // fields.
    memset(out->bytes + n, 0, VOICE_COMMAND_SIZE - n);
}

VoiceCommandFields VoiceCommandParse(const VoiceCommand& c)
{
    VoiceCommandFields f;
    f.type = c.bytes[2];
    f.appIdText = FieldText(c, 4, 64);
    f.openId = FieldText(c, 68, 64);
    f.appId = FieldU32(c, 132);
    f.key = FieldText(c, 136, 128);
    f.roomId = FieldText(c, 264, 64);
    f.roomType = FieldU32(c, 328);
    f.micSwitch = FieldU32(c, 848);
    f.speakerSwitch = FieldU32(c, 852);
    f.loopbackSwitch = FieldU32(c, 856);
    f.volume = FieldU32(c, 860);
    f.voiceType = FieldU32(c, 864);
    return f;
}
