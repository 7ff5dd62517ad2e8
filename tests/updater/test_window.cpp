// The download window in process (Qt's offscreen platform): its pages,
// buttons, texts, drag handling and the retry/quit flow of the installer mode.
#include "updater_test_util.h"

#include "appmain.h"
#include "cmain.h"
#include "mainwnd.h"
#include "worker.h"

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

using namespace updtest;

namespace {

class WindowTest : public ::testing::Test {
protected:
    static QTemporaryDir* sandbox;
    static QApplication* app;

    static void SetUpTestSuite()
    {
        sandbox = new QTemporaryDir;
        // No saved version document here: every job ends on the error page.
        qputenv("TMPDIR", QFile::encodeName(sandbox->path()));
        qputenv("HOME", QFile::encodeName(sandbox->path()));
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_window";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        initResources();
        QCoreApplication::setApplicationName("CloudGameTQ8Updater");
    }

    static QList<MainWnd*> windows()
    {
        QList<MainWnd*> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* m = qobject_cast<MainWnd*>(w); m && m->isVisible()) out << m;
        }
        return out;
    }

    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // A press or release of the left button, or a move with it held down.
    static void sendMouse(QWidget* w, QEvent::Type type, const QPoint& screen)
    {
        const Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, QPointF(w->mapFromGlobal(screen)), QPointF(screen), QPointF(screen), b, held,
                      Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
};
QTemporaryDir* WindowTest::sandbox = nullptr;
QApplication* WindowTest::app = nullptr;

TEST_F(WindowTest, ArtworkAndStyleComeFromTheResources)
{
    EXPECT_EQ(QPixmap(":/bg.png").size(), QSize(501, 159));
    for (const char* n : {":/settings_btm.png", ":/settings_btm_hover.png", ":/settings_btm_pressed.png"})
        EXPECT_EQ(QPixmap(n).size(), QSize(88, 50)) << n;
    EXPECT_TRUE(QPixmap(":/bg.png").hasAlphaChannel());
    QImageReader ico(":/app.ico");
    EXPECT_EQ(ico.imageCount(), 6);
    QList<int> sizes;
    for (int i = 0; i < ico.imageCount(); ++i) {
        ico.jumpToImage(i);
        sizes << ico.read().width();
    }
    EXPECT_EQ(sizes, QList<int>({256, 128, 64, 48, 32, 16}));

    MainWnd w;
    w.show();
    settle();
    auto* bg = w.findChild<QWidget*>("wnd_bg");
    ASSERT_NE(bg, nullptr);
    EXPECT_TRUE(bg->styleSheet().contains("url(:/bg.png)"));
    EXPECT_EQ(bg->size(), QSize(501, 159));
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(WindowTest, PagesTextsAndButtons)
{
    MainWnd w;
    w.show();
    QSignalSpy finished(&w, &MainWnd::sigUpdateFinished);
    QSignalSpy quit(&w, &MainWnd::sigQuit);
    w.run("/x/MacOS/");
    settle();
    auto* stack = w.findChild<QStackedWidget*>("stackedWidget");
    auto* info = w.findChild<QLabel*>("label_info");
    auto* done = w.findChild<QPushButton*>("pushButton_done");
    auto* quitBtn = w.findChild<QPushButton*>("pushButton_quit");
    ASSERT_TRUE(stack && info && done && quitBtn);
    // Without the saved document the job stops at once on the error page.
    EXPECT_EQ(stack->currentWidget()->objectName(), QString("page_done"));
    EXPECT_EQ(info->text(), QStringLiteral("更新失败：\nNo such file or directory\n_updater_tq8.json"));
    EXPECT_EQ(done->text(), QStringLiteral("重试"));
    EXPECT_EQ(quitBtn->text(), QStringLiteral("退出"));

    // Progress texts as the worker reports them.
    auto* progressText = w.findChild<QLabel*>("label_progress_info");
    auto* bar = w.findChild<QProgressBar*>("progressBar");
    const struct {
        qint64 sum;
        int pos;
        const char* text;
    } steps[] = {
        {2048, 1024, "正在下载 - 1024.00 Byte/2.00 KB"},
        {2048, 1025, "正在下载 - 1.00 KB/2.00 KB"},
        {13107200, 1048577, "正在下载 - 1.00 MB/12.50 MB"},
    };
    for (const auto& s : steps) {
        emit w.worker()->sigProgressDlStart(s.sum);
        emit w.worker()->sigProgressDl(s.pos, QStringLiteral("正在下载"));
        EXPECT_EQ(progressText->text(), QString::fromUtf8(s.text));
        EXPECT_EQ(bar->value(), s.pos);
    }
    emit w.worker()->sigProgressText(QStringLiteral("正在准备数据..."));
    EXPECT_EQ(bar->maximum(), 0);  // busy indicator
    EXPECT_EQ(progressText->text(), QStringLiteral("正在准备数据..."));

    QTest::mouseClick(done, Qt::LeftButton);
    QTest::mouseClick(quitBtn, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toBool(), false);
    ASSERT_EQ(quit.count(), 1);
    EXPECT_EQ(quit.at(0).at(0).toBool(), false);
}

TEST_F(WindowTest, DraggingMovesTheFramelessWindow)
{
    MainWnd w;
    w.move(200, 200);
    w.show();
    settle();
    const QPoint start = w.pos();
    // A press at the screen's corner (0,0) starts no drag.
    const struct {
        QPoint at;
        QEvent::Type type;
        QPoint expectedShift;
    } steps[] = {
        // A press at the screen's corner (0,0) starts no drag.
        {{0, 0}, QEvent::MouseButtonPress, {0, 0}},
        {{40, 30}, QEvent::MouseMove, {0, 0}},
        {{40, 30}, QEvent::MouseButtonRelease, {0, 0}},
        {{250, 250}, QEvent::MouseButtonPress, {0, 0}},
        {{280, 270}, QEvent::MouseMove, {30, 20}},
        {{290, 260}, QEvent::MouseMove, {40, 10}},
        {{290, 260}, QEvent::MouseButtonRelease, {40, 10}},
        // After the release the anchor is gone: a move changes nothing.
        {{400, 400}, QEvent::MouseMove, {40, 10}},
    };
    for (const auto& s : steps) {
        sendMouse(&w, s.type, s.at);
        settle();
        EXPECT_EQ(w.pos(), start + s.expectedShift) << s.at.x() << "," << s.at.y();
    }
}

// Installer mode without a saved document: the error page; retry brings a
// fresh window with the same page, quit ends the event loop with 0.
TEST_F(WindowTest, RetryBuildsAFreshWindowAndQuitEndsWithZero)
{
    CMain cmain;
    cmain.run({"3", "C:\\x\\MacOS"});
    settle();
    ASSERT_EQ(windows().size(), 1);
    QPointer<MainWnd> first = windows().first();
    QTest::mouseClick(first->findChild<QPushButton*>("pushButton_done"), Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] {
            settle();
            return first.isNull() && windows().size() == 1;
        },
        10000));
    MainWnd* second = windows().first();
    EXPECT_EQ(second->findChild<QStackedWidget*>("stackedWidget")->currentWidget()->objectName(), QString("page_done"));
    QTest::mouseClick(second->findChild<QPushButton*>("pushButton_quit"), Qt::LeftButton);
    // Bounded: a quit that never comes fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(app->exec(), 0);
}

}  // namespace
