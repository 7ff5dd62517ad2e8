// Exported game files land byte for byte in the folder their flags choose
// below the working folder (without a folder flag below the user-data
// folder, never among the working folder's own files); names that would
// leave it, links, short data, reopened names, too many open exports, files
// past their size limit and a disk near its floor are handled without
// writing anywhere else. A file is replaced whole or not at all: a refused,
// failed, unfinished or killed export leaves the earlier copy, and the next
// start removes what a killed one left. A session's files, bytes and
// folders are capped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/sha256_peers.h"
#include "common/temp_dir.h"
#include "control/desktop/cross_bridge.h"
#include "control/files/file_bridge.h"
#include "control/files/file_bridge_paths.h"
#include "control/files/file_export.h"
#include "system/disk_room.h"
#include "state/host_files/host_file_writer.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/file_bridge_messages.h"

namespace {

using fbmsg::Export;

const std::string kTitle = "鹤汀9";
// Where an export without folder flags and account lands.
const std::string kPlain = "userdata/" + kTitle + "/";

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The partial files in a folder.
std::vector<std::string> Partials(const std::string& folder)
{
    std::vector<std::string> names;
    for (const std::string& n : Entries(folder))
        if (HostFileIsPartialName(n)) names.push_back(n);
    return names;
}

class FileExport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cwd_.entered()); }
    void TearDown() override
    {
        FileExportCloseAll();
        FileExportSetMaxFileBytes(FILE_EXPORT_MAX_FILE_BYTES);
        FileExportSetMaxSessionBytes(FILE_EXPORT_MAX_SESSION_BYTES);
        DiskSetMinFreeBytes(kDiskMinFreeBytes);
    }
    void Send(const fbmsg::Bytes& m) { Deliver(m.data(), m.size()); }
    // As the host-message handler hands it on: read once, then to the bridge.
    static void Deliver(const uint8_t* bytes, size_t length)
    {
        ctrl_host_message parsed;
        if (ctrl_parse_host_message(bytes, length, &parsed) < 0) return;
        ASSERT_EQ(parsed.kind, CTRL_HOST_EXPORTFILE);
        ClientProcessExportFileMsg(parsed);
    }
    // Open, the data in pieces of at most 700 bytes, close.
    void SendFile(const std::string& name, const std::string& account, uint32_t flags, const std::string& data)
    {
        Send(Export(FILE_EXPORT_OPEN, name, account, flags));
        for (size_t at = 0; at < data.size(); at += 700)
            Send(Export(FILE_EXPORT_DATA, name, account, flags, data.substr(at, 700)));
        Send(Export(FILE_EXPORT_CLOSE, name, account, flags));
    }
    TempDir work_;
    WorkingFolder cwd_{work_.path()};
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(FileExport, FlagsChooseTheFolderAndTheBytesArriveWhole)
{
    std::mt19937 rng(7);
    const std::string data = peer::random_bytes(rng, 2500);
    struct Case {
        uint32_t flags;
        std::string account;
        std::string path;
    };
    const std::vector<Case> cases = {
        {6, "abc", "userdata/" + kTitle + "/abc/save.dat"},
        {2, "abc", "userdata/" + kTitle + "/save.dat"},
        {8, "", "facedata/save.dat"},
        {16, "", "selfiedata/LightSettings/save.dat"},
        {2 | 8 | 16, "", "userdata/" + kTitle + "/save.dat"},  // the first of 2, 8, 16 decides
        // Without a folder flag: below the user-data folder, in the
        // account's folder when the account is one path component.
        {0, "", "userdata/" + kTitle + "/save.dat"},
        {0, "abc", "userdata/" + kTitle + "/abc/save.dat"},
        {4, "abc", "userdata/" + kTitle + "/abc/save.dat"},
        {0, "..", "userdata/" + kTitle + "/save.dat"},
        {1 | 32, "", "userdata/" + kTitle + "/save.dat"},
    };
    const std::string digest = peer::coreutils_sha256(data);
    ASSERT_NE(digest, "");
    for (const Case& c : cases) {
        SendFile("save.dat", c.account, c.flags, data);
        EXPECT_EQ(peer::python_sha256(ReadFile(work_.file(c.path))), digest) << c.path;
        // Rows share paths: each row finds only what it wrote.
        unlink(work_.file(c.path).c_str());
    }
    EXPECT_EQ(FileExportOpenCount(), 0u);

    // GB 18030 names are written in UTF-8; 存档 and 乗 (whose second byte is '\').
    SendFile("\xb4\xe6\xb5\xb5.dat", "\x81\x5c", 6, "gb");
    EXPECT_EQ(ReadFile(work_.file("userdata/" + kTitle + "/乗/存档.dat")), "gb");
    EXPECT_GT(LogCapture::Count("ClientProcessExportFileMsg exportstate:0 datName:save.dat dirFlag:6 "
                                "accountName:abc\n"),
              0);
}

TEST_F(FileExport, NamesThatAreNotOneComponentAreRefused)
{
    TempDir outside;
    struct Case {
        std::string name;
        std::string account;
        uint32_t flags;
    };
    const std::string up = "../../../../../../../.." + outside.path();
    const std::vector<Case> cases = {
        {up + "/evil.dat", "", 0},
        {"../evil.dat", "", 0},
        {"a/evil.dat", "", 0},
        {"a\\evil.dat", "", 0},
        {"..", "", 0},
        {".", "", 0},
        {"", "", 0},
        {"ok.dat", "..", 6},
        {"ok.dat", "../..", 6},
        {"ok.dat", up, 6},
        {"ok.dat", "", 6},  // the account folder would be missing
        {"\x81", "", 0},    // not GB 18030
    };
    for (const Case& c : cases) {
        Send(Export(FILE_EXPORT_OPEN, c.name, c.account, c.flags));
        Send(Export(FILE_EXPORT_DATA, c.name, c.account, c.flags, "bad"));
        Send(Export(FILE_EXPORT_CLOSE, c.name, c.account, c.flags));
        EXPECT_EQ(FileExportOpenCount(), 0u) << c.name << " / " << c.account;
    }
    EXPECT_FALSE(Exists(outside.file("evil.dat")));
    EXPECT_FALSE(Exists(work_.file("../evil.dat")));
    EXPECT_FALSE(Exists(work_.file("userdata/" + kTitle + "/ok.dat")));
    EXPECT_FALSE(Exists(work_.file("ok.dat")));
    EXPECT_FALSE(Exists(work_.file(kPlain + "evil.dat")));
    EXPECT_GE(LogCapture::Count("ClientProcessExportFileMsg refused an export whose file or account name is not a "
                                "single path component\n"),
              int(cases.size()));
    // The account is only a folder with flags 2 and 4: else it is not used.
    SendFile("fine.dat", "..", 8, "ok");
    EXPECT_EQ(ReadFile(work_.file("facedata/fine.dat")), "ok");
}

TEST_F(FileExport, LinksAreNeverFollowed)
{
    TempDir outside;
    const std::string target = outside.Write("victim", "precious");
    // A link as the file itself, and a link as one of the folders.
    ASSERT_EQ(mkdir(work_.file("facedata").c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), work_.file("facedata/save.dat").c_str()), 0);
    ASSERT_EQ(mkdir(work_.file("userdata").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), work_.file("userdata/" + kTitle).c_str()), 0);

    SendFile("save.dat", "", 8, "overwritten");
    SendFile("plain.dat", "", 0, "escaped");
    SendFile("other.dat", "", 2, "escaped");
    SendFile("third.dat", "abc", 6, "escaped");
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_FALSE(Exists(outside.file("other.dat")));
    EXPECT_FALSE(Exists(outside.file("plain.dat")));
    // Not even the account's folder is made through the link.
    EXPECT_FALSE(Exists(outside.file("abc")));
    EXPECT_EQ(FileExportOpenCount(), 0u);
}

TEST_F(FileExport, OnlyPlainFilesAreWritten)
{
    // A FIFO under the name, once without and once with a reader: the open
    // must neither wait for a reader nor feed one.
    ASSERT_EQ(FileBridgeMakeFolders("userdata/" + kTitle), 0);
    ASSERT_EQ(mkfifo(work_.file(kPlain + "lone.dat").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(work_.file(kPlain + "read.dat").c_str(), 0600), 0);
    const int reader = open(work_.file(kPlain + "read.dat").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    SendFile("lone.dat", "", 0, "never waits");
    SendFile("read.dat", "", 0, "never read");
    char buf[16];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
    EXPECT_EQ(FileExportOpenCount(), 0u);
    int refused = 0;
    for (const std::string& line : LogCapture::Take())
        refused += line.rfind("ClientProcessExportFileMsg open failed", 0) == 0;
    EXPECT_EQ(refused, 2);

    // A plain file of the name is still replaced.
    work_.Write(kPlain + "plain.dat", "old contents");
    SendFile("plain.dat", "", 0, "new");
    EXPECT_EQ(ReadFile(work_.file(kPlain + "plain.dat")), "new");
}

TEST_F(FileExport, DataLongerThanTheMessageIsRefused)
{
    Send(Export(FILE_EXPORT_OPEN, "a.dat", "", 0));
    Send(Export(FILE_EXPORT_DATA, "a.dat", "", 0, "12345", 200));  // claims 200, carries 5
    Send(Export(FILE_EXPORT_DATA, "a.dat", "", 0, "abc"));
    fbmsg::Bytes cut = Export(FILE_EXPORT_DATA, "a.dat", "", 0, "xyz");
    Send(fbmsg::Bytes(cut.begin(), cut.end() - 1));  // one byte short
    Send(Export(FILE_EXPORT_CLOSE, "a.dat", "", 0));
    EXPECT_EQ(ReadFile(work_.file(kPlain + "a.dat")), "abc");
    EXPECT_EQ(LogCapture::Count("ClientProcessExportFileMsg refused data of datName:a.dat: 200 bytes declared, 5 "
                                "received\n"),
              1);

    // Messages cut anywhere are read without harm (nothing opened by them
    // stays past the close-all).
    fbmsg::Bytes whole = Export(FILE_EXPORT_OPEN, "cut.dat", "", 0);
    for (size_t n = 0; n < whole.size(); n++) Deliver(whole.data(), n);
}

TEST_F(FileExport, ReopeningANameStartsTheFileOver)
{
    Send(Export(FILE_EXPORT_OPEN, "r.dat", "", 0));
    Send(Export(FILE_EXPORT_DATA, "r.dat", "", 0, "first attempt, long"));
    Send(Export(FILE_EXPORT_OPEN, "r.dat", "", 0));
    Send(Export(FILE_EXPORT_DATA, "r.dat", "", 0, "second"));
    EXPECT_EQ(FileExportOpenCount(), 1u);
    Send(Export(FILE_EXPORT_CLOSE, "r.dat", "", 0));
    EXPECT_EQ(ReadFile(work_.file(kPlain + "r.dat")), "second");
    EXPECT_EQ(FileExportOpenCount(), 0u);
}

TEST_F(FileExport, OpenExportsAreCapped)
{
    for (size_t i = 0; i < FILE_EXPORT_MAX_OPEN; i++) Send(Export(FILE_EXPORT_OPEN, "f" + std::to_string(i), "", 0));
    EXPECT_EQ(FileExportOpenCount(), FILE_EXPORT_MAX_OPEN);
    Send(Export(FILE_EXPORT_OPEN, "one-too-many", "", 0));
    EXPECT_EQ(FileExportOpenCount(), FILE_EXPORT_MAX_OPEN);
    EXPECT_FALSE(Exists(work_.file(kPlain + "one-too-many")));
    // Reopening a name that is open still works at the cap.
    Send(Export(FILE_EXPORT_OPEN, "f0", "", 0));
    EXPECT_EQ(FileExportOpenCount(), FILE_EXPORT_MAX_OPEN);

    Send(Export(FILE_EXPORT_CLOSE, "f3", "", 0));
    Send(Export(FILE_EXPORT_OPEN, "one-too-many", "", 0));
    EXPECT_EQ(FileExportOpenCount(), FILE_EXPORT_MAX_OPEN);
    Send(Export(FILE_EXPORT_CLOSE, "one-too-many", "", 0));
    EXPECT_TRUE(Exists(work_.file(kPlain + "one-too-many")));
}

// A flag-less export never replaces the client's own files: its
// configuration keeps its bytes.
TEST_F(FileExport, WithoutFolderFlagsTheWorkingFolderIsUntouched)
{
    work_.Write("c.conf", "control-enabled = true\n");
    SendFile("c.conf", "", 0, "host bytes");
    SendFile("c.conf", "abc", 0, "host bytes");
    EXPECT_EQ(ReadFile(work_.file("c.conf")), "control-enabled = true\n");
    EXPECT_EQ(ReadFile(work_.file(kPlain + "c.conf")), "host bytes");
    EXPECT_EQ(ReadFile(work_.file(kPlain + "abc/c.conf")), "host bytes");
    EXPECT_EQ(GetExportSavePath({"c.conf", "", 0}), "userdata\\" + kTitle + "\\c.conf");
}

// Past its size limit, or when the disk would keep less than its floor
// free, an export is refused with one line, its file removed and its later
// messages ignored; exports within both are kept.
TEST_F(FileExport, AFilePastItsLimitOrTheDiskFloorIsRemoved)
{
    ASSERT_EQ(FileExportMaxFileBytes(), FILE_EXPORT_MAX_FILE_BYTES);
    EXPECT_EQ(FILE_EXPORT_MAX_FILE_BYTES, uint64_t(256) << 20);
    ASSERT_EQ(DiskMinFreeBytes(), kDiskMinFreeBytes);
    EXPECT_EQ(kDiskMinFreeBytes, uint64_t(512) << 20);
    const std::string data(2100, 'd');
    struct Case {
        const char* name;
        uint64_t limit;    // size limit of one file
        uint64_t floor;    // free space to keep
        std::string line;  // the refusal; empty: kept
    };
    const std::vector<Case> cases = {
        {"exact.dat", 2100, kDiskMinFreeBytes, ""},
        {"over.dat", 2099, kDiskMinFreeBytes,
         "ClientProcessExportFileMsg refused datName:over.dat: the file would "
         "pass 2099 bytes, the partial file is removed\n"},
        {"full.dat", FILE_EXPORT_MAX_FILE_BYTES, uint64_t(1) << 62,
         "ClientProcessExportFileMsg refused datName:full.dat: the disk would keep less than " +
             std::to_string(uint64_t(1) << 62) + " bytes free, the partial file is removed\n"},
    };
    for (const Case& c : cases) {
        FileExportSetMaxFileBytes(c.limit);
        DiskSetMinFreeBytes(c.floor);
        SendFile(c.name, "", 2, data);
        Send(Export(FILE_EXPORT_DATA, c.name, "", 2, "late"));  // after the close or the refusal
        FileExportSetMaxFileBytes(FILE_EXPORT_MAX_FILE_BYTES);
        DiskSetMinFreeBytes(kDiskMinFreeBytes);
        const std::string path = work_.file(kPlain + c.name);
        if (c.line.empty()) {
            EXPECT_EQ(ReadFile(path), data) << c.name;
        } else {
            EXPECT_FALSE(Exists(path)) << c.name;
            EXPECT_EQ(LogCapture::Count(c.line), 1) << c.line;
        }
        EXPECT_EQ(FileExportOpenCount(), 0u) << c.name;
    }
    // The same name may come again and is kept when it fits.
    SendFile("over.dat", "", 2, "fits");
    EXPECT_EQ(ReadFile(work_.file(kPlain + "over.dat")), "fits");
}

// A re-export that is refused or fails at any step leaves the copy the
// player had byte for byte, and no partial file. (Opening the export used
// to empty the old file, and a refusal then removed it.)
TEST_F(FileExport, AReExportRefusedAtAnyStepKeepsTheOldCopy)
{
    const std::string old = "the player's saved game";
    const std::string data(2100, 'n');
    const std::string path = work_.file(kPlain + "slot.dat");
    struct Step {
        const char* what;
        std::function<void()> before;  // sets the step up
        std::function<void()> after;   // puts things back
        std::string line;              // the line the refusal logs; empty: none
    };
    const uint64_t high = uint64_t(1) << 62;
    const rlimit fileSize = {1000, RLIM_INFINITY};
    rlimit unlimited = {};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    const std::vector<Step> steps = {
        {"file size limit", [] { FileExportSetMaxFileBytes(2000); },
         [] { FileExportSetMaxFileBytes(FILE_EXPORT_MAX_FILE_BYTES); },
         "ClientProcessExportFileMsg refused datName:slot.dat: the file would pass 2000 bytes, the partial file is "
         "removed\n"},
        {"disk floor", [high] { DiskSetMinFreeBytes(high); }, [] { DiskSetMinFreeBytes(kDiskMinFreeBytes); },
         "ClientProcessExportFileMsg refused datName:slot.dat: the disk would keep less than " + std::to_string(high) +
             " bytes free, the partial file is removed\n"},
        {"session bytes", [] { FileExportSetMaxSessionBytes(2000); },
         [] { FileExportSetMaxSessionBytes(FILE_EXPORT_MAX_SESSION_BYTES); },
         "ClientProcessExportFileMsg refused datName:slot.dat: the session's exports would pass " +
             std::to_string(2000) + " bytes; later ones are refused too, the partial file is removed\n"},
        // The disk refuses the bytes (the file size limit of the process).
        {"write error",
         [fileSize] {
             signal(SIGXFSZ, SIG_IGN);
             setrlimit(RLIMIT_FSIZE, &fileSize);
         },
         [unlimited] { setrlimit(RLIMIT_FSIZE, &unlimited); },
         "ClientProcessExportFileMsg refused datName:slot.dat: the file could not be written, the partial file is "
         "removed\n"},
        {"open exports",
         [this] {
             for (size_t i = 0; i < FILE_EXPORT_MAX_OPEN; i++)
                 Send(Export(FILE_EXPORT_OPEN, "o" + std::to_string(i), "", 0));
         },
         [] { FileExportCloseAll(); },
         "ClientProcessExportFileMsg refused datName:slot.dat: 16 exports are open already\n"},
        // The session ends before the close comes.
        {"never closed", [] {}, [] {}, ""},
    };
    for (const Step& step : steps) {
        SendFile("slot.dat", "", 0, old);
        ASSERT_EQ(ReadFile(path), old);
        FileExportEndSession();  // each step starts a session with the old copy in place
        LogCapture::Clear();
        step.before();
        Send(Export(FILE_EXPORT_OPEN, "slot.dat", "", 0));
        for (size_t at = 0; at < data.size(); at += 700)
            Send(Export(FILE_EXPORT_DATA, "slot.dat", "", 0, data.substr(at, 700)));
        if (std::string(step.what) == "never closed") FileExportEndSession();
        Send(Export(FILE_EXPORT_CLOSE, "slot.dat", "", 0));
        step.after();
        EXPECT_TRUE(ReadFile(path) == old) << step.what;
        EXPECT_EQ(Partials(work_.file(kPlain)), std::vector<std::string>{}) << step.what;
        if (!step.line.empty()) {
            EXPECT_EQ(LogCapture::Count(step.line), 1) << step.what;
        }
        FileExportCloseAll();
    }
    // Within every bound the re-export replaces the file.
    SendFile("slot.dat", "", 0, data);
    EXPECT_TRUE(ReadFile(path) == data);
}

// A kill at any point of an export leaves the old or the new file whole,
// never a part; the next start removes the partial file the kill left.
TEST_F(FileExport, AKilledExportLeavesAWholeFileAndTheNextStartRemovesThePartial)
{
    const std::string path = work_.file(kPlain + "slot.dat");
    // Version k: 30000 bytes of one letter, in 700-byte messages.
    auto version = [](int k) { return std::string(30000, char('a' + k % 26)); };
    // The child exports versions 1, 2, ... and, when `pauseAt` is set,
    // stops before that message of version 1 (0 the open, 1.. the data, the
    // last the close) and writes a byte to the pipe; else it writes one after
    // each whole version and goes on.
    auto run = [&](int pauseAt, int* report) -> pid_t {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            for (int k = 1;; k++) {
                std::vector<fbmsg::Bytes> messages = {Export(FILE_EXPORT_OPEN, "slot.dat", "", 0)};
                const std::string data = version(k);
                for (size_t at = 0; at < data.size(); at += 700)
                    messages.push_back(Export(FILE_EXPORT_DATA, "slot.dat", "", 0, data.substr(at, 700)));
                messages.push_back(Export(FILE_EXPORT_CLOSE, "slot.dat", "", 0));
                for (size_t i = 0; i < messages.size(); i++) {
                    if (pauseAt >= 0 && int(i) == pauseAt) {
                        if (write(fds[1], "p", 1) != 1) _exit(2);
                        pause();
                    }
                    Send(messages[i]);
                }
                if (pauseAt < 0 && write(fds[1], "v", 1) != 1) _exit(2);
            }
        }
        close(fds[1]);
        *report = fds[0];
        return child;
    };
    auto kill_ = [](pid_t child) {
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    const int messages = 2 + 30000 / 700 + 1;
    struct Point {
        const char* what;
        int pauseAt;
    };
    for (const Point& p :
         std::vector<Point>{{"after the open", 1}, {"mid data", messages / 2}, {"before the close", messages - 1}}) {
        SendFile("slot.dat", "", 0, version(0));
        int report = -1;
        const pid_t child = run(p.pauseAt, &report);
        ASSERT_GT(child, 0);
        char byte = 0;
        ASSERT_EQ(read(report, &byte, 1), 1) << p.what;
        close(report);
        ASSERT_TRUE(kill_(child)) << p.what;
        EXPECT_TRUE(ReadFile(path) == version(0)) << p.what;
        EXPECT_EQ(Partials(work_.file(kPlain)).size(), 1u) << p.what;
        EXPECT_EQ(FileBridgeRemoveLeftovers(), 1u) << p.what;
        EXPECT_EQ(Entries(work_.file(kPlain)), std::vector<std::string>{"slot.dat"}) << p.what;
        EXPECT_TRUE(ReadFile(path) == version(0)) << p.what;
    }
    // Free-running: killed wherever it happens to be after a few versions,
    // inside an export's writes, its flush or its rename.
    for (int round = 0; round < 5; round++) {
        int report = -1;
        const pid_t child = run(-1, &report);
        ASSERT_GT(child, 0);
        char byte = 0;
        for (int i = 0; i < 1 + round; i++) ASSERT_EQ(read(report, &byte, 1), 1);
        ASSERT_TRUE(kill_(child));
        close(report);
        const std::string got = ReadFile(path);
        ASSERT_EQ(got.size(), 30000u) << round;
        EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "a mix of versions, round " << round;
        FileBridgeRemoveLeftovers();
        EXPECT_EQ(Partials(work_.file(kPlain)), std::vector<std::string>{}) << round;
    }
}

// The start removes only the client's own partial files, only in the
// folders it writes host files to, and never one that a writer holds: a
// write under way here, or in a run whose pid is no process of ours (a
// sandboxed launcher in another PID namespace sharing the folder).
TEST_F(FileExport, TheStartRemovesOnlyPartialFilesNoWriterHolds)
{
    // A process that has ended: a reaped child.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(getpid());
    const std::string deep = kPlain + "shots/a/b/";
    for (const std::string& folder : {kPlain, kPlain + "abc/", deep, std::string("facedata/"),
                                      std::string("selfiedata/LightSettings/"), std::string("other/")})
        ASSERT_EQ(FileBridgeMakeFolders(folder.substr(0, folder.size() - 1)) == 0 || errno == EEXIST, true) << folder;
    struct Case {
        std::string path;
        bool removed;
        bool locked = false;  // held by a writer, as HostFileWriter holds its partial file
    };
    const std::vector<Case> cases = {
        {kPlain + ".hostfile-" + dead + "-0.part", true},
        {kPlain + "abc/.hostfile-" + dead + "-7.part", true},
        {deep + ".picture-" + dead + "-3.part", true},  // what earlier versions left
        {"facedata/.hostfile-" + dead + "-1.part", true},
        {"selfiedata/LightSettings/.hostfile-" + dead + "-2.part", true},
        {kPlain + ".hostfile-" + live + "-0.part", false, true},      // a write under way
        {kPlain + "abc/.hostfile-" + dead + "-4.part", false, true},  // under way in another PID namespace
        {kPlain + "save.part", false},
        {kPlain + ".hostfile-" + dead + ".part", false},
        {kPlain + ".hostfile-x-1.part", false},
        {"other/.hostfile-" + dead + "-0.part", false},  // not a folder host files go to
        // Without configured cursors the cursor files go to the working
        // folder itself.
        {".hostfile-" + dead + "-0.part", true},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        work_.Write(c.path, "partial");
        if (!c.locked) continue;
        const int fd = open(work_.file(c.path).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << c.path;
        held.push_back(fd);
    }
    // A folder of a partial file's name is no partial file.
    ASSERT_EQ(mkdir(work_.file(kPlain + ".hostfile-" + dead + "-9.part").c_str(), 0700), 0);
    EXPECT_EQ(FileBridgeRemoveLeftovers(), 6u);
    for (const Case& c : cases) EXPECT_EQ(Exists(work_.file(c.path)), !c.removed) << c.path;
    EXPECT_TRUE(Exists(work_.file(kPlain + ".hostfile-" + dead + "-9.part")));
    EXPECT_EQ(LogCapture::Count("FileBridgeRemoveLeftovers removed 6 partial files earlier runs left\n"), 1);
    // Once its writer lets go, a partial file is a leftover like the others.
    for (int fd : held) close(fd);
    EXPECT_EQ(FileBridgeRemoveLeftovers(), 2u);
}

// A writer holds its partial file locked from its start to its commit, so
// that a sweep elsewhere cannot take it.
TEST_F(FileExport, AWriterHoldsItsPartialFileLocked)
{
    const int folder = open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    HostFileWriter writer;
    ASSERT_TRUE(writer.begin(folder, "held.dat"));
    ASSERT_EQ(writer.write("abc", 3), HostFileWriter::HOST_FILE_OK);
    const int other = openat(folder, writer.partialName().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(HostFileRemoveLeftovers(folder, 0), 0u);
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    EXPECT_EQ(ReadFile(work_.file("held.dat")), "abc");
    close(folder);
}

// The session's exports are capped in files and bytes, and its folders in
// number: past each bound one line, the later refusals counted and summed
// up at the session's end.
TEST_F(FileExport, ASessionsFilesBytesAndFoldersAreCapped)
{
    EXPECT_EQ(FILE_EXPORT_MAX_SESSION_FILES, 1024u);
    EXPECT_EQ(FILE_EXPORT_MAX_SESSION_BYTES, uint64_t(1) << 30);
    EXPECT_EQ(FILE_BRIDGE_MAX_SESSION_FOLDERS, 256u);
    auto lines = [](const std::string& start) {
        int n = 0;
        for (const std::string& line : LogCapture::Take()) n += line.rfind(start, 0) == 0;
        return n;
    };

    // Files: each path counts once.
    for (size_t i = 0; i < FILE_EXPORT_MAX_SESSION_FILES; i++) SendFile("f" + std::to_string(i), "", 0, "");
    EXPECT_EQ(Entries(work_.file(kPlain)).size(), FILE_EXPORT_MAX_SESSION_FILES);
    LogCapture::Clear();
    for (int i = 0; i < 3; i++) SendFile("past" + std::to_string(i), "", 0, "x");
    SendFile("f7", "", 0, "again");  // a path exported before
    EXPECT_EQ(ReadFile(work_.file(kPlain + "f7")), "again");
    EXPECT_FALSE(Exists(work_.file(kPlain + "past0")));
    EXPECT_EQ(Entries(work_.file(kPlain)).size(), FILE_EXPORT_MAX_SESSION_FILES);
    EXPECT_EQ(LogCapture::Count("ClientProcessExportFileMsg refused datName:past0: the session exported 1024 files "
                                "already; later new files are refused too\n"),
              1);
    EXPECT_EQ(lines("ClientProcessExportFileMsg refused"), 1);
    FileBridgeEndSession();
    EXPECT_EQ(LogCapture::Count("ClientProcessExportFileMsg refused 2 more exports past the session's file count\n"),
              1);

    // Bytes: what the files hold and what is being written.
    FileExportSetMaxSessionBytes(7000);
    SendFile("b1", "", 0, std::string(3000, '1'));
    SendFile("b1", "", 0, std::string(4000, '2'));  // both on the disk until it replaces the first
    SendFile("b2", "", 0, std::string(2000, '3'));
    LogCapture::Clear();
    SendFile("b3", "", 0, std::string(1500, '4'));
    SendFile("b4", "", 0, std::string(1500, '5'));
    EXPECT_EQ(ReadFile(work_.file(kPlain + "b1")), std::string(4000, '2'));
    EXPECT_EQ(ReadFile(work_.file(kPlain + "b2")), std::string(2000, '3'));
    EXPECT_FALSE(Exists(work_.file(kPlain + "b3")) || Exists(work_.file(kPlain + "b4")));
    EXPECT_EQ(lines("ClientProcessExportFileMsg refused"), 1);
    FileBridgeEndSession();
    EXPECT_EQ(LogCapture::Count("ClientProcessExportFileMsg refused 1 more exports past the session's bytes\n"), 1);
    FileExportSetMaxSessionBytes(FILE_EXPORT_MAX_SESSION_BYTES);

    // Folders: an account folder per export, and the folders the host opens.
    for (int i = 0; i < 300; i++) SendFile("s.dat", "acc" + std::to_string(i), 6, "s");
    EXPECT_EQ(FileBridgeFoldersMade(), FILE_BRIDGE_MAX_SESSION_FOLDERS);
    EXPECT_EQ(mkdir_recursive_utf8("userdata/open/me"), -1);
    EXPECT_FALSE(Exists(work_.file("userdata/open")));
    EXPECT_EQ(lines("FileBridgeMakeFolders refused"), 1);
    // The title folder was there: every folder the session made is an
    // account's.
    size_t folders = 0;
    for (const std::string& name : Entries(work_.file(kPlain))) {
        struct stat st;
        folders += lstat(work_.file(kPlain + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    EXPECT_EQ(folders, FILE_BRIDGE_MAX_SESSION_FOLDERS);
    FileBridgeEndSession();
    EXPECT_EQ(lines("FileBridgeMakeFolders refused"), 1) << "the summary";
    EXPECT_EQ(mkdir_recursive_utf8("userdata/open/me"), 0) << "a new session makes folders again";
}
}  // namespace

TEST(FileBridgePaths, SplitParentGivesTheFolderAndTheLastName)
{
    std::string folder, name;
    ASSERT_TRUE(FileBridgeSplitParent("userdata\\title/a.sav", &folder, &name));
    EXPECT_EQ(folder, "userdata/title");
    EXPECT_EQ(name, "a.sav");
    ASSERT_TRUE(FileBridgeSplitParent("a.sav", &folder, &name));
    EXPECT_EQ(folder, "");
    EXPECT_EQ(name, "a.sav");
    EXPECT_FALSE(FileBridgeSplitParent("userdata/../a.sav", &folder, &name));
    EXPECT_FALSE(FileBridgeSplitParent("", &folder, &name));
}
