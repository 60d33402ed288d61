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
#include "online/ui/SubPanel.h"
#include "tests/support/AccessibleTree.h"

#include <QPointer>
#include <QElapsedTimer>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QStyleOptionButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
        EXPECT_TRUE(fixtures::joined());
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
        // A loaded machine can take longer than the idle time to open the film, and
        // the bars would be gone before the test begins: start as a fresh motion would.
        showBars();
    }

    // The bars shown by a fresh motion and fully drawn (a click or a rest on bars
    // still fading in is the picture's). The motion goes on while they fade in: a
    // starved main thread can take longer than the idle time to run the fade, and
    // bars hidden again before they were whole would never be.
    void showBars()
    {
        ASSERT_TRUE(waitFor([&] {
            p->show();
            return cinema->visibleBars() && cinema->barsOpacity() == 1;
        })) << "visible " << cinema->visibleBars() << ", opacity " << cinema->barsOpacity();
    }

    // Ticks the player until `done`.
    bool until(const std::function<bool()> &done) { return waitFor([&] { if (p) p->update(); return done(); }); }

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
    QPointer<Playback> p; // the film may end (and its player go) while a slow machine waits
};

// Red over blue, 30 s: bars over either half show as a blend.
QString redOverBlue()
{
    return ffmpeg("redblue30.mp4", {"-f", "lavfi", "-i",
                                   "color=c=red:s=320x90:d=30:r=24[a];color=c=blue:s=320x90:d=30:r=24[b];[a][b]vstack",
                                   "-f", "lavfi", "-i", "sine=duration=30", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

} // namespace

TEST_F(CinemaTest, BarsAreBlendedOverThePictureAndLeaveItWhenHidden)
{
    play(redOverBlue());
    // The bars are kept up by motion until their look is read (a starved machine
    // can let the idle time pass meanwhile).
    ASSERT_TRUE(until([&] { p->show(); return cinema->barsOpacity() == 1 && !cinema->view()->overlay().isEmpty(); }));
    // Inside the transport bar, away from its controls: the blue shows through, darker.
    const QWidget *bar = cinema->findChild<QWidget *>("transportBar");
    ASSERT_TRUE(bar);
    // The overlay reaches the picture with the view's next frame, which a busy
    // machine may not have drawn yet when the bars report themselves shown.
    QImage shown;
    QPoint inBar;
    until([&] {
        p->show();
        shown = cinema->view()->grabFramebuffer();
        inBar = (bar->geometry().topLeft() + QPoint(40, 24)) * shown.devicePixelRatio();
        return qBlue(shown.pixel(inBar)) < 200;
    });
    shown.save(QStringLiteral(TARV_BUILD_DIR) + "/cinema-bars.png");
    const QRgb blended = shown.pixel(inBar);
    EXPECT_GT(qBlue(blended), 40) << "translucent: the picture shows through";
    EXPECT_LT(qBlue(blended), 200) << "the bar darkens it";

    idle();
    ASSERT_FALSE(cinema->visibleBars());
    ASSERT_TRUE(until([&] { return cinema->barsOpacity() == 0 && cinema->view()->overlay().isEmpty(); }))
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
    play(mp4("keys.mp4", 30));
    QWindow *win = window->windowHandle();
    KeySink sink;
    window->installEventFilter(&sink);

    QTest::keyClick(win, Qt::Key_Space);
    EXPECT_TRUE(p->paused()) << "Space";
    settle(100);
    p->update();
    const double pausedAt = p->position();
    EXPECT_EQ(sink.presses, 0) << "a handled key is swallowed";
    for (auto [key, mods] : {std::pair{Qt::Key_Space, Qt::ControlModifier}, {Qt::Key_Left, Qt::AltModifier},
                             {Qt::Key_Q, Qt::MetaModifier}}) {
        const int before = sink.presses;
        QTest::keyClick(win, key, mods);
        EXPECT_GT(sink.presses, before) << "keys with Ctrl, Alt or Meta reach the window: " << key;
    }
    EXPECT_TRUE(p->paused()) << "Ctrl+Space passes";
    EXPECT_NEAR(p->position(), pausedAt, 0.05) << "Alt+Left passes (a seek would move seconds)";
    EXPECT_EQ(Library::shared().player().get(), p) << "Meta+Q passes";

    QTest::keyClick(win, Qt::Key_X);
    QTest::keyClick(win, Qt::Key_X);
    QTest::keyClick(win, Qt::Key_X);
    EXPECT_EQ(p->subAdjust(), 0.3) << "three X from 0 on the 0.1 grid";
    QTest::keyClick(win, Qt::Key_Z);
    EXPECT_EQ(p->subAdjust(), 0.2);
    EXPECT_NEAR(p->get("sub-delay").toDouble(), p->padding() + 0.2, 1e-6) << "the lead-in of the latency moves them too";

    QTest::keyClick(win, Qt::Key_Left);
    // libmpv reports the start as a time a hair off zero (6.7e-7 seen).
    EXPECT_NEAR(p->position(), 0, 0.05) << "Left near the start seeks to 0";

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
    play(mp4("quit.mp4", 30));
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
    play(mp4("sheet.mp4", 30));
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
    play(mp4("typing.mp4", 30));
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
    play(mp4("visible.mp4", 30));
    EXPECT_TRUE(cinema->visibleBars());
    EXPECT_EQ(p->get("sub-pos"), "80");

    idle();
    EXPECT_FALSE(cinema->visibleBars()) << "playing and idle for more than 3 s";
    EXPECT_EQ(p->get("sub-pos"), "96");
    EXPECT_EQ(cinema->fadeMs(), 180) << "a 0.18 s fade";
    ASSERT_TRUE(waitFor([&] { return cinema->barsOpacity() == 0; }));

    QTest::mouseMove(surface(), QPoint(200, 200));
    ASSERT_TRUE(waitFor([&] { return cinema->visibleBars(); })) << "a move on the picture shows them";
    EXPECT_EQ(p->get("sub-pos"), "80");

    // The pointer resting on the transport bar.
    QWidget *bar = cinema->findChild<QWidget *>("transportBar");
    QTest::mouseMove(surface(), bar->geometry().center());
    ASSERT_TRUE(waitFor([&] { return cinema->hovering(); }));
    idle();
    EXPECT_FALSE(p->controls());
    EXPECT_TRUE(cinema->visibleBars()) << "hovered";
    QTest::mouseMove(surface(), QPoint(200, 100));
    ASSERT_TRUE(waitFor([&] { return !cinema->hovering(); }));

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
    play(mp4("clicks.mp4", 30));
    const int interval = QApplication::doubleClickInterval();
    QTest::mouseClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
    EXPECT_FALSE(p->paused()) << "not before the double-click time";
    ASSERT_TRUE(waitFor([&] { return p->paused(); }));

    // A click and then a double click within the double-click time. A starved
    // machine can take longer than that between them, and the click then counts on
    // its own, as a user's would: the pair is tried again from the same state.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!p->paused())
            p->toggle();
        if (window->isFullScreen())
            QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return !window->isFullScreen(); }));
        QElapsedTimer pair;
        pair.start();
        QTest::mouseClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
        QTest::mouseDClick(surface(), Qt::LeftButton, {}, QPoint(300, 200));
        const bool inTime = pair.elapsed() < interval;
        settle(interval + 200);
        if (inTime)
            break;
    }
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
    ASSERT_TRUE(waitFor([&] { return cinema->barsOpacity() == 0; }));
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(button));
    EXPECT_FALSE(p->paused()) << "no button under hidden bars";
    EXPECT_TRUE(waitFor([&] { return p->paused(); })) << "a click on the picture";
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

// The time slider's whole numbers never wrap: a film of any length has its knob
// where its position stands, and a press reads back a time of the film.
TEST(TimeSlider, LongFilmsKeepTheirRangeAndPositions)
{
    const double hour = 3600;
    const double lengths[] = {20, 596 * hour, 597 * hour, 1000 * hour, 1e12};
    for (const double length : lengths) {
        JumpSlider slider;
        slider.resize(212, 18);
        slider.setTimes(0.75 * length, length);
        const std::string what = std::to_string(length) + " s";
        ASSERT_GT(slider.maximum(), 0) << what;
        EXPECT_EQ(slider.minimum(), 0) << what;
        EXPECT_NEAR(double(slider.value()) / slider.maximum(), 0.75, 1e-6) << what;
        EXPECT_NEAR(slider.secondsAt(slider.value()), 0.75 * length, length * 1e-6) << what;
        EXPECT_NEAR(slider.secondsAt(slider.maximum()), length, length * 1e-6) << what;

        std::optional<double> pressed;
        QObject::connect(&slider, &QSlider::sliderMoved, [&](int v) { pressed = slider.secondsAt(v); });
        QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(slider.width() / 2, 9));
        ASSERT_TRUE(pressed) << what;
        EXPECT_NEAR(*pressed / length, 0.5, 0.02) << what;
        QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(slider.width() / 2, 9));
    }
    JumpSlider slider;
    slider.setTimes(std::nan(""), std::numeric_limits<double>::infinity());
    EXPECT_GE(slider.maximum(), 0);
    EXPECT_EQ(slider.value(), 0) << "no length: the knob at the start";
}

TEST_F(CinemaTest, VolumeTexts)
{
    play(mp4("volume.mp4", 30));
    auto *text = cinema->findChild<QLabel *>("volumeText");
    auto *deviceOnly = cinema->findChild<QLabel *>("deviceVolume");
    QSlider *slider = control<QSlider>("设备音量");
    ASSERT_TRUE(text && deviceOnly && slider);
    const auto muteButton = [&] {
        for (auto *b : cinema->findChildren<IconButton *>())
            if (b->symbol().startsWith("speaker"))
                return b;
        return static_cast<IconButton *>(nullptr);
    };
    struct Case {
        std::optional<float> level;
        bool muted, writable, canMute;
        QString text, help, symbol, tip;
    };
    const Case cases[] = {
        {0.0f, false, true, true, "0%", "设备静音", "speaker.slash.fill", "测试输出"},
        {0.995f, false, true, true, "100%", "设备静音", "speaker.wave.2.fill", "测试输出"},
        {0.124f, false, true, true, "12%", "设备静音", "speaker.wave.2.fill", "测试输出"},
        {0.5f, true, true, true, "静音", "取消设备静音", "speaker.slash.fill", "测试输出"},
        {0.5f, false, false, false, "50%", "设备静音", "speaker.wave.2.fill", "请在输出设备上调节音量"},
    };
    for (const Case &c : cases) {
        volume.level = c.level;
        volume.muted = c.muted;
        volume.writable = c.writable;
        volume.canMute = c.canMute;
        p->refreshVolume();
        const std::string what = c.text.toStdString();
        EXPECT_EQ(text->text(), c.text) << what;
        EXPECT_EQ(text->toolTip(), c.tip) << what;
        ASSERT_TRUE(muteButton()) << what;
        EXPECT_EQ(muteButton()->accessibleName(), c.help) << what;
        EXPECT_EQ(muteButton()->toolTip(), c.help) << what;
        EXPECT_EQ(muteButton()->symbol(), c.symbol) << what;
        EXPECT_EQ(muteButton()->isEnabled(), c.canMute) << what;
        EXPECT_EQ(slider->isEnabled(), c.writable) << what;
        EXPECT_TRUE(slider->isVisibleTo(cinema));
        EXPECT_FALSE(deviceOnly->isVisibleTo(cinema));
    }

    // No system volume: only the text, and no mute button when it cannot mute.
    volume.level.reset();
    volume.canMute = false;
    p->refreshVolume();
    EXPECT_TRUE(deviceOnly->isVisibleTo(cinema));
    EXPECT_EQ(deviceOnly->text(), "设备端调音");
    EXPECT_EQ(deviceOnly->toolTip(), "当前输出没有提供系统音量控制");
    EXPECT_FALSE(slider->isVisibleTo(cinema));
    EXPECT_FALSE(muteButton()->isVisibleTo(cinema));

    // Up on it changes nothing but still shows the bars.
    volume.writes = 0;
    idle();
    QTest::keyClick(window->windowHandle(), Qt::Key_Up);
    EXPECT_EQ(volume.writes, 0);
    EXPECT_TRUE(p->controls());

    // The slider and the mute button act on the device.
    volume.level = 0.5f;
    volume.canMute = true;
    volume.writable = true;
    p->refreshVolume();
    showBars();
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(muteButton()));
    EXPECT_TRUE(volume.muted);
    EXPECT_EQ(text->text(), "静音");
    QTest::mouseClick(surface(), Qt::LeftButton, {}, slider->mapTo(cinema, QPoint(slider->width() - 3, slider->height() / 2)));
    EXPECT_NEAR(*volume.level, 1.0, 0.02) << "a press sets what it points at";
    EXPECT_FALSE(volume.muted) << "raising unmutes";
}

TEST_F(CinemaTest, NextButtonAndFullScreenLayout)
{
    play(mp4("next.mp4", 30));
    IconButton *next = nullptr;
    for (auto *b : cinema->findChildren<IconButton *>())
        if (b->symbol() == "forward.end.fill") {
            next = b;
        }
    ASSERT_TRUE(next);
    Library &lib = Library::shared();
    EXPECT_FALSE(next->isVisibleTo(cinema)) << "no queue, no next episode";
    lib.setNextEpisode(film(mp4("other.mp4")));
    EXPECT_TRUE(next->isVisibleTo(cinema));
    EXPECT_EQ(next->accessibleName(), "下一集");
    lib.setQueue({film(mp4("queued.mp4")).url});
    EXPECT_EQ(next->accessibleName(), "下一个");
    lib.setNextEpisode(std::nullopt);
    EXPECT_TRUE(next->isVisibleTo(cinema));
    lib.setQueue({});
    EXPECT_FALSE(next->isVisibleTo(cinema));

    QWidget *top = cinema->findChild<QWidget *>("topBar");
    IconButton *full = static_cast<IconButton *>(control("切换全屏"));
    ASSERT_TRUE(top && full);
    EXPECT_EQ(top->height(), 32);
    EXPECT_EQ(top->layout()->contentsMargins().left(), 86);
    EXPECT_EQ(full->symbol(), "arrow.up.left.and.arrow.down.right");
    window->menuBar()->addMenu("文件");
    window->menuBar()->show();
    showBars(); // making the other films may have taken longer than the idle time
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(full));
    ASSERT_TRUE(waitFor([&] { return cinema->isFull(); }));
    EXPECT_EQ(top->height(), 52);
    EXPECT_EQ(top->layout()->contentsMargins().left(), 18);
    EXPECT_EQ(full->symbol(), "arrow.down.right.and.arrow.up.left");
    EXPECT_FALSE(window->menuBar()->isVisible()) << "the menu bar hides in full screen";
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !cinema->isFull(); }));
    EXPECT_TRUE(window->menuBar()->isVisible());
    EXPECT_TRUE(p->controls()) << "a full-screen change shows the bars";
    EXPECT_EQ(cinema->findChild<QLabel *>("filmTitle")->text(), "next");
    QLabel *output = cinema->findChild<QLabel *>("outputName");
    EXPECT_EQ(output->toolTip(), "测试输出  ·  立体声  ·  流延迟 100 ms");
    // Resting the pointer on it shows its tooltip, as on a button (on bars fully
    // shown: a loaded machine may have hidden them since the last step).
    // A starved machine can let the bars' idle time pass before the rest is
    // noticed, and the hidden bars then take no tooltip: rest again on bars shown
    // afresh until it appears, a few times at most.
    const auto shown = [&] { return QToolTip::isVisible() && QToolTip::text() == output->toolTip(); };
    bool appeared = false;
    for (int attempt = 0; attempt < 5 && !appeared; ++attempt) {
        showBars();
        QTest::mouseMove(surface(), at(output) + QPoint(0, attempt % 2));
        appeared = waitFor([&] { return shown() || !cinema->visibleBars(); }) && shown();
    }
    EXPECT_TRUE(appeared);
}

TEST_F(CinemaTest, TrackPanel)
{
    play(mkv());
    ASSERT_TRUE(until([&] { return p->tracks().size() == 5 && p->subtitle() > 0; }));
    showBars(); // the tracks may have come after the idle time
    QTest::mouseClick(surface(), Qt::LeftButton, {}, at(control("音轨与字幕")));
    QFrame *panel = cinema->trackPanel();
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    EXPECT_TRUE(cinema->expanded());
    EXPECT_LT(panel->geometry().bottom(), control("音轨与字幕")->mapToGlobal(QPoint()).y()) << "above the button";
    EXPECT_TRUE(panel->findChild<SubPanel *>()) << "the online subtitle panel at its foot";
    // A screen reader meets nothing unnamed on the bars (the output's symbol and
    // name among them) or in the panel.
    EXPECT_EQ(unnamedReport(cinema), "");
    EXPECT_EQ(unnamedReport(panel), "");
    for (const char *bar : {"topBar", "transportBar"})
        cinema->findChild<QWidget *>(bar)->grab().save(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(bar) + ".png"));
    // The automatic-download box reads on the dark panel, off and on: some of its
    // pixels stand well apart from the panel's own colour.
    auto *box = panel->findChild<QCheckBox *>("subAuto");
    ASSERT_TRUE(box);
    const auto contrast = [&] {
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        const QImage shot = panel->grab(QRect(box->mapTo(panel, indicator.topLeft()), indicator.size())).toImage();
        const QColor ground = panel->palette().color(QPalette::Window);
        int most = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                most = std::max(most, std::abs(qGray(c.rgb()) - qGray(ground.rgb())));
            }
        return most;
    };
    const bool was = box->isChecked();
    box->setChecked(false);
    EXPECT_GT(contrast(), 80) << "unchecked";
    box->setChecked(true);
    EXPECT_GT(contrast(), 80) << "checked";
    box->setChecked(was);
    panel->grab().save(QDir(QCoreApplication::applicationDirPath()).filePath("track-panel.png"));

    QComboBox *audio = control<QComboBox>("音轨");
    QComboBox *subs = control<QComboBox>("字幕");
    ASSERT_TRUE(audio && subs);
    EXPECT_EQ(audio->count(), 2);
    ASSERT_EQ(subs->count(), 3);
    EXPECT_EQ(subs->itemText(0), "关闭");
    EXPECT_EQ(subs->currentData().toLongLong(), p->subtitle());

    p->subs().setManual(false);
    emit subs->activated(0);
    ASSERT_TRUE(until([&] { return p->subtitle() == 0; })) << "sid no";
    EXPECT_EQ(p->get("sub-visibility"), "yes");
    EXPECT_TRUE(p->subs().manual());
    emit audio->activated(1);
    ASSERT_TRUE(until([&] { return p->audio() == audio->itemData(1).toLongLong(); }));
    EXPECT_EQ(audio->currentIndex(), 1) << "read back from the player";

    // S cycles the subtitle, as the user's choice; the picker follows.
    const int64_t before = p->subtitle();
    p->subs().setManual(false);
    panel->hide();
    QTest::keyClick(window->windowHandle(), Qt::Key_S);
    EXPECT_TRUE(p->subs().manual());
    ASSERT_TRUE(until([&] { return p->subtitle() != before; }));
    cinema->setExpanded(true);
    EXPECT_EQ(subs->currentData().toLongLong(), p->subtitle());

    auto *up = panel->findChild<QToolButton *>("offsetUp");
    ASSERT_TRUE(up);
    QTest::mouseClick(up, Qt::LeftButton);
    EXPECT_EQ(panel->findChild<QLabel *>("offsetText")->text(), "字幕偏移   0.1 秒");

    // Loading a subtitle file closes the panel first, then asks on a later turn.
    QPushButton *load = nullptr;
    for (auto *b : panel->findChildren<QPushButton *>())
        if (b->text() == "载入外挂字幕…")
            load = b;
    ASSERT_TRUE(load);
    load->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(cinema->expanded());
    EXPECT_TRUE(h.picker->requests.isEmpty());
    ASSERT_TRUE(waitFor([&] { return h.picker->requests.size() == 1; }));
}

TEST_F(CinemaTest, ADroppedSubtitleReachesThePlayer)
{
    play(mp4("drop.mp4", 30));
    const QString srt = writeFile(scratchDir() + "/dropped.srt", "1\n00:00:00,000 --> 00:00:05,000\nHi\n");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(srt)});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::NoButton, {});
    QApplication::sendEvent(surface(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::NoButton, {});
    QApplication::sendEvent(surface(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(until([&] {
        return std::any_of(p->tracks().begin(), p->tracks().end(), [&](const Track &t) { return t.path == srt; });
    }));
}

// A subtitle whose name is not UTF-8 (GBK "你好") keeps its bytes on the way from
// the drop to the player: a decoded name (U+FFFD) would name no file.
TEST_F(CinemaTest, ADroppedFileNamedInGbkKeepsItsBytes)
{
    play(mp4("drop-gbk.mp4", 30));
    const QByteArray path = QFile::encodeName(scratchDir()) + "/\xC4\xE3\xBA\xC3.srt";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const QByteArray text = "1\n00:00:00,000 --> 00:00:05,000\nHi\n";
    ASSERT_EQ(::write(fd, text.constData(), size_t(text.size())), text.size());
    ::close(fd);
    const Url url = Url::fromRawPath(path);
    QMimeData mime;
    mime.setUrls({QUrl::fromEncoded(url.string().toLatin1())});
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::NoButton, {});
    QApplication::sendEvent(surface(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // libmpv is handed the file URL (the name cannot travel as text), and it loads.
    ASSERT_TRUE(until([&] {
        return std::any_of(p->tracks().begin(), p->tracks().end(),
                           [&](const Track &t) { return t.path == url.string(); });
    }));
    EXPECT_FALSE(Library::shared().message());
}

TEST_F(CinemaTest, BufferingUntilLoaded)
{
    Library &lib = Library::shared();
    lib.play(film(mp4("buffering.mp4", 30)).url);
    p = dynamic_cast<Playback *>(lib.player().get());
    ASSERT_TRUE(p);
    window = std::make_unique<QMainWindow>();
    cinema = new Cinema(lib, p, window.get());
    window->setCentralWidget(cinema);
    window->show();
    QWidget *buffering = cinema->findChild<QWidget *>("buffering");
    ASSERT_TRUE(buffering);
    EXPECT_TRUE(buffering->isVisibleTo(cinema));
    EXPECT_FALSE(cinema->findChild<QLabel *>("bufferingText")->isVisibleTo(cinema)) << "no job: the spinner alone";
    ASSERT_TRUE(until([&] { return p->loaded(); }));
    EXPECT_FALSE(buffering->isVisibleTo(cinema));
}

// Every way out of a film, twenty times: each screen and player goes, and the
// threads are back where they started.
TEST_F(CinemaTest, TwentyScreensComeAndGo)
{
    // Long enough that no film ends before the view has drawn a frame of it and
    // the way out is taken (a starved machine has been seen to take 15 s from the
    // screen's start to its first frame, and a short film ends meanwhile); the
    // film that plays to its end is sent to its last second first.
    const QString clip = mp4("cycle.mp4", 30);
    Library &lib = Library::shared();
    window = std::make_unique<QMainWindow>();
    window->resize(480, 270);
    window->show();
    QObject::connect(&lib, &Library::playerChanged, window.get(), [&] {
        // As the window's root does it: the old screen goes on a later turn.
        if (QWidget *old = window->takeCentralWidget())
            old->deleteLater();
        cinema = nullptr;
        p = dynamic_cast<Playback *>(lib.player().get());
        if (p) {
            cinema = new Cinema(lib, p, window.get());
            window->setCentralWidget(cinema);
        }
    });
    // Threads other than the worker pools' (those stay, up to each pool's size).
    const auto threads = [] {
        int n = 0;
        for (const QString &t : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (readFile("/proc/self/task/" + t + "/comm").trimmed() != "Thread (pooled)")
                ++n;
        return n;
    };
    int baseline = -1;
    int midway = -1;
    for (int i = 0; i < 20; ++i) {
        lib.play(film(clip).url);
        ASSERT_TRUE(p && cinema);
        QPointer<Playback> player(p);
        QPointer<Cinema> screen(cinema);
        // A busy machine (a software renderer, sanitizers, a parallel suite) may
        // take many seconds for one film: these waits are for the condition only.
        ASSERT_TRUE(waitFor([&] { return player && player->loaded() && screen && screen->view()->frames() > 0; }))
            << i << ": player " << bool(player) << ", loaded " << (player && player->loaded()) << ", frames "
            << (screen ? screen->view()->frames() : -1);
        switch (i % 4) {
        case 0:
            QTest::keyClick(window->windowHandle(), Qt::Key_Q);
            break;
        case 1:
            QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
            break;
        case 2:
            // The bars may have hidden while a busy machine loaded the film: a
            // motion brings them back, and the click waits until they are whole
            // (a short film may end meanwhile, which ends the screen as well).
            if (player)
                player->show();
            ASSERT_TRUE(waitFor([&] { return !screen || (screen->visibleBars() && screen->barsOpacity() == 1); })) << i;
            if (screen)
                QTest::mouseClick(surface(), Qt::LeftButton, {}, at(control("返回片库")));
            break;
        case 3:
            // The film plays to its end, from its last second.
            if (player)
                player->seek(29);
            break;
        }
        ASSERT_TRUE(waitFor([&] { return !lib.player() && !player && !screen; })) << i;
        ASSERT_TRUE(fixtures::joined());
        settle(50);
        if (i == 3) {
            baseline = threads();
        } else if (i > 3) {
            // A thread that is still ending (a finished film's audio or bus call)
            // may linger a moment on a busy machine, and a helper started once on
            // first need (seen: one, after the seventh film) stays for good; a
            // thread leaked per film would pass the two spare ones by the seventh.
            EXPECT_TRUE(waitFor([&] { return threads() <= baseline + 2; }))
                << "cycle " << i << ": " << threads() << " threads, " << baseline << " after the fourth film";
            if (i == 11)
                midway = threads();
        }
    }
    // Nothing grows over the last eight films.
    EXPECT_TRUE(waitFor([&] { return threads() <= midway; }))
        << threads() << " threads at the end, " << midway << " after the twelfth film";
}
