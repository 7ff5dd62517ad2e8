#include "filedownloader.h"

#include "utilities.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

QNetworkAccessManager* newManager(QObject* parent)
{
    auto* nam = new QNetworkAccessManager(parent);
    // Every redirect is checked against the same rule as the first URL.
    nam->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    return nam;
}

QUrl toUrl(const QString& url) { return QUrl(url, QUrl::TolerantMode); }

QNetworkRequest newRequest(const QUrl& url, int timeoutMs)
{
    QNetworkRequest req(url);
    req.setTransferTimeout(timeoutMs);
    return req;
}

void logRefusal(const QUrl& url, const QString& why)
{
    qCritical() << "filedownloader"
                << "refused to fetch" << url.toString() << why;
}

// A redirect to a URL that the rule refuses ends the transfer as an error;
// so does one from https down to plain http (even to this machine).
void checkRedirects(QNetworkReply* reply)
{
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
        QString why = FileDownloader::refusal(to);
        if (why.isEmpty() && reply->url().scheme().toLower() == QLatin1String("https") &&
            to.scheme().toLower() != QLatin1String("https"))
            why = QStringLiteral("a redirect from https to plain http");
        if (why.isEmpty()) {
            emit reply->redirectAllowed();
            return;
        }
        logRefusal(to, why);
        reply->abort();
    });
}

}  // namespace

FileDownloader::FileDownloader(QObject* parent) : QObject(parent) {}

QString FileDownloader::refusal(const QUrl& url)
{
    if (!url.isValid()) return QStringLiteral("not a valid URL");
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return QString();
    if (scheme != QLatin1String("http")) return QStringLiteral("only https is fetched");
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return QString();
    QHostAddress address;
    if (address.setAddress(host) && address.isLoopback()) return QString();
    return QStringLiteral("plain http is only fetched from this machine; use https");
}

void FileDownloader::getFileContent(const QString& url)
{
    const QUrl target = toUrl(url);
    const QString why = refusal(target);
    if (!why.isEmpty()) {
        // Ends like a failed fetch, after the caller's call has returned.
        logRefusal(target, why);
        QMetaObject::invokeMethod(
            this, [this] { emit sigFileContent(false, QStringLiteral("获取文件数据失败。").toUtf8()); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkAccessManager* nam = newManager(this);
    QNetworkReply* reply = nam->get(newRequest(target, kContentTimeoutMs));
    checkRedirects(reply);
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 cur, qint64 sum) {
        if (!*tooLarge && (cur > kMaxContentBytes || sum > kMaxContentBytes)) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(nam, &QNetworkAccessManager::finished, this, [this, nam, url, tooLarge](QNetworkReply* r) {
        nam->deleteLater();
        if (r->error() != QNetworkReply::NoError || *tooLarge) {
            const QByteArray why = *tooLarge ? QByteArray("document larger than the limit") : r->errorString().toUtf8();
            qCritical() << __LINE__ << "filedownloader"
                        << "auto FileDownloader::getFileContent(const QString &)::(anonymous "
                           "class)::operator()(QNetworkReply *) const"
                        << why << url;
            emit sigFileContent(false, QStringLiteral("获取文件数据失败。").toUtf8());
            return;
        }
        emit sigFileContent(true, r->readAll());
    });
}

void FileDownloader::getFile(const QString& url, const QString& sha1, const QString& localPath)
{
    qDebug() << "start to download file" << QFileInfo(url).fileName() << localPath;

    const QUrl target = toUrl(url);
    const QString why = refusal(target);
    if (!why.isEmpty()) {
        // Refused before the local file is touched; ends like a failed fetch.
        logRefusal(target, why);
        QMetaObject::invokeMethod(
            this, [this, url, localPath, why] { emit sigNetworkErr(url, localPath, why); }, Qt::QueuedConnection);
        return;
    }

    // Never write through a symbolic link planted in place of the target.
    const int fd =
        ::open(QFile::encodeName(localPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    auto* file = new QFile();
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        qDebug() << (fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : file->errorString());
        if (fd >= 0 && !file->isOpen()) ::close(fd);
        emit sigGetFileErr(url, localPath);
        file->deleteLater();
        return;
    }

    QNetworkAccessManager* nam = newManager(this);
    QNetworkReply* reply = nam->get(newRequest(target, kFileTimeoutMs));
    checkRedirects(reply);
    auto* timer = new QTimer(nam);
    timer->setInterval(kStallMs);
    timer->setSingleShot(false);
    // Set once a failure has been reported: the transfer then never reports done.
    auto failed = std::make_shared<bool>(false);

    connect(reply, &QObject::destroyed, file, &QObject::deleteLater);
    connect(reply, &QObject::destroyed, nam, &QObject::deleteLater);

    connect(reply, &QNetworkReply::readyRead, this, [this, reply, file, timer, failed, url, localPath] {
        if (*failed || !file->isOpen()) return;
        // Arriving data is progress too: Qt holds back its first progress
        // report for a while, and a transfer that stalls right after a quick
        // first burst would otherwise never be noticed.
        timer->start(kStallMs);
        const QByteArray data = reply->readAll();
        if (file->write(data) != data.size()) {
            // A short write (full disk) must not end as a truncated "done" file.
            *failed = true;
            qCritical() << __LINE__ << "filedownloader"
                        << "auto FileDownloader::getFile(const QString &, const QString &, const QString "
                           "&)::(anonymous class)::operator()() const"
                        << "write error" << file->errorString();
            timer->stop();
            file->close();
            reply->abort();
            emit sigGetFileErr(url, localPath);
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, timer, failed, url](qint64 cur, qint64 sum) {
        if (*failed) return;
        timer->start(kStallMs);
        emit sigGetFileProgress(url, cur, sum);
    });
    connect(timer, &QTimer::timeout, this, [this, reply, file, timer, failed, url, localPath] {
        if (*failed) return;
        *failed = true;
        timer->stop();
        file->close();
        qCritical() << __LINE__ << "filedownloader"
                    << "auto FileDownloader::getFile(const QString &, const QString &, const QString &)::(anonymous "
                       "class)::operator()() const"
                    << "connection check error";
        reply->abort();
        reply->deleteLater();
        emit sigNetworkErr(url, localPath, QString());
    });
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, reply, failed, url, localPath](QNetworkReply::NetworkError) {
                if (*failed) return;
                *failed = true;
                qCritical() << __LINE__ << "filedownloader"
                            << "auto FileDownloader::getFile(const QString &, const QString &, const QString "
                               "&)::(anonymous class)::operator()(QNetworkReply::NetworkError) const"
                            << reply->errorString();
                emit sigNetworkErr(url, localPath, reply->errorString());
            });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, timer, failed, url, sha1, localPath] {
        timer->stop();
        if (!*failed && file->isOpen()) {
            const QByteArray rest = reply->readAll();
            if (file->write(rest) != rest.size()) {
                *failed = true;
                qCritical() << __LINE__ << "filedownloader"
                            << "write error" << file->errorString();
                file->close();
                reply->deleteLater();
                emit sigGetFileErr(url, localPath);
                return;
            }
        }
        file->close();
        reply->deleteLater();
        if (*failed) return;
        if (!sha1.isEmpty()) {
            const QString local = Utilities::getSha1(localPath);
            if (local == sha1) {
                emit sigGetFileDone(url, localPath);
                qDebug() << "file downloaded" << url;
            } else {
                qDebug() << "file downloaded err: sha1 not match, local" << local << "remote" << sha1 << url;
                emit sigGetFileErr(url, localPath);
            }
        } else {
            emit sigGetFileDone(url, localPath);
            qDebug() << "file downloaded, no sha1 checking" << url;
        }
    });
}
