/*
 * Builds the widget tree that MainWnd's constructor gets through setupUi: an outer grid holds the
 * background widget wnd_bg, which holds a stacked widget with two pages. Page 0 centres a status
 * label between expanding spacers above a progress bar; page 1 shows an info label with a row of
 * two buttons in its lower right cell. Every widget is created with a parent or added to a layout,
 * so Qt owns and deletes them. setupUi ends by connecting on_<object>_<signal> slots by object
 * name, which is how MainWnd's button slots get wired.
 */
#pragma once

// The download window's form, laid out in code.

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

// The members point into the tree setupUi builds and stay null until it runs.
class Ui_MainWnd {
public:
    QGridLayout* gridLayout_2 = nullptr;
    QWidget* wnd_bg = nullptr;
    QGridLayout* Layout_bg = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    QWidget* page_progress = nullptr;
    QGridLayout* gridLayout = nullptr;
    QLabel* label_progress_info = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QProgressBar* progressBar = nullptr;
    QWidget* page_done = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QLabel* label_info = nullptr;
    QWidget* widget_btm = nullptr;
    QGridLayout* gridLayout_4 = nullptr;
    QPushButton* pushButton_done = nullptr;
    QPushButton* pushButton_quit = nullptr;

    void setupUi(QWidget* MainWnd)
    {
        MainWnd->setObjectName("MainWnd");
        MainWnd->resize(400, 300);
        gridLayout_2 = new QGridLayout(MainWnd);
        gridLayout_2->setObjectName("gridLayout_2");
        gridLayout_2->setContentsMargins(0, 0, 0, 0);
        wnd_bg = new QWidget(MainWnd);
        wnd_bg->setObjectName("wnd_bg");
        Layout_bg = new QGridLayout(wnd_bg);
        Layout_bg->setObjectName("Layout_bg");
        Layout_bg->setSpacing(0);
        // Only the left side gets a margin, 24 pixels.
        Layout_bg->setContentsMargins(24, 0, 0, 0);
        stackedWidget = new QStackedWidget(wnd_bg);
        stackedWidget->setObjectName("stackedWidget");

        // The pages are created without a parent; addWidget on the stacked widget reparents them.
        page_progress = new QWidget();
        page_progress->setObjectName("page_progress");
        gridLayout = new QGridLayout(page_progress);
        gridLayout->setObjectName("gridLayout");
        gridLayout->setContentsMargins(0, 0, 0, 0);
        // Spacers in rows 0 and 2 centre the label in row 1 vertically; the bar goes in row 3 at
        // the bottom.
        gridLayout->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 0);
        label_progress_info = new QLabel(page_progress);
        label_progress_info->setObjectName("label_progress_info");
        label_progress_info->setAlignment(Qt::AlignCenter);
        gridLayout->addWidget(label_progress_info, 1, 0);
        gridLayout->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName("horizontalLayout_2");
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName("verticalLayout");
        progressBar = new QProgressBar(page_progress);
        progressBar->setObjectName("progressBar");
        progressBar->setValue(0);
        QPalette pal = progressBar->palette();
        const QColor text(255, 255, 255, 100);
        pal.setColor(QPalette::Active, QPalette::Text, text);
        pal.setColor(QPalette::Inactive, QPalette::Text, text);
        pal.setColor(QPalette::Disabled, QPalette::Text, text);
        progressBar->setPalette(pal);
        verticalLayout->addWidget(progressBar);
        horizontalLayout_2->addLayout(verticalLayout);
        gridLayout->addLayout(horizontalLayout_2, 3, 0);
        stackedWidget->addWidget(page_progress);

        page_done = new QWidget();
        page_done->setObjectName("page_done");
        gridLayout_3 = new QGridLayout(page_done);
        gridLayout_3->setObjectName("gridLayout_3");
        gridLayout_3->setContentsMargins(0, 0, 0, 0);
        label_info = new QLabel(page_done);
        label_info->setObjectName("label_info");
        label_info->setAlignment(Qt::AlignCenter);
        // label_info spans rows 0 and 1 and columns 0 and 1, while widget_btm is placed at row 1,
        // column 1, so the buttons sit over the label's lower right cell.
        gridLayout_3->addWidget(label_info, 0, 0, 2, 2);
        widget_btm = new QWidget(page_done);
        widget_btm->setObjectName("widget_btm");
        gridLayout_4 = new QGridLayout(widget_btm);
        gridLayout_4->setObjectName("gridLayout_4");
        gridLayout_4->setSpacing(0);
        gridLayout_4->setContentsMargins(0, 0, 0, 0);
        // The expanding spacer in column 0 pushes both buttons to the right.
        gridLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 0);
        pushButton_done = new QPushButton(widget_btm);
        // This object name must match on_pushButton_done_clicked for connectSlotsByName to connect
        // the click; the same holds for pushButton_quit.
        pushButton_done->setObjectName("pushButton_done");
        gridLayout_4->addWidget(pushButton_done, 0, 1);
        pushButton_quit = new QPushButton(widget_btm);
        pushButton_quit->setObjectName("pushButton_quit");
        gridLayout_4->addWidget(pushButton_quit, 0, 2);
        gridLayout_3->addWidget(widget_btm, 1, 1);
        stackedWidget->addWidget(page_done);

        Layout_bg->addWidget(stackedWidget, 0, 0);
        gridLayout_2->addWidget(wnd_bg, 0, 0);

        // Every text is set to empty here; MainWnd's constructor fills in the button texts
        // afterwards.
        retranslateUi(MainWnd);
        // Index 0 is page_progress, the page shown first.
        stackedWidget->setCurrentIndex(0);
        QMetaObject::connectSlotsByName(MainWnd);
    }

    void retranslateUi(QWidget*)
    {
        label_progress_info->setText(QString());
        label_info->setText(QString());
        pushButton_done->setText(QString());
        pushButton_quit->setText(QString());
    }
};

namespace Ui {
// Ui::MainWnd only gives the form class the name MainWnd's header declares ahead of use.
class MainWnd : public Ui_MainWnd {};
}  // namespace Ui
