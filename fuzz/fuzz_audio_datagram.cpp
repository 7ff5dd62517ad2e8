// Audio datagrams into handleAudioPacketFromRtpClient (direct mode, so the
// receive thread decodes and no "AudioDec" thread runs), with a fuzzed
// clock, start-up drop counter, lengths from empty to the whole receive
// buffer, sequence numbers, stray datagram types and the media client's word
// that a new sender begins. Checks:
//  - each payload handed on is the one that arrived in that buffer, whole,
//    at most once, and within the record's datagram area;
//  - handed-on sequence numbers rise (16-bit wrap-around), except right
//    after the media client's word (the stream starts over only then), and
//    a loss signal comes exactly before a gap;
//  - the audio path never holds more buffers than the reorder queue's 16.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "session/audio_stream.h"
#include "session/connection.h"
#include "fuzz/fuzz_input.h"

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

uint64_t fuzzClock() { return g_now; }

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
        if (audioStreamStartOvers() == g_startOvers)
            FUZZ_CHECK(static_cast<int16_t>(static_cast<uint16_t>(seq - next)) >= 0);
        FUZZ_CHECK(g_lossSignalled == (seq != next));
    }
    g_startOvers = audioStreamStartOvers();
    g_haveLast = true;
    g_lastSeq = seq;
    g_lossSignalled = false;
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

void sendDatagram(fuzz::Input& in, uint8_t op)
{
    const uint16_t seq = in.u16();
    const int length = datagramLength(in.u8(), in);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(AUDIO_RECEIVE_BUFFER_SIZE));
    FUZZ_CHECK(buffer);
    // The rest of the receive buffer holds whatever the last datagram left.
    std::memset(buffer, 0xA5, AUDIO_RECEIVE_BUFFER_SIZE);
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(op + i * 7);
    if (length > 0) buffer[0] = 2;
    if (length > 1) buffer[1] = (op & 0x3F) == 0x3F ? static_cast<uint8_t>('p') : static_cast<uint8_t>('a');
    if (length > 3) {
        buffer[2] = static_cast<uint8_t>(seq >> 8);
        buffer[3] = static_cast<uint8_t>(seq);
    }
    if (length >= kHeaderSize)
        g_pending[buffer] =
            std::string(reinterpret_cast<const char*>(buffer) + kHeaderSize, static_cast<size_t>(length - kHeaderSize));

    const uint32_t startOvers = audioStreamStartOvers();
    const int r = handleAudioPacketFromRtpClient(buffer, length);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(audioStreamStartOvers() == startOvers);  // never on its own
    if (r == 0) {
        // Back with the caller: no queue may hand it on later.
        g_pending.erase(buffer);
        std::free(buffer);
    }
    FUZZ_CHECK(g_pending.size() <= kReorderCapacity);
}

}  // namespace

// Input: clock start (u32), drop counter (u8, 0 below 0x80), then ops:
// below 0xC0 a datagram (seq u16, length code u8; an op ending in six set
// bits makes it a video datagram), 0xEF the media client's word of a new
// sender, other ops below 0xF0 a clock step of (op - 0xC0) * 3 ms, else a
// clock step of a u16.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    g_now = in.u32();
    const uint8_t drop = in.u8();
    g_pending.clear();
    g_haveLast = false;
    g_lossSignalled = false;
    g_startOvers = audioStreamStartOvers();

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

    while (!in.empty()) {
        const uint8_t op = in.u8();
        if (op < 0xC0) {
            sendDatagram(in, op);
        } else if (op == 0xEF) {
            // What the reorder queue held is freed: none of it is handed on.
            audioStreamSenderStartedOver();
            g_pending.clear();
        } else if (op < 0xF0) {
            g_now += static_cast<uint64_t>(op - 0xC0) * 3;
        } else {
            g_now += in.u16();
        }
    }
    FUZZ_CHECK(audioQueueSize() == 0);

    audioStreamStop();
    audioStreamDestroy();
    audioStreamSetClock(nullptr);
    g_pending.clear();
    return 0;
}
