// Pictures the game host offers for saving (host messages 30 and 34):
// fetched with one HTTP GET from the host's own HTTP service and saved
// below the working folder, in the folder the host names.
//
// The offer is read once, by the host-message reader
// (control/message/ctrl_host_msg.h, which holds its layout), and handed on
// parsed (`ctrl_host_picture`): its port text, remote path text and
// host-side folder text.
//
// Nothing from the host is trusted: the folder must start with
// "userdata\\" and every folder and file name must be one path component;
// the port must be a number from 1 to 65535 and the path is
// percent-encoded, so the request goes to the stream's server and
// nowhere else. A download is written to a partial file
// (state/host_files/host_file_writer.h) that replaces the picture only when the
// transfer ended with a 2xx status and the file reached the disk.
//
// A host's offers cost a bounded amount: one download worker runs them one
// after another, at most PICTURE_MAX_PENDING wait for it and any offer
// past that is refused with one line; a body past PICTURE_MAX_BODY_BYTES,
// or one that would leave less than the disk floor (system/disk_room.h) free,
// is refused and its temporary file removed; a transfer ends after
// PICTURE_TRANSFER_TIMEOUT_S at the latest, and at once when the downloads
// are stopped.
//
// The builders are pure functions. Threads: the offers are queued from the
// control thread (type 34) and the main thread (the save alert's OK); the
// worker runs the downloads, each with its own copies; the start-up stops
// the worker at the end. The worker's state is guarded by one mutex in
// picture_download.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "control/message/ctrl_host_msg.h"

// Offers that may wait for the download worker (besides the one it runs).
// A waiting offer costs about 1 KiB; a player's burst of screenshots is a
// few dozen at most, while a flood of offers stays bounded.
constexpr size_t PICTURE_MAX_PENDING = 64;
// The largest picture body kept.
constexpr uint64_t PICTURE_MAX_BODY_BYTES = uint64_t(32) << 20;
// The longest one transfer may take, however slowly the host trickles.
constexpr long PICTURE_TRANSFER_TIMEOUT_S = 300;

// The port text as a number from 1 to 65535 (decimal digits only), or 0.
int PicturePortFromText(const std::string& text);
// Percent-encodes every byte of a URL path except letters, digits,
// "-._~", "/", "+" and "=" (the Base64 names the host serves).
std::string PicturePercentEncodePath(const std::string& path);
// The local folder (UTF-8, '/' separators, relative to the working
// folder) for a host folder text: "userdata\\" followed by the title
// folder and the rest of the text. False when the text does not start
// with "userdata\\", does not decode as GB 18030, or a name in it is not
// one path component.
bool PictureLocalFolder(const std::string& folderText, std::string* folder);
// The remote path of a type-34 offer: the text decoded as standard Base64
// (characters outside it skipped), then from GB 18030 to UTF-8.
bool PictureDecodeRemotePath(const std::string& remoteText, std::string* path);
// "http://" + server (bracketed when it is an IPv6 address) + ":" + port +
// "/" + the percent-encoded path; empty when the port text is no port or
// the server name is empty.
std::string PictureUrl(const std::string& server, const std::string& portText, const std::string& path);

// What one download fetches and where it lands.
struct PictureDownload {
    std::string url;
    std::string localPath;  // local folder + "/" + file name
};
// Type 30: the remote path as sent ends the URL; the file name is what
// follows its last '/'. False (with *why) when something is refused.
bool PictureBuildSaved(const ctrl_host_picture& offer, const std::string& server, const std::string& localFolder,
                       PictureDownload* out, std::string* why);
// Type 34: the decoded remote path ends the URL; the file name is that
// path decoded with the file-body Base64 variant.
bool PictureBuildDownload(const ctrl_host_picture& offer, const std::string& server, const std::string& localFolder,
                          const std::string& pathText, PictureDownload* out, std::string* why);

// One GET of the URL into the file at the relative local path (its folder
// must exist), through a temporary file beside it. True only when the
// picture was saved; a transfer error, a status outside 2xx, a body past
// the limit, a full disk or a stop leave no file behind (and an earlier
// picture of that name untouched), with one line saying why.
bool getUrl(const std::string& localPath, const std::string& url);
// Logs the request and calls getUrl; returns 0.
int savePictureToLocal(const std::string& url, const std::string& localPath);

// The downloads, run by the worker with their own copies: type 30 after
// the save alert's OK, type 34 without asking. The local folder is created
// first.
void downloadSavedPicture(ctrl_host_picture offer, std::string localFolder);
void downloadPicture(ctrl_host_picture offer, std::string localFolder, std::string pathText);
// A third variant (nothing in the client calls it): the remote file name
// is Base64-encoded (file-body variant) in the URL.
void ClientProcessSaveFile(const ctrl_host_picture& offer);

// The stream's server name, which every picture URL points at.
std::string PictureServerName();

// Hands one download to the worker, starting the worker when none runs.
// False, with one line naming `who`, when PICTURE_MAX_PENDING downloads
// wait already or the worker cannot start; the download is then dropped.
bool PictureDownloadsQueue(const char* who, std::function<void()> download);
// Downloads queued or running.
size_t PictureDownloadsPending();
// Drops the waiting downloads, cancels the running transfer (its temporary
// file is removed) and joins the worker; returns at once when none runs.
// A later offer starts a new worker. The start-up calls it at the end; at
// exit the running transfer's temporary file is removed even without it.
void PictureDownloadsStop();
