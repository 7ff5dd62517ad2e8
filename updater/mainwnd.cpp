/*
 * Shows a Worker's progress in a frameless, translucent, draggable window and turns its outcome
 * into signals. run creates the Worker, connects its progress, error and done signals to this
 * window, then starts it. Text-only progress sets the bar's range to 0..0, which QProgressBar
 * draws as a busy indicator; a download start sets the range to the total size, and later updates
 * fill it in. An error switches to the second page, whose two buttons emit
 * sigUpdateFinished(false) and sigQuit(false).
 */
#include "mainwnd.h"

#include "ui_mainwnd.h"
#include "utilities.h"
#include "worker.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>

MainWnd::MainWnd(QWidget* parent) : QWidget(parent), ui(new Ui::MainWnd)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    layout()->setContentsMargins(0, 0, 0, 0);
    ui->page_progress->layout()->setContentsMargins(0, 0, 0, 0);
    ui->page_done->layout()->setContentsMargins(0, 0, 0, 0);
    ui->stackedWidget->setCurrentWidget(ui->page_progress);
    ui->progressBar->setValue(0);
    ui->label_progress_info->setAlignment(Qt::AlignCenter);
    ui->label_info->setAlignment(Qt::AlignCenter);
    ui->pushButton_done->setText(QStringLiteral("重试"));
    ui->pushButton_quit->setText(QStringLiteral("退出"));
    QFile css(":/def.css");
    if (css.open(QIODevice::ReadOnly)) ui->wnd_bg->setStyleSheet(QString::fromUtf8(css.readAll()));
    QPalette pal = ui->progressBar->palette();
    const QColor text(255, 255, 255, 100);
    // The text colour is set in all three groups so the bar's translucent white label looks the
    // same whether the window is active, inactive or disabled.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(g, QPalette::Text, text);
    ui->progressBar->setPalette(pal);
}

MainWnd::~MainWnd() { delete ui; }

void MainWnd::run(const QString& exeDir)
{
    // Parented to this window, so Qt deletes the Worker with it; m_worker is a QPointer, so
    // worker() returns null once the Worker is gone.
    auto* w = new Worker(exeDir, this);
    m_worker = w;
    connect(w, &Worker::sigProgressText, this, [this](const QString& text) {
        ui->progressBar->setRange(0, 0);
        ui->label_progress_info->setText(text);
    });
    connect(w, &Worker::sigProgressDlStart, this, [this](qint64 sum) {
        qDebug() << "start to download, total size" << sum;
        ui->progressBar->setRange(0, static_cast<int>(sum));
        ui->progressBar->setValue(0);
    });
    connect(w, &Worker::sigProgressDl, this, [this](int p, const QString& text) {
        ui->progressBar->setValue(p);
        // The amounts are read back from the bar rather than taken from p, with qMax turning a
        // negative value into 0; e.g. value 512000 of maximum 2097152 shows "text - 500.00 KB/2.00
        // MB".
        ui->label_progress_info->setText(
            text + QString(" - %1/%2")
                       .arg(Utilities::convert2MemeryStr(static_cast<quint64>(qMax(0, ui->progressBar->value()))),
                            Utilities::convert2MemeryStr(static_cast<quint64>(qMax(0, ui->progressBar->maximum())))));
    });
    connect(w, &Worker::sigErr, this, &MainWnd::onWorkerErr);
    connect(w, &Worker::sigDone, this, [this] { emit sigUpdateFinished(true); });
    w->run();
}

void MainWnd::onWorkerErr(const QString& err, const QString& url)
{
    // Only the file name of url is shown, below the error text.
    ui->label_info->setText(QStringLiteral("更新失败：") + "\n" + err + "\n" + QFileInfo(url).fileName());
    ui->stackedWidget->setCurrentWidget(ui->page_done);
    qDebug() << ui->label_info->text();
}

void MainWnd::on_pushButton_done_clicked() { emit sigUpdateFinished(false); }

void MainWnd::on_pushButton_quit_clicked() { emit sigQuit(false); }

void MainWnd::mousePressEvent(QMouseEvent* e)
{
    // Only a left press arms dragging; m_anchor holds the cursor's last screen position.
    if (e->button() == Qt::LeftButton) m_anchor = e->screenPos().toPoint();
    QWidget::mousePressEvent(e);
}

void MainWnd::mouseReleaseEvent(QMouseEvent* e)
{
    // (0,0) is the value mouseMoveEvent reads as "not dragging", so any button release ends the
    // drag.
    m_anchor = QPoint(0, 0);
    QWidget::mouseReleaseEvent(e);
}

void MainWnd::mouseMoveEvent(QMouseEvent* e)
{
    if (m_anchor != QPoint(0, 0)) {
        const QPoint pos = e->screenPos().toPoint();
        // Moves by the cursor's displacement since the previous event, then re-anchors; e.g.
        // anchor (100,100) and cursor (110,95) move the window by (10,-5).
        move(this->pos() + (pos - m_anchor));
        m_anchor = pos;
    }
    QWidget::mouseMoveEvent(e);
}
