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
    explicit CMain(QObject* parent = nullptr);
    ~CMain() override;

    void run(const QStringList& args);
    void checkUpdates(const QVersionNumber& v, const QString& url);
    void updateWithUI(const QString& exeDir);

private:
    int m_mode = 99;
    QList<QPointer<MainWnd>> m_wnds;
};
