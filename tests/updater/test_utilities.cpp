// The updater's helpers: size texts, version texts, digests, path checks and
// the owner/link rules for files in a shared temporary folder.
#include "updater_test_util.h"

#include "appmain.h"
#include "filedownloader.h"
#include "logsink.h"
#include "ownedfile.h"
#include "updatechecker.h"
#include "utilities.h"

#include <QRandomGenerator>

#include <spdlog/logger.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace updtest;

TEST(Utilities, FetchesOnlyOverHttpsOrFromThisMachine)
{
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/version.json", true},
        {"HTTPS://Example.com/v.json", true},
        {"https://192.0.2.1:8443/r/", true},
        {"http://127.0.0.1:8080/version.json", true},
        {"http://127.45.6.7/r/", true},
        {"http://[::1]:9000/r/", true},
        {"http://localhost/r/", true},
        {"http://LocalHost:81/r/", true},
        {"http://example.com/version.json", false},
        {"http://192.0.2.1/r/", false},
        {"http://128.0.0.1/r/", false},
        {"http://10.0.0.1/r/", false},
        {"http://[::2]/r/", false},
        {"http://127.0.0.1.example.com/r/", false},
        {"http://localhost.example.com/r/", false},
        {"ftp://127.0.0.1/r/", false},
        {"file:///etc/passwd", false},
        {"version.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const QString why = FileDownloader::refusal(QUrl(QString::fromUtf8(c.url), QUrl::TolerantMode));
        EXPECT_EQ(why.isEmpty(), c.allowed) << c.url << " " << why.toStdString();
    }
}

TEST(Utilities, SizeTexts)
{
    const struct {
        quint64 n;
        const char* text;
    } cases[] = {
        {0, "0.00 Byte"},
        {1024, "1024.00 Byte"},
        {1025, "1.00 KB"},
        {1048576, "1024.00 KB"},
        {1048577, "1.00 MB"},
        {13107200, "12.50 MB"},
        {1073741824ULL, "1024.00 MB"},
        {1073741825ULL, "1.00 GB"},
        {5368709120ULL, "5.00 GB"},
    };
    // A size stays in a unit up to and including 1024 of it and moves up only above that. 1024 is
    // "1024.00 Byte" but 1025 is "1.00 KB". 13107200 / 1048576 gives "12.50 MB". Two decimals are
    // always printed.
    for (const auto& c : cases) EXPECT_EQ(Utilities::convert2MemeryStr(c.n).toStdString(), c.text) << c.n;
}

TEST(Utilities, VersionTexts)
{
    const struct {
        const char* text;
        QVector<int> parts;  // empty: null version
    } cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"1.2.3.9", {1, 2, 3}},
        {"1.2.3.x", {1, 2, 3}},
        {" 1. 2 .3 ", {1, 2, 3}},
        {"01.002.3", {1, 2, 3}},
        {"1.2", {}},
        {"1..3", {}},
        {"1.2.x", {}},
        {"", {}},
        {"a.b.c", {}},
        {"1.2.3-beta", {}},
        {"-1.0.0", {-1, 0, 0}},
    };
    for (const auto& c : cases) {
        // Only the first three dot-separated parts count, and each must be an integer. Spaces
        // around parts and leading zeros are accepted, and anything after the third part is
        // ignored, even "x". Fewer than three parts, an empty part or a suffix such as "-beta"
        // gives a null version, while "-1.0.0" parses to -1.
        const QVersionNumber v = Utilities::convertStr2Ver(c.text);
        EXPECT_EQ(v, c.parts.isEmpty() ? QVersionNumber() : QVersionNumber(c.parts)) << c.text;
        EXPECT_EQ(v.isNull(), c.parts.isEmpty()) << c.text;
    }
}

TEST(Utilities, MandatoryRangeOfTheHistory)
{
    const QVersionNumber installed(1, 2, 9), published(1, 3, 0);
    const struct {
        const char* doc;
        bool mandatory;
        bool json;
    } cases[] = {
        {R"({"1.2.9":{"is_mandatory":true},"1.3.0":{"is_mandatory":false}})", false, true},
        {R"({"1.3.0":{"is_mandatory":true}})", true, true},
        {R"({"1.3":{"is_mandatory":true}})", true, true},
        {R"({"1.3.0":{"is_mandatory":"true"}})", false, true},
        {R"({"1.3.0":{"is_mandatory":1}})", false, true},
        {R"({"1.3.0":true})", false, true},
        {R"({"1.3.0.1":{"is_mandatory":true}})", false, true},
        {R"({"1.2.10beta":{"is_mandatory":true}})", true, true},
        {R"({"beta":{"is_mandatory":true}})", false, true},
        {R"([])", false, true},
        {"nope", false, false},
    };
    for (const auto& c : cases) {
        // The out flag tells apart text that is not JSON ("nope") from valid JSON with no
        // mandatory entry, such as the empty array.
        bool json = false;
        EXPECT_EQ(historyHasMandatory(c.doc, published, installed, &json), c.mandatory) << c.doc;
        EXPECT_EQ(json, c.json) << c.doc;
    }
}

TEST(Utilities, Sha1MatchesCoreutils)
{
    QTemporaryDir dir;
    const QString empty = dir.path() + "/empty", big = dir.path() + "/big";
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    // A seeded generator makes the 3 MiB + 17 byte contents the same on every run. The empty file
    // checks the digest of zero bytes against the command-line tool as well.
    QByteArray data(3 * 1024 * 1024 + 17, '\0');
    QRandomGenerator gen(7);
    for (char& b : data) b = char(gen.bounded(256));
    ASSERT_TRUE(writeFile(big, data));
    for (const QString& p : {empty, big}) {
        const QString ours = Utilities::getSha1(p);
        EXPECT_EQ(ours.size(), 40);
        EXPECT_EQ(ours, sha1sum(p)) << p.toStdString();
    }
    // A file that cannot be opened gives a null string, not the digest of nothing.
    EXPECT_TRUE(Utilities::getSha1(dir.path() + "/missing").isNull());
}

TEST(Utilities, NetworkNamesStayUnderTheirFolder)
{
    const struct {
        const char* key;
        bool safe;
    } cases[] = {
        {"MacOS/CloudGameTQ8", true},
        {"a", true},
        {"a/b/c.txt", true},
        {"a..b/c", true},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"a\\b", false},
        {"..\\x", false},
        {"a//b", false},
        {"a/", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        // A key is safe only as a non-empty relative path whose components are all non-empty and
        // none is "..". "a..b" passes because ".." is only refused as a whole component, and
        // backslashes are refused outright. resolveUnder returns null for every unsafe key and
        // otherwise a path that begins with the base folder.
        EXPECT_EQ(Utilities::isSafeRelativePath(c.key), c.safe) << c.key;
        const QString r = Utilities::resolveUnder("/base/dir/", c.key);
        EXPECT_EQ(!r.isNull(), c.safe) << c.key;
        if (c.safe) {
            EXPECT_TRUE(r.startsWith("/base/dir/")) << c.key;
        }
    }
    // An embedded NUL would cut the name short at the C level, so it is refused.
    EXPECT_FALSE(Utilities::isSafeRelativePath(QString("a") + QChar(0) + "b"));
}

TEST(Utilities, TempPathAndQuoting)
{
    QTemporaryDir dir;
    const QByteArray old = qgetenv("TMPDIR");
    for (const QString& tmp : {dir.path(), dir.path() + "/"}) {
        qputenv("TMPDIR", QFile::encodeName(tmp));
        // TMPDIR with or without a trailing slash yields exactly one slash after the folder. A
        // subfolder name is appended and also ends in a slash.
        EXPECT_EQ(UtilitiesGlobal::getSysTempPath(""), dir.path() + "/");
        EXPECT_EQ(UtilitiesGlobal::getSysTempPath("x"), dir.path() + "/x/");
    }
    qputenv("TMPDIR", old);
    // With false, the path is wrapped in double quotes as it stands; the inner quote is not
    // escaped.
    EXPECT_EQ(UtilitiesGlobal::quotePath("/a b/\"c", false), QString("\"/a b/\"c\""));
}

TEST(Utilities, ArgumentsFileLines)
{
    const struct {
        QByteArray contents;
        QStringList args;
    } cases[] = {
        {"", {}},
        {"\n \n\t\n", {}},
        {"1\n1.2.3\nhttp://h/v.json\n", {"1", "1.2.3", "http://h/v.json"}},
        {" 3 \r\n\r\nC:\\x\\MacOS \r\n", {" 3 ", "C:\\x\\MacOS "}},
        {QByteArray("1\n1.2") + '\0' + "zz\nu", {"1", "1.2", "u"}},
        {QByteArray("1\n") + '\0' + "only after NUL\nu", {"1", "u"}},
        {"\xe9\xb9\xa4\n", {QStringLiteral("鹤")}},
    };
    // Lines split on "\n" with a trailing "\r" dropped, and lines that are empty or only
    // whitespace are skipped. Other spaces are kept, as in " 3 ". A NUL ends its own line's text:
    // "1.2\0zz" keeps "1.2", and a line starting with NUL vanishes. The bytes are decoded as
    // UTF-8.
    for (const auto& c : cases) EXPECT_EQ(parseArgs(c.contents), c.args) << c.contents.toStdString();
}

// Files in a shared temporary folder: links are refused, contents replaced
// only in files of this user, and every byte must land.
TEST(OwnedFileTest, RefusesLinksAndForeignFiles)
{
    QTemporaryDir dir;
    const QString victim = dir.path() + "/victim", link = dir.path() + "/link", mine = dir.path() + "/mine";
    ASSERT_TRUE(writeFile(victim, "keep"));
    ASSERT_TRUE(QFile::link(victim, link));
    QString err;
    QByteArray data;
    // Both writing and reading through a symbolic link fail, and the link's target keeps its
    // contents.
    EXPECT_FALSE(OwnedFile::write(link, "evil", &err));
    EXPECT_FALSE(OwnedFile::read(link, &data, &err));
    EXPECT_EQ(err, QString("the file is a symbolic link"));
    EXPECT_EQ(readFile(victim), QByteArray("keep"));

    ASSERT_TRUE(writeFile(mine, "a much longer old text"));
    // Old contents longer than the new ones must not survive past them, so the result is exactly
    // "new".
    EXPECT_TRUE(OwnedFile::write(mine, "new", &err));
    EXPECT_TRUE(OwnedFile::read(mine, &data, &err));
    EXPECT_EQ(data, QByteArray("new"));
    EXPECT_FALSE(OwnedFile::read(dir.path(), &data, &err));  // a folder is not a file

    // Everything below needs root to give the file to another user id; a non-root run stops here
    // as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    ASSERT_EQ(::chown(QFile::encodeName(victim).constData(), 65534, 65534), 0);
    EXPECT_FALSE(OwnedFile::read(victim, &data, &err));
    EXPECT_FALSE(OwnedFile::write(victim, "evil", &err));
    EXPECT_EQ(readFile(victim), QByteArray("keep"));
}

// The install lock: one holder at a time, be it this process or another;
// free again once its holder closes; never taken through a link.
TEST(OwnedFileTest, LockHasOneHolderAtATime)
{
    QTemporaryDir dir;
    const std::string path = QFile::encodeName(dir.path() + "/install.lock").toStdString();
    bool busy = true;
    std::string err;
    // A descriptor of 0 or more means the lock is held and busy is false. A second try fails with
    // busy true even inside the same process, so the lock is bound to the open descriptor, and
    // closing it frees the lock for the next call.
    const int first = OwnedFile::lockExclusive(path, &busy, &err);
    ASSERT_GE(first, 0) << err;
    EXPECT_FALSE(busy);
    EXPECT_EQ(OwnedFile::lockExclusive(path, &busy, &err), -1);
    EXPECT_TRUE(busy);
    ::close(first);
    const int again = OwnedFile::lockExclusive(path, &busy, &err);
    EXPECT_GE(again, 0) << err;
    ::close(again);
    const std::string link = QFile::encodeName(dir.path() + "/link.lock").toStdString();
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // -1 with busy false marks a refusal rather than contention: a lock is never taken through a
    // link.
    EXPECT_EQ(OwnedFile::lockExclusive(link, &busy, &err), -1);
    EXPECT_FALSE(busy);
}

// Whatever is planted at a name, be it a link, a folder, a FIFO or a file of
// another user, is refused at once: never waited on (a FIFO holds a blocking
// open until its other end is opened), never followed and never changed.
TEST(OwnedFileTest, PlantsAreRefusedWithoutWaiting)
{
    QTemporaryDir dir;
    for (const char* kind : {"link", "folder", "fifo", "foreign"}) {
        SCOPED_TRACE(kind);
        if (std::string(kind) == "foreign" && ::geteuid() != 0) continue;  // handing a file over needs root
        const QByteArray path = QFile::encodeName(dir.path() + "/" + kind);
        // Each kind is planted at its own name; the link points at "link.target", which holds
        // "keep".
        ASSERT_TRUE(plantAt(QFile::decodeName(path), kind));
        bool busy = true;
        std::string err;
        EXPECT_EQ(OwnedFile::lockExclusive(path.toStdString(), &busy, &err), -1);
        EXPECT_FALSE(busy);
        EXPECT_FALSE(err.empty());
        err.clear();
        // The append and truncate opens refuse the same plants and explain why, so none of them
        // can block on a FIFO or write through a link.
        EXPECT_EQ(OwnedFile::openAppend(path.toStdString(), &err), -1);
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(OwnedFile::openTruncate(path.toStdString(), &err), -1);
        QByteArray data;
        QString qerr;
        EXPECT_FALSE(OwnedFile::read(QFile::decodeName(path), &data, &qerr));
        EXPECT_FALSE(OwnedFile::write(QFile::decodeName(path), "evil", &qerr));
    }
    // The link's target and the other user's file still read "keep", so nothing was followed or
    // changed.
    EXPECT_EQ(readFile(dir.path() + "/link.target"), QByteArray("keep"));
    if (::geteuid() == 0) {
        EXPECT_EQ(readFile(dir.path() + "/foreign"), QByteArray("keep"));
    }
}

// A link to a folder of the user's is no private folder, whatever slashes
// end its name ("link/" names the link's target): it is refused and its
// target left as it was; the folder itself may be named with them.
TEST(OwnedFileTest, PrivateFolderIsNeverTakenThroughALink)
{
    QTemporaryDir dir;
    const QString real = dir.path() + "/real", link = dir.path() + "/link";
    ASSERT_TRUE(QDir().mkpath(real));
    // The folder starts at 0755 so that a chmod to 0700 by makePrivateDir shows in the mode check
    // below.
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(real, link));
    const struct {
        QString name;
        bool taken;
    } cases[] = {{link, false}, {link + "/", false}, {link + "//", false}, {real + "/", true}, {real + "//", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const std::string name = QFile::encodeName(c.name).toStdString();
        std::string err;
        // Trailing slashes on a link's name would resolve to its target, so every spelling of the
        // link is refused. The real folder is taken with either spelling.
        EXPECT_EQ(OwnedFile::makePrivateDir(name, &err), c.taken) << err;
        EXPECT_EQ(OwnedFile::isPrivateDir(name), c.taken);
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(real).constData(), &st), 0);
        // lstat on the real folder shows whether it was changed: 0700 once taken, and still 0755
        // after a refused link.
        EXPECT_EQ(st.st_mode & 0777, c.taken ? 0700u : 0755u);
    }
}

// The user's private folder (the install lock's and the staging folder's):
// the runtime folder when it is a private folder of the user, else a folder
// of the user's own in the cache, closed to others; never a folder another
// user made or may write.
TEST(OwnedFileTest, PrivateFolderIsWhereOnlyTheUserMayWrite)
{
    enum Where { Runtime, Cache, Refused };
    QTemporaryDir dir;
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR"), oldCache = qgetenv("XDG_CACHE_HOME");
    auto mkdirMode = [](const QString& p, mode_t mode) {
        return QDir().mkpath(p) && ::chmod(QFile::encodeName(p).constData(), mode) == 0;
    };
    // Each case gets a folder base with "run" and "cache" to plant in; it
    // returns the runtime folder to name (null: none).
    const struct {
        const char* name;
        // plant builds the case's layout under its base and returns the runtime folder to set. It
        // returns a null string to leave the runtime folder unset, and "-" when planting failed.
        std::function<QString(const QString& base)> plant;
        Where where;
        bool needsRoot;
    } cases[] = {
        {"private runtime folder", [&](const QString& b) { return mkdirMode(b + "/run", 0700) ? b + "/run" : "-"; },
         Runtime, false},
        {"no runtime folder", [](const QString&) { return QString(); }, Cache, false},
        {"runtime folder open to others",
         [&](const QString& b) { return mkdirMode(b + "/run", 0755) ? b + "/run" : "-"; }, Cache, false},
        {"runtime folder is a link",
         [&](const QString& b) {
             return mkdirMode(b + "/real", 0700) && QFile::link(b + "/real", b + "/run") ? b + "/run" : "-";
         },
         Cache, false},
        {"relative runtime folder", [](const QString&) { return QString("run"); }, Cache, false},
        {"runtime folder of another user",
         [&](const QString& b) {
             return mkdirMode(b + "/run", 0700) && ::chown(QFile::encodeName(b + "/run").constData(), 65534, 65534) == 0
                        ? b + "/run"
                        : "-";
         },
         Cache, true},
        {"own cache folder open to others",
         [&](const QString& b) { return mkdirMode(b + "/cache/tq8_updater", 0777) ? QString() : "-"; }, Cache, false},
        {"cache folder is a link",
         [&](const QString& b) {
             return mkdirMode(b + "/real", 0700) && QDir().mkpath(b + "/cache") &&
                            QFile::link(b + "/real", b + "/cache/tq8_updater")
                        ? QString()
                        : "-";
         },
         Refused, false},
        {"cache name taken by a file",
         [](const QString& b) { return writeFile(b + "/cache/tq8_updater", "x") ? QString() : "-"; }, Refused, false},
        {"cache folder of another user",
         [&](const QString& b) {
             return mkdirMode(b + "/cache/tq8_updater", 0700) &&
                            ::chown(QFile::encodeName(b + "/cache/tq8_updater").constData(), 65534, 65534) == 0
                        ? QString()
                        : "-";
         },
         Refused, true},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // handing a folder to another user needs root
        // Each case gets its own numbered base, so the cache folder made by one case cannot decide
        // a later one.
        const QString base = dir.path() + "/" + QString::number(k++);
        ASSERT_TRUE(QDir().mkpath(base));
        const QString runtime = c.plant(base);
        ASSERT_NE(runtime, QString("-"));
        // A null runtime unsets XDG_RUNTIME_DIR, and the cache is always pointed into this case's
        // base.
        if (runtime.isNull()) qunsetenv("XDG_RUNTIME_DIR");
        else qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(base + "/cache"));
        QString why;
        const QString got = UtilitiesGlobal::getUserPrivatePath(&why);
        switch (c.where) {
        case Runtime:
            // A private runtime folder of the user is used as it is, with a slash added.
            EXPECT_EQ(got, runtime + "/");
            break;
        case Cache: {
            // Every fallback case ends in tq8_updater under the cache, made or reset to 0700. A
            // 0777 folder of the user's own is closed down rather than refused.
            EXPECT_EQ(got, base + "/cache/tq8_updater/");
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(got).constData(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            break;
        }
        case Refused:
            // A link, a plain file or another user's folder at the cache name gives an empty path
            // and a reason that names the folder.
            EXPECT_EQ(got, QString());
            EXPECT_TRUE(why.contains("tq8_updater")) << why.toStdString();
            break;
        }
    }
    // Both variables are put back as they were, including unset, so later tests see the caller's
    // environment.
    if (oldRuntime.isNull()) qunsetenv("XDG_RUNTIME_DIR");
    else qputenv("XDG_RUNTIME_DIR", oldRuntime);
    if (oldCache.isNull()) qunsetenv("XDG_CACHE_HOME");
    else qputenv("XDG_CACHE_HOME", oldCache);
}

TEST(OwnedFileTest, FullDiskIsAnError)
{
    if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writes to /dev/full fail for lack of space, so writeAll must report false rather than a
    // partial success.
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(OwnedFile::writeAll(fd, "x", 1));
    ::close(fd);
}

TEST(LogSink, RotatesUnderTheLibraryNames)
{
    // The index goes before the extension, or is added as ".N" when the file name has none. Index
    // 0 is the current file, and the dot in the folder "t.d" is not taken as an extension.
    EXPECT_EQ(OwnedRotatingSink::calcFilename("/t/TQ8Updater.log", 0), "/t/TQ8Updater.log");
    EXPECT_EQ(OwnedRotatingSink::calcFilename("/t/TQ8Updater.log", 3), "/t/TQ8Updater.3.log");
    EXPECT_EQ(OwnedRotatingSink::calcFilename("/t.d/log", 1), "/t.d/log.1");

    QTemporaryDir dir;
    const std::string base = (dir.path() + "/TQ8Updater.log").toStdString();
    {
        // The size limit is 100 bytes with 2 rotated files kept.
        auto sink = std::make_shared<OwnedRotatingSink>(base, 100, 2);
        spdlog::logger lg("rot", sink);
        lg.set_pattern("%v");
        for (int i = 0; i < 10; ++i)
            lg.info("line number {:02d} of the rotation test", i);  // 36 bytes each: two per file
    }
    EXPECT_EQ(readFile(dir.path() + "/TQ8Updater.log"),
              QByteArray("line number 08 of the rotation test\nline number 09 of the rotation test\n"));
    EXPECT_TRUE(readFile(dir.path() + "/TQ8Updater.2.log").startsWith("line number 04"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/TQ8Updater.1.log"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/TQ8Updater.2.log"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/TQ8Updater.3.log"));
}
