#pragma once

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

// Finds, off the GUI thread, which listed files differ from the installed ones.
class LocalFilesMatcher : public QObject {
    Q_OBJECT
public:
    struct FileData {
        QString sha1;
        int sz = 0;
        // Whether the list named the size: a body may then not pass it.
        bool sizeNamed = false;
    };
    using FileMap = QMap<QString, FileData>;

    LocalFilesMatcher(const FileMap& remote, const QString& baseDir);

    // Shared with whoever may need to stop the matcher while run() is busy:
    // a queued stop() would only be seen after run() had finished.
    std::shared_ptr<std::atomic_bool> runningFlag() const { return m_running; }

signals:
    void sigRes(const LocalFilesMatcher::FileMap& m);

public slots:
    void run();
    void stop();

private:
    QString m_base;
    FileMap m_remote;
    std::shared_ptr<std::atomic_bool> m_running;
};

Q_DECLARE_METATYPE(LocalFilesMatcher::FileData)
Q_DECLARE_METATYPE(LocalFilesMatcher::FileMap)

// A thread that ends its event loop and waits for itself before it goes away.
class CThread : public QThread {
    Q_OBJECT
public:
    explicit CThread(QObject* parent = nullptr) : QThread(parent) {}
    ~CThread() override
    {
        quit();
        wait();
    }
};
