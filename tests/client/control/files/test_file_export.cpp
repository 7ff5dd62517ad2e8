// Exported game files land byte for byte in the folder their flags choose
// below the working folder (without a folder flag below the user-data
// folder, never among the working folder's own files); names that would
// leave it, links, short data, reopened names, too many open exports, files
// past their size limit and a disk near its floor are handled without
// writing anywhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sha256_peers.h"
#include "common/temp_dir.h"
#include "control/files/file_bridge_paths.h"
#include "control/files/file_export.h"
#include "system/disk_room.h"
#include "client/control/ctrl_log_capture.h"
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

class FileExport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cwd_.ok()); }
    void TearDown() override { FileExportCloseAll(); }
    void Send(const fbmsg::Bytes& m) { ClientProcessExportFileMsg(m.data(), m.size()); }
    // Open, the data in pieces of at most 700 bytes, close.
    void SendFile(const std::string& name, const std::string& account, uint32_t flags, const std::string& data)
    {
        Send(Export(FILE_EXPORT_OPEN, name, account, flags));
        for (size_t at = 0; at < data.size(); at += 700)
            Send(Export(FILE_EXPORT_DATA, name, account, flags, data.substr(at, 700)));
        Send(Export(FILE_EXPORT_CLOSE, name, account, flags));
    }
    TempDir work_;
    WorkingFolderSwitch cwd_{work_.path()};
    LogCapture log_;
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
    for (size_t n = 0; n < whole.size(); n++) ClientProcessExportFileMsg(whole.data(), n);
    ClientProcessExportFileMsg(nullptr, 0);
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
         "pass 2099 bytes, the file is removed\n"},
        {"full.dat", FILE_EXPORT_MAX_FILE_BYTES, uint64_t(1) << 62,
         "ClientProcessExportFileMsg refused datName:full.dat: the disk would keep less than " +
             std::to_string(uint64_t(1) << 62) + " bytes free, the file is removed\n"},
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
