/*
 * Keeps one swscale context for each combination of source and destination width, height and pixel
 * format, in a map that is never freed. FrameConverterGet looks up first and asks the codec module
 * for a new context only on a miss. FrameConverterLookup never creates one.
 */
#include "media/frame_converter.h"

#include <array>
#include <map>

#include "modules/codec/codec_loader.h"
#include "system/cxlog.h"

namespace {
using Key = std::array<int, 6>;

// Entries live until process exit, like the contexts they hold.
std::map<Key, SwsContext*>& cache()
{
    // Allocated and never deleted, so the map is not destroyed at static destruction, and a caller
    // at exit still finds it.
    static auto* entries = new std::map<Key, SwsContext*>;
    return *entries;
}
}  // namespace

SwsContext* FrameConverterLookup(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat)
{
    const auto it = cache().find(Key{srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat});
    return it == cache().end() ? nullptr : it->second;
}

SwsContext* FrameConverterGet(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat)
{
    if (SwsContext* found = FrameConverterLookup(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat)) {
        return found;
    }
    const CodecFunctions* codec = CodecFunctionsLoad();
    SwsContext* context =
        codec ? codec->converterNew(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat) : nullptr;
    // A failed creation is not cached, so each later call with the same key tries again.
    if (!context) return nullptr;
    cache()[Key{srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat}] = context;
    CXLogInfo("Frame converter created: from (%d,%d)[%d] -> (%d,%d)[%d]", srcWidth, srcHeight, srcFormat, dstWidth,
              dstHeight, dstFormat);
    return context;
}
