// The per-file update path in process, against a local HTTP server: only the
// files that differ are fetched, in key order, then moved into the bundle;
// names from the network never leave the bundle; a broken download never
// reaches it; a stop request reaches a busy matcher.
#include "updater_test_util.h"

#include "filedownloader.h"
#include "utilities.h"
#include "worker.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMutex>
#include <QSignalSpy>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace updtest;

namespace {

QMutex g_msgLock;
QStringList g_messages;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    QMutexLocker lock(&g_msgLock);
    g_messages << msg;
}

bool messageSeen(const QString& text)
{
    QMutexLocker lock(&g_msgLock);
    for (const QString& m : qAsConst(g_messages)) {
        if (m.contains(text)) return true;
    }
    return false;
}

QByteArray entry(const QByteArray& sha1, qint64 sz)
{
    return "{\"sha1\":\"" + sha1 + "\",\"sz\":" + QByteArray::number(sz) + "}";
}

QByteArray sha1Of(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex(); }

class FileUpdate : public ::testing::Test {
protected:
    static QTemporaryDir* tmp;
    static QCoreApplication* app;
    static HttpPeer* peer;

    static void SetUpTestSuite()
    {
        tmp = new QTemporaryDir;
        qputenv("TMPDIR", QFile::encodeName(tmp->path()));
        // The staging folder goes in the user's private folder: here one in
        // the test's cache.
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp->path() + "/cache"));
        static int argc = 1;
        static char name[] = "test_file_update";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        QCoreApplication::setApplicationName("CloudGameTQ8Updater");
        peer = new HttpPeer;
        ASSERT_TRUE(peer->start());
        qInstallMessageHandler(captureMessages);
    }
    static void TearDownTestSuite()
    {
        qInstallMessageHandler(nullptr);
        delete peer;
    }

    QTemporaryDir bundleRoot;
    QString contents, exeDir;

    void SetUp() override
    {
        clearStaging();
        contents = bundleRoot.path() + "/App/Contents/";
        exeDir = contents + "MacOS/";
        QDir().mkpath(exeDir);
    }

    // Empties the staging folder (in the test's cache, never anything else).
    static void clearStaging()
    {
        const QString staging = Worker::stagingDir();
        ASSERT_TRUE(staging.startsWith(tmp->path() + "/cache/")) << staging.toStdString();
        QDir(staging).removeRecursively();
    }

    // Runs the path until it reports done or an error.
    struct Outcome {
        bool done = false;
        QString err, url;
        QList<qint64> totals;
    };
    Outcome runPath(const QString& repo, const QString& listUrl)
    {
        Outcome out;
        Worker w(exeDir);
        QObject::connect(&w, &Worker::sigDone, [&] { out.done = true; });
        QObject::connect(&w, &Worker::sigErr, [&](const QString& m, const QString& u) {
            out.err = m;
            out.url = u;
        });
        QObject::connect(&w, &Worker::sigProgressDlStart, [&](qint64 s) { out.totals << s; });
        w.setRepositoryUrl(repo);
        w.getRemoteFilesList(listUrl);
        EXPECT_TRUE(waitFor([&] { return out.done || !out.err.isEmpty(); }));
        return out;
    }

    QStringList requestsUnder(const QString& prefix) const
    {
        QStringList out;
        for (const QString& r : peer->requests()) {
            if (r.startsWith(prefix)) out << r;
        }
        return out;
    }
};
QTemporaryDir* FileUpdate::tmp = nullptr;
QCoreApplication* FileUpdate::app = nullptr;
HttpPeer* FileUpdate::peer = nullptr;

TEST_F(FileUpdate, FetchesOnlyChangedFilesAndMovesThemIn)
{
    const QByteArray program = QByteArray("new program ").repeated(5000), fresh = "brand new file",
                     same = "unchanged text";
    ASSERT_TRUE(writeFile(peer->root + "/one/macos/cloudgametq8", program));
    ASSERT_TRUE(writeFile(peer->root + "/one/resources/new.bin", fresh));
    ASSERT_TRUE(writeFile(peer->root + "/one/resources/same.txt", same));
    ASSERT_TRUE(writeFile(peer->root + "/one/__updatefileslist",
                          "{\"Resources/new.bin\":" + entry(sha1Of(fresh), fresh.size()) +
                              ",\"MacOS/CloudGameTQ8\":" + entry(sha1Of(program), program.size()) +
                              ",\"Resources/same.txt\":" + entry(sha1Of(same), same.size()) + ",\"Resources/adir\":" +
                              entry(sha1Of("x"), 1) + ",\"Resources/__updatefileslist\":" + entry("", 0) + "}"));
    ASSERT_TRUE(writeFile(exeDir + "CloudGameTQ8", "old program"));
    ASSERT_TRUE(writeFile(contents + "Resources/same.txt", same));
    ASSERT_TRUE(QDir().mkpath(contents + "Resources/adir"));

    const Outcome o = runPath(peer->url("/one"), peer->url("/one/__updatefileslist"));
    EXPECT_TRUE(o.done) << o.err.toStdString();
    EXPECT_EQ(readFile(exeDir + "CloudGameTQ8"), program);
    EXPECT_EQ(readFile(contents + "Resources/new.bin"), fresh);
    EXPECT_EQ(readFile(contents + "Resources/same.txt"), same);
    EXPECT_TRUE(QFileInfo(contents + "Resources/adir").isDir());
    // Only what differs, one at a time, in ascending key order.
    EXPECT_EQ(requestsUnder("/one/"),
              QStringList({"/one/__updatefileslist", "/one/macos/cloudgametq8", "/one/resources/new.bin"}));
    EXPECT_EQ(o.totals.value(0), program.size() + fresh.size());
    // Runnable and readable for all, writable by the owner only.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(exeDir + "CloudGameTQ8").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The shared temporary folder is no place to stage in: whatever another
// user put first at the staging folder's name there (a folder of theirs, a
// link, a file) neither stops the update nor receives a byte of it.
TEST_F(FileUpdate, StagingNameTakenInTheSharedTemporaryFolderIsNoObstacle)
{
    const QByteArray program = "new program";
    ASSERT_TRUE(writeFile(peer->root + "/taken/macos/cloudgametq8", program));
    ASSERT_TRUE(writeFile(peer->root + "/taken/__updatefileslist",
                          "{\"MacOS/CloudGameTQ8\":" + entry(sha1Of(program), program.size()) + "}"));
    const QString shared = tmp->path() + "/CloudGameTQ8UpdaterContents";
    const QString elsewhere = tmp->path() + "/elsewhere";
    const struct {
        const char* name;
        std::function<bool()> plant;
        bool needsRoot;
    } cases[] = {
        {"another user's folder",
         [&] {
             return QDir().mkpath(shared) && ::chown(QFile::encodeName(shared).constData(), 65534, 65534) == 0 &&
                    ::chmod(QFile::encodeName(shared).constData(), 0777) == 0;
         },
         true},
        {"a link to a folder", [&] { return QDir().mkpath(elsewhere) && QFile::link(elsewhere, shared); }, false},
        {"a file", [&] { return writeFile(shared, "keep"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // handing a folder to another user needs root
        clearStaging();
        QFile::remove(shared);
        QDir(shared).removeRecursively();
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(c.plant());
        ASSERT_TRUE(writeFile(exeDir + "CloudGameTQ8", "old program"));
        const Outcome o = runPath(peer->url("/taken"), peer->url("/taken/__updatefileslist"));
        EXPECT_TRUE(o.done) << o.err.toStdString() << " " << o.url.toStdString();
        EXPECT_EQ(readFile(exeDir + "CloudGameTQ8"), program);
        // The plant holds what it held.
        if (QFileInfo(shared).isSymLink() || QFileInfo(shared).isDir()) {
            EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        } else {
            EXPECT_EQ(readFile(shared), QByteArray("keep"));
        }
    }
    QFile::remove(shared);
    QDir(shared).removeRecursively();
}

TEST_F(FileUpdate, UnsafeOrBrokenListsStopBeforeAnyFile)
{
    ASSERT_TRUE(writeFile(exeDir + "CloudGameTQ8", "old program"));
    const struct {
        const char* name;
        QByteArray list;  // null: not served
        QString err;
    } cases[] = {
        {"parent step", "{\"MacOS/ok\":" + entry("", 1) + ",\"../../evil\":" + entry("", 1) + "}",
         QStringLiteral("文件列表中有无效的文件名。")},
        {"absolute", "{\"/tmp/evil\":" + entry("", 1) + "}", QStringLiteral("文件列表中有无效的文件名。")},
        {"backslashes", "{\"a\\\\..\\\\..\\\\evil\":" + entry("", 1) + "}",
         QStringLiteral("文件列表中有无效的文件名。")},
        {"empty segment", "{\"MacOS//evil\":" + entry("", 1) + "}", QStringLiteral("文件列表中有无效的文件名。")},
        {"parent inside", "{\"MacOS/../../../evil\":" + entry("", 1) + "}",
         QStringLiteral("文件列表中有无效的文件名。")},
        {"empty object", "{}", "no error occurred"},
        {"not JSON", "[1,", "unterminated array"},
        {"not served", QByteArray(), QStringLiteral("获取文件数据失败。")},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QString("/bad%1").arg(i++);
        if (!c.list.isNull()) {
            ASSERT_TRUE(writeFile(peer->root + dir + "/__updatefileslist", c.list));
        }
        const Outcome o = runPath(peer->url(dir), peer->url(dir + "/__updatefileslist"));
        EXPECT_FALSE(o.done);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.url, peer->url(dir + "/__updatefileslist"));
        EXPECT_EQ(requestsUnder(dir + "/").size(), 1);
        EXPECT_FALSE(QFile::exists(bundleRoot.path() + "/evil"));
        EXPECT_EQ(readFile(exeDir + "CloudGameTQ8"), QByteArray("old program"));
    }
}

// A download that breaks off, or whose digest differs, ends on the error
// and the installed file stays as it was.
TEST_F(FileUpdate, BrokenDownloadNeverReachesTheBundle)
{
    const QByteArray program = QByteArray("new program ").repeated(20000);
    ASSERT_TRUE(writeFile(peer->root + "/two/macos/cloudgametq8", program));
    const struct {
        const char* name;
        QString repo;
        QByteArray sha1;
    } cases[] = {
        {"cut short, no digest given", peer->url("/truncated/two"), ""},
        {"stalls, no digest given", peer->url("/stall/two"), ""},
        {"digest differs", peer->url("/two"), sha1Of("something else")},
        {"digest in capitals", peer->url("/two"), sha1Of(program).toUpper()},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearStaging();
        ASSERT_TRUE(writeFile(exeDir + "CloudGameTQ8", "old program"));
        const QString list = QString("/list%1/__updatefileslist").arg(i++);
        ASSERT_TRUE(writeFile(peer->root + list, "{\"MacOS/CloudGameTQ8\":" + entry(c.sha1, program.size()) + "}"));
        const Outcome o = runPath(c.repo, peer->url(list));
        EXPECT_FALSE(o.done);
        EXPECT_EQ(o.err, QStringLiteral("下载文件时出现错误。"));
        EXPECT_EQ(readFile(exeDir + "CloudGameTQ8"), QByteArray("old program"));
    }
}

// A hostile server's bodies: one far past the size the list names, one
// without end where the list names no size, one trickled, a redirect loop.
// Each ends on the error before the whole body is taken, leaves nothing in the
// staging folder, and the installed file stays as it was. Where a case needs
// it, the pace window or the cap for a file of unnamed size is lowered.
TEST_F(FileUpdate, HostileBodiesNeverReachTheBundle)
{
    const QByteArray program = QByteArray("new program ").repeated(100);
    ASSERT_TRUE(writeFile(peer->root + "/three/macos/cloudgametq8", program));
    const QByteArray sized = entry(sha1Of(program), program.size());
    const struct {
        const char* name;
        QString repo;
        QByteArray entry;
        const char* limitEnv;  // lowered for this case, or null
        const char* limitValue;
        const char* logged;  // names the limit passed
    } cases[] = {
        {"body 50 000 times its size, digest given", peer->url("/inflated/three"), sized, nullptr, nullptr,
         "body past the 1200 bytes allowed"},
        {"body 50 000 times its size, no digest", peer->url("/inflated/three"), entry("", program.size()), nullptr,
         nullptr, "body past the 1200 bytes allowed"},
        {"endless body, no size named", peer->url("/endless/three"), "{\"sha1\":\"\"}", "TQ8_UPDATER_MAX_FILE_BYTES",
         "1048576", "body past the 1048576 bytes allowed"},
        {"trickled body", peer->url("/trickle/three"), sized, "TQ8_UPDATER_LOW_SPEED_WINDOW_MS", "1000",
         "fewer than 1024 bytes in 1000 ms"},
        {"redirect loop", peer->url("/loop/three"), sized, nullptr, nullptr, "more than 20 redirects"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearStaging();
        ASSERT_TRUE(writeFile(exeDir + "CloudGameTQ8", "old program"));
        const QString list = QString("/hostile%1/__updatefileslist").arg(i++);
        ASSERT_TRUE(writeFile(peer->root + list, "{\"MacOS/CloudGameTQ8\":" + c.entry + "}"));
        if (c.limitEnv) qputenv(c.limitEnv, c.limitValue);
        const Outcome o = runPath(c.repo, peer->url(list));
        if (c.limitEnv) qunsetenv(c.limitEnv);
        EXPECT_FALSE(o.done);
        EXPECT_EQ(o.err, QStringLiteral("下载文件时出现错误。"));
        EXPECT_TRUE(messageSeen(c.logged));
        EXPECT_EQ(readFile(exeDir + "CloudGameTQ8"), QByteArray("old program"));
        QStringList staged;
        QDirIterator it(Worker::stagingDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) staged << it.next();
        EXPECT_EQ(staged, QStringList());
    }
}

// A download lands beside its target and replaces it only when whole and
// checked: every failure leaves the copy that was there, and nothing else.
TEST_F(FileUpdate, DownloadKeepsTheOlderCopyUntilWholeAndChecked)
{
    const QByteArray data = QByteArray("fresh data ").repeated(20000);
    ASSERT_TRUE(writeFile(peer->root + "/keep/data", data));
    const struct {
        const char* name;
        QString url;
        QByteArray sha1;
        bool replaced;
    } cases[] = {
        {"cut short", peer->url("/truncated/keep/data"), "", false},
        {"shorter than announced", peer->url("/lying/keep/data"), "", false},
        {"stalls", peer->url("/stall/keep/data"), "", false},
        {"404", peer->url("/keep/missing"), "", false},
        {"digest differs", peer->url("/keep/data"), sha1Of("something else"), false},
        {"past the named size", peer->url("/inflated/keep/data"), sha1Of(data), false},
        {"whole and checked", peer->url("/keep/data"), sha1Of(data), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        const QString target = out.path() + "/data";
        ASSERT_TRUE(writeFile(target, "the copy a player had"));
        FileDownloader dl;
        int done = 0, failed = 0;
        QObject::connect(&dl, &FileDownloader::sigGetFileDone, [&] { ++done; });
        QObject::connect(&dl, &FileDownloader::sigGetFileErr, [&] { ++failed; });
        QObject::connect(&dl, &FileDownloader::sigNetworkErr, [&] { ++failed; });
        dl.getFile(c.url, QString::fromLatin1(c.sha1), target, data.size());
        EXPECT_TRUE(waitFor([&] { return done + failed > 0; }));
        EXPECT_EQ(done, c.replaced ? 1 : 0);
        EXPECT_EQ(readFile(target), c.replaced ? data : QByteArray("the copy a player had"));
        EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"data"}));
    }
}

// A file that may replace nothing takes the first name that is free when it
// lands, whatever took the first one while it was fetched; a fetch whose
// partial file was removed or replaced under it fails and moves nothing into
// place, and leaves what replaced it alone.
TEST_F(FileUpdate, FreeNameIsTakenWhenTheFileLands)
{
    const QByteArray data = QByteArray("image bytes ").repeated(50000);
    ASSERT_TRUE(writeFile(peer->root + "/claim/data", data));
    enum Outcome { FirstName, SecondName, Failed };
    const struct {
        const char* name;
        std::function<bool(const QString& first, const QString& partial)> meanwhile;
        Outcome outcome;
    } cases[] = {
        {"nothing in the way", [](const QString&, const QString&) { return true; }, FirstName},
        {"a file took the name", [](const QString& f, const QString&) { return writeFile(f, "another's"); },
         SecondName},
        {"a dangling link took it", [](const QString& f, const QString&) { return QFile::link("nowhere", f); },
         SecondName},
        {"a folder took it", [](const QString& f, const QString&) { return QDir().mkdir(f); }, SecondName},
        {"the partial file was removed", [](const QString&, const QString& p) { return QFile::remove(p); }, Failed},
        {"the partial file was replaced",
         [](const QString&, const QString& p) { return QFile::remove(p) && writeFile(p, "another's"); }, Failed},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        const QString dir = out.path();
        auto names = [dir](int n) {
            return dir + "/img" + (n > 0 ? " " + QString::number(n + 1) : QString()) + ".dmg";
        };
        const QString key = QString("claim%1").arg(k++);
        FileDownloader dl;
        int done = 0, failed = 0;
        QString landed;
        QObject::connect(&dl, &FileDownloader::sigGetFileDone, [&](const QString&, const QString& local) {
            ++done;
            landed = local;
        });
        QObject::connect(&dl, &FileDownloader::sigGetFileErr, [&] { ++failed; });
        QObject::connect(&dl, &FileDownloader::sigNetworkErr, [&] { ++failed; });
        dl.getFileUnderFreeName(peer->url("/gated/" + key + "/claim/data"), QString(), names);
        // The partial file is made before the fetch starts; the body waits for the gate.
        const QStringList partials = QDir(dir).entryList({"*.tq8part"}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(partials.size(), 1);
        const QString partial = dir + "/" + partials.first();
        ASSERT_TRUE(c.meanwhile(names(0), partial));
        ASSERT_TRUE(writeFile(peer->root + "/" + key + ".open", ""));
        EXPECT_TRUE(waitFor([&] { return done + failed > 0; }));
        const QStringList left =
            QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        switch (c.outcome) {
        case FirstName:
            EXPECT_EQ(done, 1);
            EXPECT_EQ(landed, names(0));
            EXPECT_EQ(readFile(names(0)), data);
            EXPECT_EQ(left, QStringList({"img.dmg"}));
            break;
        case SecondName:
            EXPECT_EQ(done, 1);
            EXPECT_EQ(landed, names(1));
            EXPECT_EQ(readFile(names(1)), data);
            EXPECT_EQ(left, QStringList({"img 2.dmg", "img.dmg"}));
            if (QFileInfo(names(0)).isFile()) {
                EXPECT_EQ(readFile(names(0)), QByteArray("another's"));
            }
            break;
        case Failed:
            EXPECT_EQ(done, 0);
            EXPECT_EQ(failed, 1);
            EXPECT_EQ(left, QFile::exists(partial) ? QStringList({partials.first()}) : QStringList());
            if (QFile::exists(partial)) {
                EXPECT_EQ(readFile(partial), QByteArray("another's"));
            }
            break;
        }
    }
}

// Every fetch, and every hop of a redirect, asks for the body as it is
// (no compression the network layer would inflate out of sight of the size
// bounds); and a body short of the length its answer announced fails, a
// document as a file does.
TEST_F(FileUpdate, FetchesAskForTheBodyAsItIsAndTakeItOnlyWhole)
{
    const QByteArray data = QByteArray("document body ").repeated(100);
    ASSERT_TRUE(writeFile(peer->root + "/enc/doc", data));
    const QStringList before = peer->encodings();
    struct Result {
        int calls = 0;
        bool ok = false;
        QByteArray body;
    };
    auto content = [](const QString& url) {
        auto r = std::make_shared<Result>();
        auto* dl = new FileDownloader;
        QObject::connect(dl, &FileDownloader::sigFileContent, [r](bool ok, const QByteArray& body) {
            ++r->calls;
            r->ok = ok;
            r->body = body;
        });
        dl->getFileContent(url);
        EXPECT_TRUE(waitFor([&] { return r->calls > 0; }));
        dl->deleteLater();
        return r;
    };
    auto whole = content(peer->url("/hops/2/enc/doc"));
    EXPECT_TRUE(whole->ok);
    EXPECT_EQ(whole->body, data);
    auto cut = content(peer->url("/lying/enc/doc"));
    EXPECT_FALSE(cut->ok);
    EXPECT_TRUE(messageSeen("body cut short: 1400 of the 2400 bytes announced"));
    // Files: no size named, so only the announced length can tell a cut body.
    QTemporaryDir out;
    FileDownloader dl;
    int done = 0, failed = 0;
    QObject::connect(&dl, &FileDownloader::sigGetFileDone, [&] { ++done; });
    QObject::connect(&dl, &FileDownloader::sigNetworkErr, [&] { ++failed; });
    dl.getFile(peer->url("/hops/1/enc/doc"), QString(), out.path() + "/doc");
    EXPECT_TRUE(waitFor([&] { return done + failed > 0; }));
    EXPECT_EQ(readFile(out.path() + "/doc"), data);
    ASSERT_TRUE(writeFile(out.path() + "/cut", "the copy a player had"));
    dl.getFile(peer->url("/lying/enc/doc"), QString(), out.path() + "/cut");
    EXPECT_TRUE(waitFor([&] { return done + failed > 1; }));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(readFile(out.path() + "/cut"), QByteArray("the copy a player had"));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"cut", "doc"}));

    const QStringList sent = peer->encodings().mid(before.size());
    ASSERT_EQ(sent.size(), 7) << sent.join(" | ").toStdString();  // each hop: 3, 1, 2 and 1
    for (const QString& line : sent) EXPECT_TRUE(line.endsWith("\tidentity")) << line.toStdString();
}

// A write that the disk cuts short ends as an error, never as a done file,
// and leaves nothing behind. The disk is "full" past 100000 bytes for this
// process (a file size limit; the signal it raises is ignored).
TEST_F(FileUpdate, DownloaderShortWriteIsAnError)
{
    ASSERT_TRUE(writeFile(peer->root + "/short/data", QByteArray(300000, 'x')));
    QTemporaryDir out;
    const QString target = out.path() + "/data";
    FileDownloader dl;
    int done = 0, fileErr = 0, netErr = 0;
    QObject::connect(&dl, &FileDownloader::sigGetFileDone, [&] { ++done; });
    QObject::connect(&dl, &FileDownloader::sigGetFileErr, [&] { ++fileErr; });
    QObject::connect(&dl, &FileDownloader::sigNetworkErr, [&] { ++netErr; });
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    dl.getFile(peer->url("/short/data"), QString(), target);
    const bool ended = waitFor([&] { return done + fileErr + netErr > 0; });
    // nothing else follows the error
    waitFor([] { return false; }, 500);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(ended);
    EXPECT_EQ(fileErr, 1);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(netErr, 0);
    EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

TEST_F(FileUpdate, FailedMoveKeepsTheOldFile)
{
    QTemporaryDir d;
    const QString oldFile = d.path() + "/target", staged = d.path() + "/staged";
    ASSERT_TRUE(writeFile(oldFile, "old"));
    // The staged file is gone: the move fails and the old file stays.
    EXPECT_FALSE(Worker::replaceFile(staged, oldFile));
    EXPECT_EQ(readFile(oldFile), QByteArray("old"));
    // A folder in the way is not replaced either.
    ASSERT_TRUE(writeFile(staged, "new"));
    ASSERT_TRUE(writeFile(d.path() + "/dir/inner", "keep"));
    EXPECT_FALSE(Worker::replaceFile(staged, d.path() + "/dir"));
    EXPECT_EQ(readFile(d.path() + "/dir/inner"), QByteArray("keep"));
    EXPECT_EQ(readFile(staged), QByteArray("new"));
    // The normal case: replaced in one step.
    EXPECT_TRUE(Worker::replaceFile(staged, oldFile));
    EXPECT_EQ(readFile(oldFile), QByteArray("new"));
    EXPECT_FALSE(QFile::exists(staged));
}

// Deleting the worker stops its matcher even though the matcher's thread is
// busy and would see a queued request only after it had finished.
TEST_F(FileUpdate, StopReachesTheBusyMatcher)
{
    LocalFilesMatcher::FileMap m;
    for (int i = 0; i < 200; ++i) m.insert(QString("Resources/f%1").arg(i, 3, 10, QChar('0')), {QString(), 1});
    auto* w = new Worker(exeDir);
    QSignalSpy start(w, &Worker::sigProgressDlStart);
    w->matchLocalFiles(m);
    delete w;
    EXPECT_TRUE(waitFor([] { return messageSeen("aborted"); }));
}

}  // namespace
