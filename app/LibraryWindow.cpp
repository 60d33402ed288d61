#include "app/LibraryWindow.h"

#include "app/About.h"
#include "app/Brand.h"
#include "app/Commands.h"
#include "app/SettingsWindow.h"
#include "app/Sheets.h"
#include "app/Wall.h"
#include "library/Artwork.h"
#include "library/Library.h"
#include "player/Cinema.h"
#include "player/Playback.h"

#include <QCloseEvent>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>

#include <malloc.h>

LibraryWindow::LibraryWindow(Library &library, QWidget *parent) : QMainWindow(parent), lib_(library)
{
    setObjectName(QStringLiteral("LibraryWindow"));
    setWindowTitle(Brand::name());
    setMinimumSize(810, 550);
    resize(1150, 740);
    setUnifiedTitleAndToolBarOnMac(true);

    root_ = new QStackedWidget(this);
    setCentralWidget(root_);
    commands_ = new Commands(lib_, this);

    about_ = new SheetBinding(this, lib_,
                              {&Library::aboutChanged,
                               [this] { return lib_.about() ? QStringLiteral("about") : QString(); },
                               [this](QWidget *window) -> QDialog * { return new About(lib_, window); },
                               [this] { lib_.setAbout(false); }});

    connect(&lib_, &Library::playerChanged, this, &LibraryWindow::follow);
    follow();
}

LibraryWindow::~LibraryWindow()
{
    delete settings_;
}

Wall *LibraryWindow::wall() const { return wall_; }
QWidget *LibraryWindow::playerScreen() const { return playerScreen_; }

void LibraryWindow::follow()
{
    const std::shared_ptr<PlaybackControl> &player = lib_.player();
    if (player) {
        if (shown_.lock() != player || !playerScreen_)
            showPlayer(player);
    } else if (!wall_) {
        showWall();
    }
}

// The screen may be the one whose action led here (a card's "播放"): it goes
// once the event loop turns, never under its own feet.
template <typename T> void LibraryWindow::retire(QPointer<T> &screen)
{
    if (!screen)
        return;
    T *old = screen;
    screen = nullptr;
    root_->removeWidget(old);
    old->hide();
    old->deleteLater();
}

void LibraryWindow::showWall()
{
    if (playerScreen_) {
        // The film's screen takes its renderer and pictures with it, freed across
        // the allocator's arenas where they would stay resident: once it has
        // gone, their pages go back (on a worker: a trim walks every arena).
        connect(playerScreen_, &QObject::destroyed, [] { artQueue().start([] { malloc_trim(0); }); });
    }
    retire(playerScreen_);
    shown_.reset();
    wall_ = new Wall(lib_, this);
    root_->addWidget(wall_);
    root_->setCurrentWidget(wall_);
    connect(wall_, &Wall::titleChanged, this, &LibraryWindow::wallTitle);
    connect(wall_, &Wall::settingsRequested, this, &LibraryWindow::openSettings);
    wallTitle();
}

void LibraryWindow::showPlayer(const std::shared_ptr<PlaybackControl> &player)
{
    retire(wall_);
    retire(playerScreen_);
    shown_ = player;
    playerScreen_ = makePlayerScreen(player);
    root_->addWidget(playerScreen_);
    root_->setCurrentWidget(playerScreen_);
    playerScreen_->setFocus();
    setWindowTitle(QString());
    // The first OpenGL view in the window makes Qt recreate its native window,
    // which loses the keyboard focus: take it back once that has happened.
    QTimer::singleShot(0, this, [this] {
        if (!playerScreen_)
            return;
        activateWindow();
        playerScreen_->setFocus();
    });
}

QWidget *LibraryWindow::makePlayerScreen(const std::shared_ptr<PlaybackControl> &player)
{
    if (auto *playback = dynamic_cast<Playback *>(player.get())) {
        // The player screen: its keys (Escape among them) come from the player's
        // own key handler.
        auto *screen = new Cinema(lib_, playback, root_);
        screen->setObjectName(QStringLiteral("PlayerScreen"));
        return screen;
    }
    QWidget *screen = new QWidget(root_); // a player without a picture (tests' fakes)
    screen->setObjectName(QStringLiteral("PlayerScreen"));
    screen->setFocusPolicy(Qt::StrongFocus);
    screen->setAutoFillBackground(true);
    QPalette black = screen->palette();
    black.setColor(QPalette::Window, Qt::black);
    screen->setPalette(black);
    // Escape leaves the film (its position is kept, it is not marked watched).
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), screen);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { lib_.stop(false); });
    return screen;
}

void LibraryWindow::wallTitle()
{
    if (wall_)
        setWindowTitle(wall_->title());
}

SettingsWindow &LibraryWindow::settings()
{
    if (!settings_)
        settings_ = new SettingsWindow(lib_);
    return *settings_;
}

void LibraryWindow::openSettings()
{
    SettingsWindow &s = settings();
    if (!s.isVisible() && !s.property("placed").toBool()) {
        // The first time over the library window's centre; later where the user left it.
        s.move(geometry().center() - QPoint(s.width() / 2, s.height() / 2));
        s.setProperty("placed", true);
    }
    s.show();
    s.raise();
    s.activateWindow();
}

void LibraryWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    if (settings_)
        settings_->close();
    emit closing();
}
