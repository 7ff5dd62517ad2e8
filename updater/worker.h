#pragma once

#include "localfilesmatcher.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

// The download window's job: the installer image, and the per-file update path
// that a caller may start with getRemoteFilesList().
class Worker : public QObject {
    Q_OBJECT
public:
    Worker(const QString& exeDir, QObject* parent = nullptr);
    ~Worker() override;

    QString getRepositoryUrl(QString& repository, QString& installer);
    // For a caller of the per-file path: the folder that holds the file list
    // and the files (a trailing "/" is added when missing).
    void setRepositoryUrl(const QString& url);
    void getRemoteFilesList(const QString& url);
    void matchLocalFiles(const LocalFilesMatcher::FileMap& m);
    void copy2Dist();
    static bool addAccessToDir(const QString& dir);
    // Moves src over dst in one step, so a failure leaves the old dst as it was.
    static bool replaceFile(const QString& src, const QString& dst);

    // Where the per-file path stages its files, with a trailing "/": a folder
    // named after the application in the user's own private folder
    // (UtilitiesGlobal::getUserPrivatePath), never the shared temporary
    // folder, where another user could make it first. Empty, with why set
    // (when given), when the user has no private folder.
    static QString stagingDir(QString* why = nullptr);
    // The folder that listed paths are relative to: the executable folder's parent.
    QString bundleDir() const;

signals:
    void sigProgressDl(int p, const QString& text);
    void sigProgressDlStart(qint64 sum);
    void sigProgressText(const QString& text);
    void sigErr(const QString& msg, const QString& url);
    void sigDone();

public slots:
    void run();
    void onUpdatedFilesFound();
    void onRemoteFilesRes(bool is_succeed, const QByteArray& data);

private:
    QString m_exeDir;
    QString m_repo;
    QString m_installer;
    // The staging folder as made for this run's per-file path.
    QString m_staging;
    QStringList m_finished;
    qint64 m_finishedBytes = 0;
    LocalFilesMatcher::FileMap m_remote;
    std::vector<std::shared_ptr<std::atomic_bool>> m_matcherFlags;
};
