// A file larger than the send queue reaches the host whole: each fragment
// waits for the transport to free a slot instead of being dropped. The
// host's file requests open one prompt at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/peer.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "control/channel/input_block.h"
#include "control/channel/ctrl_queue.h"
#include "control/files/file_import.h"
#include "control/desktop/host_message_handler.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "filepicker/file_picker_fake.h"

namespace {

TEST(FileImportThreads, FragmentsWaitForASlotAndNoneIsLost)
{
    LogCapture log{ctrl_set_log_function};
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

// Host message 22 with its prompt: 4-7 length (little-endian), text at 8.
std::vector<uint8_t> PromptRequest(const std::string& prompt)
{
    std::vector<uint8_t> m(8 + prompt.size() + 1, 0);
    m[0] = uint8_t(m.size() >> 8);
    m[1] = uint8_t(m.size());
    m[2] = 22;
    m[4] = uint8_t(prompt.size());
    std::memcpy(m.data() + 8, prompt.data(), prompt.size());
    return m;
}

// True once `ready` holds, within the shared bound.
template <typename Ready>
bool Await(Ready ready)
{
    return wait_until(ready);
}

// One file prompt at a time: a request while one is open is answered at
// once with the cancel message, opens no second dialog, and leaves the
// input-blocked flag set until the open prompt closes.
TEST(FileImportThreads, OnePromptAtATimeAndTheRestAreCancelled)
{
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    FilePickerFake& picker = FilePickerFake::instance();
    picker.install();
    picker.hold();
    CrossSetInputBlocked(false);
    ctrlmsg cancel;
    ctrlmsg_build_import_cancel(&cancel);
    const std::string cancelBytes(reinterpret_cast<const char*>(&cancel), FILE_IMPORT_MESSAGE_SIZE);
    auto queued = [] {
        std::vector<std::string> out;
        while (void* slot = ctrl_client_queue_peek()) {
            out.emplace_back(reinterpret_cast<const char*>(ctrl_queue_slot_data(slot)), ctrl_queue_slot_length(slot));
            ctrl_client_queue_release(slot);
        }
        return out;
    };

    const std::vector<uint8_t> request = PromptRequest("first");
    sdlmsg_client_replay_callback(request.data(), int(request.size()));
    ASSERT_TRUE(picker.awaitOpen(1, std::chrono::seconds(20)));
    EXPECT_TRUE(CrossInputBlocked());
    const std::vector<uint8_t> again = PromptRequest("again");
    for (int i = 0; i < 3; i++) sdlmsg_client_replay_callback(again.data(), int(again.size()));
    EXPECT_EQ(queued(), std::vector<std::string>(3, cancelBytes));
    EXPECT_EQ(LogCapture::Count("StartImportPrompt refused a file request: a file prompt is open already, the host "
                                "is told it is cancelled\n"),
              3);
    EXPECT_TRUE(CrossInputBlocked());
    EXPECT_TRUE(ImportPromptOpen());

    // The player closes the dialog: its own cancel goes, the flag clears,
    // and the next request opens a dialog again.
    picker.release();
    ASSERT_TRUE(Await([] { return !ImportPromptOpen(); }));
    EXPECT_FALSE(CrossInputBlocked());
    EXPECT_EQ(queued(), std::vector<std::string>{cancelBytes});
    sdlmsg_client_replay_callback(request.data(), int(request.size()));
    ASSERT_TRUE(Await([] { return !ImportPromptOpen(); }));
    EXPECT_EQ(queued(), std::vector<std::string>{cancelBytes});

    const std::vector<FilePickerRequest> seen = picker.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "first");
    picker.uninstall();
    ctrl_client_queue_clear();
}

// Once the run's end has closed the prompts, a request that still comes
// (the control thread runs until the stop joins it) opens no dialog: its
// cancel is queued before the handler returns, so the control channel's
// stop still sends it.
TEST(FileImportThreads, ARequestAfterThePromptsEndedIsCancelledAtOnce)
{
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    FilePickerFake& picker = FilePickerFake::instance();
    picker.install();
    ctrlmsg cancel;
    ctrlmsg_build_import_cancel(&cancel);
    const std::string cancelBytes(reinterpret_cast<const char*>(&cancel), FILE_IMPORT_MESSAGE_SIZE);

    EXPECT_TRUE(ImportPromptStop(1000));
    const std::vector<uint8_t> request = PromptRequest("late");
    sdlmsg_client_replay_callback(request.data(), int(request.size()));
    void* slot = ctrl_client_queue_peek();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctrl_queue_slot_data(slot)), ctrl_queue_slot_length(slot)),
              cancelBytes);
    ctrl_client_queue_release(slot);
    EXPECT_FALSE(ImportPromptOpen());
    EXPECT_TRUE(picker.seen().empty());
    EXPECT_EQ(LogCapture::Count("StartImportPrompt refused a file request: the run is ending, the host is told it is "
                                "cancelled\n"),
              1);
    picker.uninstall();
    ctrl_client_queue_clear();
}

}  // namespace
