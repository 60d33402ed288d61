/*
 * Shows the film's picture in a native OpenGL window embedded in a widget, with optional image
 * layers painted over it. A timer polls libmpv's render context through paint(), which requests a
 * repaint when there is something new; paintGL() then draws the frame and the layers. The render
 * context is made in initializeGL(), which also starts playback the first time, and it has to be
 * freed while both the GL context and the libmpv core still exist. detach() does that and is
 * final: no renderer is made afterwards.
 */
#include "player/VideoView.h"

#include "player/Playback.h"
#include "player/render/Render.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <QPainter>
#include <QSurfaceFormat>
#include <QVBoxLayout>
#include <mpv/render.h>

#include <utility>

// The native window the frame is rendered into, straight into its default
// framebuffer.
class VideoWindow final : public QOpenGLWindow {
public:
    explicit VideoWindow(Playback *player, VideoView *view)
        : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), view_(view), player_(player)
    {
        // The format has to be set before the window is first shown, because the GL context is
        // created from it. The interval is an integer division, 1000 / 60 = 16 ms; the timer
        // itself starts once a renderer exists.
        setFormat(VideoView::surfaceFormat());
        clock_.setTimerType(Qt::PreciseTimer);
        clock_.setInterval(1000 / 60);
        QObject::connect(&clock_, &QTimer::timeout, this, [this] { paint(); });
    }
    ~VideoWindow() override
    {
        detach();
        // The base class destroys the GL context after this object is gone: its
        // end must not reach freeRenderer() any more.
        if (QOpenGLContext *gl = context())
            QObject::disconnect(gl, nullptr, this, nullptr);
    }

    // Null after detach(), and also once the player has been destroyed, since the QPointer clears
    // itself.
    Playback *player() const { return static_cast<Playback *>(player_.data()); }

    void paint()
    {
        if (!renderer_ || !isExposed())
            return;
        const qreal ratio = devicePixelRatio();
        if (int(width() * ratio) < 1 || int(height() * ratio) < 1)
            return;
        makeCurrent();
        // Needs the GL context current. A result of 0 means libmpv has nothing new, so the tick
        // ends here unless a resize or an overlay change has set dirty_.
        const uint64_t flags = mpv_render_context_update(renderer_);
        if (flags == 0 && !dirty_)
            return;
        // Remembered until paintGL() takes it, because update() merely schedules a paint and
        // several ticks may pass before it runs.
        if (flags & MPV_RENDER_UPDATE_FRAME)
            newFrame_ = true;
        dirty_ = true;
        update();
    }

    // With a renderer the next paint() sees the flag and requests the repaint; without one paint()
    // returns at once, so the request is made here.
    void markDirty()
    {
        dirty_ = true;
        if (!renderer_)
            update(); // the black fill and the overlay, before any frame
    }

    // Safe to call repeatedly: detach() and the end of the GL context both lead here, and the
    // second call finds no renderer.
    void freeRenderer()
    {
        clock_.stop();
        if (!renderer_)
            return;
        // Read before the free, which makes libmpv drop the video track; afterwards the number
        // would be lost. It is 0 when no track is selected.
        if (Playback *p = player())
            videoTrack_ = int64_t(p->number(QStringLiteral("vid")));
        makeCurrent();
        mpv_render_context_free(renderer_);
        renderer_ = nullptr;
        doneCurrent();
    }

    void detach()
    {
        // Comes before player_ is cleared, since freeRenderer() still asks the player for its
        // video track.
        freeRenderer();
        detached_ = true;
        player_ = nullptr;
    }

    mpv_render_context *renderer_ = nullptr;
    QTimer clock_;
    qint64 paints_ = 0;
    qint64 frames_ = 0;
    QVector<VideoView::Layer> layers_;

    // What paintGL draws, read back before any swap (after one the back buffer
    // holds nothing defined).
    QImage grab()
    {
        if (!isValid())
            return {};
        makeCurrent();
        // Keeps this extra drawing out of the counters and leaves dirty_ and newFrame_ for the
        // real paint.
        grabbing_ = true;
        paintGL();
        grabbing_ = false;
        QImage image = QOpenGLWindow::grabFramebuffer();
        doneCurrent();
        return image;
    }

protected:
    // Runs again whenever the window gets a new GL context, so it must tell a first start, which
    // calls begin(), from a renewal, which just restores the picture.
    void initializeGL() override
    {
        // Direct, so that the renderer is freed inside the signal, while the old context can still
        // be made current.
        connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { freeRenderer(); },
                Qt::DirectConnection);
        Playback *p = player();
        if (detached_ || renderer_ || !p || p->closed() || !p->handle())
            return;
        renderer_ = tarv_renderer(p->handle());
        if (!renderer_) {
            fail();
            return;
        }
        dirty_ = true;
        clock_.start();
        if (p->started()) {
            // libmpv dropped the video track with the old render context; select it
            // again so the picture comes back on the new one.
            if (videoTrack_ > 0)
                p->set(QStringLiteral("vid"), QString::number(videoTrack_));
            return;
        }
        p->begin();
    }

    void resizeGL(int, int) override { dirty_ = true; }

    void paintGL() override
    {
        const qreal ratio = devicePixelRatio();
        // Physical pixels: a 960 x 540 window at ratio 1.5 is drawn at 1440 x 810.
        const auto w = int32_t(width() * ratio);
        const auto h = int32_t(height() * ratio);
        if (w < 1 || h < 1)
            return;
        if (renderer_) {
            if (!grabbing_) {
                dirty_ = false;
                ++paints_;
                if (std::exchange(newFrame_, false))
                    ++frames_;
            }
            tarv_draw(renderer_, w, h);
        } else {
            QOpenGLFunctions *gl = context()->functions();
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
        }
        if (!layers_.isEmpty()) {
            QPainter painter(this);
            for (const VideoView::Layer &layer : std::as_const(layers_)) {
                if (layer.opacity <= 0 || layer.image.isNull())
                    continue;
                painter.setOpacity(layer.opacity);
                painter.drawImage(layer.rect, layer.image);
            }
        }
    }

    void exposeEvent(QExposeEvent *event) override
    {
        QOpenGLWindow::exposeEvent(event);
        // A window whose GL context could not be made never reaches initializeGL.
        if (isExposed() && !detached_ && !failed_) {
            QPointer<QOpenGLWindow> self(this);
            // Checked a turn later, when the expose handling above has had its chance to
            // initialize the context.
            QTimer::singleShot(0, this, [this, self] {
                if (self && isExposed() && !isValid() && !detached_)
                    fail();
            });
        }
    }

    bool event(QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            // The view's input handler sees pointer and drag events first; returning true consumes
            // them.
            if (view_ && view_->input && view_->input(e))
                return true;
            break;
        default:
            break;
        }
        return QOpenGLWindow::event(e);
    }

private:
    void fail()
    {
        if (failed_)
            return;
        failed_ = true;
        // Reported on a later turn of the event loop, never from inside the
        // window's own set-up.
        QPointer<QObject> target = player_;
        QTimer::singleShot(0, qApp, [target] {
            if (auto *p = static_cast<Playback *>(target.data()); p && p->ended) {
                // A copy, so the function stays alive even if the call replaces the handler or
                // destroys the player.
                const auto handler = p->ended;
                handler(false);
            }
        });
    }

    QPointer<VideoView> view_;
    QPointer<QObject> player_;
    bool dirty_ = true;
    bool detached_ = false;
    bool failed_ = false;
    bool newFrame_ = false;
    bool grabbing_ = false;
    int64_t videoTrack_ = 0; // the player's video track when the GL context went away
};

QSurfaceFormat VideoView::surfaceFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(3, 2);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    return format;
}

VideoView::VideoView(Playback *player, QWidget *parent) : QWidget(parent)
{
    window_ = new VideoWindow(player, this);
    container_ = QWidget::createWindowContainer(window_, this); // owns the window
    container_->setAccessibleName(QStringLiteral("视频画面"));
    // Pointer motion shows the player's bars.
    container_->setMouseTracking(true);
    setMouseTracking(true);
    container_->setAttribute(Qt::WA_OpaquePaintEvent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container_);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(960, 540);
    // Last, so the player receives a view whose window already exists.
    if (player)
        player->setSurface(this);
}

VideoView::~VideoView()
{
    detach();
}

void VideoView::detach()
{
    if (window_)
        window_->detach();
}

void VideoView::paint()
{
    if (window_)
        window_->paint();
}

Playback *VideoView::player() const { return window_ ? window_->player() : nullptr; }
mpv_render_context *VideoView::renderer() const { return window_ ? window_->renderer_ : nullptr; }
bool VideoView::redrawing() const { return window_ && window_->clock_.isActive(); }
qint64 VideoView::paints() const { return window_ ? window_->paints_ : 0; }
qint64 VideoView::frames() const { return window_ ? window_->frames_ : 0; }
QWindow *VideoView::surfaceWindow() const { return window_; }

QImage VideoView::grabFramebuffer() { return window_ ? window_->grab() : QImage(); }

void VideoView::setOverlay(QVector<Layer> layers)
{
    // Going from some layers to none still continues, because the old ones must be erased.
    if (!window_ || (layers.isEmpty() && window_->layers_.isEmpty()))
        return; // nothing over the picture before or after: nothing to draw again
    window_->layers_ = std::move(layers);
    window_->markDirty();
    window_->paint();
}

const QVector<VideoView::Layer> &VideoView::overlay() const
{
    // Gives the returned reference something lasting to refer to when there is no window.
    static const QVector<Layer> none;
    return window_ ? window_->layers_ : none;
}
