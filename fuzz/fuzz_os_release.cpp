// The os-release reader (DeviceInfoParseOsRelease). Checks: the version
// is one line of the text (no line break in it) and appears in the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "deviceinfo/device_info.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string version = DeviceInfoParseOsRelease(text);
    FUZZ_CHECK(version.find('\n') == std::string::npos && text.find(version) != std::string::npos);
    return 0;
}
