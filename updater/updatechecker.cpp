/*
 * Decides whether an update exists by downloading a JSON version document and comparing its
 * Version with the installed version. For a newer version with a RepositoryHistory URL, it then
 * downloads that history to see whether any skipped version is mandatory. Each download has its
 * own FileDownloader, deleted later from its result handler, and each path ends in one sigResult.
 * The codes are -3 download failed or history not JSON, -4 version document unparsable, -2 a
 * version missing or malformed, -1 remote older, 1 up to date, 2 newer and mandatory or without
 * history, 3 newer and optional. Codes 2 and 3 carry the published version; the others carry the
 * installed one.
 */
#include "updatechecker.h"

#include "filedownloader.h"
#include "ownedfile.h"
#include "utilities.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaType>

namespace {
const char* kMark = "++++++++++++++++++++++++++++";
}

// The registration lets QVersionNumber travel through queued connections of sigResult.
UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent) { qRegisterMetaType<QVersionNumber>("QVersionNumber"); }

// getSysTempPath ends in '/', so the name is appended directly; the file is written through
// OwnedFile, which refuses a link or another user's file at that name.
QString UpdateChecker::savedDocumentPath() { return UtilitiesGlobal::getSysTempPath(QString()) + "_updater_tq8.json"; }

QString UpdateChecker::getVersionFromXML(const QByteArray& data, QString& version, QString& historyUrl)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    // A non-empty return means failure; a valid JSON array parses, yields an empty object and ends
    // as -2 because Version is then empty.
    if (doc.isNull()) return err.errorString();
    const QJsonObject obj = doc.object();
    version = obj.value("Version").toString();
    historyUrl = obj.value("RepositoryHistory").toString();
    return QString();
}

void UpdateChecker::writeUpdatesJsonFile(const QByteArray& data)
{
    const QString path = savedDocumentPath();
    QString err;
    if (OwnedFile::write(path, data, &err)) qDebug() << "update details are saved at:" << path;
    else qDebug() << err;
}

void UpdateChecker::run(const QVersionNumber& v, const QString& url)
{
    auto* dl = new FileDownloader(this);
    connect(dl, &FileDownloader::sigFileContent, this, [this, dl, v](bool ok, const QByteArray& data) {
        // deleteLater rather than delete, because the downloader is still emitting this signal.
        dl->deleteLater();
        if (!ok) {
            qDebug() << kMark << data;
            emit sigResult(-3, v);
            return;
        }
        QString remoteText, historyUrl;
        const QString err = getVersionFromXML(data, remoteText, historyUrl);
        if (!err.isEmpty()) {
            qDebug() << kMark << err;
            emit sigResult(-4, v);
            return;
        }
        // Needs at least three dotted integers: "1.2" gives a null version and leads to -2.
        const QVersionNumber remote = Utilities::convertStr2Ver(remoteText);
        qDebug() << kMark << "remote" << remote << "cur" << v;
        if (remote.isNull() || v.isNull()) {
            qDebug() << kMark << "Incorrect version number.";
            emit sigResult(-2, v);
            return;
        }
        // The comparison is done on normalized numbers, e.g. remote 1.3.0 against installed 1.2.9
        // gives c > 0.
        const int c = QVersionNumber::compare(remote.normalized(), v.normalized());
        if (c < 0) {
            qDebug() << kMark << "Internal version error. remote" << remote << "cur" << v;
            emit sigResult(-1, v);
        } else if (c == 0) {
            qDebug() << "This is the latest version.";
            emit sigResult(1, v);
        } else {
            // The version document is saved only when it announces a newer version.
            writeUpdatesJsonFile(data);
            qDebug() << "New vresion is available.";
            if (historyUrl.isEmpty()) emit sigResult(2, remote);
            else checkMandatory(historyUrl, remote, v);
        }
    });
    dl->getFileContent(url);
}

bool historyHasMandatory(const QByteArray& history, const QVersionNumber& published, const QVersionNumber& installed,
                         bool* isJson)
{
    const QJsonDocument doc = QJsonDocument::fromJson(history);
    *isJson = !doc.isNull();
    const QJsonObject obj = doc.object();
    const QStringList keys = obj.keys();
    for (const QString& k : keys) {
        const QVersionNumber n = QVersionNumber::fromString(k);
        // Only versions in (installed, published] count: with 1.2.0 installed and 1.4.0 published,
        // keys "1.3.0" and "1.4.0" are examined while "1.2.0" and "1.5.0" are not.
        if (QVersionNumber::compare(n, installed) > 0 && QVersionNumber::compare(n, published) <= 0) {
            const QJsonValue m = obj.value(k).toObject().value("is_mandatory");
            // Only a JSON boolean true counts; the string "true" or the number 1 do not.
            if (m.isBool() && m.toBool()) return true;
        }
    }
    return false;
}

void UpdateChecker::checkMandatory(const QString& historyUrl, const QVersionNumber& published,
                                   const QVersionNumber& installed)
{
    auto* dl = new FileDownloader(this);
    connect(dl, &FileDownloader::sigFileContent, this,
            [this, dl, published, installed](bool ok, const QByteArray& data) {
                dl->deleteLater();
                if (!ok) {
                    qDebug() << kMark << data;
                    emit sigResult(-3, installed);
                    return;
                }
                bool isJson = false;
                const bool mandatory = historyHasMandatory(data, published, installed, &isJson);
                if (!isJson) {
                    // An unparsable history is reported like a failed download, with the installed
                    // version.
                    emit sigResult(-3, installed);
                    return;
                }
                emit sigResult(mandatory ? 2 : 3, published);
            });
    dl->getFileContent(historyUrl);
}
