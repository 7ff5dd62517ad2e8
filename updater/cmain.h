#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVersionNumber>

class MainWnd;

// Dispatches the mode named in the arguments file.
class CMain : public QObject {
    Q_OBJECT
public:
    // Held by an install run (mode 3) for its whole life, in a folder only
    // this user may write (installLockDir): one install of the user at a time.
    static constexpr const char* kInstallLockName = "tq8_updater_install.lock";
    // The folder in the user's cache that holds the lock when there is no
    // runtime folder.
    static constexpr const char* kLockDirName = "tq8_updater";
    // The exit status of an install run that finds another one running.
    static constexpr int kAnotherRunStatus = -5;

    // Where the install lock lives, with a trailing "/": the user's runtime
    // folder (XDG_RUNTIME_DIR) when it is a private folder of the user, else
    // a folder of the user's own in the user's cache, created 0700 and its
    // owner and mode checked. Empty, with why set, when neither will do.
    static QString installLockDir(QString* why);

    explicit CMain(QObject* parent = nullptr);
    ~CMain() override;

    void run(const QStringList& args);
    void checkUpdates(const QVersionNumber& v, const QString& url);
    void updateWithUI(const QString& exeDir);

private:
    int m_mode = 99;
    int m_installLock = -1;
    QList<QPointer<MainWnd>> m_wnds;
};
