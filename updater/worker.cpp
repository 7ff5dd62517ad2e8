/*
 * Runs the updater's downloads on the Qt event loop. run() reads the saved document for the
 * repository, downloads the installer image into the user's Downloads folder under the first free
 * name, opens it and quits. The per-file path goes getRemoteFilesList, onRemoteFilesRes (parse and
 * check the JSON list, make the staging folder), matchLocalFiles (a LocalFilesMatcher on its own
 * CThread), then onUpdatedFilesFound, which downloads one entry per call into m_staging and queues
 * itself again, and finally copy2Dist, which moves every staged file into the bundle and emits
 * sigDone. m_finished and m_finishedBytes carry state across these steps; each failure shown here
 * on that path emits sigErr and stops the chain.
 */
#include "worker.h"

#include "filedownloader.h"
#include "ownedfile.h"
#include "updatechecker.h"
#include "utilities.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kImageBase = QStringLiteral("鹤汀9云端");
const QString kListName = QStringLiteral("__updatefileslist");

// lstat does not follow links, so a dangling symlink still counts as taken and its name is not
// reused.
bool existsNoFollow(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

Worker::Worker(const QString& exeDir, QObject* parent) : QObject(parent), m_exeDir(exeDir) {}

// Each flag is shared with a matcher from matchLocalFiles, so it stays valid here even after that
// matcher is gone.
Worker::~Worker()
{
    // Stops a matcher still walking the files; it then reports nothing.
    for (const auto& flag : m_matcherFlags) flag->store(false);
}

// rename fails with EXDEV when src and dst are on different file systems; any other error returns
// false with dst untouched.
bool Worker::replaceFile(const QString& src, const QString& dst)
{
    const QByteArray s = QFile::encodeName(src);
    const QByteArray d = QFile::encodeName(dst);
    if (::rename(s.constData(), d.constData()) == 0) return true;
    if (errno != EXDEV) return false;
    // Across file systems: copy beside the target, then swap in one step.
    const QString tmp = dst + ".tq8new";
    QFile::remove(tmp);
    if (!QFile::copy(src, tmp)) return false;
    // The copy takes src's mode, so the file swapped in keeps the permissions addAccessToDir set
    // on the staged file.
    QFile::setPermissions(tmp, QFile::permissions(src));
    if (::rename(QFile::encodeName(tmp).constData(), d.constData()) != 0) {
        QFile::remove(tmp);
        return false;
    }
    // src goes only after dst has been replaced, so every failure above leaves the staged file in
    // place.
    QFile::remove(src);
    return true;
}

QString Worker::stagingDir(QString* why)
{
    QString reason;
    const QString base = UtilitiesGlobal::getUserPrivatePath(&reason);
    if (base.isEmpty()) {
        if (why != nullptr) *why = reason;
        return QString();
    }
    // No separator is added: base "/run/user/1000/" and application name "Updater" give
    // "/run/user/1000/UpdaterContents/".
    return base + QCoreApplication::applicationName() + "Contents/";
}

// The staging folder made (0700) and checked as a folder of the user's own;
// empty, with why set, when it cannot be had.
static QString makeStagingDir(QString* why)
{
    const QString dir = Worker::stagingDir(why);
    if (dir.isEmpty()) return QString();
    std::string err;
    if (!OwnedFile::makePrivateDir(QFile::encodeName(dir).toStdString(), &err)) {
        *why = dir + ": " + QString::fromLocal8Bit(err.c_str());
        return QString();
    }
    return dir;
}

// m_exeDir is expected to end with "/": "/app/bin/" + "../" cleans to "/app", returned as "/app/".
QString Worker::bundleDir() const { return QDir::cleanPath(m_exeDir + "../") + "/"; }

void Worker::setRepositoryUrl(const QString& url)
{
    m_repo = url;
    // Keys and the list name are appended straight to m_repo, so it must end with "/".
    if (!m_repo.endsWith('/')) m_repo += '/';
}

QString Worker::getRepositoryUrl(QString& repository, QString& installer)
{
    QByteArray data;
    QString err;
    // The read or parse error text is returned and run() shows it with sigErr; missing keys just
    // leave the outputs empty and still count as success.
    if (!OwnedFile::read(UpdateChecker::savedDocumentPath(), &data, &err)) return err;
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &perr);
    if (doc.isNull()) return perr.errorString();
    const QJsonObject obj = doc.object();
    repository = obj.value("Repository").toString();
    installer = obj.value("Installer").toString();
    return QString();
}

void Worker::run()
{
    emit sigProgressText(QStringLiteral("正在准备数据..."));
    // The installer image does not need it; the per-file path checks it again.
    QString why;
    // Only the folder's creation matters here; the result is dropped and run() goes on either way.
    if (makeStagingDir(&why).isEmpty()) qDebug() << "staging folder refused:" << why;

    const QString err = getRepositoryUrl(m_repo, m_installer);
    if (!err.isEmpty()) {
        emit sigErr(err, UpdateChecker::savedDocumentPath());
        return;
    }
    setRepositoryUrl(m_repo);
    // The whole URL is lowercased, repository part included; the per-file path does the same for
    // each key.
    const QString url = (m_repo + kImageBase + ".dmg").toLower();

    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // A fresh home may have no Downloads folder yet.
    if (!QDir(downloads).exists()) QDir().mkpath(downloads);
    // The image's n-th name: 鹤汀9云端.dmg, then 鹤汀9云端 2.dmg and so on.
    auto imageName = [downloads](int n) {
        return downloads + "/" + kImageBase + (n > 1 ? " " + QString::number(n) : QString()) + ".dmg";
    };
    // If the first and second names already exist, first becomes 3.
    int first = 1;
    while (existsNoFollow(imageName(first))) ++first;

    auto* dl = new FileDownloader(this);
    // The reported name is the one the whole image took: another run into the
    // same Downloads folder may have claimed the first free one meanwhile.
    connect(dl, &FileDownloader::sigGetFileDone, this, [this, dl](const QString&, const QString& local) {
        m_finished << local;
        dl->deleteLater();
        m_finishedBytes += QFileInfo(local).size();
        qDebug() << "file downloaded," << m_finishedBytes << local;
        // Quits only once a file exists at the reported name; the single-shot lets this signal's
        // handling finish before the loop stops.
        if (QFileInfo::exists(local)) {
            qDebug() << "open dmg" << QDesktopServices::openUrl(QUrl::fromLocalFile(local));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
    });
    // A failed download leaves nothing in Downloads: the downloader removes
    // its partial file, and the image's name only appears once it is whole.
    connect(dl, &FileDownloader::sigNetworkErr, this, [this](const QString& u, const QString&, const QString&) {
        emit sigErr(QStringLiteral("下载文件时出现错误。"), u);
    });
    connect(dl, &FileDownloader::sigGetFileErr, this,
            [this](const QString& u, const QString&) { emit sigErr(QStringLiteral("下载文件时出现错误。"), u); });
    connect(dl, &FileDownloader::sigGetFileProgress, this, [this](const QString& u, qint64 cur, qint64 sum) {
        qDebug() << QFileInfo(u).fileName() << cur << sum << cur + m_finishedBytes;
        // The total is re-sent on every progress step, so the bar's range follows sum as the
        // server reports it.
        emit sigProgressDlStart(sum);
        emit sigProgressDl(static_cast<int>(cur + m_finishedBytes), QStringLiteral("正在下载"));
    });
    // The downloader's counter n is shifted by first, so the names it tries begin at the first
    // free one found above.
    dl->getFileUnderFreeName(url, QString(), [imageName, first](int n) { return imageName(first + n); });
}

void Worker::getRemoteFilesList(const QString& url)
{
    auto* dl = new FileDownloader(this);
    connect(dl, &FileDownloader::sigFileContent, this, &Worker::onRemoteFilesRes);
    // The downloader is freed only after the content has been delivered to onRemoteFilesRes.
    connect(dl, &FileDownloader::sigFileContent, dl, &QObject::deleteLater);
    dl->getFileContent(url);
}

void Worker::onRemoteFilesRes(bool is_succeed, const QByteArray& data)
{
    const QString listUrl = m_repo + kListName;
    if (!is_succeed) {
        // Error text may end in a NUL; only the bytes before the first NUL are shown.
        const int nul = data.indexOf('\0');
        emit sigErr(QString::fromUtf8(nul >= 0 ? data.left(nul) : data), listUrl);
        return;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &perr);
    // A parse error, an empty object and an empty array are all refused alike.
    const bool empty =
        doc.isNull() || (doc.isObject() && doc.object().isEmpty()) || (doc.isArray() && doc.array().isEmpty());
    if (empty) {
        emit sigErr(perr.errorString(), listUrl);
        return;
    }
    LocalFilesMatcher::FileMap m;
    const QJsonObject obj = doc.object();
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        // Names come from the network: one that would leave the bundle
        // spoils the whole list.
        if (!Utilities::isSafeRelativePath(it.key())) {
            qCritical() << __LINE__ << "worker"
                        << "void Worker::onRemoteFilesRes(bool, const QByteArray &)"
                        << "unsafe file name" << it.key();
            emit sigErr(QStringLiteral("文件列表中有无效的文件名。"), listUrl);
            return;
        }
        const QJsonObject e = it.value().toObject();
        LocalFilesMatcher::FileData d;
        d.sha1 = e.value("sha1").toString();
        const QJsonValue sz = e.value("sz");
        // "sz": 1024 gives sz 1024 and sizeNamed true; "sz": 1.5 or a missing "sz" gives sz 0 and
        // sizeNamed false.
        d.sz = sz.toInt(0);
        // Only a whole number from 0 up names a size the body may not pass.
        d.sizeNamed = sz.toInt(-1) >= 0;
        m.insert(it.key(), d);
    }
    // Used only when it is a real folder of ours, closed to others.
    QString why;
    // Made only after every name in the list has passed the check above.
    m_staging = makeStagingDir(&why);
    if (m_staging.isEmpty()) {
        qDebug() << "staging folder refused:" << why;
        emit sigErr(QStringLiteral("下载文件失败。"), why);
        return;
    }
    matchLocalFiles(m);
}

void Worker::matchLocalFiles(const LocalFilesMatcher::FileMap& m)
{
    auto* thread = new CThread();
    auto* matcher = new LocalFilesMatcher(m, bundleDir());
    matcher->moveToThread(thread);
    m_matcherFlags.push_back(matcher->runningFlag());
    // The thread is released once the matcher is destroyed.
    connect(matcher, &QObject::destroyed, thread, &QObject::deleteLater);
    // Every entry adds its sz to total, 0 where none was named; the byte counter restarts for the
    // per-file downloads.
    connect(matcher, &LocalFilesMatcher::sigRes, this, [this](const LocalFilesMatcher::FileMap& res) {
        m_remote = res;
        qint64 total = 0;
        for (const LocalFilesMatcher::FileData& d : res) total += d.sz;
        m_finishedBytes = 0;
        emit sigProgressDlStart(total);
        onUpdatedFilesFound();
    });
    thread->start();
    // Queued, so run executes on the matcher's thread once it has started.
    QMetaObject::invokeMethod(matcher, "run", Qt::QueuedConnection);
}

void Worker::onUpdatedFilesFound()
{
    // Only a path whose staging folder was made may put files in it.
    if (m_staging.isEmpty()) {
        emit sigErr(QStringLiteral("下载文件失败。"), QString());
        return;
    }
    if (m_remote.isEmpty()) {
        copy2Dist();
        return;
    }
    // One entry per call: m_remote shrinks until empty, and the empty case moves on to copy2Dist.
    const QString key = m_remote.firstKey();
    const LocalFilesMatcher::FileData data = m_remote.take(key);
    // The key is checked again here; a key that would leave m_staging yields a null path.
    const QString local = Utilities::resolveUnder(m_staging, key);
    if (local.isEmpty()) {
        emit sigErr(QStringLiteral("下载文件失败。"), key);
        return;
    }
    const QFileInfo fi(local);
    const QString targetDir = fi.absolutePath() + "/";

    if (existsNoFollow(local)) {
        const QString sha = Utilities::getSha1(local);
        // Skipped only for a regular file whose digest could be read and equals the listed one, so
        // an empty listed sha1 never matches.
        if (!fi.isSymLink() && sha == data.sha1 && !sha.isEmpty()) {
            qDebug() << "skip file" << local;
            m_finished << local;
            // Queued rather than called directly, which keeps the stack flat over long lists and
            // lets the event loop run between files.
            QTimer::singleShot(0, this, &Worker::onUpdatedFilesFound);
            return;
        }
        // A symlink here is removed itself, not the file it points to.
        const bool removed = QFile::remove(local);
        qDebug() << "found same file but sha1 mismatched." << local << sha << data.sha1 << "removing " << removed;
        if (!removed) {
            emit sigErr(QStringLiteral("下载文件失败。"), key);
            return;
        }
    } else {
        // The list file's own name is passed over when listed and not yet present.
        if (fi.fileName() == kListName) {
            qCritical() << __LINE__ << "worker"
                        << "void Worker::onUpdatedFilesFound()"
                        << "skip file" << fi.fileName();
            QTimer::singleShot(0, this, &Worker::onUpdatedFilesFound);
            return;
        }
        if (!QDir(targetDir).exists()) QDir().mkpath(targetDir);
    }

    auto* dl = new FileDownloader(this);
    connect(dl, &FileDownloader::sigGetFileDone, this, [this, dl](const QString&, const QString& path) {
        m_finished << path;
        dl->deleteLater();
        m_finishedBytes += QFileInfo(path).size();
        qDebug() << "file downloaded," << m_finishedBytes;
        QTimer::singleShot(0, this, &Worker::onUpdatedFilesFound);
    });
    connect(dl, &FileDownloader::sigGetFileErr, this,
            [this](const QString& u, const QString&) { emit sigErr(QStringLiteral("下载文件时出现错误。"), u); });
    connect(dl, &FileDownloader::sigNetworkErr, this, [this](const QString& u, const QString&, const QString&) {
        emit sigErr(QStringLiteral("下载文件时出现错误。"), u);
    });
    connect(dl, &FileDownloader::sigGetFileProgress, this, [this](const QString& u, qint64 cur, qint64 sum) {
        qDebug() << QFileInfo(u).fileName() << cur << sum << cur + m_finishedBytes;
        emit sigProgressDl(static_cast<int>(cur + m_finishedBytes), QStringLiteral("正在下载"));
    });
    // Passes -1 as the limit when the list named no usable size.
    dl->getFile((m_repo + key).toLower(), data.sha1, local, data.sizeNamed ? data.sz : -1);
}

bool Worker::addAccessToDir(const QString& dir)
{
    // Readable and runnable for everybody, writable by the owner only.
    const QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                     QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup |
                                     QFile::ReadOther | QFile::ExeOther;
    bool ok = true;
    // Only entries below dir are visited; dir's own mode is left as it is.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        // Links are skipped so setPermissions does not change what they point to.
        if (it.fileInfo().isSymLink()) continue;
        // setPermissions comes first so every entry is tried even after an earlier failure.
        ok = QFile::setPermissions(p, perms) && ok;
    }
    return ok;
}

void Worker::copy2Dist()
{
    if (m_staging.isEmpty()) {
        emit sigErr(QStringLiteral("复制文件时发生错误。"), QString());
        return;
    }
    // cleanPath drops the trailing "/", which is why prefix adds it back.
    const QString stagingAbs = QDir::cleanPath(m_staging);
    qDebug() << "chmod" << stagingAbs << (addAccessToDir(stagingAbs) ? 0 : 1);
    qDebug() << "copy2Dist" << m_finished.size();
    emit sigProgressText(QStringLiteral("正在复制文件..."));
    const QString base = bundleDir();
    const QString prefix = stagingAbs.endsWith('/') ? stagingAbs : stagingAbs + "/";
    for (const QString& staged : qAsConst(m_finished)) {
        // Prefix "/run/user/1000/UpdaterContents/" and staged ".../UpdaterContents/lib/a.so" give
        // rel "lib/a.so", placed at bundleDir() + "lib/a.so"; a path outside the prefix is given
        // an empty name. Files skipped as already up to date are in m_finished too and are moved
        // as well.
        const QString rel = staged.startsWith(prefix) ? staged.mid(prefix.size()) : QString();
        const QString target = Utilities::resolveUnder(base, rel);
        if (target.isEmpty()) {
            emit sigErr(QStringLiteral("复制文件时发生错误。"), QFileInfo(staged).fileName());
            return;
        }
        const QFileInfo ti(target);
        if (existsNoFollow(target)) {
            qDebug() << "replacing" << target;
        } else if (!ti.absoluteDir().exists()) {
            qDebug() << "making path" << QDir().mkpath(ti.absolutePath());
        }
        const bool moved = replaceFile(staged, target);
        qDebug() << "copying" << moved << target;
        if (!moved) {
            emit sigErr(QStringLiteral("复制文件时发生错误。"), ti.fileName());
            return;
        }
        emit sigProgressText(QStringLiteral("正在复制") + " " + ti.fileName());
    }
    // Queued, so sigDone arrives after the last progress text.
    QTimer::singleShot(0, this, &Worker::sigDone);
}
