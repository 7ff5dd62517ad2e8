// Shared pieces of the updater tests: the local HTTP peer, a private sandbox
// (temporary folder, home, Downloads) and a runner for the real program.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace updtest {

inline QString sourcePath(const QString& rel) { return QString(CG_SOURCE_DIR) + "/" + rel; }
inline QString updaterBinary() { return QString(CG_BINARY_DIR) + "/updater/updater"; }

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Puts something other than a regular file of this user at path, as another
// user could in a shared folder: "link" (to a file beside it holding "keep"),
// "folder", "fifo", or "foreign" (a file holding "keep" that belongs to
// another user; needs root).
inline bool plantAt(const QString& path, const QString& kind)
{
    const QByteArray p = QFile::encodeName(path);
    if (kind == "link")
        return writeFile(path + ".target", "keep") && ::symlink(QFile::encodeName(path + ".target"), p) == 0;
    if (kind == "folder") return QDir().mkpath(path);
    if (kind == "fifo") return ::mkfifo(p.constData(), 0600) == 0;
    if (kind == "foreign") return writeFile(path, "keep") && ::chown(p.constData(), 65534, 65534) == 0;
    return false;
}

// SHA-1 from coreutils, an implementation independent of the program's own.
inline QString sha1sum(const QString& path)
{
    QProcess p;
    p.start("sha1sum", {path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return QString();
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
}

// Waits, within a generous bound, until pred() holds; returns its last value.
template <typename Pred>
bool waitFor(Pred pred, int boundMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > boundMs) return pred();
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

class HttpPeer {
public:
    QTemporaryDir dir;
    QString root;
    QString log;
    int port = 0;
    QProcess proc;

    bool start()
    {
        root = dir.path() + "/root";
        log = dir.path() + "/requests.log";
        QDir().mkpath(root);
        proc.start(CG_PYTHON3, {sourcePath("tests/updater/http_fixture.py"), "--root", root, "--log", log});
        if (!proc.waitForStarted(10000)) return false;
        waitFor(
            [this] {
                proc.waitForReadyRead(100);
                return proc.canReadLine();
            },
            15000);
        port = proc.readLine().trimmed().toInt();
        return port > 0;
    }
    ~HttpPeer()
    {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    QString url(const QString& path) const { return QString("http://127.0.0.1:%1%2").arg(port).arg(path); }
    QStringList requests() const { return QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts); }
    // Each request's path, a tab and the Accept-Encoding it sent ("-": none).
    QStringList encodings() const
    {
        return QString::fromUtf8(readFile(log + ".headers")).split('\n', Qt::SkipEmptyParts);
    }
};

// A private temporary folder, home and configuration folder for one run.
class Sandbox {
public:
    QTemporaryDir dir;
    QString tmp, home, cfg, runtime;
    // More environment for the run, such as the updater's lowered limits.
    QMap<QString, QString> extraEnv;

    Sandbox()
    {
        tmp = dir.path() + "/tmp";
        home = dir.path() + "/home";
        cfg = dir.path() + "/cfg";
        QDir().mkpath(tmp);
        QDir().mkpath(home);
        QDir().mkpath(cfg);
        runtime = dir.path() + "/run";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString downloads() const { return home + "/Downloads"; }
    QString argsFile() const { return tmp + "/tq8_updater_args.txt"; }
    QString savedDoc() const { return tmp + "/_updater_tq8.json"; }
    QString logFile() const { return tmp + "/TQ8Updater.log"; }
    QString logText() const { return QString::fromUtf8(readFile(logFile())); }
    bool writeArgs(const QByteArray& contents) const { return writeFile(argsFile(), contents); }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e;
        e.insert("PATH", qEnvironmentVariable("PATH"));
        e.insert("TMPDIR", tmp);
        e.insert("HOME", home);
        e.insert("XDG_CONFIG_HOME", cfg);
        e.insert("LANG", "C.UTF-8");
        e.insert("XDG_RUNTIME_DIR", runtime);
        // Without the sanitizers' own symbolizer: the suppressions name
        // libraries, which a leak's frames give without it, and its first use
        // reads every loaded module's debug information (about half the CPU of
        // a short run). The leak check itself stays; startUpdater symbolizes
        // what a run reports.
        e.insert("LSAN_OPTIONS", "symbolize=0:print_suppressions=0:suppressions=" + sourcePath("tests/lsan.supp"));
        for (auto it = extraEnv.constBegin(); it != extraEnv.constEnd(); ++it) e.insert(it.key(), it.value());
        return e;
    }
};

// Gives the frames of a sanitizer report printed without symbols, such as
// "#1 0x7f01 (/path/updater+0x1a2b)", their function and source line, from
// addr2line: one call per module, made only when the text holds such frames.
inline QByteArray symbolizeFrames(const QByteArray& text)
{
    static const QRegularExpression frame(
        QStringLiteral(R"(^\s*#(\d+) 0x[0-9a-f]+\s+\(([^()]+)\+0x([0-9a-f]+)\)\s*$)"));
    QList<QByteArray> lines = text.split('\n');
    QMap<QString, QList<int>> byModule;  // module -> its frames' line indexes
    QMap<int, QString> offsets;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = frame.match(QString::fromUtf8(lines[i]));
        if (!m.hasMatch()) continue;
        // A caller's frame holds its return address: the call is one byte before.
        const qulonglong off = m.captured(3).toULongLong(nullptr, 16) - (m.captured(1).toInt() > 0 ? 1 : 0);
        byModule[m.captured(2)] << i;
        offsets[i] = "0x" + QString::number(off, 16);
    }
    if (byModule.isEmpty()) return text;
    for (auto it = byModule.constBegin(); it != byModule.constEnd(); ++it) {
        QStringList args = {"-C", "-f", "-p", "-e", it.key()};
        for (int i : it.value()) args << offsets[i];
        QProcess a2l;
        a2l.start("addr2line", args);
        if (!a2l.waitForFinished(60000)) continue;
        const QList<QByteArray> names = a2l.readAllStandardOutput().split('\n');
        for (int k = 0; k < it.value().size() && k < names.size(); ++k) lines[it.value()[k]] += " in " + names[k];
    }
    return lines.join('\n');
}

// Starts the real program; the caller waits or kills. What the program writes
// to its standard error reaches the test's when the program has ended, with
// the frames of any sanitizer report symbolized.
inline void startUpdater(QProcess& p, const QProcessEnvironment& env,
                         const QStringList& args = {"-platform", "offscreen"})
{
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &p, [&p] {
        const QByteArray err = symbolizeFrames(p.readAllStandardError());
        std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
        std::fflush(stderr);
    });
    p.start(updaterBinary(), args);
}

// Runs the program to its end; -1000 when it did not end within the bound.
inline int runUpdater(const Sandbox& sb, const QStringList& args = {"-platform", "offscreen"}, int boundMs = 60000)
{
    QProcess p;
    startUpdater(p, sb.env(), args);
    if (!p.waitForFinished(boundMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -1000;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001;
}

// Runs of the program that go at once. Each run under the sanitizers maps and
// touches much memory at start and at its leak check; on a busy machine the
// two largest tables cost 2.5 times the CPU with all their runs at once as two
// at a time (four at a time: 1.3 times), and ended no sooner.
constexpr size_t kRunsAtOnce = 2;

// The program run once per sandbox, at most kRunsAtOnce at a time: the caller
// takes the runs in order, and taking run k starts the runs up to
// k + kRunsAtOnce - 1, so the caller ends (waits for or kills) each run before
// it takes the next.
class Runs {
public:
    explicit Runs(std::vector<QProcessEnvironment> envs) : m_envs(std::move(envs))
    {
        for (size_t i = 0; i < m_envs.size(); ++i) m_procs.push_back(std::make_unique<QProcess>());
        m_started.assign(m_envs.size(), false);
    }
    explicit Runs(const std::vector<const Sandbox*>& boxes) : Runs(envsOf(boxes)) {}
    size_t size() const { return m_procs.size(); }
    QProcess& take(size_t k)
    {
        for (; m_next < m_procs.size() && m_next < k + kRunsAtOnce; ++m_next) {
            startUpdater(*m_procs[m_next], m_envs[m_next]);
            m_started[m_next] = m_procs[m_next]->waitForStarted(10000);
        }
        return *m_procs[k];
    }
    // Whether run k's program started (once taken).
    bool started(size_t k) const { return m_started[k]; }

private:
    static std::vector<QProcessEnvironment> envsOf(const std::vector<const Sandbox*>& boxes)
    {
        std::vector<QProcessEnvironment> envs;
        for (const Sandbox* sb : boxes) envs.push_back(sb->env());
        return envs;
    }
    std::vector<QProcessEnvironment> m_envs;
    std::vector<std::unique_ptr<QProcess>> m_procs;
    std::vector<bool> m_started;
    size_t m_next = 0;
};

// Runs the program once per sandbox, kRunsAtOnce at a time, and returns the
// exit statuses in order (-1000 for a run that did not end within the bound).
inline std::vector<int> runAll(const std::vector<const Sandbox*>& boxes, int boundMs = 90000)
{
    Runs runs(boxes);
    std::vector<int> out;
    for (size_t k = 0; k < runs.size(); ++k) {
        QProcess& p = runs.take(k);
        if (!p.waitForFinished(boundMs)) {
            p.kill();
            p.waitForFinished(5000);
            out.push_back(-1000);
        } else {
            out.push_back(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001);
        }
    }
    return out;
}

}  // namespace updtest
