#include "filedownloader.h"

#include "utilities.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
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

QNetworkAccessManager *newManager(QObject *parent)
{
    auto *nam = new QNetworkAccessManager(parent);
    nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return nam;
}

QNetworkRequest newRequest(const QString &url, int timeoutMs)
{
    QNetworkRequest req(QUrl(url, QUrl::TolerantMode));
    req.setTransferTimeout(timeoutMs);
    return req;
}

} // namespace

FileDownloader::FileDownloader(QObject *parent) : QObject(parent) {}

void FileDownloader::getFileContent(const QString &url)
{
    QNetworkAccessManager *nam = newManager(this);
    QNetworkReply *reply = nam->get(newRequest(url, kContentTimeoutMs));
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 cur, qint64 sum) {
        if (!*tooLarge && (cur > kMaxContentBytes || sum > kMaxContentBytes)) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(nam, &QNetworkAccessManager::finished, this, [this, nam, url, tooLarge](QNetworkReply *r) {
        nam->deleteLater();
        if (r->error() != QNetworkReply::NoError || *tooLarge) {
            const QByteArray why = *tooLarge ? QByteArray("document larger than the limit") : r->errorString().toUtf8();
            qCritical() << __LINE__ << "filedownloader"
                        << "auto FileDownloader::getFileContent(const QString &)::(anonymous class)::operator()(QNetworkReply *) const"
                        << why << url;
            emit sigFileContent(false, QStringLiteral("获取文件数据失败。").toUtf8());
            return;
        }
        emit sigFileContent(true, r->readAll());
    });
}

void FileDownloader::getFile(const QString &url, const QString &sha1, const QString &localPath)
{
    qDebug() << "start to download file" << QFileInfo(url).fileName() << localPath;

    // Never write through a symbolic link planted in place of the target.
    const int fd = ::open(QFile::encodeName(localPath).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    auto *file = new QFile();
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        qDebug() << (fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : file->errorString());
        if (fd >= 0 && !file->isOpen())
            ::close(fd);
        emit sigGetFileErr(url, localPath);
        file->deleteLater();
        return;
    }

    QNetworkAccessManager *nam = newManager(this);
    QNetworkReply *reply = nam->get(newRequest(url, kFileTimeoutMs));
    auto *timer = new QTimer(nam);
    timer->setInterval(kStallMs);
    timer->setSingleShot(false);
    // Set once a failure has been reported: the transfer then never reports done.
    auto failed = std::make_shared<bool>(false);

    connect(reply, &QObject::destroyed, file, &QObject::deleteLater);
    connect(reply, &QObject::destroyed, nam, &QObject::deleteLater);

    connect(reply, &QNetworkReply::readyRead, this, [this, reply, file, timer, failed, url, localPath] {
        if (*failed || !file->isOpen())
            return;
        // Arriving data is progress too: Qt holds back its first progress
        // report for a while, and a transfer that stalls right after a quick
        // first burst would otherwise never be noticed.
        timer->start(kStallMs);
        const QByteArray data = reply->readAll();
        if (file->write(data) != data.size()) {
            // A short write (full disk) must not end as a truncated "done" file.
            *failed = true;
            qCritical() << __LINE__ << "filedownloader"
                        << "auto FileDownloader::getFile(const QString &, const QString &, const QString &)::(anonymous class)::operator()() const"
                        << "write error" << file->errorString();
            timer->stop();
            file->close();
            reply->abort();
            emit sigGetFileErr(url, localPath);
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, timer, failed, url](qint64 cur, qint64 sum) {
        if (*failed)
            return;
        timer->start(kStallMs);
        emit sigGetFileProgress(url, cur, sum);
    });
    connect(timer, &QTimer::timeout, this, [this, reply, file, timer, failed, url, localPath] {
        if (*failed)
            return;
        *failed = true;
        timer->stop();
        file->close();
        qCritical() << __LINE__ << "filedownloader"
                    << "auto FileDownloader::getFile(const QString &, const QString &, const QString &)::(anonymous class)::operator()() const"
                    << "connection check error";
        reply->abort();
        reply->deleteLater();
        emit sigNetworkErr(url, localPath, QString());
    });
    connect(reply, &QNetworkReply::errorOccurred, this, [this, reply, failed, url, localPath](QNetworkReply::NetworkError) {
        if (*failed)
            return;
        *failed = true;
        qCritical() << __LINE__ << "filedownloader"
                    << "auto FileDownloader::getFile(const QString &, const QString &, const QString &)::(anonymous class)::operator()(QNetworkReply::NetworkError) const"
                    << reply->errorString();
        emit sigNetworkErr(url, localPath, reply->errorString());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, timer, failed, url, sha1, localPath] {
        timer->stop();
        if (!*failed && file->isOpen()) {
            const QByteArray rest = reply->readAll();
            if (file->write(rest) != rest.size()) {
                *failed = true;
                qCritical() << __LINE__ << "filedownloader" << "write error" << file->errorString();
                file->close();
                reply->deleteLater();
                emit sigGetFileErr(url, localPath);
                return;
            }
        }
        file->close();
        reply->deleteLater();
        if (*failed)
            return;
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
