#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <limits>

// The update program's only network client: one HTTP GET per call, into
// memory or streamed into a local file. The server is not trusted to keep a
// pace or a size: every fetch has an overall deadline, a lowest pace and a
// largest body, asks for the body uncompressed (so the bounds hold for memory
// too), fails when the body falls short of the length its answer announced,
// and a file is written into a partial file of its own beside its target and
// takes the target's name only once it is whole and checked (the installer
// image takes the first free name, never replacing another's). Redirects are
// followed and checked hop by hop.
class FileDownloader : public QObject {
    Q_OBJECT
public:
    // Documents are small; a larger body is refused instead of filling memory.
    static constexpr qint64 kMaxContentBytes = 4 * 1024 * 1024;
    // A file whose size nobody names (the installer image) may not grow past
    // this: the window carries progress as an int, so nothing larger can be
    // shown, and a real image is a few hundred megabytes.
    static constexpr qint64 kMaxFileBytes = std::numeric_limits<int>::max();
    // A document fetch ends by this deadline however the server paces it: the
    // launcher waits on the check's exit status, and a document is a few
    // hundred bytes.
    static constexpr int kContentDeadlineMs = 60 * 1000;
    // A file fetch ends by this deadline: a 300 MB image still arrives over a
    // 0.4 Mbit/s line.
    static constexpr int kFileDeadlineMs = 2 * 60 * 60 * 1000;
    // A fetch that brings fewer than kLowSpeedBytes in any kLowSpeedWindowMs
    // (the first one including the wait for the answer) is given up: a server
    // that trickles a byte now and then would otherwise hold the fetch until
    // its deadline.
    static constexpr qint64 kLowSpeedBytes = 1024;
    static constexpr int kLowSpeedWindowMs = 30 * 1000;
    // What the network layer may hold that has not been taken yet: enough
    // for a fast line between two turns of the event loop.
    static constexpr qint64 kReadAheadBytes = 1024 * 1024;
    // Once data flows, this long without progress counts as a stall.
    static constexpr int kStallMs = 2000;
    // Redirects followed per fetch, as many as browsers follow; a loop ends
    // as a failed fetch.
    static constexpr int kMaxRedirects = 20;
    // The file being written lands beside the target, under the target's
    // name, a dot, 16 random hexadecimal digits and this, until it is whole:
    // a name of its own, so two fetches to one target never write into one
    // file.
    static constexpr const char* kPartialSuffix = ".tq8part";

    // The limits of one fetch.
    struct Limits {
        int deadlineMs;
        int lowSpeedWindowMs;
        qint64 lowSpeedBytes;
        qint64 maxBytes;
    };
    // A document fetch's limits, and a file fetch's for a file of the named
    // size (negative: no size named, kMaxFileBytes holds). The environment
    // variables TQ8_UPDATER_DEADLINE_MS, TQ8_UPDATER_LOW_SPEED_WINDOW_MS and
    // TQ8_UPDATER_MAX_FILE_BYTES can lower these for tests, never raise them.
    static Limits contentLimits();
    static Limits fileLimits(qint64 namedSize);

    explicit FileDownloader(QObject* parent = nullptr);

    // Why a URL may not be fetched, or an empty text when it may: every
    // fetch (and every redirect) goes over https, except to this machine
    // (127.0.0.0/8, ::1, localhost), where plain http serves tests and
    // local mirrors. Anyone on the path could replace what plain http
    // brings, and the image is handed to the desktop to open.
    static QString refusal(const QUrl& url);

    void getFileContent(const QString& url);
    // namedSize: the size the caller was told the file has, which its body
    // may not pass; negative when nobody named one.
    // The whole file replaces whatever was at localPath.
    void getFile(const QString& url, const QString& sha1, const QString& localPath, qint64 namedSize = -1);
    // The n-th name to try for a file that may replace nothing (n from 0).
    using NameSequence = std::function<QString(int n)>;
    // As getFile, but the whole file never replaces anything: it takes the
    // first of names(0), names(1), ... that is free when it lands (another
    // run may have taken one meanwhile), and sigGetFileDone reports that name
    // as local_path; the failure reports carry names(0).
    void getFileUnderFreeName(const QString& url, const QString& sha1, const NameSequence& names,
                              qint64 namedSize = -1);

signals:
    void sigFileContent(bool is_succeed, const QByteArray& data);
    void sigGetFileProgress(const QString& url, qint64 cur, qint64 sum);
    void sigGetFileDone(const QString& url, const QString& local_path);
    void sigGetFileErr(const QString& url, const QString& local_path);
    void sigNetworkErr(const QString& url, const QString& local_path, const QString& err);

private:
    // names empty: the file replaces localPath; else it takes a free name of names.
    void fetchToFile(const QString& url, const QString& sha1, const QString& localPath, const NameSequence& names,
                     qint64 namedSize);
};
