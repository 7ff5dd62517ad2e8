// The QuickNet control client's receive round (`ctrl_client_quicknet_receive`)
// over an endpoint that holds the messages the input describes. Input: a
// first receive-buffer size, then messages, each a size (16 bits, times a
// scale byte's factor so that sizes past 65535 occur) and a fill byte.
// Checks: every message of at most 65535 bytes reaches the replay handler
// whole, in order, with its own length; every larger one is dropped; the
// endpoint is empty afterwards, so nothing is left to hold up later rounds.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_quicknet_client.h"
#include "fuzz/fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes>* g_replayed = nullptr;

void Replay(const uint8_t* message, int length)
{
    FUZZ_CHECK(length > 0);
    g_replayed->emplace_back(message, message + length);
}

// Answers Recv as a QuickNet client does; the rest is never called here.
class HeldMessages : public CtrlQuicknetLink {
public:
    std::deque<Bytes> held;
    void SetKeepalive(int) override {}
    void SetTimeout(int, int) override {}
    bool Connect(const char*, int) override { return true; }
    int SetOptions(const char*) override { return 0; }
    void Update() override {}
    bool IsConnected() override { return true; }
    int GetStatus() override { return 4; }
    int Recv(int* channel, void* buffer, int size) override
    {
        if (held.empty()) return -1;
        const int length = int(held.front().size());
        if (buffer == nullptr) return length;
        if (size < length) return -2;
        std::copy(held.front().begin(), held.front().end(), static_cast<uint8_t*>(buffer));
        *channel = 1;
        held.pop_front();
        return length;
    }
    bool Send(int, const void*, int, int) override { return true; }
    void Wait(int, AsyncNet::WakeSignal*) override {}
    void Disconnect() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    HeldMessages link;
    const size_t first = size_t(in.u16() % 4096 + 1);
    std::vector<uint8_t> buffer(first);
    std::vector<Bytes> expected, replayed;
    for (int i = 0; i < 16 && !in.empty(); i++) {
        const size_t length = size_t(in.u16()) * (in.u8() % 3 + 1) + 1;
        Bytes m(length, in.u8());
        if (length <= size_t(kCtrlQuicknetLargestMessage)) expected.push_back(m);
        link.held.push_back(std::move(m));
    }
    g_replayed = &replayed;
    ctrl_client_set_replay_callback(Replay);
    ctrl_client_quicknet_receive(link, buffer);
    ctrl_client_set_replay_callback(nullptr);
    FUZZ_CHECK(replayed == expected);
    FUZZ_CHECK(link.held.empty());
    // The buffer only grows, and never past the largest message taken whole.
    FUZZ_CHECK(buffer.size() >= first && buffer.size() <= std::max(first, size_t(kCtrlQuicknetLargestMessage)));
    return 0;
}
