#include "player/VideoView.h"

#include "player/Playback.h"
#include "player/render/Render.h"

#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <mpv/render.h>

#include <utility>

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

VideoView::VideoView(Playback *player, QWidget *parent) : QOpenGLWidget(parent), player_(player)
{
    setFormat(surfaceFormat());
    resize(960, 540);
    // Pointer motion shows the player's bars.
    setMouseTracking(true);
    // libmpv paints every pixel of the frame: no clear of the framebuffer first.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    clock_.setTimerType(Qt::PreciseTimer);
    clock_.setInterval(1000 / 60);
    connect(&clock_, &QTimer::timeout, this, &VideoView::paint);
    if (player)
        player->setSurface(this);
}

VideoView::~VideoView()
{
    detach();
    // The base class destroys the GL context after this object is gone: its end
    // must not reach freeRenderer() any more.
    if (QOpenGLContext *gl = context())
        disconnect(gl, nullptr, this, nullptr);
}

Playback *VideoView::player() const { return static_cast<Playback *>(player_.data()); }

void VideoView::initializeGL()
{
    // A new GL context (the first, or after the view moved to another window): the
    // old one's end freed the render context, so it is made again here; the player
    // is started only once.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &VideoView::freeRenderer,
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

void VideoView::showEvent(QShowEvent *event)
{
    QOpenGLWidget::showEvent(event);
    // A view whose GL context could not be made never reaches initializeGL.
    QPointer<VideoView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible() && !self->isValid() && !self->detached_)
            self->fail();
    });
}

void VideoView::fail()
{
    if (failed_)
        return;
    failed_ = true;
    // Reported on a later turn of the event loop, never from inside the widget's
    // own set-up.
    QPointer<QObject> target = player_;
    QTimer::singleShot(0, qApp, [target] {
        if (auto *p = static_cast<Playback *>(target.data()); p && p->ended) {
            const auto handler = p->ended;
            handler(false);
        }
    });
}

void VideoView::paint()
{
    if (!renderer_ || !isValid() || !window())
        return;
    const qreal ratio = devicePixelRatioF();
    if (int(width() * ratio) < 1 || int(height() * ratio) < 1)
        return;
    makeCurrent();
    const uint64_t flags = mpv_render_context_update(renderer_);
    if (flags == 0 && !dirty_)
        return;
    if (flags & MPV_RENDER_UPDATE_FRAME)
        newFrame_ = true;
    dirty_ = true;
    update();
}

void VideoView::resizeGL(int, int)
{
    dirty_ = true;
}

void VideoView::paintGL()
{
    if (!renderer_)
        return;
    const qreal ratio = devicePixelRatioF();
    const auto w = int32_t(width() * ratio);
    const auto h = int32_t(height() * ratio);
    if (w < 1 || h < 1)
        return;
    dirty_ = false;
    ++paints_;
    if (std::exchange(newFrame_, false))
        ++frames_;
    tarv_draw(renderer_, w, h);
}

void VideoView::freeRenderer()
{
    clock_.stop();
    if (!renderer_)
        return;
    if (Playback *p = player())
        videoTrack_ = int64_t(p->number(QStringLiteral("vid")));
    makeCurrent();
    mpv_render_context_free(renderer_);
    renderer_ = nullptr;
    doneCurrent();
}

void VideoView::detach()
{
    freeRenderer();
    detached_ = true;
    player_ = nullptr;
}
