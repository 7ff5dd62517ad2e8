#include "control/files/file_export.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "control/message/gb18030_text.h"
#include "control/channel/ctrl_log.h"
#include "control/files/file_bridge_paths.h"
#include "system/disk_room.h"
#include "state/host_files/host_file_writer.h"

namespace {

constexpr const char* kExportName = "ClientProcessExportFileMsg";

// An export being received: its bytes go to a partial file that replaces
// the file only at the close.
struct OpenExport {
    HostFileWriter writer;
    std::string path;  // below the working folder, '\\' separators
    std::string fileName;
    std::string accountName;
};

// What the session's exports hold on the disk, and the refusals of its caps.
struct SessionExports {
    std::set<std::string> paths;           // every path an export was admitted to
    std::map<std::string, uint64_t> kept;  // each replaced file's size
    uint64_t keptBytes = 0;                // their sum
    FileBridgeCapRefusals filesRefused{kExportName};
    FileBridgeCapRefusals bytesRefused{kExportName};
};

std::atomic<uint64_t> g_maxFileBytes{FILE_EXPORT_MAX_FILE_BYTES};
std::atomic<uint64_t> g_maxSessionBytes{FILE_EXPORT_MAX_SESSION_BYTES};

// The open exports by file name and the session's account; guarded by
// g_lock.
std::mutex g_lock;
std::map<std::string, OpenExport>& Exports()
{
    static auto* exports = new std::map<std::string, OpenExport>;
    return *exports;
}
SessionExports& Session()
{
    static auto* session = new SessionExports;
    return *session;
}

// Bytes the session's exports hold or are writing now; under g_lock.
uint64_t SessionBytesLocked()
{
    uint64_t total = Session().keptBytes;
    for (const auto& e : Exports()) total += e.second.writer.written();
    return total;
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

// Begins the file at the relative path below the working folder, no
// component followed when it is a link.
bool BeginBelowWorkingFolder(const std::string& relativePath, HostFileWriter* writer)
{
    std::string folderPath, name;
    if (!FileBridgeSplitParent(relativePath, &folderPath, &name)) {
        errno = EINVAL;
        return false;
    }
    FileBridgeFd folder = FileBridgeOpenFolder(folderPath);
    return folder.valid() && writer->begin(folder.get(), name);
}

// Ends the export: its file is replaced when the close message came and
// the whole file reached the disk; otherwise the earlier copy stays.
void FinishExport(std::map<std::string, OpenExport>::iterator entry, bool closed)
{
    OpenExport& e = entry->second;
    if (closed) {
        const uint64_t size = e.writer.written();
        if (e.writer.commit()) {
            SessionExports& s = Session();
            s.keptBytes -= s.kept[e.path];
            s.kept[e.path] = size;
            s.keptBytes += size;
        } else {
            ctrl_log("%s close failed datName:%s errno:%d err:%s\n", kExportName, e.fileName.c_str(), errno,
                     strerror(errno));
        }
    }
    Exports().erase(entry);  // an export never closed leaves its partial file removed
}

// Drops the export with one line saying why; the earlier copy stays.
void RefuseExport(std::map<std::string, OpenExport>::iterator entry, const std::string& why)
{
    ctrl_log("%s refused datName:%s: %s, the partial file is removed\n", kExportName, entry->second.fileName.c_str(),
             why.c_str());
    FinishExport(entry, false);
}

// The folder flags that decide: without any of 2, 8 and 16 the file goes
// below the user-data folder (and the account's folder when the account is
// one path component), never among the working folder's own files.
uint32_t EffectiveFlags(uint32_t flags, const std::string& account)
{
    if (flags & (FILE_EXPORT_FLAG_USERDATA | FILE_EXPORT_FLAG_FACEDATA | FILE_EXPORT_FLAG_SELFIEDATA)) return flags;
    return FILE_EXPORT_FLAG_USERDATA | (FileBridgeIsOneComponent(account) ? FILE_EXPORT_FLAG_ACCOUNT : 0);
}

// The folders of the export's path, in order ('\\' separators, each ending
// in one), and the path itself.
std::string ExportPath(const FileExportRecord& record, std::vector<std::string>* folders)
{
    const uint32_t flags = EffectiveFlags(record.folderFlags, record.accountName);
    std::string path;
    auto folder = [&](const std::string& names) {
        path += names + "\\";
        folders->push_back(path);
    };
    if (flags & FILE_EXPORT_FLAG_USERDATA) {
        folder(std::string("userdata\\") + kHostTitleFolder);
        if (flags & FILE_EXPORT_FLAG_ACCOUNT) folder(record.accountName);
    } else if (flags & FILE_EXPORT_FLAG_FACEDATA) {
        folder("facedata");
    } else if (flags & FILE_EXPORT_FLAG_SELFIEDATA) {
        folder("selfiedata");
        folder("LightSettings");
    }
    return path + record.fileName;
}

// `name` and `account` are the message's names already decoded from GBK.
void OpenExportFile(const ctrl_host_export& m, const std::optional<std::string>& name,
                    const std::optional<std::string>& account)
{
    const uint32_t folderFlags = EffectiveFlags(m.folderFlags, account ? *account : std::string());
    const bool needsAccount =
        (folderFlags & FILE_EXPORT_FLAG_USERDATA) != 0 && (folderFlags & FILE_EXPORT_FLAG_ACCOUNT) != 0;
    // Each name becomes one component of a path below the working folder:
    // "..", a separator or nothing at all would leave or break it.
    if (!name || !FileBridgeIsOneComponent(*name) ||
        (needsAccount && (!account || !FileBridgeIsOneComponent(*account)))) {
        ctrl_log("%s refused an export whose file or account name is not a single path component\n", kExportName);
        return;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    auto& exports = Exports();
    auto earlier = exports.find(*name);
    if (earlier != exports.end()) {
        // A second open of the same name starts the file over; what the
        // earlier one received is dropped.
        ctrl_log("%s datName:%s opened again, the earlier export is closed\n", kExportName, name->c_str());
        FinishExport(earlier, false);
    } else if (exports.size() >= FILE_EXPORT_MAX_OPEN) {
        ctrl_log("%s refused datName:%s: %zu exports are open already\n", kExportName, name->c_str(), exports.size());
        return;
    }

    FileExportRecord record{*name, account ? *account : std::string(), m.folderFlags};
    std::vector<std::string> folders;
    const std::string path = ExportPath(record, &folders);
    SessionExports& session = Session();
    if (session.paths.count(path) == 0 && session.paths.size() >= FILE_EXPORT_MAX_SESSION_FILES) {
        if (session.filesRefused.note())
            ctrl_log(
                "%s refused datName:%s: the session exported %zu files already; later new files are refused "
                "too\n",
                kExportName, name->c_str(), session.paths.size());
        return;
    }
    GetExportSavePath(record);  // makes the folders
    std::string shown = FileBridgeWorkingFolder() + "/" + path;
    for (char& c : shown)
        if (c == '\\') c = '/';
    ctrl_log("%s exportSavePath:%s\n", kExportName, shown.c_str());
    errno = 0;
    HostFileWriter writer;
    if (!BeginBelowWorkingFolder(path, &writer)) {
        ctrl_log("%s open failed exportSavePath:%s errno:%d err:%s\n", kExportName, shown.c_str(), errno,
                 strerror(errno));
        return;
    }
    ctrl_log("%s errno:%d err:%s\n", kExportName, errno, strerror(errno));
    session.paths.insert(path);
    exports.emplace(*name, OpenExport{std::move(writer), path, *name, record.accountName});
}

void WriteExportData(std::map<std::string, OpenExport>::iterator entry, const ctrl_host_export& m)
{
    OpenExport& e = entry->second;
    const uint64_t limit = g_maxFileBytes.load();
    if (e.writer.written() + m.dataLength > limit) {
        RefuseExport(entry, "the file would pass " + std::to_string(limit) + " bytes");
        return;
    }
    const uint64_t sessionLimit = g_maxSessionBytes.load();
    if (SessionBytesLocked() + m.dataLength > sessionLimit) {
        SessionExports& session = Session();
        if (session.bytesRefused.note())
            RefuseExport(entry, "the session's exports would pass " + std::to_string(sessionLimit) +
                                    " bytes; later ones are refused too");
        else FinishExport(entry, false);
        return;
    }
    switch (e.writer.write(m.data, m.dataLength)) {
    case HostFileWriter::HOST_FILE_OK:
        return;
    case HostFileWriter::HOST_FILE_NO_ROOM:
        RefuseExport(entry, "the disk would keep less than " + std::to_string(DiskMinFreeBytes()) + " bytes free");
        return;
    case HostFileWriter::HOST_FILE_ERROR:
        ctrl_log("%s write failed datName:%s errno:%d err:%s\n", kExportName, e.fileName.c_str(), errno,
                 strerror(errno));
        RefuseExport(entry, "the file could not be written");
        return;
    }
}

}  // namespace

std::string GetExportSavePath(const FileExportRecord& record)
{
    std::vector<std::string> folders;
    std::string path = ExportPath(record, &folders);
    for (const std::string& folder : folders) MakeFolder(folder);
    return path;
}

void ClientProcessExportFileMsg(const ctrl_host_message& message)
{
    const ctrl_host_export& m = message.exportFile;
    if (!m.hasState) {
        ctrl_log("%s message of %zu bytes carries no state\n", kExportName, message.length);
        return;
    }
    std::optional<std::string> name = CrossGbkToUtf8(m.fileName.data(), m.fileName.size());
    std::optional<std::string> account = CrossGbkToUtf8(m.accountName.data(), m.accountName.size());
    ctrl_log("%s exportstate:%d datName:%s dirFlag:%x accountName:%s\n", kExportName, int(m.state),
             name ? name->c_str() : "", m.folderFlags, account ? account->c_str() : "");
    if (m.state == FILE_EXPORT_OPEN) {
        OpenExportFile(m, name, account);
        return;
    }
    if (!name || (m.state != FILE_EXPORT_DATA && m.state != FILE_EXPORT_CLOSE)) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto entry = Exports().find(*name);
    if (entry == Exports().end()) return;
    if (m.state == FILE_EXPORT_CLOSE) {
        FinishExport(entry, true);
        return;
    }
    if (m.data == nullptr) {
        ctrl_log("%s refused data of datName:%s: %u bytes declared, %zu received\n", kExportName, name->c_str(),
                 unsigned(m.dataLength), m.dataReceived);
        return;
    }
    WriteExportData(entry, m);
}

size_t FileExportOpenCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return Exports().size();
}

void FileExportCloseAll()
{
    std::lock_guard<std::mutex> guard(g_lock);
    Exports().clear();  // each writer removes its partial file
}

void FileExportEndSession()
{
    std::lock_guard<std::mutex> guard(g_lock);
    Exports().clear();
    SessionExports& session = Session();
    session.filesRefused.summarise("exports past the session's file count");
    session.bytesRefused.summarise("exports past the session's bytes");
    session = SessionExports();
}

uint64_t FileExportMaxFileBytes() { return g_maxFileBytes.load(); }

void FileExportSetMaxFileBytes(uint64_t bytes) { g_maxFileBytes = bytes; }

void FileExportSetMaxSessionBytes(uint64_t bytes) { g_maxSessionBytes = bytes; }
