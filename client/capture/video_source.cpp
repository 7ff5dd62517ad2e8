// Video source channels, their frame pipes, and the colour-code stamp.
#include "capture/video_source.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "capture/frame_pipe.h"
#include "state/qx_config.h"
#include "system/cxlog.h"

namespace {

// Never below this, so a capturer may grow up to a common desktop size
// without new pipes.
constexpr int kMinMaxWidth = 2560;
constexpr int kMinMaxHeight = 1600;
// Frames in each channel's pipe.
constexpr int kPipeFrames = 8;

// Only the first g_channelCount entries are live; vsrc_setup resets and refills them.
VsrcChannel g_channels[VSRC_MAX_CHANNELS];
int g_channelCount = 0;

// Null for any index outside the live channels, which every getter below relies on.
VsrcChannel* Channel(int channel)
{
    return (channel >= 0 && channel < g_channelCount) ? &g_channels[channel] : nullptr;
}

//---------------------------------------------------------------------------
// colour code
//---------------------------------------------------------------------------
const uint8_t kY[8] = {0x10, 0x27, 0x86, 0x4c, 0xc2, 0x63, 0x9d, 0xeb};
// Each table is indexed by a colour index 0 to 7. U and V cover half a block's width each, as
// 4:2:0 chroma does.
const uint8_t kU[8] = {0x7c, 0xdd, 0x3e, 0x6f, 0x26, 0xb7, 0x98, 0x85};
const uint8_t kV[8] = {0x79, 0x77, 0x38, 0xdc, 0x80, 0xd1, 0x22, 0x87};
// the same colours as Y, U, V triples, for the reader
const uint8_t kYuv[8][4] = {
    {0x10, 0x7c, 0x79, 0}, {0x27, 0xdd, 0x77, 0}, {0x86, 0x3e, 0x38, 0}, {0x4c, 0x6f, 0xdc, 0},
    {0xc2, 0x26, 0x80, 0}, {0x63, 0xb7, 0xd1, 0}, {0x9d, 0x98, 0x22, 0}, {0xeb, 0x85, 0x87, 0},
};
// Same colour indices as kYuv. The BGRA line and BGRA reads swap bytes 0 and 2 of these entries.
const uint8_t kRgba[8][4] = {
    {0x00, 0x00, 0x00, 0xff}, {0x00, 0x00, 0xea, 0xff}, {0x00, 0xea, 0x00, 0xff}, {0xea, 0x00, 0x00, 0xff},
    {0xea, 0xea, 0x00, 0xff}, {0xea, 0x00, 0xea, 0xff}, {0x00, 0xea, 0xea, 0xff}, {0xff, 0xff, 0xff, 0xff},
};

// Stamp layout and counter, set by vsrc_colorcode_init. The default is disabled with no digits.
struct ColorCode {
    int digits = 0;
    int blockWidth = 80;
    int rows = 80;
    // Bit position of the highest digit, 3 × (digits − 1): 9 for four digits.
    int shift = 0;
    uint32_t initMask = 0;
    // The low 3 × digits bits, inside which the counter wraps: 0xfff, 4096 values, for four
    // digits.
    uint32_t counterMask = 0;
    int lineWidth = 0;  // pixels: digits and four check blocks
    uint32_t counter = 0;
    std::vector<uint8_t> blocks;  // colour index per block
    std::vector<uint8_t> yLine, uLine, vLine, rgbaLine, bgraLine;
    FILE* timestamps = nullptr;
    bool enabled = false;
};

std::mutex g_codeMutex;
ColorCode g_code;  // guarded by g_codeMutex

// Check blocks of a counter; the counter 0 has fixed ones.
void CheckBlocks(uint32_t counter, uint8_t out[4])
{
    // Counter 1 traced: x = 32. Then 32 % 43 = 32, and 3 − 32 wraps to a value ≡ 3 mod 8. Likewise
    // 32 % 37 = 32, and 5 − 32 ≡ 5 mod 8. So the checks are 3, 5, 3, 7. Counter 0 gives 0, 0, 3, 7
    // instead of the formula's 3, 5.
    if (counter == 0) {
        out[0] = 0;
        out[1] = 0;
    } else {
        // unsigned: the differences wrap, and 2^32 is a multiple of 8
        uint32_t x = counter * 32u;
        out[0] = (uint8_t)((3u - x % 43u) % 8u);
        out[1] = (uint8_t)((5u - x % 37u) % 8u);
    }
    out[2] = 3;
    out[3] = 7;
}

// Colour index of every block for a counter: digits high first, then checks.
void Blocks(const ColorCode& code, uint32_t counter, std::vector<uint8_t>& out)
{
    // Three bits per digit from shift down: three digits of 83 (octal 123) give 1, 2, 3.
    out.assign((size_t)code.digits + 4, 0);
    for (int i = 0; i < code.digits; i++) out[(size_t)i] = (uint8_t)((counter >> (code.shift - 3 * i)) & 7u);
    CheckBlocks(counter, &out[(size_t)code.digits]);
}

// Rebuilt on each stamp. With four digits of 80-pixel blocks, the 8 blocks make a 640-byte Y line,
// 320-byte U and V lines, and 2560-byte RGBA and BGRA lines.
void BuildLines(ColorCode& code, uint32_t counter)
{
    int bw = code.blockWidth, half = bw / 2;
    Blocks(code, counter, code.blocks);
    code.yLine.clear();
    code.uLine.clear();
    code.vLine.clear();
    code.rgbaLine.clear();
    code.bgraLine.clear();
    for (uint8_t c : code.blocks) {
        code.yLine.insert(code.yLine.end(), (size_t)bw, kY[c]);
        code.uLine.insert(code.uLine.end(), (size_t)half, kU[c]);
        code.vLine.insert(code.vLine.end(), (size_t)half, kV[c]);
        for (int p = 0; p < bw; p++) {
            code.rgbaLine.insert(code.rgbaLine.end(), kRgba[c], kRgba[c] + 4);
            const uint8_t bgra[4] = {kRgba[c][2], kRgba[c][1], kRgba[c][0], kRgba[c][3]};
            code.bgraLine.insert(code.bgraLine.end(), bgra, bgra + 4);
        }
    }
}

// Bytes from data to the end of the stamp's last row in the furthest plane,
// as the frame's line sizes and height place the planes. The chroma planes'
// first rows count even when a one-row stamp has none: the reader looks there.
int64_t StampEnd(const ColorCode& code, const VsrcFrame* frame)
{
    // A stamp taller than the frame is cut to its height.
    const int64_t rows = std::min(code.rows, frame->height);
    // Packed pixels are 4 bytes: 80 rows with lineSize 10240 and lineWidth 640 end at 79 × 10240 +
    // 2560 = 811520.
    if (frame->pixelFormat != VSRC_PIX_YUV420P) return (rows - 1) * frame->lineSize[0] + (int64_t)code.lineWidth * 4;
    const int64_t chromaRows = std::max<int64_t>(rows / 2, 1);
    // Plane offsets as vsrc_frame_plane computes them. Y is lineSize[0] × height bytes, and U is
    // lineSize[1] × half the height rounded up.
    const int64_t u = (int64_t)frame->lineSize[0] * frame->height;
    const int64_t v = u + (int64_t)frame->lineSize[1] * ((frame->height + 1) / 2);
    return std::max({(rows - 1) * frame->lineSize[0] + code.lineWidth,
                     u + (chromaRows - 1) * frame->lineSize[1] + code.lineWidth / 2,
                     v + (chromaRows - 1) * frame->lineSize[2] + code.lineWidth / 2});
}

// The stamp fits when each of its rows fits in a row of the frame and all
// of them lie inside the frame's bytes.
bool Fits(const ColorCode& code, const VsrcFrame* frame)
{
    // Only YUV420P, RGBA and BGRA can pass. Any other format leaves rowsFit false and is neither
    // stamped nor read.
    if (frame->height <= 0 || code.lineWidth > frame->width) return false;
    bool rowsFit = false;
    if (frame->pixelFormat == VSRC_PIX_YUV420P)
        rowsFit = code.lineWidth <= frame->lineSize[0] && code.lineWidth / 2 <= frame->lineSize[1] &&
                  code.lineWidth / 2 <= frame->lineSize[2];
    else if (frame->pixelFormat == VSRC_PIX_RGBA || frame->pixelFormat == VSRC_PIX_BGRA)
        rowsFit = (int64_t)code.lineWidth * 4 <= frame->lineSize[0];
    return rowsFit && StampEnd(code, frame) <= frame->size;
}

// Draws nothing when disabled or when the stamp does not fit; vsrc_colorcode_next advances the
// counter either way.
void Stamp(ColorCode& code, VsrcFrame* frame)
{
    if (!code.enabled || !Fits(code, frame)) return;
    BuildLines(code, code.counter);
    int rows = std::min(code.rows, frame->height);
    if (frame->pixelFormat == VSRC_PIX_YUV420P) {
        uint8_t* y = vsrc_frame_plane(frame, 0);
        uint8_t* u = vsrc_frame_plane(frame, 1);
        uint8_t* v = vsrc_frame_plane(frame, 2);
        for (int r = 0; r < rows; r++) memcpy(y + (size_t)r * frame->lineSize[0], code.yLine.data(), code.yLine.size());
        // Chroma covers half the rows: an 80-row stamp writes 40 rows of U and V.
        for (int r = 0; r < rows / 2; r++) {
            memcpy(u + (size_t)r * frame->lineSize[1], code.uLine.data(), code.uLine.size());
            memcpy(v + (size_t)r * frame->lineSize[2], code.vLine.data(), code.vLine.size());
        }
    } else {
        const std::vector<uint8_t>& line = frame->pixelFormat == VSRC_PIX_RGBA ? code.rgbaLine : code.bgraLine;
        for (int r = 0; r < rows; r++) memcpy(frame->data + (size_t)r * frame->lineSize[0], line.data(), line.size());
    }
    // One line per stamp, flushed each time so the file holds every line as soon as it is stamped.
    if (code.timestamps) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        fprintf(code.timestamps, "%u %ld.%06ld\n", code.counter, (long)tv.tv_sec, (long)tv.tv_usec);
        fflush(code.timestamps);
    }
}

// Nearest colour of the table to a sample, by squared distance.
int Nearest(const uint8_t* sample, int n, const uint8_t (*table)[4])
{
    // Ties keep the lower index. With n = 3 only the first three bytes count, so the fourth byte
    // of kRgba is ignored.
    int best = 0, bestDist = INT_MAX;
    for (int c = 0; c < 8; c++) {
        int dist = 0;
        for (int k = 0; k < n; k++) dist += (sample[k] - table[c][k]) * (sample[k] - table[c][k]);
        if (dist < bestDist) {
            bestDist = dist;
            best = c;
        }
    }
    return best;
}

}  // namespace

//---------------------------------------------------------------------------
// channels
//---------------------------------------------------------------------------
int vsrc_setup(const VsrcConfig* configs, int count)
{
    // Rejects a null table, or a count outside 1 to VSRC_MAX_CHANNELS, before anything is changed.
    if (configs == nullptr || count < 1 || count > VSRC_MAX_CHANNELS) {
        CXLogError("video source: invalid video source configuration request=%d; MAX=%d; config=%p", count,
                   VSRC_MAX_CHANNELS, (const void*)configs);
        return -1;
    }
    int maxRes[2] = {0, 0}, outRes[2] = {0, 0};
    // Each setting counts only when it yields both values. Otherwise the maximum falls back to the
    // floor and the output size to the current one.
    bool hasMax = qx_config_get_ints("max-resolution", maxRes, 2) == 2;
    bool hasOut = qx_config_get_ints("output-resolution", outRes, 2) == 2;
    // Raised one channel at a time before vsrc_add_pipe_name, which rejects an index not yet live.
    // A failure leaves the channels so far counted.
    g_channelCount = 0;
    for (int i = 0; i < count; i++) {
        VsrcChannel& ch = g_channels[i];
        // Resets the slot, dropping pipe names from an earlier setup.
        ch = VsrcChannel();
        ch.channel = i;
        char name[64];
        snprintf(name, sizeof(name), "video-%d", i);
        g_channelCount = i + 1;
        if (vsrc_add_pipe_name(i, name) < 0) {
            CXLogError("video source: setup pipename failed (%s).", name);
            return -1;
        }
        // A configured 1920×1080 still gives 2560×1600; 3840×2160 is kept.
        ch.maxWidth = std::max(hasMax ? maxRes[0] : 0, kMinMaxWidth);
        ch.maxHeight = std::max(hasMax ? maxRes[1] : 0, kMinMaxHeight);
        ch.currWidth = configs[i].width;
        ch.currHeight = configs[i].height;
        ch.currStride = configs[i].stride;
        if (hasOut) {
            ch.outWidth = outRes[0];
            ch.outHeight = outRes[1];
            // Four bytes per pixel for the configured output size.
            ch.outStride = outRes[0] * 4;
        } else {
            ch.outWidth = ch.currWidth;
            ch.outHeight = ch.currHeight;
            ch.outStride = ch.currStride;
        }
        // sizes from the configuration file: a frame must still fit an int
        int64_t frameSize = (int64_t)ch.maxWidth * 4 * ch.maxHeight + kVsrcFrameOverhead;
        Dpipe* pipe = nullptr;
        if (frameSize <= INT_MAX) {
            ch.maxStride = ch.maxWidth * 4;
            pipe = dpipe_open(i, name, kPipeFrames, (int)frameSize);
        }
        if (pipe == nullptr) {
            CXLogError("video source: init pipeline failed.");
            return -1;
        }
        // Each of the eight frames gets its header laid out at the start of its aligned bytes.
        for (auto& frame : pipe->frames) {
            if (vsrc_frame_init(i, static_cast<VsrcFrame*>(frame->data)) < 0) {
                CXLogError("video source: init faile failed.");
                return -1;
            }
        }
        CXLogInfo("video-source: %s initialized max-curr-out = (%dx%d)-(%dx%d)-(%dx%d)", name, ch.maxWidth,
                  ch.maxHeight, ch.currWidth, ch.currHeight, ch.outWidth, ch.outHeight);
    }
    return 0;
}

int vsrc_setup_single(int width, int height, int stride)
{
    VsrcConfig config = {width, height, stride};
    return vsrc_setup(&config, 1);
}

void vsrc_deinit() {}

int vsrc_channel_count() { return g_channelCount; }
VsrcChannel* vsrc_channel(int channel) { return Channel(channel); }

int vsrc_add_pipe_name(int channel, const char* name)
{
    VsrcChannel* ch = Channel(channel);
    if (ch == nullptr || name == nullptr) return -1;
    // Inserted at the front, so vsrc_pipe_name returns the most recently added name.
    ch->pipeNames.insert(ch->pipeNames.begin(), name);
    return 0;
}

const char* vsrc_pipe_name(int channel)
{
    VsrcChannel* ch = Channel(channel);
    // Points into the channel's vector, so it may change when names are added.
    return (ch && !ch->pipeNames.empty()) ? ch->pipeNames.front().c_str() : nullptr;
}

// Each getter returns -1 for a channel that is not live.
#define VSRC_GETTER(name, field)            \
    int name(int channel)                   \
    {                                       \
        VsrcChannel* ch = Channel(channel); \
        return ch ? ch->field : -1;         \
    }
VSRC_GETTER(vsrc_max_width, maxWidth)
VSRC_GETTER(vsrc_max_height, maxHeight)
VSRC_GETTER(vsrc_max_stride, maxStride)
VSRC_GETTER(vsrc_curr_width, currWidth)
VSRC_GETTER(vsrc_curr_height, currHeight)
VSRC_GETTER(vsrc_curr_stride, currStride)
VSRC_GETTER(vsrc_out_width, outWidth)
VSRC_GETTER(vsrc_out_height, outHeight)
VSRC_GETTER(vsrc_out_stride, outStride)
#undef VSRC_GETTER

int vsrc_max_frame_size(int channel)
{
    VsrcChannel* ch = Channel(channel);
    // At the floor: 10240 × 1600 + 16 = 16384016.
    return ch ? ch->maxStride * ch->maxHeight + 16 : -1;
}

int vsrc_frame_init(int channel, VsrcFrame* frame)
{
    VsrcChannel* ch = Channel(channel);
    if (ch == nullptr || frame == nullptr) return -1;
    // Zeroed, then set to YUV420P at the current size with every line size at maxStride, so rows
    // are spaced for the largest picture.
    memset(frame, 0, sizeof(*frame));
    frame->pixelFormat = VSRC_PIX_YUV420P;
    frame->width = ch->currWidth;
    frame->height = ch->currHeight;
    for (int& ls : frame->lineSize) ls = ch->maxStride;
    // Bytes available at data. After vsrc_setup, the header and its alignment come out of the
    // frame's extra kVsrcFrameOverhead bytes.
    frame->size = ch->maxStride * ch->maxHeight;
    // First byte past the header, rounded up to a multiple of 16.
    uintptr_t at = ((uintptr_t)(frame + 1) + 15) & ~(uintptr_t)15;
    frame->data = reinterpret_cast<uint8_t*>(at);
    return 0;
}

void vsrc_frame_copy(const VsrcFrame* from, VsrcFrame* to)
{
    to->pixelFormat = from->pixelFormat;
    to->width = from->width;
    to->height = from->height;
    memcpy(to->lineSize, from->lineSize, sizeof(to->lineSize));
    // both frames of one channel: the same size; never past the target
    memcpy(to->data, from->data, (size_t)std::min(from->size, to->size));
}

// Planes follow each other. With height 1080 and line sizes 10240, U starts at 11059200 and V at
// 11059200 + 10240 × 540 = 16588800.
uint8_t* vsrc_frame_plane(const VsrcFrame* frame, int plane)
{
    size_t offset = 0;
    // Rounded up: a height of 5 gives 3 chroma rows.
    int chromaRows = (frame->height + 1) / 2;
    if (plane >= 1) offset += (size_t)frame->lineSize[0] * frame->height;
    if (plane >= 2) offset += (size_t)frame->lineSize[1] * chromaRows;
    if (plane >= 3) offset += (size_t)frame->lineSize[2] * chromaRows;
    return frame->data + offset;
}

//---------------------------------------------------------------------------
// colour code
//---------------------------------------------------------------------------
int vsrc_colorcode_init(int noReset)
{
    int values[3] = {0, 0, 0};
    // Needs all three integers (digits, block width, rows) with digits above 0. Otherwise it
    // returns -1 with the earlier state unchanged.
    if (qx_config_get_ints("embed-colorcode", values, 3) != 3 || values[0] <= 0) return -1;
    // a block or stamp of no pixels (or fewer) has nothing to draw
    if (values[1] <= 0 || values[2] <= 0) return -1;
    char path[1024] = "";
    // The time-stamp file is used only when the setting exists and is not empty.
    bool wantFile = qx_config_get_string("save-colorcode-timestamp", path, sizeof(path)) && path[0];

    std::lock_guard<std::mutex> lock(g_codeMutex);
    ColorCode& code = g_code;
    // Ten digits use 30 bits, keeping the shifts below 32; block width stops at 128.
    code.digits = std::min(values[0], 10);
    code.blockWidth = std::min(values[1], 128);
    code.rows = values[2];
    code.shift = 3 * (code.digits - 1);
    code.initMask = 7u << code.shift;
    code.counterMask = (1u << (3 * code.digits)) - 1u;
    // Four digits of 80-pixel blocks make 80 × 8 = 640 pixels.
    code.lineWidth = code.blockWidth * (code.digits + 4);
    // A non-zero noReset keeps counting from the current counter across a re-init.
    if (!noReset) code.counter = 0;
    // A re-init closes the old file and truncates the new one. When fopen fails, stamping goes on
    // without time stamps.
    if (code.timestamps) fclose(code.timestamps);
    code.timestamps = wantFile ? fopen(path, "wt") : nullptr;
    CXLogInfo(
        "video source: color code initialized - %dx%d, %d digits, shift=%d, initmask=%08x, totalwidth=%d, "
        "counter-mask=%08x",
        code.blockWidth, code.rows, code.digits, code.shift, code.initMask, code.lineWidth, code.counterMask);
    code.enabled = true;
    return 0;
}

void vsrc_colorcode_reset()
{
    std::lock_guard<std::mutex> lock(g_codeMutex);
    g_code.counter = 0;
}

uint32_t vsrc_colorcode_next(VsrcFrame* frame)
{
    std::lock_guard<std::mutex> lock(g_codeMutex);
    Stamp(g_code, frame);
    // Four digits wrap 4095 to 0.
    g_code.counter = (g_code.counter + 1) & g_code.counterMask;
    return g_code.counter;
}

int vsrc_colorcode_read(const VsrcFrame* frame, uint32_t* counter)
{
    std::lock_guard<std::mutex> lock(g_codeMutex);
    const ColorCode& code = g_code;
    if (!code.enabled || !Fits(code, frame)) return -1;
    // Each block is sampled at its centre in the first row: block 2 of 80 pixels at x = 200, its
    // chroma at 100.
    int bw = code.blockWidth, n = code.digits + 4;
    std::vector<uint8_t> seen((size_t)n);
    for (int b = 0; b < n; b++) {
        int x = b * bw + bw / 2;
        uint8_t sample[4];
        if (frame->pixelFormat == VSRC_PIX_YUV420P) {
            sample[0] = vsrc_frame_plane(frame, 0)[x];
            sample[1] = vsrc_frame_plane(frame, 1)[x / 2];
            sample[2] = vsrc_frame_plane(frame, 2)[x / 2];
            seen[(size_t)b] = (uint8_t)Nearest(sample, 3, kYuv);
        } else {
            // Packed samples are put in kRgba's byte order, so BGRA frames match the same table.
            const uint8_t* p = frame->data + (size_t)x * 4;
            bool bgra = frame->pixelFormat == VSRC_PIX_BGRA;
            sample[0] = bgra ? p[2] : p[0];
            sample[1] = p[1];
            sample[2] = bgra ? p[0] : p[2];
            seen[(size_t)b] = (uint8_t)Nearest(sample, 3, kRgba);
        }
    }
    uint32_t value = 0;
    // Digits are reassembled high first, undoing Blocks.
    for (int i = 0; i < code.digits; i++) value = (value << 3) | seen[(size_t)i];
    uint8_t checks[4];
    CheckBlocks(value, checks);
    // The counter is written only when all four check blocks match.
    if (memcmp(checks, &seen[(size_t)code.digits], 4) != 0) return -1;
    *counter = value;
    return 0;
}

void vsrc_colorcode_deinit()
{
    std::lock_guard<std::mutex> lock(g_codeMutex);
    if (g_code.timestamps) fclose(g_code.timestamps);
    // Reset to defaults, which disables stamping until the next init.
    g_code = ColorCode();
}
