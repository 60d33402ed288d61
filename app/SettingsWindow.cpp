/*
 * Builds a top-level window around a tab widget whose pages, the options and the media sources,
 * are both made at once and owned by the tabs. The window title follows the current tab's text,
 * and Ctrl+W closes the window.
 */
#include "app/SettingsWindow.h"

#include "app/MediaSources.h"
#include "app/Options.h"
#include "widgets/Style.h"

#include <QAction>
#include <QTabWidget>
#include <QVBoxLayout>

SettingsWindow::SettingsWindow(Library &library, QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("SettingsWindow"));
    setFixedSize(520, 500);
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->addTab(new Options(tabs_), Style::symbol(QStringLiteral("play.circle")), QStringLiteral("播放与在线服务"));
    tabs_->addTab(new MediaSources(library, tabs_), Style::symbol(QStringLiteral("folder")), QStringLiteral("媒体来源"));
    box->addWidget(tabs_);
    auto title = [this] { setWindowTitle(tabs_->tabText(tabs_->currentIndex())); };
    connect(tabs_, &QTabWidget::currentChanged, this, title);
    // Called once by hand, because the first page became current before the signal was connected.
    title();

    auto *close = new QAction(this);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);
}
