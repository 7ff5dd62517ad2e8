/*
 * Reads a file the user picks and sends it to the host as fixed-size fragments through the control
 * send queue. Each failed step sends a cancel message in its place. StartImportPrompt lets at most
 * one picker run at a time. Each picker runs on a detached thread that clears g_promptOpen when it
 * ends. ImportPromptStop blocks new prompts, closes open pickers and waits for that flag.
 */
#include "control/files/file_import.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "control/message/gb18030_text.h"
#include "control/files/file_bridge_paths.h"
#include "control/channel/input_block.h"
#include "filepicker/file_picker.h"
#include "system/cxlog.h"
#include "system/thread_start.h"

namespace {

constexpr const char* kImportName = "SendImportFileToServer";
// The largest file that can be sent; ReadWhole refuses anything bigger with EFBIG before any
// fragment is queued.
constexpr size_t kMaxFileSize = size_t(FILE_IMPORT_MAX_FRAGMENTS) * FILE_IMPORT_FRAGMENT_SIZE;

// Milliseconds Queue waits for room in the send queue; FileImportSetSlotWait changes it.
std::atomic<int> g_slotWaitMs{FILE_IMPORT_SLOT_WAIT_MS};
// Set from a prompt's start to the end of its thread. The lock guards
// nothing but the wait for a prompt's end (PromptEnded). Both are never
// destroyed: the prompt's thread is detached and may still notify while
// the process runs its exit handlers.
std::atomic<bool> g_promptOpen{false};
// Set by the run's end: a later request opens no dialog.
std::atomic<bool> g_promptsEnded{false};
std::mutex& PromptLock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::condition_variable& PromptEnded()
{
    static std::condition_variable* ended = new std::condition_variable();
    return *ended;
}

// The flag is cleared under the lock before the notify, so a waiter in ImportPromptStop that
// tested the predicate under that lock cannot miss the wakeup.
void PromptClosed()
{
    {
        std::lock_guard<std::mutex> guard(PromptLock());
        g_promptOpen = false;
    }
    PromptEnded().notify_all();
}

// The whole message is zeroed first, so every body byte no builder sets goes out as zero.
void SetHeader(ctrlmsg* msg, uint8_t type)
{
    memset(msg, 0, FILE_IMPORT_MESSAGE_SIZE);
    ctrlmsg_set_size(msg, FILE_IMPORT_MESSAGE_SIZE);
    msg->hdr.type = type;
    msg->hdr.subtype = 0;
}

// True only when the send call accepted all FILE_IMPORT_MESSAGE_SIZE bytes within the slot wait.
bool Queue(const ctrlmsg& msg)
{
    return ctrl_client_sendmsg_wait(&msg, FILE_IMPORT_MESSAGE_SIZE, g_slotWaitMs.load()) == FILE_IMPORT_MESSAGE_SIZE;
}

// The whole file, read through one descriptor; false with errno set when
// it cannot be opened or read, or holds more than `limit` bytes (EFBIG).
bool ReadWhole(const char* path, size_t limit, std::string* bytes)
{
    FileBridgeFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    bytes->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buf, size_t(n));
        // The size is checked after each append: a file of exactly `limit` bytes passes, and at
        // most one more buffer is read past the limit before the refusal.
        if (bytes->size() > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

}  // namespace

ctrlmsg* ctrlmsg_build_import_fragment(ctrlmsg* msg, uint8_t type, const void* data, uint32_t size, uint8_t index,
                                       uint8_t flag)
{
    // Size 0 with null data is accepted and builds an empty fragment.
    if (size > FILE_IMPORT_FRAGMENT_SIZE || (size > 0 && data == nullptr)) return nullptr;
    SetHeader(msg, type);
    // Body layout: bytes 0-3 the payload size, byte 6 the index, byte 7 the flag, the payload from
    // byte 8.
    memcpy(msg->body + 0, &size, 4);  // host order
    msg->body[6] = index;
    msg->body[7] = flag;
    if (size > 0) memcpy(msg->body + 8, data, size);
    return msg;
}

ctrlmsg* ctrlmsg_build_import_cancel(ctrlmsg* msg)
{
    SetHeader(msg, SDL_EVENT_MSGTYPE_IMPORTFILE_C2S);
    msg->body[4] = 1;  // bytes 8-9: 1, little-endian
    msg->body[6] = 11;
    return msg;
}

void SendImportCancel()
{
    ctrlmsg msg;
    ctrlmsg_build_import_cancel(&msg);
    if (!Queue(msg)) CXLogError("%s the cancel message found no room in the send queue", kImportName);
}

void FileImportSetSlotWait(int ms) { g_slotWaitMs = ms; }

bool SendImportFileToServer(const char* path, int type)
{
    std::string bytes;
    if (path == nullptr || !ReadWhole(path, kMaxFileSize, &bytes)) {
        // errno is saved before the logging calls, which could overwrite it.
        int error = path == nullptr ? EINVAL : errno;
        if (error == EFBIG)
            CXLogError("%s-name=%s is larger than %zu bytes (%u fragments), not sent", kImportName, path, kMaxFileSize,
                       FILE_IMPORT_MAX_FRAGMENTS);
        else
            CXLogError("%s-name=%s open fail errno:%d errinf:%s", kImportName, path != nullptr ? path : "", error,
                       strerror(error));
        SendImportCancel();
        return false;
    }
    const uint32_t size = uint32_t(bytes.size());
    const uint32_t remainder = size % FILE_IMPORT_FRAGMENT_SIZE;
    // A size of 2 fragments plus 5 bytes gives remainder 5 and count 3. An empty file gives count
    // 0, so nothing is sent and the call still returns true.
    const uint32_t count = size / FILE_IMPORT_FRAGMENT_SIZE + (remainder != 0 ? 1 : 0);
    for (uint32_t index = 0; index < count; index++) {
        const uint32_t offset = index * FILE_IMPORT_FRAGMENT_SIZE;
        const uint32_t fragment = std::min(FILE_IMPORT_FRAGMENT_SIZE, size - offset);
        // The last-fragment test comes first, so a one-fragment file is flagged LAST only; with
        // count 3 the flags are FIRST, MIDDLE, LAST.
        const uint8_t flag = index + 1 == count ? FILE_IMPORT_FLAG_LAST
                             : index == 0       ? FILE_IMPORT_FLAG_FIRST
                                                : FILE_IMPORT_FLAG_MIDDLE;
        ctrlmsg msg;
        ctrlmsg_build_import_fragment(&msg, uint8_t(type), bytes.data() + offset, fragment, uint8_t(index), flag);
        // The message's first two bytes are copied out only for the log line.
        uint16_t sizeWord;
        memcpy(&sizeWord, &msg, sizeof sizeWord);
        // Fragments queued before this one stay queued; the cancel follows them.
        if (!Queue(msg)) {
            CXLogError("%s-name=%s fragment %u of %u found no room in the send queue, import cancelled", kImportName,
                       path, index, count);
            SendImportCancel();
            return false;
        }
        ctrl_log("%s send fragCount=%d, fragindex = %d lastFragSize:%d fragflag:%d msgsize:%d sizeof:%d", kImportName,
                 int(count), int(index), int(remainder), int(flag), int(sizeWord), int(sizeWord));
    }
    return true;
}

void CrossShowImportPanel(const char* gb18030Prompt, size_t length, void*)
{
    // Input stays blocked until the file is sent or the cancel is queued.
    CrossSetInputBlocked(true);
    std::optional<std::string> prompt = CrossGbkToUtf8(gb18030Prompt != nullptr ? gb18030Prompt : "", length);
    FilePickerRequest request;
    // The fixed title is used when the prompt does not decode or decodes to nothing.
    request.title = prompt && !prompt->empty() ? *prompt : "选择";
    request.extension = "dat";
    std::string path;
    if (FilePickerPickFile(request, &path)) SendImportFileToServer(path.c_str(), SDL_EVENT_MSGTYPE_IMPORTFILE_C2S);
    else SendImportCancel();
    CrossSetInputBlocked(false);
}

void showImportPrompt(std::string prompt, void* window) { CrossShowImportPanel(prompt.data(), prompt.size(), window); }

bool StartImportPrompt(std::string prompt, void* window)
{
    const char* why = nullptr;
    if (g_promptsEnded.load()) {
        why = "the run is ending";
    } else if (g_promptOpen.exchange(true)) {
        why = "a file prompt is open already";
    } else {
        std::thread prompter;
        if (ThreadStartQuiet(prompter, [prompt = std::move(prompt), window]() mutable {
                showImportPrompt(std::move(prompt), window);
                PromptClosed();
            })) {
            prompter.detach();
            return true;
        }
        // The thread did not start, so the flag is cleared for later requests.
        g_promptOpen = false;
        why = "no thread for the file prompt";
    }
    ctrlmsg msg;
    ctrlmsg_build_import_cancel(&msg);
    // This sends without the slot wait that Queue uses.
    const bool sent = ctrl_client_sendmsg(&msg, FILE_IMPORT_MESSAGE_SIZE) == FILE_IMPORT_MESSAGE_SIZE;
    ctrl_log("%s refused a file request: %s, %s\n", "StartImportPrompt", why,
             sent ? "the host is told it is cancelled" : "the cancel message found no room");
    return false;
}

bool ImportPromptOpen() { return g_promptOpen.load(); }

// g_promptsEnded is set before the pickers close, so no new prompt starts during the wait. The
// result is false when a prompt is still open after timeoutMs.
bool ImportPromptStop(int timeoutMs)
{
    g_promptsEnded = true;
    FilePickerCloseAll();
    std::unique_lock<std::mutex> guard(PromptLock());
    return PromptEnded().wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return !g_promptOpen.load(); });
}
