// Installer mode end to end: the real program downloads the image from a
// local HTTP server into Downloads and hands it to the desktop; failures end
// on the error page without leaving a file behind.
#include "updater_test_util.h"

#include "common/private_display.h"

#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <memory>
#include <vector>

#include <unistd.h>

using namespace updtest;

namespace {

const QString kImage = QStringLiteral("鹤汀9云端");

// A picture of X screen `display`, taken by a program of its own.
QImage grabScreen(const QString& display, const QString& out)
{
    QProcess p;
    QProcessEnvironment e;
    e.insert("DISPLAY", display);
    e.insert("QT_QPA_PLATFORM", "xcb");
    e.insert("ASAN_OPTIONS", "detect_leaks=0");
    p.setProcessEnvironment(e);
    p.start(QString(CG_BINARY_DIR) + "/tests/updater/updater_xgrab", {out});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return QImage();
    return QImage(out);
}

int distinctColours(const QImage& img)
{
    QSet<QRgb> seen;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
    return seen.size();
}

class UpdateMode : public ::testing::Test {
protected:
    static HttpPeer* peer;
    static QString imageSha;
    static constexpr int kImageSize = 3 * 1024 * 1024 + 123;

    static void SetUpTestSuite()
    {
        peer = new HttpPeer;
        ASSERT_TRUE(peer->start());
        QByteArray data(kImageSize, '\0');
        QRandomGenerator gen(11);
        for (char& b : data) b = char(gen.bounded(256));
        const QString path = peer->root + "/repo/" + kImage + ".dmg";
        ASSERT_TRUE(writeFile(path, data));
        imageSha = sha1sum(path);
        ASSERT_EQ(imageSha.size(), 40);
    }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }

    static void prepare(const Sandbox& sb, const QString& repo)
    {
        if (!repo.isNull()) {
            ASSERT_TRUE(writeFile(sb.savedDoc(), "{\"Version\":\"1.3.0\",\"Repository\":\"" + repo.toUtf8() +
                                                     "\",\"Installer\":\"ignored\"}"));
        }
        // Backslashes and no trailing separator, as a launcher may write it.
        ASSERT_TRUE(sb.writeArgs("3\nC:\\x\\MacOS\n"));
    }

    static QStringList images(const Sandbox& sb) { return QDir(sb.downloads()).entryList({"*.dmg"}, QDir::Files); }

    // The path a run's install fetch asks for from a gated repository (see
    // the HTTP fixture): the fetch stays under way until the gate opens.
    static QString gatedImage(const QString& key) { return "/gated/" + key + "/repo/" + kImage + ".dmg"; }
    static void openGate(const QString& key) { ASSERT_TRUE(writeFile(peer->root + "/" + key + ".open", "")); }

    // What a run's log says of its image: the name it began on, and the
    // size and name of the whole image ("file downloaded,").
    static QString startName(const Sandbox& sb)
    {
        static const QRegularExpression re(QStringLiteral("start to download file \"[^\"]*\" \"([^\"]+)\""));
        return re.match(sb.logText()).captured(1);
    }
    static QPair<qint64, QString> downloaded(const Sandbox& sb)
    {
        static const QRegularExpression re(QStringLiteral("file downloaded, (\\d+) \"([^\"]+)\""));
        const QRegularExpressionMatch m = re.match(sb.logText());
        return {m.captured(1).toLongLong(), m.captured(2)};
    }
};
HttpPeer* UpdateMode::peer = nullptr;
QString UpdateMode::imageSha;

TEST_F(UpdateMode, DownloadsTheImageUnderAFreeName)
{
    const struct {
        const char* name;
        QString repo;
        QStringList existing;
        QString expected;
    } cases[] = {
        {"no Downloads folder yet; upper case and no slash", peer->url("/Repo"), {}, kImage + ".dmg"},
        {"two names taken", peer->url("/repo/"), {kImage + ".dmg", kImage + " 2.dmg"}, kImage + " 3.dmg"},
        {"chunked answer without length", peer->url("/chunked/repo/"), {}, kImage + ".dmg"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        prepare(*boxes.back(), c.repo);
        for (const QString& n : c.existing) ASSERT_TRUE(writeFile(boxes.back()->downloads() + "/" + n, "older"));
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const auto& c = cases[k];
        const Sandbox& sb = *boxes[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status[k], 0);
        EXPECT_EQ(sha1sum(sb.downloads() + "/" + c.expected), imageSha);
        for (const QString& n : c.existing) EXPECT_EQ(readFile(sb.downloads() + "/" + n), QByteArray("older"));
        // Qt's offscreen platform has no desktop to hand the file to.
        EXPECT_TRUE(sb.logText().contains("open dmg false")) << sb.logText().toStdString();
    }
    EXPECT_TRUE(peer->requests().contains("/repo/" + kImage + ".dmg"));
    EXPECT_FALSE(peer->requests().contains("/Repo/" + kImage + ".dmg"));
}

// Every failure ends on the error page, with no partial image left behind
// and nothing opened.
TEST_F(UpdateMode, FailuresShowTheErrorPageAndLeaveNoFile)
{
    const struct {
        const char* name;
        QString repo;  // null: no saved version document
        const char* shown;
    } cases[] = {
        {"stall after the first bytes", peer->url("/stall/repo/"), "下载文件时出现错误。"},
        {"body cut short", peer->url("/truncated/repo/"), "下载文件时出现错误。"},
        {"404", peer->url("/missing/"), "下载文件时出现错误。"},
        {"no repository", "", "下载文件时出现错误。"},
        {"plain http repository elsewhere", "http://192.0.2.1/repo/", "refused to fetch"},
        {"repository redirecting away", peer->url("/away/repo/"), "refused to fetch"},
        {"no saved document", QString(), "_updater_tq8.json"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        prepare(*boxes.back(), c.repo);
        all.push_back(boxes.back().get());
    }
    Runs runs(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const auto& c = cases[k];
        const Sandbox& sb = *boxes[k];
        QProcess& p = runs.take(k);
        ASSERT_TRUE(runs.started(k)) << c.name;
        SCOPED_TRACE(c.name);
        const bool shown = waitFor([&] { return sb.logText().contains(QStringLiteral("更新失败：")); });
        EXPECT_TRUE(shown) << sb.logText().toStdString();
        EXPECT_TRUE(sb.logText().contains(QString::fromUtf8(c.shown))) << sb.logText().toStdString();
        EXPECT_EQ(images(sb), QStringList());
        EXPECT_FALSE(sb.logText().contains("open dmg"));
        // The program waits on its error page for the user.
        EXPECT_FALSE(p.waitForFinished(0));
        p.kill();
        p.waitForFinished(5000);
    }
}

// A hostile server's pace and sizes end on the error page with a line that
// names the limit passed, and Downloads holds nothing afterwards: not the
// image, not its partial file. The deadline, the pace window and the cap for
// an image of unnamed size are lowered for the run where the case needs it.
TEST_F(UpdateMode, HostileServerLeavesDownloadsEmpty)
{
    const struct {
        const char* name;
        QString repo;
        const char* limitEnv;  // lowered for this run, or null
        const char* limitValue;
        const char* logged;  // names the limit passed
    } cases[] = {
        {"endless image", peer->url("/endless/"), "TQ8_UPDATER_MAX_FILE_BYTES", "4194304",
         "body past the 4194304 bytes allowed"},
        {"image announced at 1 TiB", peer->url("/huge/"), nullptr, nullptr, "announced 1099511627776 bytes"},
        {"image trickled a byte at a time", peer->url("/trickle/repo/"), "TQ8_UPDATER_LOW_SPEED_WINDOW_MS", "1000",
         "fewer than 1024 bytes in 1000 ms"},
        {"steady endless image", peer->url("/paced/"), "TQ8_UPDATER_DEADLINE_MS", "3000",
         "not finished within 3000 ms"},
        {"redirect loop", peer->url("/loop/repo/"), nullptr, nullptr, "more than 20 redirects"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        prepare(*boxes.back(), c.repo);
        if (c.limitEnv) boxes.back()->extraEnv.insert(c.limitEnv, c.limitValue);
        all.push_back(boxes.back().get());
    }
    Runs runs(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const auto& c = cases[k];
        const Sandbox& sb = *boxes[k];
        QProcess& p = runs.take(k);
        ASSERT_TRUE(runs.started(k)) << c.name;
        SCOPED_TRACE(c.name);
        const bool shown = waitFor([&] { return sb.logText().contains(QStringLiteral("更新失败：")); }, 60000);
        EXPECT_TRUE(shown) << sb.logText().toStdString();
        EXPECT_TRUE(sb.logText().contains(QStringLiteral("下载文件时出现错误。"))) << sb.logText().toStdString();
        EXPECT_TRUE(sb.logText().contains(c.logged)) << sb.logText().toStdString();
        EXPECT_EQ(QDir(sb.downloads()).entryList(QDir::Files | QDir::Hidden), QStringList());
        EXPECT_FALSE(sb.logText().contains("open dmg"));
        p.kill();
        p.waitForFinished(5000);
    }
}

// One install of the user at a time, whatever temporary folder each run was
// given: a run that finds another one downloading says so and ends at once
// with 251, without a fetch; once the first has ended a run goes ahead.
TEST_F(UpdateMode, ASecondInstallOfTheUserEndsWithoutFetching)
{
    Sandbox first, second;
    prepare(first, peer->url("/gated/second/repo/"));
    prepare(second, peer->url("/gated/second/repo/"));
    // One user: one home and runtime folder, two temporary folders.
    QProcessEnvironment env = second.env();
    env.insert("HOME", first.home);
    env.insert("XDG_RUNTIME_DIR", first.runtime);
    QProcess holder;
    startUpdater(holder, first.env());
    ASSERT_TRUE(waitFor([] { return peer->requests().count(gatedImage("second")) == 1; }, 60000))
        << first.logText().toStdString();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "while the first runs" : "once it has ended");
        QProcess p;
        startUpdater(p, env);
        ASSERT_TRUE(p.waitForFinished(60000));
        if (round == 0) {
            EXPECT_EQ(p.exitCode(), 251);  // -5
            EXPECT_TRUE(second.logText().contains("another update is running")) << second.logText().toStdString();
            EXPECT_EQ(peer->requests().count(gatedImage("second")), 1);
            openGate("second");
            ASSERT_TRUE(holder.waitForFinished(60000));
            EXPECT_EQ(holder.exitCode(), 0);
            EXPECT_EQ(sha1sum(first.downloads() + "/" + kImage + ".dmg"), imageSha);
        } else {
            EXPECT_EQ(p.exitCode(), 0);
            EXPECT_EQ(sha1sum(first.downloads() + "/" + kImage + " 2.dmg"), imageSha);
        }
    }
}

// The lock is the user's own. Whatever another user plants at its old name
// in the shared temporary folder blocks nothing; something other than a
// regular file of the user at its own name (only the user or root can put
// one there) is refused at once with one line, never waited on.
TEST_F(UpdateMode, PlantedLocksNeitherBlockNorHang)
{
    const struct {
        const char* kind;
        bool atOwnName;  // in the runtime folder, else at the old name in the temporary folder
        int status;
    } cases[] = {
        {"link", false, 0}, {"folder", false, 0}, {"foreign", false, 0},
        {"fifo", false, 0}, {"fifo", true, 251},  {"foreign", true, 251},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    std::vector<const char*> names;
    for (const auto& c : cases) {
        if (QString(c.kind) == "foreign" && ::geteuid() != 0) continue;  // handing a file over needs root
        boxes.push_back(std::make_unique<Sandbox>());
        prepare(*boxes.back(), peer->url("/repo/"));
        const QString dir = c.atOwnName ? boxes.back()->runtime : boxes.back()->tmp;
        ASSERT_TRUE(plantAt(dir + "/tq8_updater_install.lock", c.kind)) << c.kind;
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    size_t k = 0;
    for (const auto& c : cases) {
        if (QString(c.kind) == "foreign" && ::geteuid() != 0) continue;
        const Sandbox& sb = *boxes[k];
        SCOPED_TRACE(std::string(c.kind) + (c.atOwnName ? " at the lock" : " at the old name"));
        EXPECT_EQ(status[k], c.status) << sb.logText().toStdString();
        if (c.status == 0) {
            EXPECT_EQ(sha1sum(sb.downloads() + "/" + kImage + ".dmg"), imageSha);
        } else {
            EXPECT_TRUE(sb.logText().contains("cannot take the update lock")) << sb.logText().toStdString();
            EXPECT_EQ(images(sb), QStringList());
        }
        ++k;
    }
}

// Two installs of one user into one Downloads folder, whose temporary and
// runtime folders differ (so no lock keeps them apart), both under way at
// once and both starting on the same free name; the first ends while the
// second is still fetching. Each image lands whole under a name of its own,
// and each run reports the whole size under the name its image took. No
// partial file is left.
TEST_F(UpdateMode, TwoInstallsIntoOneDownloadsFolderBothLandWhole)
{
    Sandbox a, b;
    prepare(a, peer->url("/gated/race-a/repo/"));
    prepare(b, peer->url("/gated/race-b/repo/"));
    QProcessEnvironment envB = b.env();
    envB.insert("HOME", a.home);
    QProcess pa, pb;
    startUpdater(pa, a.env());
    startUpdater(pb, envB);
    // Both fetches asked: each run has picked its name and made its partial file.
    ASSERT_TRUE(waitFor(
        [] {
            return peer->requests().contains(gatedImage("race-a")) && peer->requests().contains(gatedImage("race-b"));
        },
        60000))
        << a.logText().toStdString() << b.logText().toStdString();
    const QString firstName = a.downloads() + "/" + kImage + ".dmg";
    EXPECT_EQ(startName(a), firstName);
    EXPECT_EQ(startName(b), firstName);
    const struct {
        const char* gate;
        const Sandbox* sb;
        QProcess* p;
        QString name;
    } runs[] = {
        {"race-a", &a, &pa, firstName},
        {"race-b", &b, &pb, a.downloads() + "/" + kImage + " 2.dmg"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.gate);
        openGate(r.gate);
        // The run ends, or stops on its error page: a failure there is clean
        // (no image of its own left) but still not what these runs should meet.
        // Without an event loop here, only a wait tells the process has ended.
        ASSERT_TRUE(waitFor(
            [&] {
                return r.p->waitForFinished(50) || r.p->state() == QProcess::NotRunning ||
                       r.sb->logText().contains(QStringLiteral("更新失败："));
            },
            60000));
        r.p->waitForFinished(5000);
        if (r.p->state() != QProcess::NotRunning) {
            ADD_FAILURE() << "the run failed: " << r.sb->logText().toStdString();
            r.p->kill();
            r.p->waitForFinished(5000);
            continue;
        }
        EXPECT_EQ(r.p->exitCode(), 0) << r.sb->logText().toStdString();
        // What a run reports as whole is whole, under the name it reports.
        const QPair<qint64, QString> d = downloaded(*r.sb);
        EXPECT_EQ(d.first, kImageSize) << r.sb->logText().toStdString();
        EXPECT_EQ(d.second, r.name);
        EXPECT_EQ(sha1sum(d.second), imageSha) << d.second.toStdString();
    }
    EXPECT_EQ(QDir(a.downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList({kImage + " 2.dmg", kImage + ".dmg"}));
}

// On a real X display: the image is handed to xdg-open, and the window's two
// pages are drawn.
TEST_F(UpdateMode, UnderXvfbOpensTheImageAndDrawsTheWindow)
{
    fixtures::PrivateDisplay x("1024x768x24");
    if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    const QString display = QString::fromStdString(x.name());
    Sandbox sb;
    const QString bin = sb.dir.path() + "/bin", opened = sb.dir.path() + "/opened.txt";
    ASSERT_TRUE(writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPENED\"\n"));
    QFile::setPermissions(bin + "/xdg-open", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = sb.env();
    env.insert("PATH", bin + ":" + env.value("PATH"));
    env.insert("OPENED", opened);
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");

    {
        prepare(sb, peer->url("/repo/"));
        QProcess p;
        startUpdater(p, env, {});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0);
        const QString target = sb.downloads() + "/" + kImage + ".dmg";
        EXPECT_EQ(sha1sum(target), imageSha);
        EXPECT_TRUE(sb.logText().contains("open dmg true")) << sb.logText().toStdString();
        ASSERT_TRUE(waitFor([&] { return QFile::exists(opened); }));
        const QString arg = QString::fromUtf8(readFile(opened)).trimmed();
        EXPECT_EQ(QUrl(arg).toLocalFile(), target) << arg.toStdString();
    }

    const struct {
        const char* name;
        QString repo;
        QString waitText;
        QString shot;
    } pages[] = {
        {"progress page", peer->url("/slow/repo/"), "start to download, total size", "updater_progress.png"},
        {"error page", peer->url("/stall/repo/"), QStringLiteral("更新失败："), "updater_error.png"},
    };
    QList<QImage> shots;
    for (const auto& pg : pages) {
        SCOPED_TRACE(pg.name);
        Sandbox s2;
        prepare(s2, pg.repo);
        QProcessEnvironment e2 = s2.env();
        e2.insert("DISPLAY", display);
        e2.insert("QT_QPA_PLATFORM", "xcb");
        QProcess p;
        startUpdater(p, e2, {});
        ASSERT_TRUE(waitFor([&] { return s2.logText().contains(pg.waitText); }));
        // The log line may come before the paint: grab until the panel shows.
        QImage img;
        waitFor(
            [&] {
                img = grabScreen(display, QString(CG_BINARY_DIR) + "/tests/updater/" + pg.shot);
                return distinctColours(img) > 50;
            },
            20000);
        ASSERT_FALSE(img.isNull());
        EXPECT_GT(distinctColours(img), 50) << pg.shot.toStdString();
        shots << img;
        p.kill();
        p.waitForFinished(5000);
    }
    ASSERT_EQ(shots.size(), 2);
    EXPECT_NE(shots[0], shots[1]);
}

}  // namespace
