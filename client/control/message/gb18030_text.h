// GB 18030 text, in which the host sends every name, path and prompt: the
// one decoder below everything that reads such text. A pure function: any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// GB 18030 to UTF-8 (glibc iconv); nothing when the bytes do not decode.
std::optional<std::string> CrossGbkToUtf8(const char* gb18030, size_t length);
