#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVersionNumber>

// Fetches the version document and, when needed, the history document, and
// reports whether a newer version exists and whether it is mandatory.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent = nullptr);

    static QString getVersionFromXML(const QByteArray& data, QString& version, QString& historyUrl);
    static void writeUpdatesJsonFile(const QByteArray& data);
    static QString savedDocumentPath();

signals:
    void sigResult(int ret_code, const QVersionNumber& version);

public slots:
    void run(const QVersionNumber& v, const QString& url);

private:
    void checkMandatory(const QString& historyUrl, const QVersionNumber& published, const QVersionNumber& installed);
};

// Decides from a history document whether a version in (installed, published] is mandatory.
bool historyHasMandatory(const QByteArray& history, const QVersionNumber& published, const QVersionNumber& installed,
                         bool* isJson);
