/*
 * Turns keyboard and pointer input in the film's window into player commands. eventFilter() passes
 * on what does not concern an open player in a visible window, shows the bars, and gives key
 * presses to key(), whose result decides whether the event goes further. The player is held weakly
 * and looked up again for each event, so it may disappear between two of them.
 */
#include "player/PlayerKeys.h"

#include "library/Library.h"
#include "player/Playback.h"
#include "player/VideoView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

PlayerKeys::PlayerKeys(Playback *player) : player_(player)
{
    // Without an application object installed_ stays false, and remove() then has no filter to
    // take off.
    if (qApp) {
        qApp->installEventFilter(this);
        installed_ = true;
    }
}

PlayerKeys::~PlayerKeys() { remove(); }

// May run twice, as when the destructor follows an explicit call: the second finds installed_
// false. With player_ null, eventFilter() passes on whatever still reaches it.
void PlayerKeys::remove()
{
    if (installed_ && qApp)
        qApp->removeEventFilter(this);
    installed_ = false;
    player_ = nullptr;
}

QWidget *PlayerKeys::playerWindow(Playback *player)
{
    VideoView *view = player ? player->surface() : nullptr;
    if (!view)
        return nullptr;
    QWidget *window = view->window();
    return window && window->isVisible() ? window : nullptr;
}

bool PlayerKeys::inWindow(QObject *receiver, QWidget *window)
{
    if (!receiver || !window)
        return false;
    if (receiver->isWidgetType())
        return static_cast<QWidget *>(receiver)->window() == window;
    if (receiver->isWindowType()) {
        // The window itself (its QWidgetWindow) or a native child of it, such as
        // the video's own surface.
        auto *w = static_cast<QWindow *>(receiver);
        // The video's surface can be nested several levels deep, while windowHandle() is the
        // top-level window, so the comparison needs the outermost parent.
        while (w->parent())
            w = w->parent();
        return w == window->windowHandle();
    }
    return false;
}

void PlayerKeys::toggleFullScreen(QWidget *window)
{
    // XOR flips the full-screen bit alone: a maximized window keeps its maximized bit and returns
    // to that state afterwards.
    if (window)
        window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void PlayerKeys::stopPlaying()
{
    Library &library = Library::shared();
    // Taken before stop(), so that the player outlives the library's own reference; key() is still
    // working with it further up the stack.
    std::shared_ptr<PlaybackControl> keep = library.player();
    library.stop(false);
    // The last reference goes on a later turn, never inside this event's dispatch.
    if (keep)
        QTimer::singleShot(0, qApp, [keep = std::move(keep)]() mutable { keep.reset(); });
}

bool PlayerKeys::eventFilter(QObject *receiver, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove
        && type != QEvent::KeyPress)
        return false;
    Playback *p = player_.data();
    if (!p || p->closed())
        return false;
    QWidget *window = playerWindow(p);
    if (!window || !inWindow(receiver, window))
        return false;
    // A dialog over the window (a sheet) takes the keys; nothing happens to the film.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != window)
        return false;
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        // Other buttons pass on without showing the bars.
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            p->show();
        return false;
    }
    if (type == QEvent::MouseMove) {
        p->show();
        return false;
    }
    p->show();
    return key(*p, window, static_cast<QKeyEvent *>(event));
}

bool PlayerKeys::key(Playback &p, QWidget *window, QKeyEvent *event)
{
    // Shift is not in this list, so Shift+F still reaches the letters below, where lower-casing
    // makes it "f".
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    // Whatever a key does may stop the film: the player stays alive to the end of
    // this function (stopPlaying() defers its deletion).
    switch (event->key()) {
    case Qt::Key_Space:
        p.toggle();
        return true;
    // In full screen the first Escape only leaves it; a second one stops the film.
    case Qt::Key_Escape:
        if (window->isFullScreen())
            toggleFullScreen(window);
        else
            stopPlaying();
        return true;
    case Qt::Key_F3:
        p.command({QStringLiteral("screenshot"), QStringLiteral("subtitles")});
        return true;
    case Qt::Key_Left:
        // The target is not clamped here: at position 10 this asks for -20.
        p.seek(p.position() - 30);
        return true;
    case Qt::Key_Right:
        p.seek(p.position() + 30);
        return true;
    case Qt::Key_Down:
        p.adjust(-5);
        return true;
    case Qt::Key_Up:
        p.adjust(5);
        return true;
    default:
        break;
    }
    // Letters are matched by the text typed, not the key code, so they follow the keyboard layout.
    // A key that gives no text matches nothing and is passed on.
    const QString text = event->text().toLower();
    if (text == QLatin1String("f")) {
        toggleFullScreen(window);
    } else if (text == QLatin1String("q")) {
        stopPlaying();
    } else if (text == QLatin1String("a")) {
        p.command({QStringLiteral("cycle"), QStringLiteral("audio")});
    } else if (text == QLatin1String("s")) {
        p.subs().setManual(true);
        p.command({QStringLiteral("cycle"), QStringLiteral("sub")});
    } else if (text == QLatin1String("v")) {
        p.subs().setManual(true);
        p.command({QStringLiteral("cycle"), QStringLiteral("sub-visibility")});
    } else if (text == QLatin1String("z")) {
        p.offset(-0.1);
    } else if (text == QLatin1String("x")) {
        p.offset(0.1);
    } else if (text == QLatin1String("m")) {
        p.mute();
    } else {
        return false;
    }
    return true;
}
