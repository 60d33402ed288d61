// The player screen with the real player, the shared library and a real window
// under Xvfb (ao=null): its bars over the picture, their visibility rules, the
// time slider, clicks on the picture, the texts of its controls, the track panel
// and what every way out of the film leaves behind.
#include "Fixtures.h"

#include "library/Fakes.h"
#include "library/Library.h"
#include "player/Cinema.h"
#include "player/CinemaParts.h"
#include "player/LibraryWiring.h"
#include "player/VideoView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// A volume backend with one device whose volume and mute can be set or not.
class TestVolume final : public VolumeBackend {
public:
    uint32_t id = 3;
    std::optional<float> level = 0.5f;
    bool writable = true, muted = false, canMute = true;
    int writes = 0;
    uint32_t defaultDevice() override { return id; }
    bool has(uint32_t d, uint32_t c) override
    {
        return d == id && (c == VolumeControl::mute || (c == VolumeControl::main && level));
    }
    std::optional<float> readFloat(uint32_t d, uint32_t c) override
    {
        return has(d, c) && c == VolumeControl::main ? level : std::nullopt;
    }
    std::optional<uint32_t> readValue(uint32_t d, uint32_t c) override
    {
        return has(d, c) && c == VolumeControl::mute ? std::optional<uint32_t>(muted) : std::nullopt;
    }
    std::optional<bool> settable(uint32_t d, uint32_t c) override
    {
        if (!has(d, c))
            return std::nullopt;
        return c == VolumeControl::mute ? canMute : writable;
    }
    bool writeFloat(uint32_t, uint32_t, float v) override
    {
        ++writes;
        level = v;
        return true;
    }
    bool writeValue(uint32_t, uint32_t, uint32_t v) override
    {
        ++writes;
        muted = v != 0;
        return true;
    }
};

class CinemaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Playback::overrideOptions({{"ao", "null"}});
        Playback::setVolumeBackend(&volume);
        h.output->value = Output{4, QStringLiteral("测试输出"), 4800, 48000};
        Library::setSharedServices(withPlayer(h.services()));
        Library::shared().tick(); // reads the output
    }
    void TearDown() override
    {
        window.reset();
        Library::shared().stop(false);
        Playback::setVolumeBackend(nullptr);
        Playback::overrideOptions({});
        EXPECT_TRUE(Playback::joinTeardowns());
    }

    // Plays `file` in a fresh screen in a main window of `size`.
    void play(const QString &file, QSize size = {960, 540})
    {
        Library &lib = Library::shared();
        lib.play(film(file).url);
        p = dynamic_cast<Playback *>(lib.player().get());
        ASSERT_TRUE(p);
        window = std::make_unique<QMainWindow>();
        cinema = new Cinema(lib, p, window.get());
        window->setCentralWidget(cinema);
        window->resize(size);
        window->show();
        ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && cinema->view()->frames() > 0; }));
    }

    // Ticks the player until `done`.
    bool until(const std::function<bool()> &done, int ms = 10000)
    {
        return waitFor([&] { if (p) p->update(); return done(); }, ms);
    }

    // The control of the screen with this accessible name (the track panel's too).
    template <typename T = QAbstractButton>
    T *control(const QString &name) const
    {
        for (T *w : cinema->findChildren<T *>())
            if (w->accessibleName() == name)
                return w;
        for (T *w : cinema->trackPanel()->findChildren<T *>())
            if (w->accessibleName() == name)
                return w;
        return nullptr;
    }

    // Where a control of the bars sits in the picture's window.
    QPoint at(QWidget *w) const { return w->mapTo(cinema, w->rect().center()); }
    QWindow *surface() const { return cinema->view()->surfaceWindow(); }

    // Makes the last activity older than the idle time and lets a tick run.
    void idle()
    {
        p->setLastMotion(Playback::Clock::now() - std::chrono::seconds(4));
        p->update();
    }

    Harness h;
    TestVolume volume;
    std::unique_ptr<QMainWindow> window;
    Cinema *cinema = nullptr;
    Playback *p = nullptr;
};

// Red over blue, 6 s: bars over either half show as a blend.
QString redOverBlue()
{
    return ffmpeg("redblue6.mp4", {"-f", "lavfi", "-i",
                                   "color=c=red:s=320x90:d=6:r=24[a];color=c=blue:s=320x90:d=6:r=24[b];[a][b]vstack",
                                   "-f", "lavfi", "-i", "sine=duration=6", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

} // namespace

TEST_F(CinemaTest, BarsAreBlendedOverThePictureAndLeaveItWhenHidden)
{
    play(redOverBlue());
    ASSERT_TRUE(until([&] { return cinema->barsOpacity() == 1 && !cinema->view()->overlay().isEmpty(); }));
    const QImage shown = cinema->view()->grabFramebuffer();
    shown.save(QStringLiteral(TARV_BUILD_DIR) + "/cinema-bars.png");
    // Inside the transport bar, away from its controls: the blue shows through, darker.
    const QWidget *bar = cinema->findChild<QWidget *>("transportBar");
    ASSERT_TRUE(bar);
    const qreal r = shown.devicePixelRatio();
    const QPoint inBar = (bar->geometry().topLeft() + QPoint(40, 24)) * r;
    const QRgb blended = shown.pixel(inBar);
    EXPECT_GT(qBlue(blended), 40) << "translucent: the picture shows through";
    EXPECT_LT(qBlue(blended), 200) << "the bar darkens it";

    idle();
    ASSERT_FALSE(cinema->visibleBars());
    ASSERT_TRUE(until([&] { return cinema->barsOpacity() == 0 && cinema->view()->overlay().isEmpty(); }, 2000))
        << "faded out and no longer drawn";
    const QImage hidden = cinema->view()->grabFramebuffer();
    hidden.save(QStringLiteral(TARV_BUILD_DIR) + "/cinema-hidden.png");
    EXPECT_GT(qBlue(hidden.pixel(inBar)), 200) << "the picture alone";
}

namespace {

// Counts the key presses that reach the window itself (the focus falls back to it).
struct KeySink : QObject {
    int presses = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress)
            ++presses;
        return false;
    }
};

} // namespace

TEST_F(CinemaTest, Keys)
{
    const QString shots = scratchDir() + "/shots";
    QDir().mkpath(shots);
    Playback::overrideOptions({{"ao", "null"}, {"screenshot-directory", shots}});
    play(mp4("keys.mp4", 8));
    QWindow *win = window->windowHandle();
    KeySink sink;
    window->installEventFilter(&sink);

    QTest::keyClick(win, Qt::Key_Space);
    EXPECT_TRUE(p->paused()) << "Space";
    EXPECT_EQ(sink.presses, 0) << "a handled key is swallowed";
    for (auto [key, mods] : {std::pair{Qt::Key_Space, Qt::ControlModifier}, {Qt::Key_Left, Qt::AltModifier},
                             {Qt::Key_Q, Qt::MetaModifier}}) {
        const int before = sink.presses;
        QTest::keyClick(win, key, mods);
        EXPECT_GT(sink.presses, before) << "keys with Ctrl, Alt or Meta reach the window: " << key;
    }
    EXPECT_TRUE(p->paused()) << "Ctrl+Space passes";
    EXPECT_EQ(p->position(), 0) << "Alt+Left passes";
    EXPECT_EQ(Library::shared().player().get(), p) << "Meta+Q passes";

    QTest::keyClick(win, Qt::Key_X);
    QTest::keyClick(win, Qt::Key_X);
    QTest::keyClick(win, Qt::Key_X);
    EXPECT_EQ(p->subAdjust(), 0.3) << "three X from 0 on the 0.1 grid";
    QTest::keyClick(win, Qt::Key_Z);
    EXPECT_EQ(p->subAdjust(), 0.2);
    EXPECT_NEAR(p->get("sub-delay").toDouble(), p->padding() + 0.2, 1e-6) << "the lead-in of the latency moves them too";

    QTest::keyClick(win, Qt::Key_Left);
    EXPECT_EQ(p->position(), 0) << "Left near the start seeks to 0";

    p->subs().setManual(false);
    QTest::keyClick(win, Qt::Key_V);
    EXPECT_TRUE(p->subs().manual()) << "V makes the subtitle choice the user's";

    QTest::keyClick(win, Qt::Key_F3);
    ASSERT_TRUE(until([&] { return QDir(shots).entryList(QDir::Files).size() == 1; })) << "F3 writes one picture";
    settle(300);
    EXPECT_EQ(QDir(shots).entryList(QDir::Files).size(), 1);

    QTest::keyClick(win, Qt::Key_F, Qt::ShiftModifier);
    EXPECT_TRUE(window->isFullScreen()) << "Shift+F is F";
    ASSERT_TRUE(until([&] { return cinema->isFull(); }));
    QTest::keyClick(win, Qt::Key_Escape);
    EXPECT_FALSE(window->isFullScreen()) << "Escape in full screen only leaves it";
    EXPECT_EQ(Library::shared().player().get(), p);
    QTest::keyClick(win, Qt::Key_Escape);
    EXPECT_FALSE(Library::shared().player()) << "the second Escape stops";
}

TEST_F(CinemaTest, QStopsEvenInFullScreen)
{
    play(mp4());
    QTest::keyClick(window->windowHandle(), Qt::Key_F);
    ASSERT_TRUE(window->isFullScreen());
    QPointer<Playback> watched(p);
    QTest::keyClick(window->windowHandle(), Qt::Key_Q);
    EXPECT_FALSE(Library::shared().player());
    settle(50);
    EXPECT_FALSE(watched) << "gone, on a later turn than its own key's";
}

// With a sheet over the window the film is left alone and the bars stay hidden.
TEST_F(CinemaTest, ASheetTakesTheKeys)
{
    play(mp4("sheet.mp4", 8));
    idle();
    ASSERT_FALSE(p->controls());
    auto *sheet = new QMessageBox(QMessageBox::Information, "t", "t", QMessageBox::Ok, window.get());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    // Straight to a widget of the player's window, past Qt's own blocking.
    QTest::keyClick(cinema, Qt::Key_Space);
    QTest::mouseMove(cinema, QPoint(100, 100));
    EXPECT_FALSE(p->paused());
    EXPECT_FALSE(p->controls()) << "the bars do not reappear";
    sheet->done(0);
    delete sheet;
    QTest::keyClick(cinema, Qt::Key_Space);
    EXPECT_TRUE(p->paused()) << "without the sheet the same key acts";
    EXPECT_TRUE(p->controls());
}

TEST_F(CinemaTest, TypingInTheTrackPanelReachesItsField)
{
    play(mp4("typing.mp4", 8));
    cinema->setExpanded(true);
    QFrame *panel = cinema->trackPanel();
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    // A text field such as the subtitle search's.
    auto *field = new QLineEdit(panel);
    panel->layout()->addWidget(field);
    field->setFocus();
    QTest::keyClicks(field, "fq xz ");
    EXPECT_EQ(field->text(), "fq xz ");
    EXPECT_FALSE(p->paused());
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_EQ(p->subAdjust(), 0);
    EXPECT_EQ(Library::shared().player().get(), p);
}

TEST_F(CinemaTest, VisibilityRules)
{
    play(mp4("visible.mp4", 10));
    EXPECT_TRUE(cinema->visibleBars());
    EXPECT_EQ(p->get("sub-pos"), "80");

    idle();
    EXPECT_FALSE(cinema->visibleBars()) << "playing and idle for more than 3 s";
    EXPECT_EQ(p->get("sub-pos"), "96");
    QElapsedTimer fade;
    fade.start();
    ASSERT_TRUE(waitFor([&] { return cinema->barsOpacity() == 0; }, 2000));
    EXPECT_LT(fade.elapsed(), 600) << "a 0.18 s fade";

    QTest::mouseMove(surface(), QPoint(200, 200));
    ASSERT_TRUE(waitFor([&] { return cinema->visibleBars(); }, 2000)) << "a move on the picture shows them";
    EXPECT_EQ(p->get("sub-pos"), "80");

    // The pointer resting on the transport bar.
    QWidget *bar = cinema->findChild<QWidget *>("transportBar");
    QTest::mouseMove(surface(), bar->geometry().center());
    ASSERT_TRUE(waitFor([&] { return cinema->hovering(); }, 2000));
    idle();
    EXPECT_FALSE(p->controls());
    EXPECT_TRUE(cinema->visibleBars()) << "hovered";
    QTest::mouseMove(surface(), QPoint(200, 100));
    ASSERT_TRUE(waitFor([&] { return !cinema->hovering(); }, 2000));

    cinema->setExpanded(true);
    idle();
    EXPECT_TRUE(cinema->visibleBars()) << "the track panel is open";
    cinema->trackPanel()->hide();
    EXPECT_FALSE(cinema->expanded()) << "however the panel closes";

    p->toggle();
    idle();
    EXPECT_TRUE(p->controls()) << "paused: never hidden";
    EXPECT_TRUE(cinema->visibleBars());
}

// Clicks on the picture: one toggles pause after the double-click time, two
// toggle full screen only; hidden bars take no clicks.
TEST_F(CinemaTest, ClicksOnThePicture)
{
    play(mp4("clicks.mp4", 10));
    const int interval = QApplication::doubleClickInterval();
    QTest::mouseClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
    EXPECT_FALSE(p->paused()) << "not before the double-click time";
    ASSERT_TRUE(waitFor([&] { return p->paused(); }, interval + 1000));

    QTest::mouseClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
    QTest::mouseDClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
    settle(interval + 200);
    EXPECT_TRUE(p->paused()) << "a double click leaves the pause alone";
    EXPECT_TRUE(window->isFullScreen());
    QTest::mouseDClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
    settle(interval + 200);
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_TRUE(p->paused());

    // The play button, shown: at once. Hidden: the click is the picture's.
    IconButton *button = static_cast<IconButton *>(control("播放"));
    ASSERT_TRUE(button);
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(button));
    EXPECT_FALSE(p->paused()) << "the button acts at once";
    EXPECT_TRUE(control("暂停"));
    QTest::mouseMove(surface(), QPoint(300, 100));
    idle();
    ASSERT_FALSE(cinema->visibleBars());
    ASSERT_TRUE(waitFor([&] { return cinema->barsOpacity() == 0; }, 2000));
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(button));
    EXPECT_FALSE(p->paused()) << "no button under hidden bars";
    EXPECT_TRUE(waitFor([&] { return p->paused(); }, interval + 1000)) << "a click on the picture";
}

TEST_F(CinemaTest, TheTimeSliderSeeksOnceOnRelease)
{
    play(mp4("slider.mp4", 20));
    p->toggle(); // paused: the position moves only by seeks
    ASSERT_TRUE(until([&] { return p->duration() > 19; }));
    QSlider *slider = control<QSlider>("播放进度");
    ASSERT_TRUE(slider);
    QVector<double> moves;
    QObject::connect(p, &Playback::positionChanged, [&](double v) { moves.append(v); });
    const QPoint left = slider->mapTo(cinema, QPoint(10, slider->height() / 2));
    const QPoint mid = slider->mapTo(cinema, QPoint(slider->width() / 2, slider->height() / 2));

    QTest::mousePress(surface(), Qt::LeftButton, {}, left);
    QTest::mouseMove(surface(), mid);
    settle(100);
    ASSERT_TRUE(cinema->dragging());
    const double target = *cinema->dragging();
    EXPECT_NEAR(target, 10, 1.5);
    EXPECT_TRUE(moves.isEmpty()) << "no seek while held";
    idle();
    EXPECT_TRUE(cinema->visibleBars()) << "held";
    QTest::mouseRelease(surface(), Qt::LeftButton, {}, mid);
    EXPECT_FALSE(cinema->dragging());
    ASSERT_FALSE(moves.isEmpty());
    EXPECT_NEAR(moves.first(), target, 0.05) << "one seek to where it was let go";
    ASSERT_TRUE(until([&] { return std::abs(p->position() - target) < 0.1 && p->get("seeking") == "no"; }));
    const auto seeks = std::count_if(moves.begin(), moves.end(), [&](double v) { return std::abs(v - target) > 0.2; });
    EXPECT_EQ(seeks, 0);

    // A click on the groove seeks there at once and leaves nothing held.
    moves.clear();
    const QPoint quarter = slider->mapTo(cinema, QPoint(slider->width() / 4, slider->height() / 2));
    QTest::mouseClick(surface(), Qt::LeftButton, {}, quarter);
    EXPECT_FALSE(cinema->dragging());
    ASSERT_FALSE(moves.isEmpty());
    EXPECT_NEAR(moves.first(), 5, 1.5);
    EXPECT_EQ(std::count_if(moves.begin(), moves.end(), [&](double v) { return std::abs(v - moves.first()) > 0.2; }), 0);
}
