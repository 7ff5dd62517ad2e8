// The video source of a streaming host: one or two capture channels, each
// with its sizes and a frame pipe "video-<n>" of eight frames, and the
// colour code that stamps a frame counter into frames as a row of coloured
// blocks so the counter can be read back from a picture. The client never
// starts it.
//
// Threads: vsrc_setup runs once before capture starts; afterwards the
// channel table is only read. The colour-code state is guarded by one
// process-wide mutex (init, reset, next and read may come from any thread).
#ifndef CAPTURE_VIDEO_SOURCE_H
#define CAPTURE_VIDEO_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

enum {
    VSRC_MAX_CHANNELS = 2,
    VSRC_PIX_YUV420P = 0,  // planar 4:2:0
    VSRC_PIX_RGBA = 26,
    VSRC_PIX_BGRA = 28,
};

// A channel's current size as the capturer reports it.
struct VsrcConfig {
    int width;
    int height;
    int stride;
};

struct VsrcChannel {
    int channel = 0;
    std::vector<std::string> pipeNames;  // the newest first
    int maxWidth = 0, maxHeight = 0, maxStride = 0;
    int currWidth = 0, currHeight = 0, currStride = 0;
    int outWidth = 0, outHeight = 0, outStride = 0;
};

// The header at the start of a pipe frame's bytes. Planar YUV keeps its
// planes one after the other from data: Y (lineSize[0] x height), then U
// and V (lineSize[1] and lineSize[2] x half the height, rounded up).
struct VsrcFrame {
    int pixelFormat;
    int width;
    int height;
    int lineSize[4];
    int size;       // bytes at data
    uint8_t* data;  // 16-byte aligned, after the header
};

// Bytes a pipe frame needs beyond the picture for the header and alignment.
constexpr int kVsrcFrameOverhead = 120;

int vsrc_setup(const VsrcConfig* configs, int count);
int vsrc_setup_single(int width, int height, int stride);
void vsrc_deinit();

int vsrc_channel_count();
VsrcChannel* vsrc_channel(int channel);
int vsrc_add_pipe_name(int channel, const char* name);
const char* vsrc_pipe_name(int channel);
int vsrc_max_width(int channel);
int vsrc_max_height(int channel);
int vsrc_max_stride(int channel);
int vsrc_curr_width(int channel);
int vsrc_curr_height(int channel);
int vsrc_curr_stride(int channel);
int vsrc_out_width(int channel);
int vsrc_out_height(int channel);
int vsrc_out_stride(int channel);
int vsrc_max_frame_size(int channel);

// Lays the header out at the start of a pipe frame of the channel's size.
int vsrc_frame_init(int channel, VsrcFrame* frame);
void vsrc_frame_copy(const VsrcFrame* from, VsrcFrame* to);
uint8_t* vsrc_frame_plane(const VsrcFrame* frame, int plane);

// Colour code: reads "embed-colorcode" (digits, block width, rows; -1 when
// missing or not positive). With "save-colorcode-timestamp" set, each stamp
// adds a line "<counter> <seconds>.<microseconds>" to that file.
int vsrc_colorcode_init(int noReset);
void vsrc_colorcode_reset();
// Stamps frame with the counter and returns the counter that follows.
uint32_t vsrc_colorcode_next(VsrcFrame* frame);
// Reads a stamp back: 0 with the counter when its check blocks agree, else -1.
int vsrc_colorcode_read(const VsrcFrame* frame, uint32_t* counter);
// Stops stamping and closes the time-stamp file.
void vsrc_colorcode_deinit();

#endif
