// Linux: the firmware's product name and /etc/os-release.
#include "deviceinfo/device_info.h"

#include <fstream>

namespace {

// At most 64 KiB: these are small system files.
std::string ReadSmallFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text(65536, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string DeviceInfoModel()
{
    std::string name = ReadSmallFile("/sys/class/dmi/id/product_name");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
}

std::string DeviceInfoOsVersion() { return DeviceInfoParseOsRelease(ReadSmallFile("/etc/os-release")); }
