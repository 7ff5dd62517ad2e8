// Voice command reader: any bytes give a command holding the first
// min(size, 868) of them and zeros after, and fields whose texts stay
// inside their fixed widths and match the bytes they were read from.
#include <cstring>

#include "control/desktop/voice_command.h"
#include "fuzz/fuzz_input.h"

namespace {

bool TextAt(const VoiceCommand& c, const std::string& text, size_t offset, size_t width)
{
    if (text.size() > width || text.find('\0') != std::string::npos) return false;
    if (memcmp(c.bytes + offset, text.data(), text.size()) != 0) return false;
    return text.size() == width || c.bytes[offset + text.size()] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VoiceCommand c;
    memset(c.bytes, 0xEE, sizeof c.bytes);
    VoiceCommandRead(data, size, &c);
    const size_t n = size < VOICE_COMMAND_SIZE ? size : VOICE_COMMAND_SIZE;
    FUZZ_CHECK(n == 0 || memcmp(c.bytes, data, n) == 0);
    for (size_t i = n; i < VOICE_COMMAND_SIZE; ++i) FUZZ_CHECK(c.bytes[i] == 0);

    const VoiceCommandFields f = VoiceCommandParse(c);
    FUZZ_CHECK(f.type == c.bytes[2]);
    FUZZ_CHECK(TextAt(c, f.appIdText, 4, 64));
    FUZZ_CHECK(TextAt(c, f.openId, 68, 64));
    FUZZ_CHECK(TextAt(c, f.key, 136, 128));
    FUZZ_CHECK(TextAt(c, f.roomId, 264, 64));
    uint32_t volume = 0;
    for (int i = 3; i >= 0; --i) volume = volume << 8 | c.bytes[860 + i];
    FUZZ_CHECK(f.volume == volume);
    return 0;
}
