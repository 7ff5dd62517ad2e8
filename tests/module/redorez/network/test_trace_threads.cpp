// A trace used by one thread while another changes its mask and output, as
// an embedding program may. Run under ThreadSanitizer, which reports an
// unguarded read of either.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/trace.h"

namespace {

struct Collector {
    std::mutex lock;
    std::vector<std::string> lines;
    static void out(const char* text, void* user)
    {
        Collector* c = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> guard(c->lock);
        c->lines.push_back(text);
    }
};

TEST(TraceThreads, MaskAndOutputChangeWhileAnotherThreadTraces)
{
    AsyncNet::Trace t;
    Collector first, second;
    t.set_output(Collector::out, &first);
    std::atomic<bool> stop{false};
    std::atomic<int> traced{0};
    std::thread tracer([&] {
        const unsigned char bytes[20] = {0};
        while (!stop.load()) {
            t.out(8, "line %d", traced.load());
            t.binary(8, bytes, sizeof bytes);
            traced++;
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (i % 2) t.enable(8);
        else t.disable(8);
        t.set_output(Collector::out, i % 3 ? &first : &second);
        t.set_color(i % 16);
        while (traced.load() < i) std::this_thread::yield();
    }
    t.set_mask(8);
    t.close();  // no output from here on
    size_t kept = first.lines.size() + second.lines.size();
    int before = traced.load();
    while (traced.load() < before + 10) std::this_thread::yield();
    stop = true;
    tracer.join();
    EXPECT_EQ(first.lines.size() + second.lines.size(), kept);
    for (Collector* c : {&first, &second})
        for (const std::string& line : c->lines)
            EXPECT_TRUE(line.rfind("line ", 0) == 0 || line.rfind("00", 0) == 0) << line;
}

}  // namespace
