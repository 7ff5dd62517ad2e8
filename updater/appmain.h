#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

class QApplication;

// Start-up pieces of the update program, kept out of main() so that tests can
// drive them.
void initResources();
void init(QApplication& app);
void initLog(const QString& path);
void shutdownLog();
void msgHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg);
QStringList readArgFile();
// Parses the arguments file contents the way readArgFile does.
QStringList parseArgs(const QByteArray& contents);
// Steps after the application object exists: returns the exit status.
int runApp(QApplication& app);
