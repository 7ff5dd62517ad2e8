// Audio datagrams into handleAudioPacketFromRtpClient (direct mode, so the
// receive thread decodes and no "AudioDec" thread runs), with a fuzzed
// clock, start-up drop counter, lengths from empty to the whole receive
// buffer, sequence numbers, stray datagram types and the media client's word
// that a new sender begins. The refusal hook plays the media client: yes
// when 1000 ms or more passed on the audio clock since its last yes (or
// there was none). After that prefix, a genuine sender's stream (the tail)
// follows: 400 packets of consecutive sequence numbers, 5 ms apart.
// Checks:
//  - each payload handed on is the one that arrived in that buffer, whole,
//    at most once, and within the record's datagram area;
//  - handed-on sequence numbers rise (16-bit wrap-around), except right
//    after the media client's word or the hook's yes (the stream starts
//    over only then, never on its own), and a loss signal comes exactly
//    before a gap;
//  - the audio path never holds more buffers than the reorder queue's 16;
//  - whatever came before, the last 100 packets of the tail are played,
//    each once, in order.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "session/audio_stream.h"
#include "session/connection.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/handed_once.h"
#include "fuzz/owner_grant.h"

namespace {

constexpr int kHeaderSize = 12;
constexpr size_t kReorderCapacity = 16;

// Buffers the audio path may still hand on: what their payload must be.
std::map<const uint8_t*, std::string> g_pending;
uint64_t g_now = 0;
bool g_haveLast = false;
uint16_t g_lastSeq = 0;
bool g_lossSignalled = false;
uint32_t g_startOvers = 0;  // the stream's count at the last packet handed on
// The payloads played while the tail runs, in order.
bool g_inTail = false;
std::vector<std::string> g_played;

uint64_t fuzzClock() { return g_now; }

// Start-overs on the media client's word and on the hook's yes.
uint32_t startOvers() { return audioStreamStartOvers() + audioStreamRefusalStartOvers(); }

// The media client's answer to a refusal: a start-over at most once a
// second for the sound (as its sender watch grants one).
fuzz::OwnerGrant g_granter;
// The stream's count of start-overs on the hook's yes runs over the
// process: its value when this input began.
uint32_t g_refusalsBefore = 0;

void playSample(const uint8_t* payload, int length)
{
    if (!payload) {
        FUZZ_CHECK(length == 0);
        FUZZ_CHECK(g_haveLast && !g_lossSignalled);
        g_lossSignalled = true;
        return;
    }
    const uint8_t* buffer = payload - kHeaderSize;
    auto it = g_pending.find(buffer);
    FUZZ_CHECK(it != g_pending.end());
    FUZZ_CHECK(length >= 0 && length <= AUDIO_MAX_DATAGRAM - kHeaderSize);
    FUZZ_CHECK(static_cast<size_t>(length) == it->second.size());
    FUZZ_CHECK(std::memcmp(payload, it->second.data(), it->second.size()) == 0);
    // The sequence number is in host order by now.
    const uint16_t seq = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
    if (g_haveLast) {
        const uint16_t next = static_cast<uint16_t>(g_lastSeq + 1);
        if (startOvers() == g_startOvers) FUZZ_CHECK(static_cast<int16_t>(static_cast<uint16_t>(seq - next)) >= 0);
        FUZZ_CHECK(g_lossSignalled == (seq != next));
    }
    g_startOvers = startOvers();
    g_haveLast = true;
    g_lastSeq = seq;
    g_lossSignalled = false;
    if (g_inTail) g_played.push_back(it->second);
    g_pending.erase(it);
}

int openAudio(int, const OpusConfig*, void*, int) { return 0; }
void nothing() {}

// Length code: below 0xF0 a 12-byte header and that many payload bytes;
// else 0, 1..11, 1400, 1401, the whole receive buffer, or a u16.
int datagramLength(uint8_t code, fuzz::Input& in)
{
    if (code < 0xF0) return kHeaderSize + code;
    switch (code) {
    case 0xF0:
        return 0;
    case 0xF1:
        return 1 + in.u8() % (kHeaderSize - 1);
    case 0xF2:
        return AUDIO_MAX_DATAGRAM;
    case 0xF3:
        return AUDIO_MAX_DATAGRAM + 1;
    case 0xF4:
        return AUDIO_RECEIVE_BUFFER_SIZE;
    default:
        return in.u16() % (AUDIO_RECEIVE_BUFFER_SIZE + 1);
    }
}

// Hands a receive buffer holding `length` bytes of datagram to the audio
// path, as the media receive thread does.
void handOver(uint8_t* buffer, int length)
{
    if (length >= kHeaderSize)
        g_pending[buffer] =
            std::string(reinterpret_cast<const char*>(buffer) + kHeaderSize, static_cast<size_t>(length - kHeaderSize));

    const uint32_t words = audioStreamStartOvers();
    const uint32_t refusals = audioStreamRefusalStartOvers();
    const int r = handleAudioPacketFromRtpClient(buffer, length);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(audioStreamStartOvers() == words);
    // never on its own: only on the hook's yes
    FUZZ_CHECK(audioStreamRefusalStartOvers() - g_refusalsBefore == g_granter.grants);
    if (audioStreamRefusalStartOvers() != refusals) {
        // What the reorder queue held is freed: none of it is handed on.
        for (auto it = g_pending.begin(); it != g_pending.end();) {
            if (it->first == buffer) ++it;
            else it = g_pending.erase(it);
        }
    }
    if (r == 0) {
        // Back with the caller: no queue may hand it on later.
        g_pending.erase(buffer);
        std::free(buffer);
    }
    FUZZ_CHECK(g_pending.size() <= kReorderCapacity);
}

uint8_t* newBuffer()
{
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(AUDIO_RECEIVE_BUFFER_SIZE));
    FUZZ_CHECK(buffer);
    // The rest of the receive buffer holds whatever the last datagram left.
    std::memset(buffer, 0xA5, AUDIO_RECEIVE_BUFFER_SIZE);
    return buffer;
}

// The last sequence number a datagram of the prefix carried.
uint16_t g_lastSent = 0xFFFF;

void sendDatagram(fuzz::Input& in, uint8_t op)
{
    const uint16_t seq = in.u16();
    const int length = datagramLength(in.u8(), in);
    uint8_t* buffer = newBuffer();
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(op + i * 7);
    if (length > 0) buffer[0] = 2;
    if (length > 1) buffer[1] = (op & 0x3F) == 0x3F ? static_cast<uint8_t>('p') : static_cast<uint8_t>('a');
    if (length > 3) {
        buffer[2] = static_cast<uint8_t>(seq >> 8);
        buffer[3] = static_cast<uint8_t>(seq);
        g_lastSent = seq;
    }
    handOver(buffer, length);
}

constexpr int kTailPackets = 400;
constexpr int kTailPlayed = 100;
constexpr uint64_t kTailPacketMs = 5;

// The genuine sender's stream after the prefix; `spec` as the head comment
// of LLVMFuzzerTestOneInput says, or null for the default.
void tail(fuzz::Input* spec)
{
    uint16_t first = static_cast<uint16_t>(g_lastSent + 1);
    if (spec) {
        const uint8_t flags = spec->u8();
        const uint16_t start = spec->u16();
        first = (flags & 1) ? start : static_cast<uint16_t>(g_lastSent + 1 + static_cast<int16_t>(start));
    }
    g_inTail = true;
    std::vector<std::string> payloads;
    for (int i = 0; i < kTailPackets; ++i) {
        g_now += kTailPacketMs;
        const uint16_t seq = static_cast<uint16_t>(first + i);
        const int length = kHeaderSize + 40;
        uint8_t* buffer = newBuffer();
        buffer[0] = 2;
        buffer[1] = 'a';
        buffer[2] = static_cast<uint8_t>(seq >> 8);
        buffer[3] = static_cast<uint8_t>(seq);
        for (int j = 4; j < length; ++j) buffer[j] = static_cast<uint8_t>(i * 7 + j * 13 + 0x33);
        // the tail's index in the payload: each packet's own
        buffer[kHeaderSize] = static_cast<uint8_t>(i);
        buffer[kHeaderSize + 1] = static_cast<uint8_t>(i >> 8);
        payloads.emplace_back(reinterpret_cast<const char*>(buffer) + kHeaderSize,
                              static_cast<size_t>(length - kHeaderSize));
        handOver(buffer, length);
    }
    g_inTail = false;
    size_t at = 0;
    for (int i = kTailPackets - kTailPlayed; i < kTailPackets; ++i)
        fuzz::checkHandedOnceAfter(g_played.size(), at,
                                   [&](size_t p) { return g_played[p] == payloads[static_cast<size_t>(i)]; });
}

}  // namespace

// Input: clock start (u32), drop counter (u8, 0 below 0x80), then ops:
// below 0xC0 a datagram (seq u16, length code u8; an op ending in six set
// bits makes it a video datagram), 0xEF the media client's word of a new
// sender, other ops below 0xF0 a clock step of (op - 0xC0) * 3 ms, 0xFE
// the end of the prefix (the tail spec follows), else a clock step of a
// u16. The tail spec: flags (u8; bit 0 the start absolute), the tail's
// first sequence number (a u16, or an i16 after the last one a datagram of
// the prefix carried). Without it the tail goes on right after the
// prefix's last number. Inputs of before the tail read as they did, but
// for op 0xFE (a clock step), and each now ends with the tail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    g_now = in.u32();
    const uint8_t drop = in.u8();
    g_pending.clear();
    g_played.clear();
    g_haveLast = false;
    g_lossSignalled = false;
    g_lastSent = 0xFFFF;
    g_inTail = false;

    CoreConnection& c = coreConnectionForTest();
    c.audio = AudioCallbacks();
    c.audio.open = openAudio;
    c.audio.start = c.audio.stop = c.audio.release = nothing;
    c.audio.playSample = playSample;
    c.audio.capabilities = CAPABILITY_DIRECT_SUBMIT;
    c.audioPacketDurationMs = 5;
    audioStreamSetClock(fuzzClock);
    audioStreamInit();
    FUZZ_CHECK(audioStreamStart(nullptr, 0) == 0);
    audioStreamSetDropCounter(drop < 0x80 ? 0 : drop - 0x80);
    // The refusals seen outlive audioStreamInit: the media client's word
    // starts each input afresh, as a new media session does.
    audioStreamSenderStartedOver();
    g_granter = fuzz::OwnerGrant();
    g_granter.now = &g_now;
    g_refusalsBefore = audioStreamRefusalStartOvers();
    audioStreamSetRefusalHook(fuzz::OwnerGrant::ask, &g_granter);
    g_startOvers = startOvers();

    bool tailSpec = false;
    while (!in.empty() && !tailSpec) {
        const uint8_t op = in.u8();
        if (op < 0xC0) {
            sendDatagram(in, op);
        } else if (op == 0xEF) {
            // What the reorder queue held is freed: none of it is handed on.
            audioStreamSenderStartedOver();
            g_pending.clear();
        } else if (op < 0xF0) {
            g_now += static_cast<uint64_t>(op - 0xC0) * 3;
        } else if (op == 0xFE) {
            tailSpec = true;
        } else {
            g_now += in.u16();
        }
    }
    tail(tailSpec ? &in : nullptr);
    FUZZ_CHECK(audioQueueSize() == 0);

    audioStreamSetRefusalHook(nullptr, nullptr);
    audioStreamStop();
    audioStreamDestroy();
    audioStreamSetClock(nullptr);
    g_pending.clear();
    return 0;
}
