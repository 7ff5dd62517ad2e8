// Pictures come byte for byte from a local HTTP server (Python's
// http.server); a 404, a dropped connection, a cut body, a body past the
// limit or a disk near its floor leave no file. Host texts cannot steer
// the request elsewhere or the file out of the working folder. Offers share
// one download worker, which a stop ends at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/driver_entries.h"
#include "common/sha256_peers.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "control/desktop/cross_bridge.h"
#include "control/channel/input_block.h"
#include "control/message/ctrl_b64.h"
#include "control/message/ctrl_host_msg.h"
#include "control/desktop/host_message_handler.h"
#include "control/files/file_bridge.h"
#include "control/files/http_fetch.h"
#include "control/files/picture_download.h"
#include "system/disk_room.h"
#include "state/host_files/host_file_writer.h"
#include "state/qx_rtsp_config.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/file_bridge_messages.h"
#include "common/no_threads_child.h"
#include "client/control/picture_http_fixture.h"
#include "client/control/silent_peer.h"

namespace {

using fbmsg::Picture;

const std::string kTitle = "鹤汀9";

// An offer as the host-message reader hands it on.
ctrl_host_picture Offer(const uint8_t* bytes, size_t length)
{
    ctrl_host_message m;
    ctrl_parse_host_message(bytes, length, &m);
    return m.picture;
}
ctrl_host_picture Offer(const fbmsg::Bytes& bytes) { return Offer(bytes.data(), bytes.size()); }

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The file once it exists (a detached download writes it aside and renames
// it into place), empty when it does not come.
std::string AwaitFile(const std::string& path)
{
    struct stat st;
    return wait_until([&] { return stat(path.c_str(), &st) == 0; }) ? ReadFile(path) : "";
}

// True once the log holds the line.
bool AwaitLog(const std::string& line)
{
    return wait_until([&] { return LogCapture::Count(line) > 0; });
}

// True once `ready` holds, within the shared bound.
template <typename Ready>
bool Await(Ready ready)
{
    return wait_until(ready);
}

// Threads of this process.
size_t Threads() { return Entries("/proc/self/task").size(); }

TEST(PictureTexts, PortsFoldersAndUrls)
{
    struct Port {
        const char* text;
        int port;
    };
    for (const Port& p : std::vector<Port>{{"8080", 8080},
                                           {"1", 1},
                                           {"65535", 65535},
                                           {"0", 0},
                                           {"65536", 0},
                                           {"80@evil.example", 0},
                                           {"80/x", 0},
                                           {"+80", 0},
                                           {" 80", 0},
                                           {"", 0},
                                           {"-1", 0},
                                           {"999999", 0},
                                           {"0x50", 0}})
        EXPECT_EQ(PicturePortFromText(p.text), p.port) << p.text;

    struct Folder {
        std::string text;
        std::string folder;  // empty: refused
    };
    const std::vector<Folder> folders = {
        {"userdata\\screenshot\\dcim", "userdata/" + kTitle + "/screenshot/dcim"},
        {"userdata\\screenshot\\", "userdata/" + kTitle + "/screenshot"},
        {"userdata\\", "userdata/" + kTitle},
        {"userdata\\\x81\x5c\\x", "userdata/" + kTitle + "/乗/x"},  // a GB 18030 byte that is '\'
        {"userdat", ""},                                            // shorter than the prefix
        {"", ""},
        {"other\\x", ""},
        {"USERDATA\\x", ""},
        {"userdata\\..\\..\\x", ""},
        {"userdata\\a\\\\b", ""},
        {"userdata\\a/../../b", ""},
        {"userdata\\\x81", ""},  // not GB 18030
    };
    for (const Folder& f : folders) {
        std::string folder;
        EXPECT_EQ(PictureLocalFolder(f.text, &folder), !f.folder.empty()) << f.text;
        if (!f.folder.empty()) {
            EXPECT_EQ(folder, f.folder) << f.text;
        }
    }

    EXPECT_EQ(PictureUrl("127.0.0.1", "8080", "img/a b?.png#x"), "http://127.0.0.1:8080/img/a%20b%3F.png%23x");
    EXPECT_EQ(PictureUrl("127.0.0.1", "8080", "cGljLnBuZw=="), "http://127.0.0.1:8080/cGljLnBuZw==");
    EXPECT_EQ(PictureUrl("127.0.0.1", "8080", "a@b:c/%2e"), "http://127.0.0.1:8080/a%40b%3Ac/%252e");
    EXPECT_EQ(PictureUrl("::1", "81", "p"), "http://[::1]:81/p");
    EXPECT_EQ(PictureUrl("127.0.0.1", "80@evil.example", "p"), "");
}

// The fetch module beside the program hands out a record with every entry
// set: the download calls them as they are.
TEST(PictureFetchModule, EveryEntryOfItsRecordIsSet)
{
    const HttpFetchFunctions* fetch = HttpFetchLoad();
    ASSERT_NE(fetch, nullptr);
    ExpectRecordFilled(*fetch, &HttpFetchFunctions::get, &HttpFetchFunctions::wake);
}

TEST(PictureTexts, FileNamesMustBeOneComponent)
{
    const std::string folder = "userdata/" + kTitle;
    struct Case {
        std::string name;  // the name the host means
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"pic.png", true}, {"存档 1.png", true}, {"..", false},       {".", false},
        {"", false},       {"a\\b.png", false},  {"../x.png", false}, {std::string("a\0b", 3), false}};
    for (const Case& c : cases) {
        PictureDownload d;
        std::string why;
        // Type 30: the name follows the remote path's last '/'.
        fbmsg::Bytes saved = Picture(30, "8080", "img/" + c.name, "userdata\\");
        if (c.name.find('/') == std::string::npos && c.name.find('\0') == std::string::npos) {
            EXPECT_EQ(PictureBuildSaved(Offer(saved), "127.0.0.1", folder, &d, &why), c.accepted) << c.name;
        }
        // Type 34: the name is the path text in the file-body Base64.
        fbmsg::Bytes offer = Picture(34, "8080", "", "userdata\\");
        const std::string pathText = b64_encode(c.name.data(), c.name.size());
        EXPECT_EQ(PictureBuildDownload(Offer(offer), "127.0.0.1", folder, pathText, &d, &why), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(d.localPath, folder + "/" + c.name);
            EXPECT_EQ(d.url, "http://127.0.0.1:8080/" + pathText);
        }
    }
    // The remote path of a type-34 offer: standard Base64 of GB 18030.
    std::string path;
    ASSERT_TRUE(PictureDecodeRemotePath(fbmsg::StandardBase64("img/\xb4\xe6\xb5\xb5"), &path));
    EXPECT_EQ(path, "img/存档");
    EXPECT_FALSE(PictureDecodeRemotePath(fbmsg::StandardBase64("\x81"), &path));
}

class PictureDownloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cwd_.entered());
        ASSERT_TRUE(http_.start(served_.path(), {"pics/shot.png", "other.png", "cGljLnBuZw=="}));
        qx_rtsp_config_global()->serverName = "127.0.0.1";
        ASSERT_EQ(mkdir_recursive_utf8("userdata/" + kTitle + "/shots"), 0);
    }
    void TearDown() override
    {
        PictureDownloadsStop();
        DiskSetMinFreeBytes(kDiskMinFreeBytes);
    }
    std::string Served(const std::string& name) { return ReadFile(served_.file(name)); }
    TempDir work_;
    TempDir served_;
    WorkingFolder cwd_{work_.path()};
    PictureHttpFixture http_;
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(PictureDownloads, APictureArrivesByteForByteAndFailuresLeaveNothing)
{
    const std::string base = "http://127.0.0.1:" + http_.portText() + "/";
    const std::string folder = "userdata/" + kTitle + "/shots";
    const std::string png = Served("pics/shot.png");
    ASSERT_EQ(png.substr(1, 3), "PNG");

    ASSERT_TRUE(getUrl(folder + "/shot.png", base + "pics/shot.png"));
    EXPECT_EQ(peer::coreutils_sha256(ReadFile(work_.file(folder + "/shot.png"))), peer::python_sha256(png));

    // Each failure keeps the earlier picture of that name as it was, and no
    // temporary file stays behind.
    for (const std::string path : {"missing.png", "drop/x.png", "half/pics/shot.png"}) {
        EXPECT_FALSE(getUrl(folder + "/shot.png", base + path)) << path;
        EXPECT_FALSE(getUrl(folder + "/new.png", base + path)) << path;
        EXPECT_EQ(Entries(work_.file(folder)), std::vector<std::string>{"shot.png"}) << path;
        EXPECT_TRUE(ReadFile(work_.file(folder + "/shot.png")) == png) << path;
    }
    // Nothing listens on a port the server no longer has.
    EXPECT_FALSE(getUrl(folder + "/new.png", "http://127.0.0.1:1/x"));
    EXPECT_EQ(Entries(work_.file(folder)), std::vector<std::string>{"shot.png"});

    // Paths that leave the working folder are refused before any request.
    ASSERT_TRUE(http_.settle());
    const size_t asked = http_.requests().size();
    for (const std::string bad : {"../x.png", "/tmp/x.png", "userdata/../../x.png", "userdata//x.png"})
        EXPECT_FALSE(getUrl(bad, base + "pics/shot.png")) << bad;
    EXPECT_EQ(http_.requests().size(), asked);
}

TEST_F(PictureDownloads, LinksInTheFolderAreNotFollowed)
{
    TempDir outside;
    ASSERT_EQ(symlink(outside.path().c_str(), work_.file("userdata/" + kTitle + "/linked").c_str()), 0);
    const std::string url = "http://127.0.0.1:" + http_.portText() + "/pics/shot.png";
    // Each picture refused by its name (a link, a folder in its way) says so
    // in the log, once.
    ASSERT_EQ(mkdir(work_.file("userdata/" + kTitle + "/taken.png").c_str(), 0755), 0);
    for (const std::string& path : {"userdata/" + kTitle + "/linked/shot.png", "userdata/" + kTitle + "/taken.png"}) {
        LogCapture::Clear();
        EXPECT_FALSE(getUrl(path, url)) << path;
        EXPECT_EQ(LogCapture::CountContaining("getUrl " + url + " not saved: " + path + " cannot be written: "), 1)
            << path;
    }
    // A whole download below the link makes no folder through it either.
    downloadSavedPicture(Offer(Picture(30, http_.portText(), "pics/shot.png", "userdata\\linked\\deeper")),
                         "userdata/" + kTitle + "/linked/deeper");
    EXPECT_TRUE(Entries(outside.path()).empty());
}

TEST_F(PictureDownloads, OffersDownloadOnTheWorker)
{
    // Type 34: the remote path is standard Base64 of the path text, which
    // names the file in the file-body Base64 ("pic.png").
    const std::string pathText = b64_encode("pic.png", 7);
    ASSERT_EQ(pathText, "cGljLnBuZw==");
    fbmsg::Bytes offer = Picture(34, http_.portText(), fbmsg::StandardBase64(pathText), "userdata\\screenshot\\dcim");
    ctrl_host_picture parsed = Offer(offer);
    CrossDownloadPicture(parsed);
    parsed = ctrl_host_picture{};  // the caller's offer changes at once
    const std::string got = AwaitFile(work_.file("userdata/" + kTitle + "/screenshot/dcim/pic.png"));
    EXPECT_TRUE(got == Served("cGljLnBuZw==")) << got.size();

    // Type 30 after the save alert's OK: the remote path ends the URL as sent.
    CrossSetInputBlocked(true);
    fbmsg::Bytes saved = Picture(30, http_.portText(), "pics/shot.png", "userdata\\saved");
    CrossSaveToUserData(Offer(saved));
    EXPECT_FALSE(CrossInputBlocked());
    EXPECT_TRUE(AwaitFile(work_.file("userdata/" + kTitle + "/saved/shot.png")) == Served("pics/shot.png"));

    // Refused offers start nothing: a short folder text, a port with a
    // host in it, a name that climbs out.
    ASSERT_TRUE(http_.settle());
    const size_t asked = http_.requests().size();
    for (const fbmsg::Bytes& bad :
         {Picture(34, http_.portText(), fbmsg::StandardBase64(pathText), "userdat"),
          Picture(34, http_.portText() + "@192.0.2.1", fbmsg::StandardBase64(pathText), "userdata\\x"),
          Picture(34, http_.portText(), fbmsg::StandardBase64(b64_encode("../up.png", 9)), "userdata\\x"),
          Picture(30, http_.portText(), "pics/..", "userdata\\x")}) {
        if (bad[2] == 34) CrossDownloadPicture(Offer(bad));
        else CrossSaveToUserData(Offer(bad));
    }
    const fbmsg::Bytes whole = Picture(34, http_.portText(), fbmsg::StandardBase64(pathText), "userdata\\x");
    CrossDownloadPicture(Offer(whole.data(), 8));  // cut short
    EXPECT_TRUE(
        AwaitLog("downloadPicture refused the picture: the port text is not a port (or no server is "
                 "known)\n"));
    EXPECT_TRUE(AwaitLog("downloadPicture refused the picture: the file name is not a single path component\n"));
    EXPECT_TRUE(AwaitLog("downloadSavedPicture refused the picture: the file name is not a single path component\n"));
    EXPECT_EQ(LogCapture::Count("CrossDownloadPicture refused a folder that is not below userdata\n"), 2);
    EXPECT_EQ(http_.requests().size(), asked);
}

// A host that accepts and never answers holds the one worker; offers past
// PICTURE_MAX_PENDING are refused with one line each and start no thread,
// and a stop ends the held transfer at once, its temporary file removed.
TEST_F(PictureDownloads, OffersShareOneWorkerAndTheRestAreRefused)
{
    SilentPeer silent;
    ASSERT_GT(silent.port(), 0);
    const std::string pathText = b64_encode("pic.png", 7);
    const fbmsg::Bytes offer =
        Picture(34, std::to_string(silent.port()), fbmsg::StandardBase64(pathText), "userdata\\silent");
    const std::string folder = work_.file("userdata/" + kTitle + "/silent");
    const size_t before = Threads();
    sdlmsg_client_replay_callback(offer.data(), int(offer.size()));
    // The worker holds the first offer once its temporary file is there.
    ASSERT_TRUE(Await([&] { return Entries(folder).size() == 1; }));
    constexpr int kOffers = 300;
    for (int i = 1; i < kOffers; i++) sdlmsg_client_replay_callback(offer.data(), int(offer.size()));

    EXPECT_EQ(PictureDownloadsPending(), PICTURE_MAX_PENDING + 1);
    EXPECT_LE(Threads(), before + 1);
    EXPECT_EQ(LogCapture::Count("CrossDownloadPicture refused the picture: " + std::to_string(PICTURE_MAX_PENDING) +
                                " offers wait for the download already\n"),
              kOffers - 1 - int(PICTURE_MAX_PENDING));
    PictureDownloadsStop();
    EXPECT_EQ(PictureDownloadsPending(), 0u);
    EXPECT_TRUE(Entries(folder).empty());
    EXPECT_EQ(LogCapture::Count("getUrl http://127.0.0.1:" + std::to_string(silent.port()) + "/" + pathText +
                                " not saved: the downloads stopped\n"),
              1);
    EXPECT_LE(Threads(), before);

    // A later offer starts a worker again.
    sdlmsg_client_replay_callback(offer.data(), int(offer.size()));
    EXPECT_TRUE(Await([&] { return Entries(folder).size() == 1; }));
    PictureDownloadsStop();
    EXPECT_TRUE(Entries(folder).empty());
}

// A player's burst of offers, to a server that answers at once, is saved
// whole: none is refused (the queue once held 8 and dropped the rest).
TEST_F(PictureDownloads, ABurstOfOffersIsSavedWhole)
{
    EXPECT_EQ(PICTURE_MAX_PENDING, 64u);
    constexpr int kBurst = 20;
    std::vector<std::string> names;
    for (int i = 0; i < kBurst; i++) {
        names.push_back("burst" + std::to_string(i) + ".png");
        const std::string pathText = b64_encode(names.back().data(), names.back().size());
        ASSERT_EQ(pathText.find('/'), std::string::npos);
        served_.Write(pathText, "picture " + std::to_string(i));
    }
    for (const std::string& name : names) {
        const std::string pathText = b64_encode(name.data(), name.size());
        const fbmsg::Bytes offer =
            Picture(34, http_.portText(), fbmsg::StandardBase64(pathText), "userdata\\screenshot\\burst");
        sdlmsg_client_replay_callback(offer.data(), int(offer.size()));
    }
    const std::string folder = work_.file("userdata/" + kTitle + "/screenshot/burst/");
    for (int i = 0; i < kBurst; i++)
        EXPECT_EQ(AwaitFile(folder + names[i]), "picture " + std::to_string(i)) << names[i];
    EXPECT_TRUE(Await([] { return PictureDownloadsPending() == 0; }));
    EXPECT_EQ(Entries(folder).size(), size_t(kBurst));
    for (const std::string& line : LogCapture::Take()) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

// A body past PICTURE_MAX_BODY_BYTES, announced or only counted, is
// refused; so is any body when the disk would keep less than its floor
// free. Each leaves no file and one line.
TEST_F(PictureDownloads, ABodyPastTheLimitOrTheDiskFloorLeavesNothing)
{
    ASSERT_EQ(PICTURE_MAX_BODY_BYTES, uint64_t(32) << 20);
    const std::string exact(PICTURE_MAX_BODY_BYTES, 'p');
    served_.Write("exact.bin", exact);
    served_.Write("big.bin", exact + "q");
    const std::string base = "http://127.0.0.1:" + http_.portText() + "/";
    const std::string folder = "userdata/" + kTitle + "/shots";
    const uint64_t high = uint64_t(1) << 62;
    struct Case {
        std::string path;
        uint64_t floor;
        std::string why;  // empty: kept
    };
    const std::vector<Case> cases = {
        {"big.bin", kDiskMinFreeBytes, "the body passes 33554432 bytes"},           // announced
        {"nolength/big.bin", kDiskMinFreeBytes, "the body passes 33554432 bytes"},  // counted
        {"nolength/exact.bin", kDiskMinFreeBytes, ""},
        {"pics/shot.png", high, "the disk would keep less than " + std::to_string(high) + " bytes free"},
    };
    for (const Case& c : cases) {
        DiskSetMinFreeBytes(c.floor);
        const bool saved = getUrl(folder + "/got.bin", base + c.path);
        DiskSetMinFreeBytes(kDiskMinFreeBytes);
        if (c.why.empty()) {
            EXPECT_TRUE(saved) << c.path;
            EXPECT_TRUE(ReadFile(work_.file(folder + "/got.bin")) == exact) << c.path;
            EXPECT_EQ(unlink(work_.file(folder + "/got.bin").c_str()), 0);
        } else {
            EXPECT_FALSE(saved) << c.path;
            EXPECT_EQ(LogCapture::Count("getUrl " + base + c.path + " not saved: " + c.why + "\n"), 1) << c.path;
        }
        EXPECT_TRUE(Entries(work_.file(folder)).empty()) << c.path;
    }
}

// A process killed while it writes a picture leaves the earlier picture
// whole and a partial file beside it, which the next start removes. Forks,
// so it is left out under ThreadSanitizer.
TEST(PictureKillDeathTest, AKilledDownloadKeepsTheEarlierPictureAndTheStartRemovesThePartial)
{
    TempDir work;
    WorkingFolder cwd(work.path());
    ASSERT_TRUE(cwd.entered());
    const std::string folder = "userdata/" + kTitle + "/shots";
    ASSERT_EQ(mkdir_recursive_utf8(folder), 0);
    const std::string earlier = work.Write(folder + "/shot.png", "the earlier picture");
    SilentPeer silent;  // takes the request and never answers
    ASSERT_GT(silent.port(), 0);
    const pid_t child = fork();
    if (child == 0) {
        getUrl(folder + "/shot.png", "http://127.0.0.1:" + std::to_string(silent.port()) + "/shot.png");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    auto partials = [&] {
        size_t n = 0;
        for (const std::string& name : Entries(work.file(folder))) n += HostFileIsPartialName(name);
        return n;
    };
    const bool writing = Await([&] { return partials() == 1; });
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(writing);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(earlier), "the earlier picture");
    EXPECT_EQ(FileBridgeRemoveLeftovers(), 1u);
    EXPECT_EQ(partials(), 0u);
    EXPECT_EQ(ReadFile(earlier), "the earlier picture");
}

// Where no thread can start, an offer is refused with one line: the
// process goes on (it used to end on the uncaught error). Forks, so it is
// left out under ThreadSanitizer.
using PictureWorkerDeathTest = PictureDownloads;
TEST_F(PictureWorkerDeathTest, AWorkerThatCannotStartRefusesTheOffer)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    PictureDownloadsStop();
    const fbmsg::Bytes offer =
        Picture(34, http_.portText(), fbmsg::StandardBase64(b64_encode("pic.png", 7)), "userdata\\x");
    const int status = RunWithoutThreads([&] {
        for (int i = 0; i < 2; i++) sdlmsg_client_replay_callback(offer.data(), int(offer.size()));
        return LogCapture::Count(
            "CrossDownloadPicture refused the picture: the download worker cannot start: "
            "Resource temporarily unavailable\n");
    });
    EXPECT_EQ(status, 2);
}

}  // namespace
