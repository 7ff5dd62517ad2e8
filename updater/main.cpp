/*
 * Runs the updater once its instance and rights checks pass; the inner block destroys the
 * QApplication before shutdownLog drains the log.
 */
#include "appmain.h"
#include "utilities.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    if (UtilitiesGlobal::checkAppIns("TQ8UpdaterMutex")) return -5;
    if (!UtilitiesGlobal::setupAdminRights()) return 0;
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    int rc = 0;
    {
        QApplication app(argc, argv);
        init(app);
        rc = runApp(app);
    }
    // Drain the asynchronous log before the process ends.
    shutdownLog();
    return rc;
}
