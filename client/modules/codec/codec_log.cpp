#include <atomic>
#include <cstdio>

#include "modules/codec/codec_parts.h"

namespace {
// Set once by the init entry, read by every call after it.
std::atomic<const CodecHost*> g_host{nullptr};
}  // namespace

void codec_log_set_host(const CodecHost* host) { g_host = host; }

void codec_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const CodecHost* host = g_host.load();
    if (host != nullptr && host->log != nullptr) {
        host->log(level, format, args);
    } else {
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
    }
    va_end(args);
}
