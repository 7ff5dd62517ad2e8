#include "deviceinfo/device_info.h"

std::string DeviceInfoParseOsRelease(const std::string& text)
{
    static const std::string kKey = "VERSION_ID=";
    std::string version;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, kKey.size(), kKey) == 0) {
            version = text.substr(start + kKey.size(), end - start - kKey.size());
            if (!version.empty() && version.back() == '\r') version.pop_back();
            if (version.size() >= 2 && (version.front() == '"' || version.front() == '\'') &&
                version.back() == version.front())
                version = version.substr(1, version.size() - 2);
        }
        start = end + 1;
    }
    return version;
}
