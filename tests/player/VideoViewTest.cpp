// The video view under a real X server (Xvfb, Mesa): libmpv renders into a
// QOpenGLWidget hosted by a plain test window.
#include "Fixtures.h"

#include "player/VideoView.h"
#include "player/render/Render.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// Red over blue: a flipped picture shows blue on top. 30 s, so that a starved
// machine never sees it end while a test still waits for its frames.
QString redOverBlue()
{
    return ffmpeg("redblue.mp4", {"-f", "lavfi", "-i",
                                  "color=c=red:s=320x90:d=30:r=24[a];color=c=blue:s=320x90:d=30:r=24[b];[a][b]vstack",
                                  "-f", "lavfi", "-i", "sine=duration=30", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

struct Host {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    VideoView *view = nullptr;

    explicit Host(Playback *player, QSize size = {320, 180})
    {
        view = new VideoView(player, window.get());
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window->resize(size);
        window->show();
    }
};

bool reddish(QRgb c) { return qRed(c) > 180 && qBlue(c) < 80 && qGreen(c) < 80; }
bool bluish(QRgb c) { return qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80; }

class VideoViewTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(fixtures::joined()); }
};

} // namespace

TEST_F(VideoViewTest, RendersTheFilmUpright)
{
    auto p = player(film(redOverBlue()), 0, 0, true);
    ASSERT_TRUE(p);
    Host host(p.get());
    EXPECT_EQ(p->surface(), host.view);
    ASSERT_TRUE(waitFor([&] { return host.view->renderer() != nullptr; })) << "render context made in initializeGL";
    EXPECT_TRUE(p->started()) << "the view starts the player";
    ASSERT_TRUE(waitFor([&] { return p->position() > 0.5 && host.view->paints() > 5; }))
        << "position " << p->position() << ", paints " << host.view->paints();
    const QImage frame = host.view->grabFramebuffer();
    frame.save(QStringLiteral(TARV_BUILD_DIR) + "/videoview-frame.png");
    ASSERT_FALSE(frame.isNull());
    EXPECT_TRUE(reddish(frame.pixel(frame.width() / 2, frame.height() / 4))) << std::hex << frame.pixel(frame.width() / 2, frame.height() / 4);
    EXPECT_TRUE(bluish(frame.pixel(frame.width() / 2, frame.height() * 3 / 4))) << std::hex << frame.pixel(frame.width() / 2, frame.height() * 3 / 4);
    p->shutdown();
}

TEST_F(VideoViewTest, PausedIsNotRedrawnButAResizeIs)
{
    auto p = player(film(mp4("long.mp4", 30)), 0, 0, true);
    Host host(p.get());
    ASSERT_TRUE(waitFor([&] { return p->position() > 0.3; })) << "position " << p->position() << ", paints " << host.view->paints();
    p->toggle();
    // The frame shown when the pause took effect may still arrive (late on a busy
    // machine): wait for a quiet 300 ms first.
    qint64 last = -1;
    for (int i = 0; i < 10 && host.view->paints() != last; ++i) {
        last = host.view->paints();
        pump(300);
    }
    const qint64 before = host.view->paints();
    pump(1500);
    // A redraw loop would paint dozens of times here; libmpv may still ask for a
    // stray frame or two (an exposure, the pause's own last update) on a loaded machine.
    EXPECT_LE(host.view->paints() - before, 3) << "a paused film is not redrawn";
    const qint64 afterPause = host.view->paints();
    host.window->resize(400, 240);
    ASSERT_TRUE(waitFor([&] { return host.view->paints() > afterPause; })) << "a new size is drawn while paused";
    const QImage frame = host.view->grabFramebuffer();
    EXPECT_EQ(frame.size(), QSize(400, 240) * host.view->devicePixelRatioF());
    p->shutdown();
}

TEST_F(VideoViewTest, ShutdownDetachesTheView)
{
    auto p = player(film(mp4()), 0, 0, true);
    Host host(p.get());
    ASSERT_TRUE(waitFor([&] { return host.view->paints() > 0; }));
    p->shutdown();
    EXPECT_EQ(host.view->renderer(), nullptr);
    EXPECT_FALSE(host.view->redrawing());
    EXPECT_EQ(host.view->player(), nullptr);
    const qint64 paints = host.view->paints();
    host.view->update();
    host.window->resize(330, 190);
    pump(200);
    EXPECT_EQ(host.view->paints(), paints) << "draws nothing once detached";
    host.view->detach();
    EXPECT_TRUE(fixtures::joined());
}

// The view goes first (the screen was torn down): its render context goes with
// it, so the core's later teardown neither hangs nor touches freed GL state.
TEST_F(VideoViewTest, ViewDestroyedBeforeShutdown)
{
    auto p = player(film(mp4()), 0, 0, true);
    {
        Host host(p.get());
        ASSERT_TRUE(waitFor([&] { return host.view->paints() > 0; }));
    }
    EXPECT_EQ(p->surface(), nullptr);
    pump(100);
    p->shutdown();
    EXPECT_TRUE(fixtures::joined());
}

// Moving the view into another window replaces its GL context: the render
// context follows it, and the player is not started a second time.
TEST_F(VideoViewTest, MovedToAnotherWindow)
{
    auto p = player(film(redOverBlue()), 0, 0, true);
    Host host(p.get());
    ASSERT_TRUE(waitFor([&] { return host.view->paints() > 0 && p->position() > 0.2; }))
        << "position " << p->position() << ", paints " << host.view->paints();
    QWidget other;
    auto *layout = new QVBoxLayout(&other);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(host.view);
    other.resize(320, 180);
    other.show();
    const qint64 before = host.view->paints();
    ASSERT_TRUE(waitFor([&] { return host.view->renderer() && host.view->paints() > before + 3; }))
        << "renderer " << host.view->renderer() << " paints " << host.view->paints() - before << " vo " << p->get("current-vo").toStdString()
        << " vid " << p->get("vid").toStdString();
    EXPECT_EQ(p->number("playlist-count"), 1);
    const QImage frame = host.view->grabFramebuffer();
    EXPECT_TRUE(reddish(frame.pixel(frame.width() / 2, frame.height() / 4)));
    p->shutdown();
    layout->removeWidget(host.view);
    delete host.view;
}

// libmpv allows one render context per core: when the view cannot make its own,
// the film ends as a failure on a later turn and is never started.
TEST_F(VideoViewTest, RenderContextRefused)
{
    auto p = player(film(mp4()), 0, 0, true);
    QOffscreenSurface surface;
    surface.setFormat(VideoView::surfaceFormat());
    surface.create();
    QOpenGLContext gl;
    gl.setFormat(VideoView::surfaceFormat());
    ASSERT_TRUE(gl.create());
    ASSERT_TRUE(gl.makeCurrent(&surface));
    mpv_render_context *taken = tarv_renderer(p->handle());
    ASSERT_TRUE(taken);
    gl.doneCurrent();

    std::vector<bool> ended;
    p->ended = [&](bool eof) { ended.push_back(eof); };
    Host host(p.get());
    ASSERT_TRUE(waitFor([&] { return !ended.empty(); }));
    EXPECT_EQ(ended, std::vector<bool>{false});
    EXPECT_FALSE(p->started());
    EXPECT_EQ(host.view->renderer(), nullptr);

    gl.makeCurrent(&surface);
    mpv_render_context_free(taken);
    gl.doneCurrent();
    p->shutdown();
}
