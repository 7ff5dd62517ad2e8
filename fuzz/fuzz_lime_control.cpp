// The broadcast service's control packets (`LunaLime::control_event`), the
// encoder requests a client sends. Property: a packet either throws
// System::ByteError, asks for nothing, or gives the event of its type with
// the fields an independent little-endian walk of the bytes finds.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "source/LunaLime.h"

using namespace LunaLight;

namespace {

uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    System::ByteArray packet(std::string(reinterpret_cast<const char*>(data), size));
    LunaLime::HostEvent event;
    bool asked;
    try {
        asked = LunaLime::control_event(packet, event);
    } catch (const System::ByteError&) {
        return 0;
    }
    if (!asked) return 0;
    FUZZ_CHECK(size >= 2);
    const int type = data[0] | data[1] << 8;
    switch (event.kind) {
    case LunaLime::EVENT_LOSS_REPORT:
        FUZZ_CHECK(type == 0x0201 && size >= 34 && event.payload.size() == 40);
        FUZZ_CHECK(le32(&event.payload[0]) == le32(data + 2) && le32(&event.payload[4]) == le32(data + 6) &&
                   le32(&event.payload[12]) == le32(data + 22) && le32(&event.payload[36]) == le32(data + 14));
        break;
    case LunaLime::EVENT_INVALID_FRAMES:
        FUZZ_CHECK(type == 0x0301 && size >= 26 && event.payload.empty());
        FUZZ_CHECK(event.wparam == (int64_t)le32(data + 2) && event.lparam == (int64_t)le32(data + 10));
        break;
    case LunaLime::EVENT_REQUEST_IDR:
        FUZZ_CHECK(type == 0x0305 && event.payload.empty());
        break;
    case LunaLime::EVENT_BITRATE:
        FUZZ_CHECK(type == 0x0309 && size >= 6 && event.wparam == (int64_t)le32(data + 2));
        break;
    default:
        FUZZ_CHECK(!"an event of no known kind");
    }
    return 0;
}
