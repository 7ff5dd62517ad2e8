/*
 * Compares each listed file with the one under the base directory and emits, through sigRes, the
 * entries still to fetch: those missing and those whose SHA-1 differs. A shared flag checked
 * before each entry lets stop() end the walk early, with nothing emitted.
 */
#include "localfilesmatcher.h"

#include "utilities.h"

#include <QDebug>
#include <QFileInfo>

LocalFilesMatcher::LocalFilesMatcher(const FileMap& remote, const QString& baseDir)
    : m_base(baseDir), m_remote(remote), m_running(std::make_shared<std::atomic_bool>(true))
{
    qRegisterMetaType<LocalFilesMatcher::FileData>("FileData");
    qRegisterMetaType<LocalFilesMatcher::FileMap>("FileMap");
    qRegisterMetaType<LocalFilesMatcher::FileMap>("LocalFilesMatcher::FileMap");
}

void LocalFilesMatcher::run()
{
    // Deletion is queued first, so both the aborted and the finished path free the object.
    deleteLater();
    FileMap res;
    for (auto it = m_remote.constBegin(); it != m_remote.constEnd(); ++it) {
        QThread::yieldCurrentThread();
        if (!m_running->load()) {
            qDebug() << "aborted";
            return;
        }
        const QFileInfo fi(m_base + it.key());
        if (!fi.exists()) {
            res.insert(it.key(), it.value());
            continue;
        }
        if (!fi.isFile()) continue;
        const QString sha = Utilities::getSha1(fi.absoluteFilePath());
        // An empty hash leaves the entry out, as a matching one does.
        if (sha.isEmpty() || sha == it.value().sha1) continue;
        res.insert(it.key(), it.value());
    }
    emit sigRes(res);
}

void LocalFilesMatcher::stop() { m_running->store(false); }
