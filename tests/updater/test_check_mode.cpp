// Check mode end to end: the real program against a local HTTP server, its
// exit status, the saved document and the log.
#include "updater_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace updtest;

namespace {

class CheckMode : public ::testing::Test {
protected:
    static HttpPeer* peer;
    static void SetUpTestSuite()
    {
        peer = new HttpPeer;
        ASSERT_TRUE(peer->start());
    }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }
    // Puts a document on the server and returns its URL.
    static QString serve(const QString& path, const QByteArray& body)
    {
        EXPECT_TRUE(writeFile(peer->root + path, body));
        return peer->url(path);
    }
};
HttpPeer* CheckMode::peer = nullptr;

struct VersionCase {
    const char* name;
    const char* installed;
    QByteArray versionDoc;  // "@history" is replaced by the history URL
    QByteArray history;     // empty: none served
    const char* route;      // served under this prefix, e.g. "/chunked"
    int status;
    bool saved;
};

TEST_F(CheckMode, ExitStatusTable)
{
    const QByteArray noHist = R"({"Version":"1.3.0","Repository":"http://x/r/"})";
    const QByteArray withHist = R"({"Version":"1.3.0","RepositoryHistory":"@history","Repository":"http://x/r/"})";
    const VersionCase cases[] = {
        {"equal", "1.2.3", R"({"Version":"1.2.3"})", "", "", 1, false},
        {"published older", "1.2.3", R"({"Version":"1.2.2"})", "", "", 255, false},
        {"fourth part ignored", "1.2.3", R"({"Version":"1.2.3.9"})", "", "", 1, false},
        {"letter part", "1.2.3", R"({"Version":"1.2.x"})", "", "", 254, false},
        {"empty part", "1.2.3", R"({"Version":"1..3"})", "", "", 254, false},
        {"two parts", "1.2.3", R"({"Version":"1.2"})", "", "", 254, false},
        {"no version", "1.2.3", R"({"Repository":"http://x/"})", "", "", 254, false},
        {"top-level array", "1.2.3", R"([1,2,3])", "", "", 254, false},
        {"newer, no history", "1.2.9", noHist, "", "", 2, true},
        {"history: mandatory below range", "1.2.9", withHist,
         R"({"1.2.9":{"is_mandatory":true},"1.3.0":{"is_mandatory":false}})", "", 3, true},
        {"history: string true", "1.2.9", withHist, R"({"1.3.0":{"is_mandatory":"true"}})", "", 3, true},
        {"history: 1.3 lies in range", "1.2.9", withHist, R"({"1.3":{"is_mandatory":true}})", "", 2, true},
        {"history: above published", "1.2.9", withHist, R"({"1.3.1":{"is_mandatory":true}})", "", 3, true},
        {"history not JSON", "1.2.9", withHist, "not json", "", 253, true},
        {"history missing", "1.2.9", withHist, "", "", 253, true},
        {"version doc not JSON", "1.2.3", "{\"Version\":", "", "", 252, false},
        {"chunked version doc", "1.2.9", noHist, "", "/chunked", 2, true},
        {"version doc truncated", "1.2.9", noHist, "", "/truncated", 253, false},
        {"version doc after three redirects", "1.2.9", noHist, "", "/hops/3", 2, true},
    };
    // Every case gets its own documents and sandbox; the runs go in parallel.
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<QByteArray> docs;
    int i = 0;
    for (const VersionCase& c : cases) {
        const QString dir = QString("/c%1").arg(i++);
        QByteArray doc = c.versionDoc;
        doc.replace("@history", peer->url(dir + "/history.json").toUtf8());
        serve(dir + "/version.json", doc);
        if (!c.history.isEmpty()) serve(dir + "/history.json", c.history);
        boxes.push_back(std::make_unique<Sandbox>());
        const QString url = peer->url(QString(c.route) + dir + "/version.json");
        ASSERT_TRUE(boxes.back()->writeArgs(QByteArray("1\n") + c.installed + "\n" + url.toUtf8() + "\n"));
        docs.push_back(doc);
    }
    std::vector<const Sandbox*> all;
    for (const auto& b : boxes) all.push_back(b.get());
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const VersionCase& c = cases[k];
        const Sandbox& sb = *boxes[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status[k], c.status);
        EXPECT_EQ(QFile::exists(sb.savedDoc()), c.saved);
        if (c.saved) {
            EXPECT_EQ(readFile(sb.savedDoc()), docs[k]);
        }
        EXPECT_TRUE(sb.logText().contains("check result")) << sb.logText().toStdString();
    }
}

// Failures of the fetch itself: each ends with the fetch error status.
TEST_F(CheckMode, FetchFailuresEndWithFetchError)
{
    const struct {
        const char* name;
        QString url;
    } cases[] = {
        {"404", peer->url("/nothing/version.json")},
        {"body over the document limit", peer->url("/big")},
        {"server never answers", peer->url("/silent/version.json")},
        {"nobody listening", "http://127.0.0.1:1/version.json"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        ASSERT_TRUE(boxes.back()->writeArgs("1\n1.2.3\n" + c.url.toUtf8() + "\n"));
        // The silent server is given up after a short pace window, not the real one.
        boxes.back()->extraEnv.insert("TQ8_UPDATER_LOW_SPEED_WINDOW_MS", "2000");
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Sandbox& sb = *boxes[k];
        EXPECT_EQ(status[k], 253);
        EXPECT_FALSE(QFile::exists(sb.savedDoc()));
        // The server's own 404 body is never taken for the document.
        EXPECT_FALSE(sb.logText().contains("server body that must not be used"));
    }
}

// A hostile server's pace and sizes: each way ends as a failed fetch, with a
// line that names the limit passed, however the server stretches it. The
// deadline and the pace window are lowered for the run where the case needs
// it; the size caps are the real ones.
TEST_F(CheckMode, HostileServerEndsWithFetchError)
{
    // Valid JSON, padded so that a trickle of it would last for minutes.
    const QByteArray padded = R"({"Version":"1.3.0"})" + QByteArray(2000, ' ');
    serve("/hostile/version.json", padded);
    const QString withTrickledHistory =
        serve("/hostile/with-history.json", R"({"Version":"1.3.0","RepositoryHistory":")" +
                                                peer->url("/trickle/hostile/history.json").toUtf8() + "\"}");
    serve("/hostile/history.json", R"({"1.3.0":{"is_mandatory":true}})" + QByteArray(2000, ' '));
    const struct {
        const char* name;
        QString url;
        const char* limitEnv;  // lowered for this run, or null
        const char* limitValue;
        const char* logged;  // names the limit passed
        bool saved;          // the version document was whole and newer
    } cases[] = {
        {"document trickled a byte at a time", peer->url("/trickle/hostile/version.json"),
         "TQ8_UPDATER_LOW_SPEED_WINDOW_MS", "1000", "fewer than 1024 bytes in 1000 ms", false},
        {"history trickled a byte at a time", withTrickledHistory, "TQ8_UPDATER_LOW_SPEED_WINDOW_MS", "1000",
         "fewer than 1024 bytes in 1000 ms", true},
        {"steady endless document", peer->url("/paced/version.json"), "TQ8_UPDATER_DEADLINE_MS", "2000",
         "not finished within 2000 ms", false},
        {"endless document", peer->url("/endless/version.json"), nullptr, nullptr,
         "body past the 4194304 bytes allowed", false},
        {"document announced at 1 TiB", peer->url("/huge/version.json"), nullptr, nullptr,
         "announced 1099511627776 bytes", false},
        {"redirect loop", peer->url("/loop/version.json"), nullptr, nullptr, "more than 20 redirects", false},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        ASSERT_TRUE(boxes.back()->writeArgs("1\n1.2.9\n" + c.url.toUtf8() + "\n"));
        if (c.limitEnv) boxes.back()->extraEnv.insert(c.limitEnv, c.limitValue);
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Sandbox& sb = *boxes[k];
        EXPECT_EQ(status[k], 253);
        EXPECT_EQ(QFile::exists(sb.savedDoc()), cases[k].saved);
        EXPECT_TRUE(sb.logText().contains(cases[k].logged)) << sb.logText().toStdString();
    }
}

// Plain http to another machine is refused for the document, its history
// and any redirect, each with a line that says why; nothing is fetched there.
TEST_F(CheckMode, PlainHttpElsewhereIsRefusedLikeAFailedFetch)
{
    const QString doc =
        serve("/refuse/version.json",
              R"({"Version":"1.3.0","RepositoryHistory":"http://192.0.2.1/history.json","Repository":"https://x/r/"})");
    const struct {
        const char* name;
        QString url;
        const char* refused;  // the URL named in the log line
    } cases[] = {
        {"version document", "http://192.0.2.1/version.json", "http://192.0.2.1/version.json"},
        {"history", doc, "http://192.0.2.1/history.json"},
        {"redirect away from this machine", peer->url("/away/version.json"), "http://192.0.2.1/version.json"},
        {"another scheme", "ftp://127.0.0.1/version.json", "ftp://127.0.0.1/version.json"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        ASSERT_TRUE(boxes.back()->writeArgs("1\n1.2.3\n" + c.url.toUtf8() + "\n"));
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const QString log = boxes[k]->logText();
        EXPECT_EQ(status[k], 253);
        EXPECT_TRUE(log.contains("refused to fetch")) << log.toStdString();
        EXPECT_TRUE(log.contains(cases[k].refused)) << log.toStdString();
    }
}

// The arguments file: its reading rules and the argument errors.
TEST_F(CheckMode, ArgumentsFileTable)
{
    const QString ok = serve("/args/version.json", R"({"Version":"1.2.3"})");
    const QByteArray u = ok.toUtf8();
    const struct {
        const char* name;
        QByteArray contents;  // null: no file at all
        int status;
        const char* logHas;
        const char* logLacks;
    } cases[] = {
        {"no file", QByteArray(), 254, "QStringList readArgFile()", nullptr},
        {"only blank lines", "\n  \n\t\n", 254, "arguments: ()", "err input"},
        {"blank lines around", "\n 1 \n\n  \n1.2.3\n\n" + u + "\n\n", 1, "This is the latest version.", nullptr},
        {"CRLF line ends", "1\r\n1.2.3\r\n" + u + "\r\n", 1, "This is the latest version.", nullptr},
        {"NUL ends a line", "1\n1.2.3" + QByteArray(1, '\0') + "junk\n" + u + "\n", 1, "latest", nullptr},
        {"mode 01", "01\n1.2.3\n" + u + "\n", 1, "latest", nullptr},
        {"other mode", "7\n1.2.3\n" + u + "\n", 254, "err input", "arg_t err"},
        {"mode not a number", "x\n", 254, "err input", nullptr},
        {"mode 3, three arguments", "3\n/a/MacOS\nextra\n", 254, "arg_t err", nullptr},
        {"mode 1, two arguments", "1\n1.2.3\n", 254, "arg_t err", nullptr},
        {"mode 1, bad installed version", "1\n1.2\n" + u + "\n", 254, "arguments:", "arg_t err"},
    };
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<const Sandbox*> all;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<Sandbox>());
        if (!c.contents.isNull()) {
            ASSERT_TRUE(boxes.back()->writeArgs(c.contents));
        }
        all.push_back(boxes.back().get());
    }
    const std::vector<int> status = runAll(all);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status[k], c.status);
        const QString log = boxes[k]->logText();
        EXPECT_TRUE(log.contains(c.logHas)) << log.toStdString();
        if (c.logLacks) {
            EXPECT_FALSE(log.contains(c.logLacks)) << log.toStdString();
        }
    }
}

// Texts from outside are logged as they are, never used as a format.
TEST_F(CheckMode, LogTakesTextsAsData)
{
    serve("/fmt/version.json", R"({"Version":"1.2.3"})");
    Sandbox sb;
    const QByteArray url = peer->url("/fmt/version.json").toUtf8() + "?q=%s%n{}{0}";
    ASSERT_TRUE(sb.writeArgs("1\n1.2.3\n" + url + "\n"));
    EXPECT_EQ(runUpdater(sb), 1);
    EXPECT_TRUE(sb.logText().contains("%s%n{}{0}")) << sb.logText().toStdString();
    EXPECT_TRUE(sb.logText().contains("log: \"" + sb.logFile() + "\""));
}

// In a temporary folder shared with other users: links are never followed
// and files of other users are never trusted.
TEST_F(CheckMode, TemporaryFolderIsNotTrustedBlindly)
{
    const QString url = serve("/tmpsafe/version.json", R"({"Version":"1.3.0"})");
    Sandbox sb;
    const QString victim = sb.dir.path() + "/victim.txt";
    ASSERT_TRUE(writeFile(victim, "precious"));
    ASSERT_TRUE(QFile::link(victim, sb.logFile()));
    ASSERT_TRUE(QFile::link(victim, sb.savedDoc()));
    ASSERT_TRUE(sb.writeArgs("1\n1.2.9\n" + url.toUtf8() + "\n"));
    // The result stands although neither file could be written.
    EXPECT_EQ(runUpdater(sb), 2);
    EXPECT_EQ(readFile(victim), QByteArray("precious"));

    // An arguments file given through a link is refused.
    Sandbox sb2;
    const QString real = sb2.dir.path() + "/args.txt";
    ASSERT_TRUE(writeFile(real, "1\n1.2.3\n" + url.toUtf8() + "\n"));
    ASSERT_TRUE(QFile::link(real, sb2.argsFile()));
    EXPECT_EQ(runUpdater(sb2), 254);
    EXPECT_TRUE(sb2.logText().contains("symbolic link")) << sb2.logText().toStdString();

    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    // An arguments file that belongs to somebody else is refused.
    Sandbox sb3;
    ASSERT_TRUE(sb3.writeArgs("1\n1.2.3\n" + url.toUtf8() + "\n"));
    ASSERT_EQ(::chown(QFile::encodeName(sb3.argsFile()).constData(), 65534, 65534), 0);
    EXPECT_EQ(runUpdater(sb3), 254);
    EXPECT_TRUE(sb3.logText().contains("not a regular file of the current user")) << sb3.logText().toStdString();
}

}  // namespace
