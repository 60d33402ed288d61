#pragma once
// The OpenGL view libmpv draws the picture into: it makes the render context
// when its GL context first exists, redraws at 60 Hz only when libmpv has a new
// frame or the view changed, and starts the player. The render context never
// outlives its core nor its GL context: detach() (from the player's shutdown),
// the view's destruction and the GL context's end all free it.
#include <QOpenGLWidget>
#include <QPointer>
#include <QTimer>

struct mpv_render_context;
class Playback;

class VideoView : public QOpenGLWidget {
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
    mpv_render_context *renderer() const { return renderer_; }
    bool redrawing() const { return clock_.isActive(); }
    // Paints so far, and those of them that showed a new frame from libmpv
    // (tests and the benchmark read them).
    qint64 paints() const { return paints_; }
    qint64 frames() const { return frames_; }

    static QSurfaceFormat surfaceFormat();

protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;
    void showEvent(QShowEvent *event) override;

private:
    void freeRenderer();
    void fail();

    QPointer<QObject> player_;
    mpv_render_context *renderer_ = nullptr;
    QTimer clock_;
    bool dirty_ = true;
    bool detached_ = false;
    bool failed_ = false;
    qint64 paints_ = 0;
    qint64 frames_ = 0;
    bool newFrame_ = false;
    int64_t videoTrack_ = 0; // the player's video track when the GL context went away
};
