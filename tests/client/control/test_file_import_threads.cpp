// A file larger than the send queue reaches the host whole: each fragment
// waits for the transport to free a slot instead of being dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/peer.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "control/ctrl_queue.h"
#include "control/file_import.h"
#include "ctrl_log_capture.h"

namespace {

TEST(FileImportThreads, FragmentsWaitForASlotAndNoneIsLost)
{
    LogCapture log;
    // Three free slots; a transport that takes one message at a time.
    ASSERT_EQ(ctrl_client_queue_init(4 * (516 + 1026), 516), 0);
    std::atomic<bool> stop{false};
    std::string received;
    std::vector<int> indexes;
    std::thread transport([&] {
        while (!stop.load()) {
            void* slot = ctrl_client_queue_peek();
            if (slot == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const uint8_t* m = ctrl_queue_slot_data(slot);
            uint32_t size;
            std::memcpy(&size, m + 4, 4);
            indexes.push_back(m[10]);
            received.append(reinterpret_cast<const char*>(m + 12), std::min<uint32_t>(size, 1000));
            ctrl_client_queue_release(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    TempDir dir;
    std::mt19937 rng(11);
    const std::string data = peer::random_bytes(rng, 19500);
    const bool sent = SendImportFileToServer(dir.Write("big.dat", data).c_str(), 23);
    // Every fragment is queued once the call returns; the transport takes
    // each before it frees its slot.
    EXPECT_TRUE(wait_until([] { return ctrl_client_queue_peek() == nullptr; }));
    stop = true;
    transport.join();

    EXPECT_TRUE(sent);
    ASSERT_EQ(indexes.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(indexes[size_t(i)], i);
    EXPECT_TRUE(received == data);
    EXPECT_EQ(LogCapture::Count("controller queue: queue is full.\n"), 0);
    ctrl_client_queue_clear();
}

}  // namespace
