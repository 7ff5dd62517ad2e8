#include "control/files/picture_download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control/message/gb18030_text.h"
#include "control/message/ctrl_b64.h"
#include "control/channel/ctrl_log.h"
#include "control/files/file_bridge_paths.h"
#include "control/files/http_fetch.h"
#include "system/disk_room.h"
#include "system/thread_start.h"
#include "state/host_files/host_file_writer.h"
#include "state/qx_rtsp_config.h"
#include "system/imemdata.h"

namespace {

constexpr const char kUserdataPrefix[] = "userdata\\";
constexpr size_t kUserdataPrefixLength = sizeof kUserdataPrefix - 1;  // 9

// The relative path's components joined by '/', or false when it is not
// a safe relative path.
bool NormalFolder(const std::string& path, std::string* out)
{
    std::vector<std::string> parts;
    if (!FileBridgeSplitRelative(path, &parts)) return false;
    out->clear();
    for (const std::string& p : parts) *out += (out->empty() ? "" : "/") + p;
    return true;
}

bool LocalPath(const std::string& localFolder, const std::string& name, std::string* path, std::string* why)
{
    std::string folder;
    if (!NormalFolder(localFolder, &folder)) {
        *why = "the local folder is not below the working folder";
        return false;
    }
    if (!FileBridgeIsOneComponent(name)) {
        *why = "the file name is not a single path component";
        return false;
    }
    *path = folder + "/" + name;
    return true;
}

// The worker and the transfer in progress. Every member is guarded by
// `lock`, except `stopping`, an atomic the transfer loop also reads without
// it. The control thread and the main thread queue offers, the worker runs
// them (and the transfers), the main thread stops it at the end, and the
// exit handler may run on any thread. Never destroyed, so the exit handler
// and a worker still running at exit can use it.
struct Downloads {
    std::mutex lock;
    std::condition_variable wake;            // jobs queued or stop asked
    std::deque<std::function<void()>> jobs;  // waiting downloads
    std::thread worker;                      // joinable while one runs
    bool busy = false;                       // the worker runs a download
    bool exitHandler = false;                // registered with atexit
    // Set while the downloads stop: transfers end at once and no new
    // temporary file is made.
    std::atomic<bool> stopping{false};
    HttpFetchTransfer* transfer = nullptr;  // the transfer in progress, to wake it
    int partFolder = -1;                    // and its temporary file (a copy of the folder's descriptor)
    std::string partName;
};

Downloads& State()
{
    static Downloads* downloads = new Downloads;
    return *downloads;
}

// Where one transfer writes, and why it stopped writing.
struct Sink {
    HostFileWriter* writer = nullptr;
    std::string refused;  // set when the body was refused
};

size_t WriteBody(void* user, const char* data, size_t n)
{
    Sink* sink = static_cast<Sink*>(user);
    // A short count ends the transfer with a write error.
    if (sink->writer->written() + n > PICTURE_MAX_BODY_BYTES) {
        sink->refused = "the body passes " + std::to_string(PICTURE_MAX_BODY_BYTES) + " bytes";
        return 0;
    }
    switch (sink->writer->write(data, n)) {
    case HostFileWriter::HOST_FILE_OK:
        return n;
    case HostFileWriter::HOST_FILE_NO_ROOM:
        sink->refused = "the disk would keep less than " + std::to_string(DiskMinFreeBytes()) + " bytes free";
        return 0;
    case HostFileWriter::HOST_FILE_ERROR:
        sink->refused = std::string("writing the file failed: ") + strerror(errno);
        return 0;
    }
    return 0;
}

// The transfer in progress, for the stop's wake-up.
void Running(void*, HttpFetchTransfer* transfer)
{
    Downloads& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    d.transfer = transfer;
}

bool Stopped(void*) { return State().stopping.load(); }

// One GET into the open file: true when it ended without a transfer error
// and with a 2xx status.
bool Fetch(const std::string& url, HostFileWriter* writer, std::string* outcome)
{
    const HttpFetchFunctions* fetch = HttpFetchLoad();
    Sink sink;
    sink.writer = writer;
    const char* const headers[] = {"Accept:application/json", "Content-Type:application/json", "charset:utf-8",
                                   nullptr};
    HttpFetchRequest request;
    request.url = url.c_str();
    request.headers = headers;
    request.protocols = "http";
    // A body announced past the limit is refused before it comes.
    request.maxBodyBytes = PICTURE_MAX_BODY_BYTES;
    // A host that stops answering must not hold the worker for ever.
    request.connectTimeoutS = 15;
    request.lowSpeedTimeS = 30;
    request.timeoutS = PICTURE_TRANSFER_TIMEOUT_S;
    request.write = WriteBody;
    request.running = Running;
    request.stopped = Stopped;
    request.user = &sink;
    HttpFetchResult result;
    if (fetch == nullptr || fetch->get(&request, &result) != 0) {
        *outcome = "libcurl did not start";
        return false;
    }
    if (!sink.refused.empty()) {
        *outcome = sink.refused;
        return false;
    }
    switch (result.outcome) {
    case HTTP_FETCH_TOO_LARGE:
        *outcome = "the body passes " + std::to_string(PICTURE_MAX_BODY_BYTES) + " bytes";
        return false;
    case HTTP_FETCH_STOPPED:
        *outcome = "the downloads stopped";
        return false;
    case HTTP_FETCH_FAILED:
        *outcome = std::string("transfer failed: ") + result.error;
        return false;
    default:
        break;
    }
    if (result.status < 200 || result.status > 299) {
        *outcome = "HTTP status " + std::to_string(result.status);
        return false;
    }
    return true;
}

// Forgets the temporary file of the transfer (it is gone or renamed).
void ForgetPart(const std::string& name)
{
    Downloads& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.partName != name) return;
    if (d.partFolder >= 0) close(d.partFolder);
    d.partFolder = -1;
    d.partName.clear();
}

// At exit: the running transfer ends and its temporary file goes, even
// when nobody stopped the downloads.
void RemovePartAtExit()
{
    Downloads& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    d.stopping = true;
    if (d.transfer != nullptr) HttpFetchLoaded()->wake(d.transfer);
    if (d.partFolder >= 0) unlinkat(d.partFolder, d.partName.c_str(), 0);
}

void WorkerLoop()
{
    Downloads& d = State();
    std::unique_lock<std::mutex> lock(d.lock);
    for (;;) {
        d.wake.wait(lock, [&] { return d.stopping.load() || !d.jobs.empty(); });
        if (d.stopping) return;
        std::function<void()> job = std::move(d.jobs.front());
        d.jobs.pop_front();
        d.busy = true;
        lock.unlock();
        job();
        lock.lock();
        d.busy = false;
    }
}

}  // namespace

int PicturePortFromText(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int port = std::stoi(text);
    return port >= 1 && port <= 65535 ? port : 0;
}

std::string PicturePercentEncodePath(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c != 0 && strchr("-._~/+=", c) != nullptr);
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool PictureLocalFolder(const std::string& folderText, std::string* folder)
{
    // The title folder goes right after the host's "userdata\": a text
    // that does not start with it has no such place.
    if (folderText.compare(0, kUserdataPrefixLength, kUserdataPrefix) != 0) return false;
    // Decoded before the separators are touched: a GB 18030 character may
    // end in the byte of '\'.
    std::optional<std::string> rest =
        CrossGbkToUtf8(folderText.data() + kUserdataPrefixLength, folderText.size() - kUserdataPrefixLength);
    if (!rest) return false;
    std::string path = std::string("userdata/") + kHostTitleFolder + "/" + *rest;
    for (char& c : path)
        if (c == '\\') c = '/';
    while (path.back() == '/') path.pop_back();
    return NormalFolder(path, folder);
}

bool PictureDecodeRemotePath(const std::string& remoteText, std::string* path)
{
    ilong size = ibase64_decode(remoteText.c_str(), ilong(remoteText.size()), nullptr);
    std::string bytes(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) bytes.resize(size_t(ibase64_decode(remoteText.c_str(), ilong(remoteText.size()), &bytes[0])));
    std::optional<std::string> text = CrossGbkToUtf8(bytes.data(), bytes.size());
    if (!text) return false;
    *path = *text;
    return true;
}

std::string PictureUrl(const std::string& server, const std::string& portText, const std::string& path)
{
    int port = PicturePortFromText(portText);
    if (port == 0 || server.empty()) return std::string();
    bool ipv6 = server.find(':') != std::string::npos && server.front() != '[';
    return "http://" + (ipv6 ? "[" + server + "]" : server) + ":" + std::to_string(port) + "/" +
           PicturePercentEncodePath(path);
}

bool PictureBuildSaved(const ctrl_host_picture& offer, const std::string& server, const std::string& localFolder,
                       PictureDownload* out, std::string* why)
{
    out->url = PictureUrl(server, offer.portText, offer.remotePath);
    if (out->url.empty()) {
        *why = "the port text is not a port (or no server is known)";
        return false;
    }
    size_t slash = offer.remotePath.rfind('/');
    std::string name = slash == std::string::npos ? offer.remotePath : offer.remotePath.substr(slash + 1);
    return LocalPath(localFolder, name, &out->localPath, why);
}

bool PictureBuildDownload(const ctrl_host_picture& offer, const std::string& server, const std::string& localFolder,
                          const std::string& pathText, PictureDownload* out, std::string* why)
{
    out->url = PictureUrl(server, offer.portText, pathText);
    if (out->url.empty()) {
        *why = "the port text is not a port (or no server is known)";
        return false;
    }
    return LocalPath(localFolder, b64_decode(pathText.c_str()), &out->localPath, why);
}

bool getUrl(const std::string& localPath, const std::string& url)
{
    ctrl_log("%s %s, %s", "getUrl", localPath.c_str(), url.c_str());
    std::string folderPath, name;
    if (!FileBridgeSplitParent(localPath, &folderPath, &name)) {
        ctrl_log("%s refused a path that is not below the working folder: %s\n", "getUrl", localPath.c_str());
        return false;
    }
    FileBridgeFd folder = FileBridgeOpenFolder(folderPath);
    // The body goes to a partial file beside the picture: only a whole
    // answer replaces it, and a half-written picture is never seen. It is
    // made and recorded under the lock, so a stop or the exit either sees
    // it and removes it or keeps it from being made.
    HostFileWriter writer;
    Downloads& d = State();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.stopping) {
            ctrl_log("%s %s not saved: the downloads stopped\n", "getUrl", url.c_str());
            return false;
        }
        if (folder.valid() && writer.begin(folder.get(), name)) {
            if (d.partFolder >= 0) close(d.partFolder);
            d.partFolder = fcntl(writer.folder(), F_DUPFD_CLOEXEC, 0);
            d.partName = writer.partialName();
        }
    }
    if (!writer.active()) {
        // A link, a folder or a read-only folder in the picture's way.
        const int error = errno;
        ctrl_log("%s %s not saved: %s cannot be written: %s\n", "getUrl", url.c_str(), localPath.c_str(),
                 strerror(error));
        return false;
    }
    const std::string partial = writer.partialName();
    std::string outcome;
    bool ok = Fetch(url, &writer, &outcome);
    if (ok && !writer.commit()) {
        ok = false;
        outcome = std::string("saving the file failed: ") + strerror(errno);
    }
    if (!ok) {
        writer.discard();
        ctrl_log("%s %s not saved: %s\n", "getUrl", url.c_str(), outcome.c_str());
    }
    ForgetPart(partial);
    return ok;
}

int savePictureToLocal(const std::string& url, const std::string& localPath)
{
    ctrl_log("%s requestUrl:%s saveNmae:%s\n", "savePictureToLocal", url.c_str(), localPath.c_str());
    getUrl(localPath, url);
    return 0;
}

void downloadSavedPicture(ctrl_host_picture offer, std::string localFolder)
{
    PictureDownload d;
    std::string why;
    if (!PictureBuildSaved(offer, PictureServerName(), localFolder, &d, &why)) {
        ctrl_log("%s refused the picture: %s\n", "downloadSavedPicture", why.c_str());
        return;
    }
    FileBridgeMakeFolders(localFolder);
    getUrl(d.localPath, d.url);
}

void downloadPicture(ctrl_host_picture offer, std::string localFolder, std::string pathText)
{
    PictureDownload d;
    std::string why;
    if (!PictureBuildDownload(offer, PictureServerName(), localFolder, pathText, &d, &why)) {
        ctrl_log("%s refused the picture: %s\n", "downloadPicture", why.c_str());
        return;
    }
    FileBridgeMakeFolders(localFolder);
    getUrl(d.localPath, d.url);
}

void ClientProcessSaveFile(const ctrl_host_picture& offer)
{
    constexpr const char* kName = "ClientProcessSaveFile";
    size_t slash = offer.remotePath.rfind('/');
    std::string prefix = slash == std::string::npos ? std::string() : offer.remotePath.substr(0, slash + 1);
    std::string dataName = slash == std::string::npos ? offer.remotePath : offer.remotePath.substr(slash + 1);
    ctrl_log("%s prefixPath:%s strDataName:%s\n", kName, prefix.c_str(), dataName.c_str());
    std::string encoded = b64_encode(dataName.data(), dataName.size());
    std::string decoded = b64_decode(encoded.c_str());
    std::string url = PictureUrl(PictureServerName(), offer.portText, prefix + encoded);
    std::string folder;
    if (url.empty() || !PictureLocalFolder(offer.folderText, &folder) || !FileBridgeIsOneComponent(decoded)) {
        ctrl_log("%s refused the picture: bad port, folder or file name\n", kName);
        return;
    }
    FileBridgeMakeFolders(folder);
    std::string savePath = folder + "/" + decoded;
    ctrl_log("%s strUrl:%s strPathData:%s strSavePathName:%s base64DataName:%s strBase64DataNameDec:%s\n", kName,
             url.c_str(), offer.remotePath.c_str(), savePath.c_str(), encoded.c_str(), decoded.c_str());
    savePictureToLocal(url, savePath);
}

std::string PictureServerName() { return qx_rtsp_config_global()->serverName; }

bool PictureDownloadsQueue(const char* who, std::function<void()> download)
{
    Downloads& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.jobs.size() >= PICTURE_MAX_PENDING) {
        ctrl_log("%s refused the picture: %zu offers wait for the download already\n", who, d.jobs.size());
        return false;
    }
    if (!d.worker.joinable()) {
        std::string why;
        if (!ThreadStartQuiet(d.worker, WorkerLoop, &why)) {
            ctrl_log("%s refused the picture: the download worker cannot start: %s\n", who, why.c_str());
            return false;
        }
        if (!d.exitHandler) d.exitHandler = std::atexit(RemovePartAtExit) == 0;
    }
    d.jobs.push_back(std::move(download));
    d.wake.notify_one();
    return true;
}

size_t PictureDownloadsPending()
{
    Downloads& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.jobs.size() + (d.busy ? 1 : 0);
}

void PictureDownloadsStop()
{
    Downloads& d = State();
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopping = true;
        d.jobs.clear();
        if (d.transfer != nullptr) HttpFetchLoaded()->wake(d.transfer);
        d.wake.notify_all();
        worker = std::move(d.worker);
    }
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> guard(d.lock);
    d.stopping = false;
}
