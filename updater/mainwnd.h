/*
 * Declares the updater's download window, which reports the result through sigUpdateFinished and
 * sigQuit and handles mouse events itself so the frameless window can be dragged.
 */
#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace Ui {
class MainWnd;
}
#include "worker.h"

// The frameless download window: a progress page and an error page.
class MainWnd : public QWidget {
    Q_OBJECT
public:
    explicit MainWnd(QWidget* parent = nullptr);
    ~MainWnd() override;

    void run(const QString& exeDir);
    Worker* worker() const { return m_worker; }

signals:
    void sigUpdateFinished(bool is_success);
    void sigQuit(bool start_app);

public slots:
    void onWorkerErr(const QString& err, const QString& url);
    void on_pushButton_done_clicked();
    void on_pushButton_quit_clicked();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    Ui::MainWnd* ui;
    QPoint m_anchor;
    // Becomes null when the Worker is destroyed.
    QPointer<Worker> m_worker;
};
