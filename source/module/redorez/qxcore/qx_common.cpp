/*
 * Collects small helpers used across the streaming core: time differences and sleeps measured from
 * a start time, an aligned allocation, a side log file under ./streaming-log, raw frame dumps to
 * files, aggregated values printed once enough are gathered, an Annex B start-code scan, a
 * rectangle normaliser and lookups in a fixed five-row codec table. The side log keeps only a
 * path. qx_openlog creates the file, and each qx_writelog reopens it for appending under
 * g_logLock, so nothing reaches the file until qx_openlog has succeeded. The aggregate map has a
 * mutex of its own.
 */
#include "qxcore/qx_common.h"

#include <execinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "system/cxlog.h"
#include "system/iplatform.h"

namespace {

constexpr const char* kSideLogFolder = "./streaming-log";

// `g_logLock` guards `g_logPath` (empty until qx_openlog succeeds) and the
// appends to the file.
std::mutex g_logLock;
std::string g_logPath;

// `g_aggregateLock` guards `g_aggregate`.
std::mutex g_aggregateLock;
std::map<int, std::list<int>> g_aggregate;

// Searched by qx_lookup with a case-insensitive match on the first column. Each decoder list ends
// with null.
const qx_codec_info kCodecs[] = {
    {"H264", AV_CODEC_ID_H264, "video/avc", {"h264", nullptr}},
    {"H265", AV_CODEC_ID_HEVC, "video/hevc", {"hevc", nullptr}},
    {"VP8", AV_CODEC_ID_VP8, "video/x-vnd.on2.vp8", {"libvpx", nullptr}},
    {"MPA", AV_CODEC_ID_MP3, "audio/mpeg", {"mp3", nullptr}},
    {"OPUS", AV_CODEC_ID_OPUS, "audio/opus", {"opus", nullptr}},
};

void Now(long* seconds, long* microseconds)
{
    timeval now;
    gettimeofday(&now, nullptr);
    *seconds = now.tv_sec;
    *microseconds = now.tv_usec;
}

}  // namespace

// Example: later 5.000100 and earlier 3.900200 give seconds 2 and micro -100100. After the borrow
// that is 1 s and 899900 µs, so the result is 1899900.
long qx_usec_diff(const struct timeval* later, const struct timeval* earlier)
{
    long seconds = later->tv_sec - earlier->tv_sec;
    long micro = later->tv_usec - earlier->tv_usec;
    if (micro < 0) {
        seconds -= 1;
        micro += 1000000;
    }
    return seconds * 1000000 + micro;
}

// With a start time, the delay counts from that start, so time already spent is subtracted. When
// the deadline has passed it sleeps 1 µs and returns -1.
int qx_usleep_until(long delayUs, const struct timeval* start)
{
    if (start != nullptr) {
        timeval now;
        gettimeofday(&now, nullptr);
        delayUs -= qx_usec_diff(&now, start);
    }
    if (delayUs <= 0) {
        usleep(1);
        return -1;
    }
    usleep(static_cast<useconds_t>(delayUs));
    return 0;
}

long qx_thread_id() { return iplatform_thread_id(); }

int qx_gettid() { return -1; }

// Allocates 16 extra bytes so that block plus offset is 16-byte aligned and still has size bytes
// after it. offset is 1 to 16, for example 8 for an address ending in 8. The caller frees block,
// not the aligned address.
int qx_malloc_aligned16(size_t size, void** block, int* offset)
{
    if (block == nullptr || offset == nullptr || size > SIZE_MAX - 16) return -1;
    void* p = std::malloc(size + 16);
    if (p == nullptr) return -1;
    *block = p;
    *offset = qx_align_gap(static_cast<int>(reinterpret_cast<uintptr_t>(p) & 15), 16);
    return 0;
}

// The alignment must be a power of two. An aligned value gives a full alignment, for example 16,
// and never 0.
int qx_align_gap(int value, int alignment) { return alignment - (value & (alignment - 1)); }

int qx_openlog()
{
    struct stat st;
    // Owner-writable only: anyone else may read the log, no one else may
    // plant or remove files in its folder.
    if (stat(kSideLogFolder, &st) != 0) mkdir(kSideLogFolder, 0755);
    // The file name is the local time, then the process id, then ".log", so two processes starting
    // in the same second still get different files.
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%F__%H-%M-%S", &local);
    std::string path = std::string(kSideLogFolder) + "/" + stamp + "__" + std::to_string(getpid()) + ".log";
    // The file is created empty and closed again. Later writes reopen it by its path.
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::printf("create log file %s error. fopen is NULL\n", path.c_str());
        return -1;
    }
    std::fclose(f);
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logPath = path;
    }
    std::printf("create log file at %s\n", path.c_str());
    return 0;
}

void qx_closelog()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logPath.clear();
}

void qx_writelog(long seconds, long microseconds, const char* text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    // Returns without writing, after a console message, until qx_openlog has succeeded or after
    // qx_closelog.
    if (g_logPath.empty()) {
        std::printf("qx_writelog qx_logfile is NULL");
        return;
    }
    FILE* f = std::fopen(g_logPath.c_str(), "a");
    if (f == nullptr) {
        std::printf("qx_writelog qx_logfile fopen is NULL %s\n", g_logPath.c_str());
        return;
    }
    // No newline is added, so the text has to carry its own.
    std::fprintf(f, "[%d] %ld.%06ld %s", static_cast<int>(getpid()), seconds, microseconds, text ? text : "");
    std::fclose(f);
}

void qx_logf(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text longer than 4095 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    long seconds, micro;
    Now(&seconds, &micro);
    qx_writelog(seconds, micro, text);
}

FILE* qx_save_open(const char* path)
{
    FILE* f = path != nullptr ? std::fopen(path, "wb") : nullptr;
    if (f == nullptr) CXLogError("save file: open %s failed.", path ? path : "(null)");
    return f;
}

FILE* qx_save_open_text(const char* path)
{
    FILE* f = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (f == nullptr) CXLogError("save file: open %s failed.", path ? path : "(null)");
    return f;
}

int qx_save_data(FILE* file, const void* data, int length)
{
    if (file == nullptr || data == nullptr || length < 0) return -1;
    if (length == 0) return 0;
    // Returns the number of bytes written, which can be less than length when fwrite fails
    // partway.
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(length), file));
}

// Writes a 4:2:0 frame row by row, so stride padding is skipped. Example: 4x2 writes 8 luma bytes
// and 2 bytes for each chroma plane, 12 in all, which is 4*2*3/2. A frame one row high gets its
// luma only.
int qx_save_yuv(FILE* file, int width, int height, const uint8_t* const planes[3], const int strides[3])
{
    if (file == nullptr || planes == nullptr || strides == nullptr || width < 0 || height < 0) return -1;
    long written = 0;
    auto rows = [&](const uint8_t* plane, int stride, int w, int h) {
        for (int y = 0; y < h; ++y)
            written += static_cast<long>(std::fwrite(plane + static_cast<long>(y) * stride, 1, size_t(w), file));
    };
    rows(planes[0], strides[0], width, height);
    if (height > 1) {
        rows(planes[1], strides[1], width / 2, height / 2);
        rows(planes[2], strides[2], width / 2, height / 2);
    }
    const long expected = static_cast<long>(width) * height * 3 / 2;
    if (written != expected)
        CXLogWarn("save YUV (%dx%d): expected %ld, save %ld (frame may be corrupted)", width, height, expected,
                  written);
    std::fflush(file);
    return static_cast<int>(written);
}

int qx_save_rgb4(FILE* file, int width, int height, const uint8_t* data, int stride)
{
    if (file == nullptr || data == nullptr || width < 0 || height < 0) return -1;
    // Each row must hold width RGBA pixels, so a stride below width*4 is refused.
    if (static_cast<long>(stride) < static_cast<long>(width) * 4) return -1;
    long written = 0;
    for (int y = 0; y < height; ++y)
        written += static_cast<long>(
            std::fwrite(data + static_cast<long>(y) * stride, 1, static_cast<size_t>(width) * 4, file));
    const long expected = static_cast<long>(width) * height * 4;
    if (written != expected)
        CXLogWarn("save RGB4 (%dx%d): expected %ld, save %ld (frame may be corrupted)", width, height, expected,
                  written);
    std::fflush(file);
    return static_cast<int>(written);
}

void qx_save_close(FILE* file)
{
    if (file != nullptr) std::fclose(file);
}

// Collects values per key. A new key only stores its first value. Once the list reaches the limit,
// every value is printed on one line and the list is emptied. With a limit of 3, the third call
// prints.
void qx_aggregate_output(int key, int limit, int value)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_aggregateLock);
        auto it = g_aggregate.find(key);
        if (it == g_aggregate.end()) {
            g_aggregate[key].push_back(value);
            return;
        }
        it->second.push_back(value);
        if (static_cast<long>(it->second.size()) < limit) return;
        char buffer[16384];
        int used = std::snprintf(buffer, sizeof buffer, "AGGREGATED-OUTPUT[%04x]:", key);
        for (int v : it->second) {
            int n = std::snprintf(buffer + used, sizeof buffer - size_t(used), " %d", v);
            // On overflow the line is cut at the last whole value, and the list is still cleared
            // below.
            if (n < 0 || used + n >= static_cast<int>(sizeof buffer)) {
                buffer[used] = '\0';
                CXLogError("insufficeient space for aggregated messages.");
                break;
            }
            used += n;
        }
        it->second.clear();
        text = buffer;
    }
    // The printing happens after the aggregate lock is released, so qx_writelog takes only
    // g_logLock.
    long seconds, micro;
    Now(&seconds, &micro);
    std::fprintf(stderr, "# [%d] %ld.%06ld %s\n", static_cast<int>(getpid()), seconds, micro, text.c_str());
    qx_writelog(seconds, micro, text.c_str());
}

void qx_aggregate_reset()
{
    std::lock_guard<std::mutex> guard(g_aggregateLock);
    g_aggregate.clear();
}

// Finds the first 00 00 01 or 00 00 00 01 and reports its length in size. The four-byte form wins
// when both start at p, for example 00 00 00 01 65 gives 4. Inputs shorter than 5 bytes give null.
const uint8_t* qx_find_startcode(const uint8_t* start, const uint8_t* end, int* size)
{
    if (start == nullptr || end == nullptr || end - start < 5) return nullptr;
    for (const uint8_t* p = start; p < end - 4; ++p) {
        if (p[0] != 0 || p[1] != 0) continue;
        if (p[2] == 0 && p[3] == 1) {
            if (size) *size = 4;
            return p;
        }
        if (p[2] == 1) {
            if (size) *size = 3;
            return p;
        }
    }
    return nullptr;
}

long qx_atoi(const char* text)
{
    if (text == nullptr) return 0;
    char buffer[64];
    // Only the first 63 characters are parsed. Base 0 means "0x1F" gives 31 and "010" gives 8.
    // Text with no digits gives 0.
    std::strncpy(buffer, text, 63);
    buffer[63] = '\0';
    return std::strtol(buffer, nullptr, 0);
}

// The corners can come in either order and both are included. Example: (10,5) and (1,2) give left
// 1, top 2, width 10, height 4, linesize 40 and size 160.
qx_rect* qx_init_rect(qx_rect* rect, int x1, int y1, int x2, int y2)
{
    if (rect == nullptr) return nullptr;
    const int left = x1 < x2 ? x1 : x2, right = x1 < x2 ? x2 : x1;
    const int top = y1 < y2 ? y1 : y2, bottom = y1 < y2 ? y2 : y1;
    // Computed wide: a side of more than INT_MAX points would wrap.
    const long long width = static_cast<long long>(right) - left + 1;
    const long long height = static_cast<long long>(bottom) - top + 1;
    if (width > INT_MAX || height > INT_MAX) {
        CXLogError("# invalid rect size (%lldx%lld)", width, height);
        return nullptr;
    }
    rect->left = left;
    rect->top = top;
    rect->right = right;
    rect->bottom = bottom;
    rect->width = static_cast<int>(width);
    rect->height = static_cast<int>(height);
    rect->linesize = width * 4;
    rect->size = rect->linesize * height;
    return rect;
}

int qx_zero_result(void*, int* out)
{
    if (out != nullptr) *out = 0;
    return 0;
}

void qx_backtrace()
{
    void* frames[100];
    // At most 100 frames are captured. If the symbols cannot be built, the process exits with -1.
    int count = backtrace(frames, 100);
    std::printf("-- backtrace() returned %d addresses -----------\n", count);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        perror("backtrace_symbols");
        std::exit(-1);
    }
    for (int i = 0; i < count; ++i) std::printf("%s\n", symbols[i]);
    std::printf("------------------------------------------------\n");
    std::free(symbols);
}

SwrContext* qx_swr_default()
{
    // A fresh context: no layouts, formats or rates set, as the caller
    // sets them before swr_init.
    return swr_alloc();
}

const qx_codec_info* qx_lookup(const char* name)
{
    if (name == nullptr) return nullptr;
    // Five rows are compared case-insensitively, so "h264" and "H264" both match.
    for (const qx_codec_info& row : kCodecs)
        if (strcasecmp(row.name, name) == 0) return &row;
    return nullptr;
}

const char* qx_lookup_mime(const char* name)
{
    const qx_codec_info* row = qx_lookup(name);
    if (row == nullptr) CXLogError("qx_lookup[%s]: mime not found", name ? name : "(null)");
    return row ? row->mime : nullptr;
}

const char* const* qx_lookup_decoders(const char* name)
{
    const qx_codec_info* row = qx_lookup(name);
    if (row == nullptr) CXLogError("qx_lookup[%s]: ffmpeg decoders not found", name ? name : "(null)");
    return row ? row->decoders : nullptr;
}

int qx_lookup_codec_id(const char* name)
{
    const qx_codec_info* row = qx_lookup(name);
    if (row == nullptr) CXLogError("qx_lookup[%s]: codec id not found", name ? name : "(null)");
    // An unknown name gives codec id 0, after an error is logged.
    return row ? row->codecId : 0;
}
