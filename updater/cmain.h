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
    // Held by an install run (mode 3) for its whole life, in the folder only
    // this user may write (UtilitiesGlobal::getUserPrivatePath): one install
    // of the user at a time.
    static constexpr const char* kInstallLockName = "tq8_updater_install.lock";
    // The exit status of an install run that finds another one running.
    static constexpr int kAnotherRunStatus = -5;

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
