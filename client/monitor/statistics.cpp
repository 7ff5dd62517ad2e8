/*
 * Builds and sends the periodic time-statistics message. statisticsThread copies the credentials
 * once and calls statisticsTick every second; the tick lets a message through only when the
 * whole-second clock has moved at least 2 since the last send. getTimeStaticInfo derives the
 * signature, takes the current index and advances it, gathers a ClientInfoForServer, lays the
 * bytes out with buildTimeStatistics and passes them to controlSendMessage. The clock, the index
 * and the last-send second are shared atomics that tests replace through statisticsSetClock and
 * statisticsReset.
 */
#include "monitor/statistics.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "state/main_state.h"
#include "source/RtpPacket.h"

namespace {

// The signature occupies bytes 180 to 211 of the 420-byte message.
constexpr int kSignatureOffset = 180;
constexpr int kSignatureLength = 32;
// The index runs from 0 to 999999; after 999999 the next message uses 0.
constexpr uint32_t kIndexWrap = 1000000;
// How much of a signature the log shows: enough to match lines with the
// host's, too little to stand in for the signature.
constexpr int kSignatureLogged = 8;

uint64_t WallClockMs()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // Milliseconds since 1970: whole seconds × 1000 plus microseconds / 1000.
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
}

std::atomic<uint64_t (*)()> g_clock{&WallClockMs};
// The statistics thread and the start-up's one call never overlap (the
// start-up's comes before the thread starts); atomics keep tests honest.
std::atomic<uint32_t> g_index{0};
// It starts at 0, so with the wall clock the first tick sends at once. A test clock at 1500 ms
// gives second 1, and 1 - 0 < 2, so nothing is sent.
std::atomic<uint32_t> g_lastSendSeconds{0};

uint64_t NowMs() { return g_clock.load()(); }

void PutLe32(uint8_t* p, uint32_t v)
{
    // Writes the bytes least significant first, whatever the host's byte order. PutLe64 below does
    // the same.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

void CopyText(char* to, size_t size, const std::string& from)
{
    // Copies at most size - 1 bytes and always adds the NUL; a 200-character string going into 127
    // bytes keeps 126 characters. size must be at least 1.
    size_t n = from.size() < size - 1 ? from.size() : size - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

void statisticsSetClock(uint64_t (*nowMs)()) { g_clock = nowMs != nullptr ? nowMs : &WallClockMs; }

void statisticsReset(uint32_t nextIndex)
{
    // The modulo keeps any start value in range; 1000005 becomes 5.
    g_index = nextIndex % kIndexWrap;
    g_lastSendSeconds = 0;
}

void GetClientInfoForServer(ClientInfoForServer* record)
{
    // The record is zeroed first, so fields nothing fills (fps, receivedKb) stay 0.
    std::memset(record, 0, sizeof *record);
    MainState& state = MainState::instance();
    record->controlLatencyMs = state.controlLatencyMs.load();
    record->encodeLatencyMs = state.encodeLatencyMs.load();
    record->hostPid = state.hostPid.load();
    record->lossRate = state.lossRate.load();
    CopyText(record->serverIp, sizeof record->serverIp, state.serverIp);
    MainState::HostTexts texts = state.hostTexts();
    CopyText(record->hostVersion, sizeof record->hostVersion, texts.version);
    CopyText(record->hostUser, sizeof record->hostUser, texts.user);
    CopyText(record->hostZq5, sizeof record->hostZq5, texts.zq5);
    MediaPlayer::instance().getStaticInfo(&record->media);
    coreLog("%s lost:%f rece:%d fps:%d ctrlatency:%d,enclatency:%d pid1:%d\n", "GetClientInfoForServer",
            double(record->lossRate), record->receivedKb, record->fps, record->controlLatencyMs,
            record->encodeLatencyMs, record->hostPid);
}

void buildTimeStatistics(uint8_t* message, uint64_t sendTimeMs, uint32_t index, const char* signature,
                         const ClientInfoForServer& info)
{
    std::memset(message, 0, kTimeStatisticsSize);
    // The size is stored big-endian in bytes 0 and 1: 420 = 0x01A4, so the bytes are 0x01 and
    // 0xA4. Byte 3 stays 0.
    message[0] = uint8_t(kTimeStatisticsSize >> 8);
    message[1] = uint8_t(kTimeStatisticsSize & 0xFF);
    message[2] = kTimeStatisticsType;
    PutLe64(message + 4, sendTimeMs);
    PutLe32(message + 12, index);
    PutLe32(message + 36, uint32_t(info.controlLatencyMs));
    PutLe32(message + 40, uint32_t(info.receivedKb));
    PutLe32(message + 44, uint32_t(info.fps));
    uint32_t loss;
    // memcpy moves the float's raw bit pattern into an integer, which PutLe32 then writes
    // little-endian.
    std::memcpy(&loss, &info.lossRate, sizeof loss);
    PutLe32(message + 48, loss);
    // strnlen caps the copy at 32 bytes, and no NUL is written. A shorter signature leaves the
    // zeroed bytes that follow it.
    if (signature != nullptr) std::memcpy(message + kSignatureOffset, signature, strnlen(signature, kSignatureLength));
}

// Only bytes 36 to 51 are rewritten; the header, time, index and signature already in the message
// stay as they are.
void fillTimeStatistics(uint8_t* message)
{
    ClientInfoForServer info;
    GetClientInfoForServer(&info);
    PutLe32(message + 36, uint32_t(info.controlLatencyMs));
    PutLe32(message + 40, uint32_t(info.receivedKb));
    PutLe32(message + 44, uint32_t(info.fps));
    uint32_t loss;
    std::memcpy(&loss, &info.lossRate, sizeof loss);
    PutLe32(message + 48, loss);
}

int getTimeStaticInfo(const char* password, const char* user)
{
    const uint64_t sendTime = NowMs();
    // First a signature of the password and user, then a signature of that result together with
    // the send time as decimal text. A null password or user counts as an empty string.
    const std::string s1 = LunaLight::make_signature(password != nullptr ? password : "", user != nullptr ? user : "");
    const std::string s2 = LunaLight::make_signature(s1, std::to_string(sendTime));
    const uint32_t index = g_index.load();
    // The message carries the index from before the advance; at 999999 it sends 999999 and the
    // next message uses 0.
    g_index = (index + 1) % kIndexWrap;

    ClientInfoForServer info;
    GetClientInfoForServer(&info);
    uint8_t message[kTimeStatisticsSize];
    buildTimeStatistics(message, sendTime, index, s2.c_str(), info);
    controlSendMessage(message, kTimeStatisticsSize);

    // Indexes 0, 10, 20 and so on are logged.
    if (index % 10 == 0) {
        // The signature proves the user's credentials: only its start is logged.
        const std::string shown = s2.substr(0, kSignatureLogged) + "...";
        coreLog("%s staticindex:%d sendTime:%llu rece:%d ctrl:%d signature:%s", "getTimeStaticInfo", int(index),
                static_cast<unsigned long long>(sendTime), info.receivedKb, info.controlLatencyMs, shown.c_str());
    }
    return 0;
}

void statisticsTick(const char* password, const char* user)
{
    const uint32_t now = uint32_t(NowMs() / 1000);
    // Unsigned subtraction: with the last send at second 100, second 101 is skipped and second 102
    // sends. A clock that moves backwards wraps the difference to a large value, which also sends.
    if (now - g_lastSendSeconds.load() < 2) return;
    g_lastSendSeconds = now;
    getTimeStaticInfo(password, user);
}

void statisticsThread()
{
    MainState& state = MainState::instance();
    // strnlen stops at the array's end, so credentials that fill the array without a NUL still
    // copy correctly. Changes made to MainState later are not seen by this thread.
    const std::string password(state.password, strnlen(state.password, sizeof state.password));
    const std::string user(state.user, strnlen(state.user, sizeof state.user));
    for (;;) {
        statisticsTick(password.c_str(), user.c_str());
        // The thread wakes every second, but the 2-second gate in statisticsTick lets through
        // about every other tick.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
