#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The update program's only network client: one HTTP GET per call, into
// memory or streamed into a local file.
class FileDownloader : public QObject
{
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

    explicit FileDownloader(QObject *parent = nullptr);

    void getFileContent(const QString &url);
    void getFile(const QString &url, const QString &sha1, const QString &localPath);

signals:
    void sigFileContent(bool is_succeed, const QByteArray &data);
    void sigGetFileProgress(const QString &url, qint64 cur, qint64 sum);
    void sigGetFileDone(const QString &url, const QString &local_path);
    void sigGetFileErr(const QString &url, const QString &local_path);
    void sigNetworkErr(const QString &url, const QString &local_path, const QString &err);
};
