#include "app/Welcome.h"

#include "app/Brand.h"
#include "widgets/Style.h"
#include "platform/Resources.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

QLabel *spaced(const QString &text, int pixels, QFont::Weight weight, double tracking, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = Style::font(pixels, weight);
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(pal);
    l->adjustSize();
    return l;
}

} // namespace

QPixmap Welcome::artwork(const QString &name, bool *found)
{
    const QString path = QDir(resourcesDir()).filePath(name + QStringLiteral(".png"));
    QImageReader reader(path);
    // The bytes decide the format, so an image of another type under the .png name still loads.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    if (found)
        *found = !image.isNull();
    if (!image.isNull())
        return QPixmap::fromImage(image);
    // The play symbol in white, big enough to be stretched.
    QPixmap play = Style::symbol(QStringLiteral("play.fill")).pixmap(256, 256);
    // SourceIn keeps the alpha already in the pixmap and takes the colour from the fill, so only
    // the symbol's shape turns white.
    QPainter p(&play);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(play.rect(), Qt::white);
    return play;
}

Welcome::Welcome(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Welcome"));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    ridge_ = artwork(QStringLiteral("Pellu-Ridge"), &ridgeFound_);

    // The name row, its centre at (0.49, 0.222) of the square.
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("welcomeName"));
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(spaced(QStringLiteral("Pellu"), 22, QFont::Medium, 0.6, row), 0, Qt::AlignVCenter);
    h->addWidget(spaced(QStringLiteral("晴屿"), 16, QFont::Light, 3, row), 0, Qt::AlignVCenter);
    // The row needs its final size now, because the centring below reads its width and height.
    row->adjustSize();
    // With a side of 480 the centre is (235.2, 106.56). Adding 0.5 before the cut to int rounds to
    // the nearest pixel: a row 100 wide starts at 185.7, so 185.
    row->move(int(0.49 * side - row->width() / 2.0 + 0.5), int(0.222 * side - row->height() / 2.0 + 0.5));

    // The tagline image, 0.43 of the side wide, its centre at (0.49, 0.826).
    const QPixmap tagline = artwork(QStringLiteral("Tagline"), &taglineFound_);
    auto *tag = new QLabel(this);
    tag->setObjectName(QStringLiteral("welcomeTagline"));
    tag->setAccessibleName(Brand::tagline);
    const double w = 0.43 * side;
    // The height follows the image's proportions: w is 206.4, so a 400 by 100 image gets 51.6. A
    // pixmap of zero width would divide by zero and gets a square instead.
    const double hgt = tagline.width() > 0 ? w * tagline.height() / tagline.width() : w;
    tag->setScaledContents(true);
    tag->setPixmap(tagline);
    tag->setGeometry(int(0.49 * side - w / 2 + 0.5), int(0.826 * side - hgt / 2 + 0.5), int(w + 0.5), int(hgt + 0.5));
}

void Welcome::paintEvent(QPaintEvent *)
{
    // The background artwork, scaled to fit the square; it is decoration and not
    // an accessible element.
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QSizeF size = ridge_.size();
    // The longer edge fills the square and the other is centred: 1000 by 500 becomes 480 by 240,
    // drawn from y = 120.
    size.scale(QSizeF(side, side), Qt::KeepAspectRatio);
    const QRectF target((side - size.width()) / 2, (side - size.height()) / 2, size.width(), size.height());
    p.drawPixmap(target, ridge_, QRectF(ridge_.rect()));
}

Splash::Splash()
{
    // The panel has no parent, so the destructor must delete it; welcome_ is its child and goes
    // with it.
    panel_ = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel_->setObjectName(QStringLiteral("Splash"));
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setFixedSize(Welcome::side, Welcome::side);
    welcome_ = new Welcome(panel_);
}

Splash::~Splash()
{
    // The filter goes first, since deleting the panel can send events that would otherwise come
    // back here and use panel_.
    qApp->removeEventFilter(this);
    delete panel_;
}

SplashEnd Splash::run(int ms)
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        panel_->move(area.center() - QPoint(Welcome::side / 2, Welcome::side / 2));
    }
    // Installed on the application, the filter also sees input for other windows; installed before
    // show(), it catches input during the wait for exposure.
    qApp->installEventFilter(this);
    panel_->show();
    QEventLoop loop;
    loop_ = &loop;
    // The count starts once the window is on screen (at most 2 s of waiting for that).
    QElapsedTimer waiting;
    waiting.start();
    while (!ended_ && !(panel_->windowHandle() && panel_->windowHandle()->isExposed()) && waiting.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    shownAt_ = QDateTime::currentMSecsSinceEpoch();
    // Input may have ended the splash during the wait. quit() does nothing to a loop that has not
    // started, and end() ignores later calls, so exec() would then have nothing to stop it.
    if (!ended_) {
        // Precise: a coarse timer may fire up to 5 % early.
        QTimer::singleShot(ms, Qt::PreciseTimer, &loop, [this] { end({}); });
        loop.exec();
    }
    // The loop is a local of this function, so the pointer must not outlive it.
    loop_ = nullptr;
    qApp->removeEventFilter(this);
    panel_->hide();
    // An exec() left without an outcome, as when the application quits, counts as time running
    // out.
    return ended_.value_or(SplashEnd{});
}

void Splash::end(SplashEnd outcome)
{
    // The first outcome wins, so a timer firing after a key press changes nothing. Nothing clears
    // ended_, so one Splash serves one run.
    if (ended_)
        return;
    ended_ = std::move(outcome);
    if (loop_)
        loop_->quit();
}

bool Splash::eventFilter(QObject *watched, QEvent *event)
{
    if (ended_)
        return false;
    if (event->type() == QEvent::KeyPress) {
        // A key can reach only a focused window, never one the user aimed at the
        // splash; Escape is dropped, any other key is kept for the application.
        auto *k = static_cast<QKeyEvent *>(event);
        // A modifier alone is no key press yet: Ctrl+K ends the splash with the K.
        switch (k->key()) {
        case Qt::Key_Control:
        case Qt::Key_Shift:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
            return false;
        default:
            break;
        }
        if (k->key() == Qt::Key_Escape) {
            end({SplashEnd::Why::escape, std::nullopt});
        } else {
            // Everything is copied out, as the event does not outlive its delivery.
            KeptKey kept{k->key(), k->modifiers(), k->text(), k->isAutoRepeat(),
                         k->nativeScanCode(), k->nativeVirtualKey(), k->nativeModifiers()};
            end({SplashEnd::Why::key, kept});
        }
        // Consumed, so a kept key acts once, when replayed, and not also in the window that had
        // the focus.
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        QWidget *w = qobject_cast<QWidget *>(watched);
        // A press reaches the native window object before any widget, so both the panel's widgets
        // and its window handle count as the splash.
        const bool onSplash = (w && (w == panel_ || panel_->isAncestorOf(w))) ||
                              (panel_->windowHandle() && watched == panel_->windowHandle());
        if (onSplash) {
            end({SplashEnd::Why::click, std::nullopt});
            return true; // the click does nothing else
        }
        if (watched->isWidgetType() || qobject_cast<QWindow *>(watched)) {
            // Aimed at another window: it ends the splash and goes on to that window.
            end({SplashEnd::Why::otherClick, std::nullopt});
        }
    }
    return false;
}

namespace {

// An event sent straight to a widget bypasses Qt's shortcut handling, so shortcuts are looked up
// by hand first.
void deliver(QWidget *window, const KeptKey &key)
{
    const QKeySequence pressed(QKeyCombination(key.modifiers, Qt::Key(key.key)));
    QList<QAction *> actions = window->actions();
    for (QAction *a : window->findChildren<QAction *>())
        if (!actions.contains(a))
            actions.append(a);
    // The first enabled exact match wins and the key goes no further. A shortcut of several
    // strokes, such as Ctrl+K, Ctrl+C, does not match one press.
    for (QAction *a : std::as_const(actions))
        for (const QKeySequence &s : a->shortcuts())
            if (s.matches(pressed) == QKeySequence::ExactMatch && a->isEnabled()) {
                a->trigger();
                return;
            }
    QWidget *target = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, key.key, key.modifiers, key.scanCode, key.virtualKey, key.nativeModifiers,
                    key.text, key.autoRepeat);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key.key, key.modifiers, key.scanCode, key.virtualKey,
                      key.nativeModifiers, key.text, key.autoRepeat);
    QCoreApplication::sendEvent(target, &release);
}

} // namespace

void replayKey(QWidget *window, const KeptKey &key)
{
    QPointer<QWidget> w(window);
    if (window->isActiveWindow()) {
        deliver(window, key);
        return;
    }
    // Once the window is active; without a window manager that may never be
    // announced, so the key goes after 2 s at the latest.
    auto *timer = new QTimer(window);
    // The timer is also the context of both connections below and a child of the window, so
    // deleting either one ends the wait.
    timer->setSingleShot(true);
    auto done = std::make_shared<bool>(false);
    // Both connections hold a copy of this lambda; the shared flag lets only the first one
    // deliver. The key is captured by value because the caller's reference may be gone by then.
    auto go = [w, key, done, timer] {
        if (*done || !w)
            return;
        *done = true;
        // Deferred, because this may be running inside the timer's own timeout signal.
        timer->deleteLater();
        deliver(w, key);
    };
    // The focus may have moved to some other window, so the target's own state is checked.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, timer, [w, go](QWindow *) {
        if (w && w->isActiveWindow())
            go();
    });
    QObject::connect(timer, &QTimer::timeout, timer, go);
    timer->start(2000);
}
