#include "appmain.h"

#include "cmain.h"
#include "logsink.h"
#include "ownedfile.h"
#include "utilities.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>

namespace {

std::shared_ptr<spdlog::logger> g_logger;

const char* kArgFileName = "tq8_updater_args.txt";
const char* kLogFileName = "TQ8Updater.log";

// Lines the asynchronous log holds before a caller waits for the writer
// thread. A run writes a few hundred lines, each followed by its flush; the
// library's default (8192 slots of some 400 bytes, 3 MiB cleared at start)
// costs more to set up than the whole run logs. When the queue is full the
// caller waits for room (the block policy), so no line is lost.
constexpr size_t kLogQueueSlots = 512;

}  // namespace

void initResources() { Q_INIT_RESOURCE(updater); }

void initLog(const QString& path)
{
    std::printf("%s\n", path.toLocal8Bit().constData());
    std::fflush(stdout);
    std::shared_ptr<spdlog::logger> logger;
    try {
        spdlog::init_thread_pool(kLogQueueSlots, 1);
        logger = spdlog::create_async<OwnedRotatingSink>("app", QFile::encodeName(path).toStdString(), size_t(5242880),
                                                         size_t(3));
        logger->set_pattern("[%Y/%m/%d %H:%M:%S.%e]  %v", spdlog::pattern_time_type::local);
        logger->set_level(spdlog::level::debug);
        logger->flush_on(spdlog::level::debug);
        logger->info("log: \"{}\"", path.toUtf8().toStdString());
    } catch (const spdlog::spdlog_ex& e) {
        spdlog::error("spdlog init failed: {}", e.what());
        logger = spdlog::default_logger();
    }
    g_logger = logger;
    qInstallMessageHandler(msgHandler);
}

void shutdownLog()
{
    qInstallMessageHandler(nullptr);
    g_logger.reset();
    spdlog::shutdown();
}

void msgHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (msg.startsWith(QLatin1String("QWidget::"))) return;
    const std::shared_ptr<spdlog::logger> logger = g_logger;
    if (!logger) return;
    const QByteArray text = msg.toUtf8();
    // The text is data: the string_view overload never formats it.
    const spdlog::string_view_t view(text.constData(), static_cast<size_t>(text.size()));
    logger->log(type == QtDebugMsg ? spdlog::level::info : spdlog::level::critical, view);
    if (type == QtFatalMsg) {
        // Qt aborts right after this handler: drain the queue first.
        spdlog::shutdown();
    }
}

QStringList parseArgs(const QByteArray& contents)
{
    QByteArray all = contents;
    all.replace("\r\n", "\n");
    QStringList args;
    for (QByteArray line : all.split('\n')) {
        const int nul = line.indexOf('\0');
        if (nul >= 0) line.truncate(nul);
        const QString text = QString::fromUtf8(line);
        if (text.trimmed().isEmpty()) continue;
        args << text;
    }
    return args;
}

QStringList readArgFile()
{
    const QString path = UtilitiesGlobal::getSysTempPath(QString()) + kArgFileName;
    QByteArray contents;
    QString err;
    if (!OwnedFile::read(path, &contents, &err)) {
        qCritical() << __LINE__ << "main"
                    << "QStringList readArgFile()" << err;
        return {};
    }
    return parseArgs(contents);
}

void init(QApplication& app)
{
    initLog(UtilitiesGlobal::getSysTempPath(QString()) + kLogFileName);
    initResources();
    QCoreApplication::setApplicationVersion("0.0.1");
    QGuiApplication::setApplicationDisplayName(QStringLiteral("鹤汀9云端在线更新器"));
    QCoreApplication::setApplicationName("CloudGameTQ8Updater");
}

int runApp(QApplication& app)
{
    qDebug() << "running in" << QCoreApplication::applicationDirPath();
    const QStringList args = readArgFile();
    qDebug() << "arguments:" << args;
    if (args.isEmpty()) return -2;
    const int mode = args.first().toInt(nullptr, 10);
    if (mode != 1 && mode != 3) {
        qDebug() << "err input";
        return -2;
    }
    if (mode == 1) {
        Utilities::hideDockIcon();
    } else {
        // Only the download window shows the icon: its file holds every size,
        // each decoded when the icon is made, which a check run never needs.
        app.setWindowIcon(QIcon(":/app.ico"));
    }
    CMain cmain(nullptr);
    cmain.run(args);
    const int rc = app.exec();
    UtilitiesGlobal::clearAppIns();
    qDebug() << "end\n\n\n";
    return rc;
}
