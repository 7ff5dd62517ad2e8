/*
 * Turns the parsed arguments into one of two runs under the Qt event loop. Mode 1 with a version
 * and a URL starts an update check whose result becomes the exit status. Mode 3 with a folder
 * takes a per-user install lock and shows the update window. Any other argument list schedules
 * exit -2. Exits are queued with zero-delay timers because run is called before app.exec starts
 * the loop, and the lock descriptor is held until CMain is destroyed.
 */
#include "cmain.h"

#include "mainwnd.h"
#include "ownedfile.h"
#include "updatechecker.h"
#include "utilities.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <string>
#include <unistd.h>

CMain::CMain(QObject* parent) : QObject(parent) {}

CMain::~CMain()
{
    // A QPointer becomes null once its window is deleted through deleteLater, and deleting null
    // does nothing, so only live windows are freed here.
    for (const QPointer<MainWnd>& w : m_wnds) delete w.data();
    if (m_installLock >= 0) ::close(m_installLock);
}

void CMain::run(const QStringList& args)
{
    m_mode = args.value(0).toInt(nullptr, 10);
    if (m_mode == 3 && args.size() == 2) {
        qDebug() << "exe location" << args.at(1);
        QString dir = args.at(1);
        // "C:\game" becomes "C:/game/", so the program name can be appended directly.
        dir.replace("\\", "/");
        if (!dir.endsWith('/')) dir += '/';
        // One install of the user at a time, whatever temporary folder each
        // run was given.
        bool busy = false;
        QString why;
        QString lockPath = UtilitiesGlobal::getUserPrivatePath(&why);
        // Without a private path no lock is tried, and why keeps the lookup's reason for the log
        // below.
        if (!lockPath.isEmpty()) {
            lockPath += kInstallLockName;
            std::string err;
            m_installLock = OwnedFile::lockExclusive(QFile::encodeName(lockPath).toStdString(), &busy, &err);
            why = lockPath + ": " + QString::fromLocal8Bit(err.c_str());
        }
        if (m_installLock < 0) {
            if (busy)
                qCritical() << __LINE__ << "cmain"
                            << "void CMain::run(const QStringList &)"
                            << "another update is running";
            else
                qCritical() << __LINE__ << "cmain"
                            << "void CMain::run(const QStringList &)"
                            << "cannot take the update lock" << why;
            // Whether the lock is busy or cannot be taken, the run ends through the event loop
            // with kAnotherRunStatus.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(kAnotherRunStatus); });
            return;
        }
        qDebug() << "install lock" << lockPath;
        updateWithUI(dir);
        return;
    }
    // Mode 3 reaching this point had the wrong argument count. Mode 1 is logged only when it lacks
    // exactly three arguments; with three but an unparsable version it exits -2 without the error
    // line.
    bool argErr = (m_mode == 3);
    if (m_mode == 1) {
        if (args.size() == 3) {
            const QVersionNumber v = Utilities::convertStr2Ver(args.at(1));
            if (!v.isNull()) {
                checkUpdates(v, args.at(2));
                return;
            }
        } else {
            argErr = true;
        }
    }
    if (argErr)
        qCritical() << __LINE__ << "cmain"
                    << "void CMain::run(const QStringList &)"
                    << "arg_t err" << args;
    // An exit asked for before the event loop runs would be lost.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(-2); });
}

void CMain::checkUpdates(const QVersionNumber& v, const QString& url)
{
    qDebug() << "check updates";
    auto* checker = new UpdateChecker(this);
    // The checker is parented to CMain, so it lives as long as CMain does.
    connect(checker, &UpdateChecker::sigResult, this, [this](int ret, const QVersionNumber& version) {
        qDebug() << "check result" << version;
        if (m_mode == 1) QCoreApplication::exit(ret);
    });
    checker->run(v, url);
}

void CMain::updateWithUI(const QString& exeDir)
{
    // Running instances of the game program are stopped before the update window starts.
    Utilities::killAllProcesses({"CloudGameTQ8"});
    auto* w = new MainWnd();
    m_wnds.append(w);
    connect(w, &MainWnd::sigQuit, this, [w, exeDir](bool startApp) {
        w->hide();
        w->deleteLater();
        if (startApp) {
            // Program and arguments apart: the folder is never split or re-parsed.
            QProcess::startDetached(exeDir + "CloudGameTQ8", QStringList());
        }
        // Quit is queued, so this handler returns before the loop ends.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    connect(w, &MainWnd::sigUpdateFinished, this, [this, w, exeDir](bool ok) {
        w->hide();
        w->deleteLater();
        // Each failure queues a fresh window for the same folder on the next loop pass, so retries
        // go on for as long as updates fail.
        if (!ok) QTimer::singleShot(0, this, [this, exeDir] { updateWithUI(exeDir); });
    });
    w->show();
    w->run(exeDir);
}
