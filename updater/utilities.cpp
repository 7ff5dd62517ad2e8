/*
 * Helpers shared by the updater: file hashing, byte-count and version text conversion, checks that
 * keep relative keys inside a base folder, the choice of a private per-user folder, application
 * and temp paths, window centring, and copying the application with its folders into a temporary
 * location. Checks that must not follow a link or accept another user's file go through OwnedFile;
 * the other helpers use Qt's file classes directly.
 */
#include "utilities.h"

#include "ownedfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

// Returns an empty string when the file cannot be opened or read, otherwise 40 lowercase hex
// digits.
QString Utilities::getSha1(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!hash.addData(&f)) return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// The limits are strict: 1025 shows "1.00 KB", exactly 1024 shows "1024.00 Byte", and exactly
// 1048576 shows "1024.00 KB".
QString Utilities::convert2MemeryStr(quint64 n)
{
    // Single precision on purpose: the texts shown follow float rounding.
    const float x = static_cast<float>(n);
    if (n > 1073741824ULL) return QString::number(static_cast<double>(x * (1.0f / 1073741824.0f)), 'f', 2) + " GB";
    if (n > 1048576ULL) return QString::number(static_cast<double>(x * (1.0f / 1048576.0f)), 'f', 2) + " MB";
    if (n <= 1024ULL) return QString::number(static_cast<double>(x), 'f', 2) + " Byte";
    return QString::number(static_cast<double>(x * (1.0f / 1024.0f)), 'f', 2) + " KB";
}

QVersionNumber Utilities::convertStr2Ver(const QString& text)
{
    const QStringList parts = text.split('.', Qt::KeepEmptyParts);
    if (parts.size() < 3) return QVersionNumber();
    QVector<int> nums;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const int v = parts.at(i).toInt(&ok, 10);
        if (!ok) return QVersionNumber();
        nums.append(v);
    }
    return QVersionNumber(nums);
}

bool Utilities::killAllProcesses(const QStringList&) { return true; }

void Utilities::hideDockIcon() {}

bool Utilities::isSafeRelativePath(const QString& key)
{
    // Rejects absolute keys, backslashes and NUL; splitting with empty parts kept also rejects
    // "a//b", a trailing "/" and any ".." segment.
    if (key.isEmpty() || key.startsWith('/') || key.contains('\\') || key.contains(QChar(0))) return false;
    const QStringList parts = key.split('/', Qt::KeepEmptyParts);
    for (const QString& p : parts) {
        if (p.isEmpty() || p == "..") return false;
    }
    return true;
}

QString Utilities::resolveUnder(const QString& base, const QString& key)
{
    if (!isSafeRelativePath(key)) return QString();
    const QString root = QDir::cleanPath(base);
    // E.g. base "/opt/app/" and key "lib/x.so" give root "/opt/app" and full "/opt/app/lib/x.so";
    // the prefix check below also requires the result to lie strictly inside root.
    const QString full = QDir::cleanPath(root + "/" + key);
    if (!full.startsWith(root + "/")) return QString();
    return full;
}

QString UtilitiesGlobal::getSysTempPath(const QString& sub)
{
    // The result always ends in '/', and a non-empty sub is appended with its own trailing '/'.
    QString p = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!p.endsWith('/')) p += '/';
    if (!sub.isEmpty()) p += sub + '/';
    return p;
}

QString UtilitiesGlobal::getUserPrivatePath(QString* why)
{
    // Not the temporary folder: any user could put something at a name there
    // first and block or steer this user's updates.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is absolute and a folder of this user, not a link, with
    // no permissions for group or others.
    if (runtime.startsWith('/') && OwnedFile::isPrivateDir(runtime.toStdString())) {
        QString dir = QFile::decodeName(runtime);
        if (!dir.endsWith('/')) dir += '/';
        return dir;
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString dir = cache + "/" + kPrivateDirName;
    std::string err;
    // The fallback is kPrivateDirName under the cache folder, made private by makePrivateDir; on
    // failure why gets the reason and an empty string is returned, so why must be valid.
    if (cache.isEmpty() || !QDir().mkpath(cache) ||
        !OwnedFile::makePrivateDir(QFile::encodeName(dir).toStdString(), &err)) {
        *why = dir + ": " + (err.empty() ? QStringLiteral("cannot be made") : QString::fromLocal8Bit(err.c_str()));
        return QString();
    }
    // Ends in '/', so callers append file names directly.
    return dir + "/";
}

QString UtilitiesGlobal::getAppPath()
{
    QString p = QCoreApplication::applicationDirPath();
    if (!p.endsWith('/')) p += '/';
    return p;
}

QString UtilitiesGlobal::quotePath(const QString& path, bool native)
{
    return '"' + (native ? QDir::toNativeSeparators(path) : path) + '"';
}

bool UtilitiesGlobal::setupAdminRights() { return true; }

bool UtilitiesGlobal::hasAdminRights() { return false; }

bool UtilitiesGlobal::requestAdminRights() { return false; }

bool UtilitiesGlobal::checkAppIns(const QString&) { return false; }

void UtilitiesGlobal::clearAppIns() {}

void UtilitiesGlobal::initApp(QCoreApplication&)
{
    QCoreApplication::setOrganizationName("Tarnwell");
    QCoreApplication::setOrganizationDomain("tarnwell.example");
    QCoreApplication::setApplicationName("CloudGameTQ8");
}

void UtilitiesGlobal::moveWnd2Center(QWidget* wnd, QWidget* ref)
{
    const QPoint tl = ref->mapToGlobal(QPoint(0, 0));
    // Centres wnd on ref in global coordinates, e.g. ref at (100,100) sized 400x300 and wnd sized
    // 200x100 give (200,200).
    wnd->move(tl.x() + ref->width() / 2 - wnd->width() / 2, tl.y() + ref->height() / 2 - wnd->height() / 2);
}

void UtilitiesGlobal::moveWnd2Center(QWidget* wnd, const QRect& rect)
{
    // QRect::right() is left + width - 1, so a 1920-wide rect at 0 has midpoint 959, and a
    // 400-wide window goes to 759.
    wnd->move((rect.left() + rect.right()) / 2 - wnd->width() / 2,
              (rect.top() + rect.bottom()) / 2 - wnd->height() / 2);
}

// Both entries contain '/', so copy2TempFolder copies them as folders.
QStringList UtilitiesGlobal::getDefaultDependencies() { return {"../Frameworks/", "../PlugIns/"}; }

bool UtilitiesGlobal::isRunningInTempFolder(QCoreApplication&)
{
    // Both paths end in '/', so this is a plain prefix test on folder paths.
    return getAppPath().startsWith(getSysTempPath(QString()));
}

QString UtilitiesGlobal::copy2TempFolder(QCoreApplication&, const QStringList& files, const QString& target)
{
    // dst must end in '/', since "MacOS/" is appended directly; the default from getSysTempPath
    // does.
    const QString dst = target.isEmpty() ? getSysTempPath(QCoreApplication::applicationName()) : target;
    const QString src = getAppPath();
    qDebug() << "src" << src;
    // Any earlier copy is removed first, because copyDir refuses a destination that already
    // exists.
    qDebug() << "rm" << QDir(dst).removeRecursively() << dst;
    qDebug() << "mkpath" << QDir().mkpath(dst) << dst;
    QStringList entries = files;
    entries << QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    qDebug() << "required files" << entries;
    for (const QString& e : entries) {
        const QString from = QFileInfo(src + e).absoluteFilePath();
        const QString to = QFileInfo(dst + "MacOS/" + e).absoluteFilePath();
        qDebug() << from << to;
        // An entry without '/' is a single file copied into dst + "MacOS/"; the application's own
        // executable is always added last as such an entry.
        if (!e.contains('/')) {
            QDir().mkpath(dst + "MacOS");
            qDebug() << "copy file" << QFile::copy(from, to) << from << to;
        } else {
            qDebug() << "copy folder" << copyDir(from, to) << from << to;
        }
    }
    QThread::sleep(2);
    // Returns the path of the copied executable.
    return dst + "MacOS/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

bool UtilitiesGlobal::copyDir(const QString& src, const QString& dst)
{
    const QDir from(src);
    if (!from.exists() || QFileInfo::exists(dst)) return false;
    if (!QDir().mkpath(dst)) return false;
    QDirIterator it(src, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        const QString rel = from.relativeFilePath(path);
        const QString to = dst + "/" + rel;
        // A link is recreated with the same target instead of being copied; it is tested first
        // because isDir follows a link to a folder.
        if (fi.isSymLink()) {
            if (!QFile::link(fi.symLinkTarget(), to)) return false;
        } else if (fi.isDir()) {
            if (!QDir().mkpath(to)) return false;
        } else if (!QFile::copy(path, to)) {
            return false;
        }
    }
    return true;
}
