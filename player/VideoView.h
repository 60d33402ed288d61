#pragma once
// The view libmpv draws the picture into. The picture goes straight into a native
// OpenGL window of its own (a QOpenGLWindow inside a window container): a
// QOpenGLWidget would render into a texture that Qt then composes into the
// window on every frame, which on a software GPU costs about half of what the
// whole player costs. Whatever the player screen lays over the picture (its bars,
// the buffering spinner) is handed to the view as layers of pre-drawn pixels that
// it blends over each frame, only while there are any.
//
// The view makes the render context when its GL context first exists, redraws at
// 60 Hz only when libmpv has a new frame or the view changed, and starts the
// player. The render context never outlives its core nor its GL context:
// detach() (from the player's shutdown), the view's destruction and the GL
// context's end all free it.
#include <QImage>
#include <QPointer>
#include <QSurfaceFormat>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <functional>

struct mpv_render_context;
class Playback;
class VideoWindow;

class VideoView : public QWidget {
    Q_OBJECT
public:
    // 960 × 540 to start with, a 3.2 core format; sets the player's surface.
    explicit VideoView(Playback *player, QWidget *parent = nullptr);
    ~VideoView() override;

    // Stops the redraw, frees the render context (its GL context current) and
    // lets go of the player. Harmless twice.
    void detach();

    // The 60 Hz tick: asks libmpv for a new frame and schedules a paint for it.
    void paint();

    Playback *player() const;
    mpv_render_context *renderer() const;
    bool redrawing() const;
    // Paints so far, and those of them that showed a new frame from libmpv
    // (tests and the benchmark read them).
    qint64 paints() const;
    qint64 frames() const;
    // What the window shows now, overlay included.
    QImage grabFramebuffer();

    // Pixels blended over the picture, in the view's coordinates (device-
    // independent), each with its opacity. An empty list draws the picture alone.
    struct Layer {
        QRect rect;
        QImage image;
        double opacity = 1;
    };
    void setOverlay(QVector<Layer> layers);
    const QVector<Layer> &overlay() const;

    // Pointer, wheel and drop events that reach the picture's window, in the
    // view's coordinates; true when taken.
    std::function<bool(QEvent *)> input;

    // The native window that shows the picture.
    QWindow *surfaceWindow() const;

    static QSurfaceFormat surfaceFormat();

private:
    VideoWindow *window_ = nullptr;
    QWidget *container_ = nullptr;
};
