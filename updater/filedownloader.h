#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

// The update program's only network client: one HTTP GET per call, into
// memory or streamed into a local file.
class FileDownloader : public QObject {
    Q_OBJECT
public:
    // Documents are small; a larger body is refused instead of filling memory.
    static constexpr qint64 kMaxContentBytes = 4 * 1024 * 1024;
    // A document fetch gives up after this long without any byte arriving.
    static constexpr int kContentTimeoutMs = 15000;
    // A file fetch gives up when its first answer takes longer than this.
    static constexpr int kFileTimeoutMs = 60000;
    // Once data flows, this long without progress counts as a stall.
    static constexpr int kStallMs = 2000;

    explicit FileDownloader(QObject* parent = nullptr);

    // Why a URL may not be fetched, or an empty text when it may: every
    // fetch (and every redirect) goes over https, except to this machine
    // (127.0.0.0/8, ::1, localhost), where plain http serves tests and
    // local mirrors. Anyone on the path could replace what plain http
    // brings, and the image is handed to the desktop to open.
    static QString refusal(const QUrl& url);

    void getFileContent(const QString& url);
    void getFile(const QString& url, const QString& sha1, const QString& localPath);

signals:
    void sigFileContent(bool is_succeed, const QByteArray& data);
    void sigGetFileProgress(const QString& url, qint64 cur, qint64 sum);
    void sigGetFileDone(const QString& url, const QString& local_path);
    void sigGetFileErr(const QString& url, const QString& local_path);
    void sigNetworkErr(const QString& url, const QString& local_path, const QString& err);
};
