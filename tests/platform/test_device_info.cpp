// The device information for the crash report: the os-release reader on
// its edge cases, and the machine's own file read as Python reads it.
#include <gtest/gtest.h>

#include "common/peer.h"
#include "deviceinfo/device_info.h"

TEST(DeviceInfo, OsReleaseVersion)
{
    struct Case {
        const char* text;
        const char* version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
        {"VERSION_ID=3.19\r\n", "3.19"},
        {"VERSION_ID='22.04'", "22.04"},
        {"VERSION_ID=1\nVERSION_ID=2\n", "2"},
        {"VERSION=\"12 (bookworm)\"\n#VERSION_ID=9\n", ""},
        {"VERSION_ID=\"", "\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DeviceInfoParseOsRelease(c.text), c.version) << c.text;
}

TEST(DeviceInfo, OsVersionAsPythonReadsIt)
{
    bool ok = false;
    std::string python = peer::trim(peer::run(
        CG_PYTHON3 " -c \"import platform; print(platform.freedesktop_os_release().get('VERSION_ID', ''))\"", &ok));
    if (!ok) GTEST_SKIP() << "no os-release file";
    EXPECT_EQ(DeviceInfoOsVersion(), python);
}
