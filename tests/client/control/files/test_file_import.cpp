// A picked file reaches the send queue as 1014-byte fragments that an
// independent reader (Python's struct) decodes back to the file; whatever
// cannot be sent whole ends in the cancel message.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/sha256_peers.h"
#include "common/temp_dir.h"
#include "control/channel/input_block.h"
#include "control/channel/ctrl_queue.h"
#include "control/files/file_import.h"
#include "control/desktop/host_message_handler.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "filepicker/file_picker_fake.h"
#include "common/no_threads_child.h"

namespace {

// Every queued message, removed, each with a 16-bit length before it.
std::string DrainQueue()
{
    std::string out;
    while (void* slot = ctrl_client_queue_peek()) {
        uint16_t n = ctrl_queue_slot_length(slot);
        out.append(reinterpret_cast<const char*>(&n), 2);
        out.append(reinterpret_cast<const char*>(ctrl_queue_slot_data(slot)), n);
        ctrl_client_queue_release(slot);
    }
    return out;
}

// One line per message: length, size field, type, byte 3, fragment size,
// bytes 8-9, index, flag, 1 when everything past the fragment is zero;
// then the SHA-256 of the fragments' data joined.
const char* kDecoder = R"(
import hashlib, struct, sys
d = open(sys.argv[1], 'rb').read(); i = 0; data = b''
while i < len(d):
    n, = struct.unpack_from('<H', d, i); m = d[i + 2:i + 2 + n]; i += 2 + n
    size, kind, sub = struct.unpack_from('>HBB', m, 0)
    frag, z, idx, flag = struct.unpack_from('<IHBB', m, 4)
    body = m[12:1012]
    clean = frag <= 1000 and body[frag:] == bytes(1000 - frag) and m[1012:] == b'\0\0'
    print(len(m), size, kind, sub, frag, z, idx, flag, int(clean))
    data += body[:frag]
print(hashlib.sha256(data).hexdigest())
)";

std::vector<std::string> Decode(const std::string& queued)
{
    TempFile dump(queued);
    TempFile script(kDecoder);
    bool ok = false;
    std::string out = peer::run(CG_PYTHON3 " " + script.path() + " " + dump.path(), &ok);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!ok) lines.push_back("decoder failed");
    return lines;
}

std::string Sha256(const std::string& bytes) { return peer::python_sha256(bytes); }
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kCancel = "1014 1014 23 0 0 1 11 0 1";

class FileImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Room for every fragment of the largest file the index allows.
        ASSERT_EQ(ctrl_client_queue_init(0x70000, 516), 0);
        FileImportSetSlotWait(200);
        FilePickerFake::instance().install();
    }
    void TearDown() override
    {
        FilePickerFake::instance().uninstall();
        FileImportSetSlotWait(FILE_IMPORT_SLOT_WAIT_MS);
        ctrl_client_queue_clear();
    }
    TempDir dir_;
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(FileImport, FragmentsCarryTheFileInOrder)
{
    std::mt19937 rng(3);
    struct Case {
        size_t size;
        std::vector<std::string> lines;  // per message, without the digest
    };
    const std::vector<Case> cases = {
        {2500, {"1014 1014 23 0 1000 0 0 0 1", "1014 1014 23 0 1000 0 1 1 1", "1014 1014 23 0 500 0 2 2 1"}},
        {1000, {"1014 1014 23 0 1000 0 0 2 1"}},
        {1, {"1014 1014 23 0 1 0 0 2 1"}},
        {2000, {"1014 1014 23 0 1000 0 0 0 1", "1014 1014 23 0 1000 0 1 2 1"}},
        {0, {}},  // an empty file sends nothing
    };
    for (const Case& c : cases) {
        const std::string data = peer::random_bytes(rng, c.size);
        const std::string path = dir_.Write("pick.dat", data);
        EXPECT_TRUE(SendImportFileToServer(path.c_str(), 23)) << c.size;
        std::vector<std::string> lines = Decode(DrainQueue());
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.size;
        for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(lines[i], c.lines[i]) << c.size;
        EXPECT_EQ(lines.back(), peer::coreutils_sha256(data)) << c.size;
    }
    EXPECT_EQ(LogCapture::Count("SendImportFileToServer send fragCount=3, fragindex = 2 lastFragSize:500 fragflag:2 "
                                "msgsize:62979 sizeof:62979"),
              1);
}

TEST_F(FileImport, TheEightBitIndexBoundsTheFile)
{
    std::mt19937 rng(4);
    const std::string largest = peer::random_bytes(rng, 256000);
    EXPECT_TRUE(SendImportFileToServer(dir_.Write("max.dat", largest).c_str(), 23));
    std::vector<std::string> lines = Decode(DrainQueue());
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[255], "1014 1014 23 0 1000 0 255 2 1");
    EXPECT_EQ(lines[256], Sha256(largest));

    // One byte more would need index 256: only the cancel goes out.
    EXPECT_FALSE(SendImportFileToServer(dir_.Write("big.dat", largest + "x").c_str(), 23));
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha}));
}

TEST_F(FileImport, FilesThatCannotBeReadSendTheCancel)
{
    for (std::string path : {dir_.file("missing.dat"), dir_.path()}) {
        EXPECT_FALSE(SendImportFileToServer(path.c_str(), 23)) << path;
        EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha})) << path;
    }
    EXPECT_FALSE(SendImportFileToServer(nullptr, 23));
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha}));
}

TEST_F(FileImport, AFullQueueIsReportedNotSilentlyLost)
{
    // Three free slots and no transport taking them.
    ASSERT_EQ(ctrl_client_queue_init(4 * (516 + 1026), 516), 0);
    FileImportSetSlotWait(50);
    std::mt19937 rng(5);
    EXPECT_FALSE(SendImportFileToServer(dir_.Write("five.dat", peer::random_bytes(rng, 5000)).c_str(), 23));
    EXPECT_EQ(LogCapture::Count("controller client-sendmsg: queue full for 50 ms, message dropped.\n"), 2);
    std::vector<std::string> lines = Decode(DrainQueue());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "1014 1014 23 0 1000 0 2 1 1");
}

TEST_F(FileImport, ThePanelSendsThePickedFileOrTheCancel)
{
    FilePickerFake& picker = FilePickerFake::instance();
    const std::string data = "game save\n";
    // The decoded path: spaces and non-ASCII names open as they are.
    const std::string path = dir_.Write("存 档 1.dat", data);
    picker.script(path);
    picker.script(std::nullopt);
    picker.script(dir_.file("gone.dat"));

    const std::string prompt = "\xc7\xeb\xd1\xa1\xd4\xf1\xb4\xe6\xb5\xb5";  // 请选择存档 in GB 18030
    showImportPrompt(prompt, nullptr);
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{"1014 1014 23 0 10 0 0 2 1", Sha256(data)}));
    EXPECT_FALSE(CrossInputBlocked());

    showImportPrompt("", nullptr);  // cancelled
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha}));
    CrossShowImportPanel(prompt.data(), prompt.size(), nullptr);  // the file is gone
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha}));
    showImportPrompt(prompt, nullptr);  // no answer scripted: the picker could not run
    EXPECT_EQ(Decode(DrainQueue()), (std::vector<std::string>{kCancel, kEmptySha}));
    EXPECT_FALSE(CrossInputBlocked());

    std::vector<FilePickerRequest> seen = picker.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].title, "请选择存档");
    EXPECT_EQ(seen[0].extension, "dat");
    EXPECT_EQ(seen[1].title, "选择");
}

// Where no thread can start, the host's file request is answered with the
// cancel message and one line: the process goes on (it used to end on the
// uncaught error). Forks, so it is left out under ThreadSanitizer.
using FileImportDeathTest = FileImport;
TEST_F(FileImportDeathTest, NoThreadForThePromptSendsTheCancel)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    const std::vector<uint8_t> request = {0, 9, 22, 0, 0, 0, 0, 0, 0};  // an empty prompt
    ctrlmsg cancel;
    ctrlmsg_build_import_cancel(&cancel);
    const std::string cancelBytes(reinterpret_cast<const char*>(&cancel), FILE_IMPORT_MESSAGE_SIZE);
    const int status = RunWithoutThreads([&] {
        sdlmsg_client_replay_callback(request.data(), int(request.size()));
        const uint16_t n = FILE_IMPORT_MESSAGE_SIZE;
        const bool cancelled = DrainQueue() == std::string(reinterpret_cast<const char*>(&n), 2) + cancelBytes;
        const bool logged = LogCapture::Count(
                                "StartImportPrompt refused a file request: no thread for the file "
                                "prompt, the host is told it is cancelled\n") == 1;
        return (cancelled ? 1 : 0) | (logged ? 2 : 0) | (ImportPromptOpen() ? 0 : 4);
    });
    EXPECT_EQ(status, 7);
}

}  // namespace
