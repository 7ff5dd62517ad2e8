// What the machine says about itself, for the crash report: its model name
// and the operating system's version.
//
// Any thread may call these; they read system files each time.
#pragma once

#include <string>

// Model name of the machine; empty when it cannot be read.
std::string DeviceInfoModel();
// Version of the operating system ("12" on Debian 12); empty when unknown.
std::string DeviceInfoOsVersion();

// The VERSION_ID value of an os-release text: the last such line wins,
// one pair of surrounding quotes is removed; empty when there is none.
std::string DeviceInfoParseOsRelease(const std::string& text);
