#include "filedownloader.h"

#include "ownedfile.h"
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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

QUrl toUrl(const QString& url) { return QUrl(url, QUrl::TolerantMode); }

// A limit lowered by a test through the environment; never raised.
qint64 lowered(qint64 limit, const char* name)
{
    bool ok = false;
    const qint64 v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 && v < limit ? v : limit;
}

void logRefusal(const QUrl& url, const QString& why)
{
    qCritical() << "filedownloader"
                << "refused to fetch" << url.toString() << why;
}

// One GET from its first URL to its final answer, held to its limits.
// Redirects are followed here rather than by the network layer (whose own
// following breaks off after the first hop when each hop is to be approved):
// each hop is a fresh request, checked against the same rule as the first
// URL, never from https down to plain http, and counted. The overall
// deadline, the lowest pace and the largest body (announced or received)
// hold the whole fetch across its hops. The first failure ends the fetch;
// onEnd is called exactly once. Lives on the GUI thread, a child of its
// network access manager, which it schedules for deletion when it ends.
class Fetch : public QObject {
public:
    // Body bytes of the final answer; false when the reader cannot take them,
    // which fails the fetch.
    std::function<bool(const QByteArray&)> onData;
    std::function<void(qint64 cur, qint64 sum)> onProgress;
    // ok false: failure names what went wrong.
    std::function<void(bool ok, const QString& failure)> onEnd;

    Fetch(QNetworkAccessManager* nam, const FileDownloader::Limits& limits) : QObject(nam), m_nam(nam), m_limits(limits)
    {
        // Redirects are this class's business (see above).
        nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this,
                [this] { fail(QStringLiteral("not finished within %1 ms").arg(m_limits.deadlineMs)); });
        connect(&m_pace, &QTimer::timeout, this, [this] {
            if (m_windowBytes < m_limits.lowSpeedBytes)
                fail(QStringLiteral("fewer than %1 bytes in %2 ms")
                         .arg(m_limits.lowSpeedBytes)
                         .arg(m_limits.lowSpeedWindowMs));
            m_windowBytes = 0;
        });
    }

    void start(const QUrl& url)
    {
        m_deadline.start(m_limits.deadlineMs);
        m_pace.start(m_limits.lowSpeedWindowMs);
        request(url);
    }

    // Ends the fetch now as failed (a stall, a write error); the reply is dropped.
    void fail(const QString& why)
    {
        if (m_ended) return;
        end(false, why);
        if (m_reply) m_reply->abort();
    }

private:
    void request(const QUrl& url)
    {
        m_redirect = false;
        m_announced = -1;
        QNetworkRequest req(url);
        // Left to itself the network layer asks for gzip and inflates the
        // body out of sight of every size bound here: a small answer could
        // inflate to gigabytes in memory. A body is taken as it is sent.
        req.setRawHeader("Accept-Encoding", "identity");
        QNetworkReply* r = m_nam->get(req);
        // The network layer reads ahead on its own thread; left unbounded it
        // would hold whatever a flooding server sends before a limit here
        // could see it.
        r->setReadBufferSize(FileDownloader::kReadAheadBytes);
        m_reply = r;
        connect(r, &QNetworkReply::metaDataChanged, this, [this, r] { onHeaders(r); });
        connect(r, &QNetworkReply::readyRead, this, [this, r] { take(r->readAll()); });
        connect(r, &QNetworkReply::downloadProgress, this, [this](qint64 cur, qint64 sum) {
            if (!m_ended && !m_redirect && onProgress) onProgress(cur, sum);
        });
        connect(r, &QNetworkReply::finished, this, [this, r] { onFinished(r); });
    }

    void onHeaders(QNetworkReply* r)
    {
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_redirect =
            status >= 300 && status < 400 && r->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
        if (m_redirect) return;
        bool ok = false;
        const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && announced > m_limits.maxBytes)
            fail(QStringLiteral("announced %1 bytes, more than the %2 allowed").arg(announced).arg(m_limits.maxBytes));
        else if (ok && announced >= 0) m_announced = announced;
    }

    // A redirect's own body is dropped; the final answer's is counted and handed on.
    void take(const QByteArray& data)
    {
        if (m_ended || m_redirect || data.isEmpty()) return;
        m_total += data.size();
        m_windowBytes += data.size();
        if (m_total > m_limits.maxBytes) {
            fail(QStringLiteral("body past the %1 bytes allowed").arg(m_limits.maxBytes));
            return;
        }
        if (onData && !onData(data)) fail(QStringLiteral("stopped by its reader"));
    }

    void onFinished(QNetworkReply* r)
    {
        r->deleteLater();
        if (r == m_reply) m_reply = nullptr;
        if (m_ended) return;
        if (r->error() != QNetworkReply::NoError) {
            end(false, r->errorString());
            return;
        }
        if (m_redirect) {
            const QUrl to = r->url().resolved(r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
            QString why = FileDownloader::refusal(to);
            if (why.isEmpty() && r->url().scheme().toLower() == QLatin1String("https") &&
                to.scheme().toLower() != QLatin1String("https"))
                why = QStringLiteral("a redirect from https to plain http");
            if (why.isEmpty() && ++m_hops > FileDownloader::kMaxRedirects)
                why = QStringLiteral("more than %1 redirects").arg(FileDownloader::kMaxRedirects);
            if (!why.isEmpty()) {
                logRefusal(to, why);
                end(false, QStringLiteral("refused to fetch ") + to.toString() + ": " + why);
                return;
            }
            request(to);
            return;
        }
        take(r->readAll());
        if (m_ended) return;
        // Any other answer than a success (a redirect without a target, say)
        // is no document and no file, although the network layer saw no error.
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status >= 300) {
            end(false, QStringLiteral("HTTP status %1").arg(status));
            return;
        }
        // A connection closed early can still reach here without an error:
        // a body short of the length its answer announced is cut, not done.
        if (m_announced >= 0 && m_total < m_announced) {
            end(false, QStringLiteral("body cut short: %1 of the %2 bytes announced").arg(m_total).arg(m_announced));
            return;
        }
        end(true, QString());
    }

    void end(bool ok, const QString& failure)
    {
        m_ended = true;
        m_deadline.stop();
        m_pace.stop();
        m_nam->deleteLater();
        if (onEnd) onEnd(ok, failure);
    }

    QNetworkAccessManager* const m_nam;
    const FileDownloader::Limits m_limits;
    QTimer m_deadline;
    QTimer m_pace;
    QNetworkReply* m_reply = nullptr;  // the hop under way
    bool m_redirect = false;           // the hop under way answered with a redirect
    bool m_ended = false;
    int m_hops = 0;
    qint64 m_total = 0;
    qint64 m_windowBytes = 0;
    qint64 m_announced = -1;  // the final answer's Content-Length, -1 for none
};

}  // namespace

FileDownloader::FileDownloader(QObject* parent) : QObject(parent) {}

FileDownloader::Limits FileDownloader::contentLimits()
{
    return {int(lowered(kContentDeadlineMs, "TQ8_UPDATER_DEADLINE_MS")),
            int(lowered(kLowSpeedWindowMs, "TQ8_UPDATER_LOW_SPEED_WINDOW_MS")), kLowSpeedBytes, kMaxContentBytes};
}

FileDownloader::Limits FileDownloader::fileLimits(qint64 namedSize)
{
    const qint64 cap = lowered(kMaxFileBytes, "TQ8_UPDATER_MAX_FILE_BYTES");
    return {int(lowered(kFileDeadlineMs, "TQ8_UPDATER_DEADLINE_MS")),
            int(lowered(kLowSpeedWindowMs, "TQ8_UPDATER_LOW_SPEED_WINDOW_MS")), kLowSpeedBytes,
            namedSize >= 0 ? qMin(namedSize, cap) : cap};
}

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
    auto* fetch = new Fetch(new QNetworkAccessManager(this), contentLimits());
    // The body is taken as it arrives, so memory never holds more than the limit.
    auto body = std::make_shared<QByteArray>();
    fetch->onData = [body](const QByteArray& data) {
        body->append(data);
        return true;
    };
    fetch->onEnd = [this, url, body](bool ok, const QString& failure) {
        if (!ok) {
            qCritical() << __LINE__ << "filedownloader"
                        << "auto FileDownloader::getFileContent(const QString &)::(anonymous "
                           "class)::operator()(bool, const QString &) const"
                        << failure.toUtf8() << url;
            emit sigFileContent(false, QStringLiteral("获取文件数据失败。").toUtf8());
            return;
        }
        emit sigFileContent(true, *body);
    };
    fetch->start(target);
}

void FileDownloader::getFile(const QString& url, const QString& sha1, const QString& localPath, qint64 namedSize)
{
    fetchToFile(url, sha1, localPath, NameSequence(), namedSize);
}

void FileDownloader::getFileUnderFreeName(const QString& url, const QString& sha1, const NameSequence& names,
                                          qint64 namedSize)
{
    fetchToFile(url, sha1, names(0), names, namedSize);
}

void FileDownloader::fetchToFile(const QString& url, const QString& sha1, const QString& localPath,
                                 const NameSequence& names, qint64 namedSize)
{
    qDebug() << "start to download file" << QFileInfo(url).fileName() << localPath;

    const QUrl target = toUrl(url);
    const QString why = refusal(target);
    if (!why.isEmpty()) {
        // Refused before any file is touched; ends like a failed fetch.
        logRefusal(target, why);
        QMetaObject::invokeMethod(
            this, [this, url, localPath, why] { emit sigNetworkErr(url, localPath, why); }, Qt::QueuedConnection);
        return;
    }

    // The body goes into a partial file beside the target, of a name no other
    // fetch (of this run or another) has; whatever is at the target stays
    // untouched until the download is whole and checked.
    std::string partialName, openErr;
    const int fd = OwnedFile::createUnique(QFile::encodeName(localPath).toStdString() + ".", kPartialSuffix, 0644,
                                           &partialName, &openErr);
    const QString partial = QFile::decodeName(QByteArray::fromStdString(partialName));
    auto* file = new QFile();
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        qDebug() << (fd < 0 ? QString::fromLocal8Bit(openErr.c_str()) : file->errorString());
        if (fd >= 0) {
            if (!file->isOpen()) ::close(fd);
            ::unlink(partialName.c_str());
        }
        emit sigGetFileErr(url, localPath);
        file->deleteLater();
        return;
    }
    const OwnedFile::FileId partialId = OwnedFile::idOf(fd);

    auto* nam = new QNetworkAccessManager(this);
    file->setParent(nam);
    auto* fetch = new Fetch(nam, fileLimits(namedSize));
    auto* stall = new QTimer(nam);
    stall->setInterval(kStallMs);
    stall->setSingleShot(false);
    // What ended a failed transfer, for the report that follows.
    enum class Cause { Transfer, Stall, Write };
    auto cause = std::make_shared<Cause>(Cause::Transfer);

    // Data is written as it arrives; a write the disk cuts short must not end
    // as a truncated "done" file. Arriving data is progress too: Qt holds
    // back its first progress report for a while, and a transfer that stalls
    // right after a quick first burst would otherwise never be noticed.
    fetch->onData = [file, stall, cause](const QByteArray& data) {
        stall->start(kStallMs);
        if (file->write(data) == data.size()) return true;
        qCritical() << __LINE__ << "filedownloader"
                    << "auto FileDownloader::fetchToFile(const QString &, const QString &, const QString &, const "
                       "NameSequence &, qint64)::(anonymous class)::operator()(const QByteArray &) const"
                    << "write error" << file->errorString();
        *cause = Cause::Write;
        return false;
    };
    fetch->onProgress = [this, stall, url](qint64 cur, qint64 sum) {
        stall->start(kStallMs);
        emit sigGetFileProgress(url, cur, sum);
    };
    connect(stall, &QTimer::timeout, fetch, [fetch, cause] {
        qCritical() << __LINE__ << "filedownloader"
                    << "auto FileDownloader::fetchToFile(const QString &, const QString &, const QString &, const "
                       "NameSequence &, qint64)::(anonymous class)::operator()() const"
                    << "connection check error";
        *cause = Cause::Stall;
        fetch->fail(QStringLiteral("connection check error"));
    });
    fetch->onEnd = [this, file, stall, cause, url, sha1, localPath, names, partial, partialId](bool ok,
                                                                                               const QString& failure) {
        stall->stop();
        file->close();
        const std::string partialName = QFile::encodeName(partial).toStdString();
        // A failure leaves no file behind but what was at the target before;
        // a partial name that no longer holds this fetch's file is not ours
        // to remove.
        auto discard = [&] {
            qDebug() << "rm unfinished download"
                     << (OwnedFile::names(partialName, partialId) && ::unlink(partialName.c_str()) == 0);
        };
        if (!ok) {
            if (*cause == Cause::Transfer)
                qCritical() << __LINE__ << "filedownloader"
                            << "auto FileDownloader::fetchToFile(const QString &, const QString &, const QString "
                               "&, const NameSequence &, qint64)::(anonymous class)::operator()(bool, const QString "
                               "&) const"
                            << failure;
            discard();
            if (*cause == Cause::Write) emit sigGetFileErr(url, localPath);
            else emit sigNetworkErr(url, localPath, *cause == Cause::Stall ? QString() : failure);
            return;
        }
        // Someone removed or replaced the partial file: what its name holds
        // now is not what was fetched, so nothing is moved into place.
        if (!OwnedFile::names(partialName, partialId)) {
            qDebug() << "file downloaded err: the partial file is gone" << partial;
            emit sigGetFileErr(url, localPath);
            return;
        }
        if (!sha1.isEmpty()) {
            const QString local = Utilities::getSha1(partial);
            if (local != sha1) {
                qDebug() << "file downloaded err: sha1 not match, local" << local << "remote" << sha1 << url;
                discard();
                emit sigGetFileErr(url, localPath);
                return;
            }
        }
        // Whole and checked: it takes the target's place in one step, or,
        // when it may replace nothing, the first free name.
        QString landed = localPath;
        int err = 0;
        if (!names) {
            if (::rename(partialName.c_str(), QFile::encodeName(localPath).constData()) != 0) err = errno;
        } else {
            for (int n = 0;; ++n) {
                landed = names(n);
                err = OwnedFile::renameNoReplace(partialName, QFile::encodeName(landed).toStdString());
                if (err != EEXIST) break;
            }
        }
        if (err != 0) {
            qDebug() << "file downloaded err: cannot move into place" << landed
                     << QString::fromLocal8Bit(std::strerror(err));
            discard();
            emit sigGetFileErr(url, localPath);
            return;
        }
        emit sigGetFileDone(url, landed);
        if (sha1.isEmpty()) qDebug() << "file downloaded, no sha1 checking" << url;
        else qDebug() << "file downloaded" << url;
    };
    fetch->start(target);
}
