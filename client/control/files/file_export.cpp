#include "control/files/file_export.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "control/channel/gb18030_text.h"
#include "control/channel/ctrl_log.h"
#include "control/files/file_bridge_paths.h"
#include "system/disk_room.h"

namespace {

constexpr const char* kName = "ClientProcessExportFileMsg";

struct OpenExport {
    FileBridgeFd folder;  // where the file is, to remove it when refused
    std::string path;     // its name in the folder
    FileBridgeFd file;
    std::string fileName;
    std::string accountName;
    uint64_t written = 0;
};

std::atomic<uint64_t> g_maxFileBytes{FILE_EXPORT_MAX_FILE_BYTES};

// The open exports by file name; guarded by g_lock.
std::mutex g_lock;
std::map<std::string, OpenExport>& Exports()
{
    static auto* exports = new std::map<std::string, OpenExport>;
    return *exports;
}

// The text of a NUL-terminated field: up to its NUL, its end or the end of
// the bytes received.
std::string FieldText(const uint8_t* message, size_t length, size_t offset, size_t width)
{
    if (offset >= length) return std::string();
    size_t n = std::min(width, length - offset);
    const void* nul = memchr(message + offset, 0, n);
    if (nul != nullptr) n = size_t(static_cast<const uint8_t*>(nul) - (message + offset));
    return std::string(reinterpret_cast<const char*>(message + offset), n);
}

void MakeFolder(const std::string& path)
{
    errno = 0;
    int result = FileBridgeMakeFolders(path.substr(0, path.size() - (path.back() == '\\' ? 1 : 0)));
    if (result == 0) ctrl_log("%s mk sucess savePath:%s\n", "GetExportSavePath", path.c_str());
    else
        ctrl_log("%s mkResult:%d errno:%d error:%s savePath:%s\n", "GetExportSavePath", result, errno, strerror(errno),
                 path.c_str());
}

std::string WorkingFolder()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// Opens (truncating) the file at the relative path below the working
// folder, no component followed when it is a link; *folder and *name tell
// where it is.
FileBridgeFd OpenBelowWorkingFolder(const std::string& relativePath, FileBridgeFd* folderOut, std::string* nameOut)
{
    std::string folderPath, name;
    if (!FileBridgeSplitParent(relativePath, &folderPath, &name)) {
        errno = EINVAL;
        return FileBridgeFd();
    }
    FileBridgeFd folder = FileBridgeOpenFolder(folderPath);
    if (!folder.valid()) return FileBridgeFd();
    // Not blocking while opening: a FIFO planted under the name would hold
    // the control thread until someone read it. Only a plain file is kept.
    FileBridgeFd file(
        openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.valid()) return FileBridgeFd();
    struct stat st;
    if (fstat(file.get(), &st) != 0) return FileBridgeFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileBridgeFd();
    }
    int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileBridgeFd();
    *folderOut = std::move(folder);
    *nameOut = name;
    return file;
}

void CloseExport(OpenExport* entry)
{
    if (entry->file.reset() != 0)
        ctrl_log("%s close failed datName:%s errno:%d err:%s\n", kName, entry->fileName.c_str(), errno,
                 strerror(errno));
}

// Closes the export and removes its file, with one line saying why.
void RefuseExport(std::map<std::string, OpenExport>::iterator entry, const std::string& why)
{
    OpenExport& e = entry->second;
    e.file.reset();
    unlinkat(e.folder.get(), e.path.c_str(), 0);
    ctrl_log("%s refused datName:%s: %s, the file is removed\n", kName, e.fileName.c_str(), why.c_str());
    Exports().erase(entry);
}

// The folder flags that decide: without any of 2, 8 and 16 the file goes
// below the user-data folder (and the account's folder when the account is
// one path component), never among the working folder's own files.
uint32_t EffectiveFlags(uint32_t flags, const std::string& account)
{
    if (flags & (FILE_EXPORT_FLAG_USERDATA | FILE_EXPORT_FLAG_FACEDATA | FILE_EXPORT_FLAG_SELFIEDATA)) return flags;
    return FILE_EXPORT_FLAG_USERDATA | (FileBridgeIsOneComponent(account) ? FILE_EXPORT_FLAG_ACCOUNT : 0);
}

// `name` and `account` are the message's names already decoded from GBK.
void OpenExportFile(const FileExportMessage& m, const std::optional<std::string>& name,
                    const std::optional<std::string>& account)
{
    const uint32_t folderFlags = EffectiveFlags(m.folderFlags, account ? *account : std::string());
    const bool needsAccount =
        (folderFlags & FILE_EXPORT_FLAG_USERDATA) != 0 && (folderFlags & FILE_EXPORT_FLAG_ACCOUNT) != 0;
    // Each name becomes one component of a path below the working folder:
    // "..", a separator or nothing at all would leave or break it.
    if (!name || !FileBridgeIsOneComponent(*name) ||
        (needsAccount && (!account || !FileBridgeIsOneComponent(*account)))) {
        ctrl_log("%s refused an export whose file or account name is not a single path component\n", kName);
        return;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    auto& exports = Exports();
    auto earlier = exports.find(*name);
    if (earlier != exports.end()) {
        // A second open of the same name starts the file over; the earlier
        // handle would otherwise keep writing at its old offset.
        ctrl_log("%s datName:%s opened again, the earlier export is closed\n", kName, name->c_str());
        CloseExport(&earlier->second);
        exports.erase(earlier);
    } else if (exports.size() >= FILE_EXPORT_MAX_OPEN) {
        ctrl_log("%s refused datName:%s: %zu exports are open already\n", kName, name->c_str(), exports.size());
        return;
    }

    FileExportRecord record{*name, account ? *account : std::string(), m.folderFlags};
    std::string path = GetExportSavePath(record);
    std::string shown = WorkingFolder() + "/" + path;
    for (char& c : shown)
        if (c == '\\') c = '/';
    ctrl_log("%s exportSavePath:%s\n", kName, shown.c_str());
    errno = 0;
    FileBridgeFd folder;
    std::string inFolder;
    FileBridgeFd file = OpenBelowWorkingFolder(path, &folder, &inFolder);
    if (!file.valid()) {
        ctrl_log("%s open failed exportSavePath:%s errno:%d err:%s\n", kName, shown.c_str(), errno, strerror(errno));
        return;
    }
    ctrl_log("%s errno:%d err:%s\n", kName, errno, strerror(errno));
    exports.emplace(*name, OpenExport{std::move(folder), inFolder, std::move(file), *name, record.accountName, 0});
}

}  // namespace

bool FileExportReadMessage(const uint8_t* message, size_t length, FileExportMessage* out)
{
    *out = FileExportMessage();
    if (message == nullptr || length <= 4) return false;
    out->state = message[4];
    if (length >= 7) out->dataLength = uint16_t(message[5] | message[6] << 8);
    out->fileName = FieldText(message, length, FILE_EXPORT_NAME_OFFSET, FILE_EXPORT_NAME_SIZE);
    out->accountName = FieldText(message, length, FILE_EXPORT_ACCOUNT_OFFSET, FILE_EXPORT_ACCOUNT_SIZE);
    if (length >= FILE_EXPORT_FLAGS_OFFSET + 4) {
        const uint8_t* f = message + FILE_EXPORT_FLAGS_OFFSET;
        out->folderFlags = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    }
    if (length >= FILE_EXPORT_DATA_OFFSET && length - FILE_EXPORT_DATA_OFFSET >= out->dataLength)
        out->data = message + FILE_EXPORT_DATA_OFFSET;
    return true;
}

std::string GetExportSavePath(const FileExportRecord& record)
{
    const uint32_t flags = EffectiveFlags(record.folderFlags, record.accountName);
    std::string path;
    if (flags & FILE_EXPORT_FLAG_USERDATA) {
        path += std::string("userdata\\") + kHostTitleFolder + "\\";
        MakeFolder(path);
        if (flags & FILE_EXPORT_FLAG_ACCOUNT) {
            path += record.accountName + "\\";
            MakeFolder(path);
        }
    } else if (flags & FILE_EXPORT_FLAG_FACEDATA) {
        path += "facedata\\";
        MakeFolder(path);
    } else if (flags & FILE_EXPORT_FLAG_SELFIEDATA) {
        path += "selfiedata\\";
        MakeFolder(path);
        path += "LightSettings\\";
        MakeFolder(path);
    }
    return path + record.fileName;
}

void ClientProcessExportFileMsg(const uint8_t* message, size_t length)
{
    FileExportMessage m;
    if (!FileExportReadMessage(message, length, &m)) {
        ctrl_log("%s message of %zu bytes carries no state\n", kName, length);
        return;
    }
    std::optional<std::string> name = CrossGbkToUtf8(m.fileName.data(), m.fileName.size());
    std::optional<std::string> account = CrossGbkToUtf8(m.accountName.data(), m.accountName.size());
    ctrl_log("%s exportstate:%d datName:%s dirFlag:%x accountName:%s\n", kName, int(m.state), name ? name->c_str() : "",
             m.folderFlags, account ? account->c_str() : "");
    if (m.state == FILE_EXPORT_OPEN) {
        OpenExportFile(m, name, account);
        return;
    }
    if (!name || (m.state != FILE_EXPORT_DATA && m.state != FILE_EXPORT_CLOSE)) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto entry = Exports().find(*name);
    if (entry == Exports().end()) return;
    if (m.state == FILE_EXPORT_DATA) {
        if (m.data == nullptr) {
            ctrl_log("%s refused data of datName:%s: %u bytes declared, %zu received\n", kName, name->c_str(),
                     unsigned(m.dataLength), length > FILE_EXPORT_DATA_OFFSET ? length - FILE_EXPORT_DATA_OFFSET : 0);
            return;
        }
        OpenExport& e = entry->second;
        const uint64_t limit = g_maxFileBytes.load();
        if (e.written + m.dataLength > limit) {
            RefuseExport(entry, "the file would pass " + std::to_string(limit) + " bytes");
            return;
        }
        if (!DiskHasRoom(e.file.get(), m.dataLength)) {
            RefuseExport(entry, "the disk would keep less than " + std::to_string(DiskMinFreeBytes()) + " bytes free");
            return;
        }
        if (!FileBridgeWriteAll(e.file.get(), m.data, m.dataLength))
            ctrl_log("%s write failed datName:%s errno:%d err:%s\n", kName, name->c_str(), errno, strerror(errno));
        else e.written += m.dataLength;
        return;
    }
    CloseExport(&entry->second);
    Exports().erase(entry);
}

size_t FileExportOpenCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return Exports().size();
}

void FileExportCloseAll()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& e : Exports()) CloseExport(&e.second);
    Exports().clear();
}

uint64_t FileExportMaxFileBytes() { return g_maxFileBytes.load(); }

void FileExportSetMaxFileBytes(uint64_t bytes) { g_maxFileBytes = bytes; }
