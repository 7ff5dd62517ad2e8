// Small plain functions of the streaming core that its host-side parts
// share: time arithmetic, aligned allocation, the side log, frame dump
// files, aggregated value output, start-code search, rectangles, a
// back-trace printer and the codec lookup table.
//
// Any thread may call them. The side log's path and the aggregation map
// each sit behind their own mutex; a dump file belongs to its caller.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SwrContext;

// Microseconds from `earlier` to `later`.
long qx_usec_diff(const struct timeval* later, const struct timeval* earlier);
// Sleeps what is left of delayUs since `start` (the whole delay without a
// start): 0; when nothing is left, sleeps 1 us and returns -1.
int qx_usleep_until(long delayUs, const struct timeval* start);
// The system thread number of the caller.
long qx_thread_id();
// Always -1.
int qx_gettid();
// Allocates size + 16 bytes into *block; *offset (1 to 16) is where the
// 16-byte aligned part begins. 0, or -1 when nothing was allocated.
int qx_malloc_aligned16(size_t size, void** block, int* offset);
// alignment - (value mod alignment), for a power-of-two alignment.
int qx_align_gap(int value, int alignment);

// The side log: a file per run under "./streaming-log". 0 when created.
int qx_openlog();
void qx_closelog();
// Appends "[pid] seconds.micro text" to the side log.
void qx_writelog(long seconds, long microseconds, const char* text);
void qx_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Dump files: "wb" and text mode; null (logged) when the file does not open.
FILE* qx_save_open(const char* path);
FILE* qx_save_open_text(const char* path);
// Bytes written; 0 for length 0; -1 for a missing file or data or a
// negative length.
int qx_save_data(FILE* file, const void* data, int length);
// A 4:2:0 planar picture (plane 0 whole, planes 1 and 2 at half width and
// height); bytes written or -1.
int qx_save_yuv(FILE* file, int width, int height, const uint8_t* const planes[3], const int strides[3]);
// width x 4 bytes per row; -1 when the stride is shorter than that.
int qx_save_rgb4(FILE* file, int width, int height, const uint8_t* data, int stride);
void qx_save_close(FILE* file);

// Collects values per key; once a key holds `limit` of them they are
// written as one "AGGREGATED-OUTPUT[key]: v1 v2 ..." line (standard error
// and side log) and forgotten. A key's first value only starts its list.
void qx_aggregate_output(int key, int limit, int value);
void qx_aggregate_reset();

// The first 00 00 00 01 (size 4) or 00 00 01 (size 3) that begins before
// end - 4, or null.
const uint8_t* qx_find_startcode(const uint8_t* start, const uint8_t* end, int* size);
// strtol in base 0 of the first 63 bytes.
long qx_atoi(const char* text);

struct qx_rect {
    int left, top, right, bottom;
    int width, height;
    int64_t linesize;  // width * 4
    int64_t size;      // linesize * height
};
// Left and top are the smaller coordinates; null (logged) when a side does
// not fit an int.
qx_rect* qx_init_rect(qx_rect* rect, int x1, int y1, int x2, int y2);
// Stores 0 in *out; 0.
int qx_zero_result(void* ignored, int* out);
// Prints the caller's stack (at most 100 frames) to standard output.
void qx_backtrace();
// A resampler context with every parameter 0 (set them before use).
SwrContext* qx_swr_default();

struct qx_codec_info {
    const char* name;
    int codecId;
    const char* mime;
    const char* decoders[5];  // null-ended
};
// The row for a codec name in any letter case, or null.
const qx_codec_info* qx_lookup(const char* name);
const char* qx_lookup_mime(const char* name);
const char* const* qx_lookup_decoders(const char* name);
// 0 when the name is not in the table.
int qx_lookup_codec_id(const char* name);
