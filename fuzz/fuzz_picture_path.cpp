// Picture-offer path builder: for any offer, as the host-message reader
// reads it (type 34 forced into the header unless it says 30), and any
// type-34 path text, an accepted download asks the stream's server, at a
// port from 1 to 65535, for a percent-encoded path, and saves below the
// title folder in userdata through single path components only.
#include <cstring>

#include <vector>

#include "control/files/file_bridge_paths.h"
#include "control/files/picture_download.h"
#include "control/message/ctrl_host_msg.h"
#include "fuzz/fuzz_input.h"

namespace {

// The server host handed to every builder; CheckUrl requires each URL to start with it.
const std::string kServer = "127.0.0.1";

void CheckUrl(const std::string& url)
{
    const std::string head = "http://" + kServer + ":";
    FUZZ_CHECK(url.compare(0, head.size(), head) == 0);
    size_t slash = url.find('/', head.size());
    FUZZ_CHECK(slash != std::string::npos);
    const int port = PicturePortFromText(url.substr(head.size(), slash - head.size()));
    FUZZ_CHECK(port >= 1 && port <= 65535);
    for (size_t i = slash; i < url.size(); i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '@' && c != ':' && c != '\\');
    }
}

void CheckLocal(const std::string& localPath, const std::string& folder)
{
    // Comparing one byte past the folder demands a '/' right after it, so folder "userdata/a" does
    // not accept "userdata/ab/x".
    FUZZ_CHECK(localPath.compare(0, folder.size() + 1, folder + "/") == 0);
    std::vector<std::string> parts;
    FUZZ_CHECK(FileBridgeSplitRelative(localPath, &parts));
    for (const std::string& p : parts) FUZZ_CHECK(FileBridgeIsOneComponent(p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const std::string pathText = in.run8();
    size_t length = 0;
    const uint8_t* message = in.take(in.left(), &length);
    std::vector<uint8_t> bytes(message, message + length);
    // Byte 2 holds the message type: anything but SAVEPICTURE_S2C becomes SAVEPICTURE2_S2C, so
    // every parse the reader accepts must be a picture offer.
    if (bytes.size() > 2 && bytes[2] != SDL_EVENT_MSGTYPE_SAVEPICTURE_S2C)
        bytes[2] = SDL_EVENT_MSGTYPE_SAVEPICTURE2_S2C;
    ctrl_host_message parsed;
    if (ctrl_parse_host_message(bytes.data(), bytes.size(), &parsed) < 0) return 0;
    FUZZ_CHECK(parsed.kind == CTRL_HOST_SAVEPICTURE);
    const ctrl_host_picture& offer = parsed.picture;
    // Each text field is bounded by the gap between its offset and the next in the fixed-size
    // offer.
    FUZZ_CHECK(offer.portText.size() <= PICTURE_REMOTE_OFFSET - PICTURE_PORT_OFFSET);
    FUZZ_CHECK(offer.remotePath.size() <= PICTURE_FOLDER_OFFSET - PICTURE_REMOTE_OFFSET);
    FUZZ_CHECK(offer.folderText.size() <= PICTURE_OFFER_SIZE - PICTURE_FOLDER_OFFSET);

    std::string folder;
    // A refused folder ends the run; an accepted one must start "userdata\" and come back in '/'
    // form with at least two components.
    if (!PictureLocalFolder(offer.folderText, &folder)) return 0;
    FUZZ_CHECK(offer.folderText.compare(0, 9, "userdata\\") == 0);
    FUZZ_CHECK(folder.compare(0, 9, "userdata/") == 0);
    std::vector<std::string> parts;
    FUZZ_CHECK(FileBridgeSplitRelative(folder, &parts) && parts.size() >= 2);

    PictureDownload d;
    std::string why;
    // Three builds share d and why: the saved path, the decoded remote path, and the fuzzed path
    // text; each success gets the same URL and local checks.
    if (PictureBuildSaved(offer, kServer, folder, &d, &why)) {
        CheckUrl(d.url);
        CheckLocal(d.localPath, folder);
    }
    std::string remote;
    if (PictureDecodeRemotePath(offer.remotePath, &remote) &&
        PictureBuildDownload(offer, kServer, folder, remote, &d, &why)) {
        CheckUrl(d.url);
        CheckLocal(d.localPath, folder);
    }
    if (PictureBuildDownload(offer, kServer, folder, pathText, &d, &why)) {
        CheckUrl(d.url);
        CheckLocal(d.localPath, folder);
    }
    return 0;
}
