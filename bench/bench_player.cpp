// The player engine against the mpv command-line player, on the same generated
// files in the same run: time to the first rendered frame, CPU share of steady
// 1080p playback, repaints while paused, thumbnail extraction, and the main
// thread's part of a stop. Needs an X display with OpenGL (Xvfb + Mesa will do).
// The CPU figures come with a breakdown by thread and two controls: Qt's
// composition of an empty OpenGL widget, and the same player drawn by a plain
// OpenGL window. The player screen's figures come from the real window and
// screen (the library window's root showing Cinema), against mpv at the same
// picture size. "bench_player cpu" runs the CPU parts alone.
#include "BenchUtil.h"

#include "app/LibraryWindow.h"
#include "library/Library.h"
#include "player/Cinema.h"
#include "player/LibraryWiring.h"
#include "player/Playback.h"
#include "player/VideoView.h"
#include "player/render/Render.h"

#include <QApplication>
#include <QOpenGLWidget>
#include <QOpenGLWindow>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QEventLoop>

#include <mpv/render.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

QString g_dir;

QString make(const QString &name, const QStringList &source)
{
    const QString path = g_dir + "/" + name;
    QProcess p;
    p.start("ffmpeg", QStringList{"-nostdin", "-v", "error", "-y"} + source + QStringList{path});
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed for %s\n", qPrintable(name));
        std::exit(2);
    }
    return path;
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return true;
}

// A real event loop for the measured spans: a polling loop would bill its own
// spinning to the player.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

Film film(const QString &path)
{
    Film f;
    f.url = Url::fromPath(path);
    return f;
}

double processCpuSeconds(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(f.readAll());
    const QStringList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = sysconf(_SC_CLK_TCK);
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks; // utime, stime
}

// CPU seconds of each thread of `pid`, summed by thread name: shows where a
// process's share goes (decoder, llvmpipe, the GUI thread...).
std::map<QString, double> threadCpu(pid_t pid)
{
    std::map<QString, double> out;
    const double ticks = sysconf(_SC_CLK_TCK);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + "/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(f.readAll());
        const int open = text.indexOf('('), close = text.lastIndexOf(')');
        QString name = text.mid(open + 1, close - open - 1);
        name.remove(QRegularExpression(QStringLiteral("[0-9]+$")));
        const QStringList fields = text.mid(close + 2).split(' ');
        out[name] += (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    }
    return out;
}

void printThreadShares(const char *who, const std::map<QString, double> &before,
                       const std::map<QString, double> &after, double elapsed)
{
    std::printf("%s threads:", who);
    for (const auto &[name, cpu] : after) {
        const auto it = before.find(name);
        const double share = (cpu - (it == before.end() ? 0 : it->second)) / elapsed;
        if (share >= 0.005)
            std::printf(" %s=%.0f%%", qPrintable(name), share * 100);
    }
    std::printf("\n");
}

struct Run {
    std::unique_ptr<Playback> player;
    std::unique_ptr<QWidget> window;
    VideoView *view = nullptr;
    double begun = 0;

    explicit Run(const QString &path)
    {
        // TARV_BENCH_LOG=FILE keeps libmpv's log of the run (options, shaders, drops).
        QMap<QString, QString> options{{"ao", "null"}};
        if (const QString log = qEnvironmentVariable("TARV_BENCH_LOG"); !log.isEmpty())
            options.insert("log-file", log);
        Playback::overrideOptions(options);
        player = Playback::create(film(path), 0, 0);
        Playback::overrideOptions({});
        if (!player) {
            std::fprintf(stderr, "libmpv did not start\n");
            std::exit(2);
        }
        window = std::make_unique<QWidget>();
        view = new VideoView(player.get(), window.get());
        view->setGeometry(0, 0, 960, 540);
        window->resize(960, 540);
        window->show();
        // begin() runs from the view's initializeGL: take its time from there.
        waitFor([&] { return player->started(); }, 10000);
        begun = benchSeconds();
    }
    ~Run()
    {
        if (player)
            player->shutdown();
        Playback::joinTeardowns();
    }
};

// Our first frame: begin() (loadfile) to the first paint that showed a frame.
double ourFirstFrame(const QString &path)
{
    Run run(path);
    if (!waitFor([&] { return run.view->frames() > 0; }, 20000))
        return -1;
    return benchSeconds() - run.begun;
}

// mpv's: from its first "Opening" of the file to "first video frame ... shown".
double mpvFirstFrame(const QString &path, QSize size = {960, 540})
{
    QProcess p;
    p.start("mpv", {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--ao=null", "--hwdec=auto-copy-safe",
                    QStringLiteral("--geometry=%1x%2").arg(size.width()).arg(size.height()), "--msg-time", "-v",
                    "--length=0.5", path});
    p.waitForFinished(60000);
    const QString log = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    static const QRegularExpression stamp(QStringLiteral("^\\[\\s*([0-9.]+)\\]"));
    double opening = -1, shown = -1;
    for (const QString &line : log.split('\n')) {
        const auto m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        if (opening < 0 && line.contains("] Opening "))
            opening = m.captured(1).toDouble();
        if (shown < 0 && line.contains("first video frame after restart shown"))
            shown = m.captured(1).toDouble();
    }
    return opening >= 0 && shown >= 0 ? shown - opening : -1;
}

// CPU seconds per second over 5 s of playback, after 1 s to settle.
double ourCpu(const QString &path)
{
    Run run(path);
    waitFor([&] { return run.player->position() > 1.0; }, 20000);
    const double cpu0 = processCpuSeconds(getpid()), t0 = benchSeconds();
    const qint64 paints = run.view->paints(), frames = run.view->frames();
    const double drops = run.player->number("frame-drop-count");
    const auto threads0 = threadCpu(getpid());
    pump(5000);
    const double elapsed = benchSeconds() - t0;
    printThreadShares("ours", threads0, threadCpu(getpid()), elapsed);
    std::printf("steady playback: %.1f paints/s, %.1f new frames/s, %g dropped by libmpv\n",
                (run.view->paints() - paints) / elapsed, (run.view->frames() - frames) / elapsed,
                run.player->number("frame-drop-count") - drops);
    return (processCpuSeconds(getpid()) - cpu0) / elapsed;
}

double mpvCpu(const QString &path, QSize size = {960, 540})
{
    // A script that reports mpv's dropped and late frames when it quits: the
    // baseline must show every frame too.
    const QString script = g_dir + "/drops.lua";
    QFile lua(script);
    if (lua.open(QIODevice::WriteOnly))
        lua.write("local drops, late = -1, -1\n"
                  "mp.observe_property('frame-drop-count', 'number', function(_, v) drops = v or drops end)\n"
                  "mp.observe_property('vo-delayed-frame-count', 'number', function(_, v) late = v or late end)\n"
                  "mp.register_event('shutdown', function()\n"
                  "  io.stderr:write(string.format('drops %d %d\\n', drops, late))\n"
                  "end)\n");
    lua.close();
    QProcess p;
    // The options our player sets that change the work done: stereo output, no
    // on-screen controller, no OSD.
    p.start("mpv", {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--ao=null", "--hwdec=auto-copy-safe",
                    "--audio-channels=stereo", "--osc=no", "--osd-level=0", "--script=" + script,
                    QStringLiteral("--geometry=%1x%2").arg(size.width()).arg(size.height()), "--really-quiet",
                    "--start=0", "--length=8", path});
    p.waitForStarted();
    QThread::msleep(1500);
    const double cpu0 = processCpuSeconds(pid_t(p.processId())), t0 = benchSeconds();
    const auto threads0 = threadCpu(pid_t(p.processId()));
    QThread::msleep(5000);
    const double share = (processCpuSeconds(pid_t(p.processId())) - cpu0) / (benchSeconds() - t0);
    printThreadShares("mpv", threads0, threadCpu(pid_t(p.processId())), benchSeconds() - t0);
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
    const QRegularExpression drops(QStringLiteral("drops (-?\\d+) (-?\\d+)"));
    if (const auto m = drops.match(QString::fromUtf8(p.readAllStandardError())); m.hasMatch())
        std::printf("mpv: %s dropped, %s late\n", qPrintable(m.captured(1)), qPrintable(m.captured(2)));
    return share;
}

// What Qt's composition of an OpenGL widget costs alone: an empty widget of
// the view's size and format, repainted at the video's frame rate. Each repaint
// makes Qt draw the widget's texture and the window's raster layer into the
// window, whatever the widget drew.
class EmptyView : public QOpenGLWidget {
public:
    EmptyView(QWidget *parent) : QOpenGLWidget(parent)
    {
        setFormat(VideoView::surfaceFormat());
        setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    }
    qint64 paints = 0;

protected:
    void paintGL() override { ++paints; }
};

double composeCpu(double fps)
{
    QWidget window;
    auto *view = new EmptyView(&window);
    view->setGeometry(0, 0, 960, 540);
    window.resize(960, 540);
    window.show();
    QElapsedTimer clock;
    clock.start();
    qint64 due = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, view, [&] {
        if (const qint64 frame = qint64(clock.elapsed() * fps / 1000); frame > due) {
            due = frame;
            view->update();
        }
    });
    tick.start(1000 / 60);
    pump(1000);
    const double cpu0 = processCpuSeconds(getpid()), t0 = benchSeconds();
    const qint64 paints = view->paints;
    pump(5000);
    const double elapsed = benchSeconds() - t0;
    std::printf("empty widget: %.1f paints/s\n", (view->paints - paints) / elapsed);
    return (processCpuSeconds(getpid()) - cpu0) / elapsed;
}

// The same player and render functions in a plain OpenGL window: the frame goes
// straight to the window's framebuffer, with no widget composition after it.
class DirectWindow : public QOpenGLWindow {
public:
    explicit DirectWindow(Playback *player) : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), player_(player)
    {
        setFormat(VideoView::surfaceFormat());
        resize(960, 540);
        clock_.setTimerType(Qt::PreciseTimer);
        clock_.setInterval(1000 / 60);
        QObject::connect(&clock_, &QTimer::timeout, this, [this] {
            makeCurrent();
            if (renderer_ && mpv_render_context_update(renderer_) != 0)
                update();
        });
    }
    ~DirectWindow() override { release(); }
    void release()
    {
        clock_.stop();
        if (!renderer_)
            return;
        makeCurrent();
        mpv_render_context_free(renderer_);
        renderer_ = nullptr;
        doneCurrent();
    }
    qint64 paints = 0;

protected:
    void initializeGL() override
    {
        renderer_ = tarv_renderer(player_->handle());
        if (!renderer_)
            return;
        clock_.start();
        player_->begin();
    }
    void paintGL() override
    {
        if (!renderer_)
            return;
        ++paints;
        const qreal ratio = devicePixelRatio();
        tarv_draw(renderer_, int32_t(width() * ratio), int32_t(height() * ratio));
    }

private:
    Playback *player_;
    mpv_render_context *renderer_ = nullptr;
    QTimer clock_;
};

double directCpu(const QString &path)
{
    Playback::overrideOptions({{"ao", "null"}});
    std::unique_ptr<Playback> player = Playback::create(film(path), 0, 0);
    Playback::overrideOptions({});
    if (!player)
        return -1;
    double share = -1;
    {
        DirectWindow window(player.get());
        window.show();
        if (waitFor([&] { return player->position() > 1.0; }, 20000)) {
            const double cpu0 = processCpuSeconds(getpid()), t0 = benchSeconds();
            const qint64 paints = window.paints;
            const double drops = player->number("frame-drop-count");
            pump(5000);
            const double elapsed = benchSeconds() - t0;
            std::printf("plain GL window: %.1f paints/s, %g dropped by libmpv\n", (window.paints - paints) / elapsed,
                        player->number("frame-drop-count") - drops);
            share = (processCpuSeconds(getpid()) - cpu0) / elapsed;
        }
        window.release();
    }
    player->shutdown();
    Playback::joinTeardowns();
    return share;
}

// The real window showing the real player screen for a film played through the
// library, as the program does it.
struct ScreenRun {
    std::unique_ptr<LibraryWindow> window;
    Playback *player = nullptr;
    Cinema *cinema = nullptr;
    double begun = 0;

    explicit ScreenRun(const QString &path)
    {
        Playback::overrideOptions({{"ao", "null"}});
        window = std::make_unique<LibraryWindow>(Library::shared());
        window->resize(960, 600);
        window->show();
        waitFor([&] { return window->isVisible(); }, 5000);
        Library::shared().play(Url::fromPath(path));
        player = dynamic_cast<Playback *>(Library::shared().player().get());
        waitFor([&] { return player && player->started(); }, 10000);
        begun = benchSeconds();
        cinema = qobject_cast<Cinema *>(window->playerScreen());
        if (!player || !cinema) {
            std::fprintf(stderr, "the window shows no player screen\n");
            std::exit(2);
        }
    }
    ~ScreenRun()
    {
        Library::shared().stop(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window.reset();
        Playback::overrideOptions({});
        Playback::joinTeardowns();
    }
    // Bars hidden as they are after 3 s without input.
    void hideBars()
    {
        player->setLastMotion(Playback::Clock::now() - std::chrono::seconds(4));
        player->update();
        waitFor([&] { return cinema->barsOpacity() == 0; }, 3000);
        pump(300);
    }
};

struct ScreenFigures {
    double firstFrame = -1, cpu = -1, paused = -1;
    QSize size;
};

ScreenFigures screenFigures(const QString &path, bool cpuOnly)
{
    ScreenFigures out;
    double best = 1e9;
    for (int i = 0; i < (cpuOnly ? 0 : 3); ++i) {
        ScreenRun run(path);
        if (waitFor([&] { return run.cinema->view()->frames() > 0; }, 20000))
            best = std::min(best, benchSeconds() - run.begun);
    }
    out.firstFrame = best < 1e9 ? best : -1;

    ScreenRun run(path);
    out.size = run.cinema->size();
    waitFor([&] { return run.player->position() > 1.0; }, 20000);
    run.hideBars();
    const double cpu0 = processCpuSeconds(getpid()), t0 = benchSeconds();
    const qint64 frames = run.cinema->view()->frames();
    const auto threads0 = threadCpu(getpid());
    pump(5000);
    const double elapsed = benchSeconds() - t0;
    printThreadShares("screen", threads0, threadCpu(getpid()), elapsed);
    std::printf("player screen %dx%d: %.1f new frames/s, bars %s\n", out.size.width(), out.size.height(),
                (run.cinema->view()->frames() - frames) / elapsed, run.cinema->visibleBars() ? "shown" : "hidden");
    out.cpu = (processCpuSeconds(getpid()) - cpu0) / elapsed;

    // Paused, the bars then hidden as well (pausing shows them, and paused they
    // never hide by themselves).
    run.player->toggle();
    pump(300);
    run.player->setControls(false);
    waitFor([&] { return run.cinema->barsOpacity() == 0; }, 3000);
    pump(500);
    const double p0 = processCpuSeconds(getpid()), pt = benchSeconds();
    pump(5000);
    out.paused = (processCpuSeconds(getpid()) - p0) / (benchSeconds() - pt);
    return out;
}

// The picture's longest standstill in its first seconds: a local film started
// through the library in the real window, with sound through the session's
// sound server as the program plays it, from its first rendered frame on.
// TARV_BENCH_LOG=DIR keeps libmpv's log of each start there, BENCH_STARTS=N
// sets the number of starts, TARV_BENCH_MPV="hwdec=no;ao=null" tries other
// libmpv options.
struct StartStall {
    double worstMs = -1;     // over all starts
    double medianMs = -1;    // of the starts' own worst gaps
    int starts = 0;
};

StartStall startStalls(const QString &path, int starts, double seconds)
{
    std::vector<double> worst;
    const QString logs = qEnvironmentVariable("TARV_BENCH_LOG");
    for (int i = 0; i < starts; ++i) {
        QMap<QString, QString> options;
        if (!logs.isEmpty()) {
            QDir().mkpath(logs);
            options.insert("log-file", QStringLiteral("%1/start-%2.log").arg(logs).arg(i));
            options.insert("msg-level", "all=v");
        }
        for (const QString &pair : qEnvironmentVariable("TARV_BENCH_MPV").split(';', Qt::SkipEmptyParts))
            if (const qsizetype eq = pair.indexOf('='); eq > 0)
                options.insert(pair.left(eq), pair.mid(eq + 1));
        Playback::overrideOptions(options);
        auto window = std::make_unique<LibraryWindow>(Library::shared());
        window->resize(960, 600);
        window->show();
        waitFor([&] { return window->isVisible(); }, 5000);
        // Every other start resumes where the one before it stopped, as a film
        // opened again does; the others start from the beginning.
        Library::shared().play(Url::fromPath(path), i % 2 == 0);
        Playback::overrideOptions({});
        auto *cinema = qobject_cast<Cinema *>(window->playerScreen());
        if (!cinema || !waitFor([&] { return cinema->view() && cinema->view()->frames() > 0; }, 30000)) {
            std::fprintf(stderr, "start %d showed no frame\n", i);
            Library::shared().stop(false);
            continue;
        }
        VideoView *view = cinema->view();
        qint64 frames = view->frames();
        const double first = benchSeconds();
        double last = first, gap = 0, at = 0;
        std::vector<double> times;
        while (benchSeconds() - first < seconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (const qint64 now = view->frames(); now != frames) {
                const double t = benchSeconds();
                if (t - last > gap) {
                    gap = t - last;
                    at = last - first;
                }
                if (times.size() < 12)
                    times.push_back((t - last) * 1000);
                last = t;
                frames = now;
            } else {
                QThread::usleep(200);
            }
        }
        // A picture that stopped for good stood still until the end of the span.
        if (benchSeconds() - last > gap) {
            gap = benchSeconds() - last;
            at = last - first;
        }
        std::printf("start %d: longest standstill %.0f ms from %.2f s after the first frame; %lld frames; first gaps:",
                    i, gap * 1000, at, qlonglong(view->frames()));
        for (const double t : times)
            std::printf(" %.0f", t);
        std::printf("\n");
        worst.push_back(gap * 1000);
        Library::shared().stop(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window.reset();
        Playback::joinTeardowns();
    }
    StartStall out;
    out.starts = int(worst.size());
    if (!worst.empty()) {
        std::sort(worst.begin(), worst.end());
        out.worstMs = worst.back();
        out.medianMs = worst[worst.size() / 2];
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    QTemporaryDir dir;
    g_dir = dir.path();
    // A library of the benchmark's own, never the user's.
    qputenv("TARV_TEST_ROOT", QFile::encodeName(g_dir + "/data"));
    Library::setSharedServices(withPlayer({}));
    Playback::warmSound(); // as the program does at its start

    // "bench_player cpu" measures the steady playback alone, "bench_player start"
    // the standstills after the first frame alone.
    const bool cpuOnly = argc > 1 && QByteArray(argv[1]) == "cpu";
    const bool startOnly = argc > 1 && QByteArray(argv[1]) == "start";

    if (!cpuOnly) {
        // A film at the view's own size with stereo sound, so that neither the
        // scaling nor the decoding is what holds the picture up.
        const QString film = make("start.mp4", {"-f", "lavfi", "-i", "testsrc2=size=960x540:rate=24:duration=20",
                                                "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-ac", "2",
                                                "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                                "-g", "48", "-c:a", "aac", "-shortest"});
        const int starts = qEnvironmentVariableIntValue("BENCH_STARTS");
        const StartStall stall = startStalls(film, starts > 0 ? starts : startOnly ? 12 : 6, 3.0);
        benchFigure("start_stall_ms", stall.worstMs, "ms");
        benchFigure("start_stall_median_ms", stall.medianMs, "ms");
        if (startOnly)
            return 0;
    }

    std::printf("generating media...\n");
    const QString hd = make("hd.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=12",
                                       "-f", "lavfi", "-i", "sine=duration=12", "-c:v", "libx264", "-preset",
                                       "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});


    // First frame: best of three each, alternating.
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < (cpuOnly ? 0 : 3); ++i) {
        if (const double t = ourFirstFrame(hd); t >= 0)
            ours = std::min(ours, t);
        if (const double t = mpvFirstFrame(hd); t >= 0)
            theirs = std::min(theirs, t);
    }
    if (!cpuOnly) {
        benchFigure("first_frame", ours * 1000, "ms");
        benchFigure("first_frame_mpv", theirs * 1000, "ms");
        benchFigure("first_frame_ratio", ours / theirs, "x");
    }

    const double cpu = ourCpu(hd), cpuMpv = mpvCpu(hd);
    benchFigure("cpu_1080p", cpu * 100, "%");
    benchFigure("cpu_1080p_mpv", cpuMpv * 100, "%");
    benchFigure("cpu_1080p_ratio", cpu / cpuMpv, "x");
    // Where the difference goes: Qt's composition of the widget alone, our share
    // without it, and the same render functions in a plain GL window.
    const double compose = composeCpu(30);
    benchFigure("cpu_widget_compose_30fps", compose * 100, "%");
    benchFigure("cpu_1080p_less_compose_ratio", (cpu - compose) / cpuMpv, "x");
    if (const double direct = directCpu(hd); direct >= 0) {
        benchFigure("cpu_1080p_glwindow", direct * 100, "%");
        benchFigure("cpu_1080p_glwindow_ratio", direct / cpuMpv, "x");
    }

    // The player screen in the real window, bars hidden, against mpv at the
    // picture's size.
    const ScreenFigures screen = screenFigures(hd, cpuOnly);
    const double screenMpv = mpvCpu(hd, screen.size);
    benchFigure("player_screen_cpu", screen.cpu / screenMpv, "x");
    benchFigure("player_screen_cpu_share", screen.cpu * 100, "%");
    benchFigure("player_screen_cpu_mpv", screenMpv * 100, "%");
    if (!cpuOnly) {
        double mpvFirst = 1e9;
        for (int i = 0; i < 3; ++i)
            if (const double t = mpvFirstFrame(hd, screen.size); t >= 0)
                mpvFirst = std::min(mpvFirst, t);
        benchFigure("player_screen_first_frame", screen.firstFrame / mpvFirst, "x");
        benchFigure("player_screen_first_frame_ms", screen.firstFrame * 1000, "ms");
    }
    benchFigure("player_screen_paused_cpu", screen.paused * 100, "%");
    if (cpuOnly)
        return 0;

    {
        Run run(hd);
        waitFor([&] { return run.player->position() > 1.0; }, 20000);
        run.player->toggle();
        pump(500);
        const qint64 before = run.view->paints();
        pump(3000);
        benchFigure("paused_repaints_3s", double(run.view->paints() - before), "count");

        // The stop as the main thread sees it: the render context is freed there,
        // the core is destroyed in the background.
        const double t0 = benchSeconds();
        run.player->shutdown();
        benchFigure("stop_main_thread", (benchSeconds() - t0) * 1000, "ms");
        const double t1 = benchSeconds();
        Playback::joinTeardowns(std::chrono::seconds(10));
        benchFigure("stop_background", (benchSeconds() - t1) * 1000, "ms");
    }

    {
        const QString out = g_dir + "/thumb.jpg";
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            QFile::remove(out);
            const double t0 = benchSeconds();
            tarv_thumbnail(hd.toUtf8().constData(), out.toUtf8().constData());
            best = std::min(best, benchSeconds() - t0);
        }
        benchFigure("thumbnail_1080p", best * 1000, "ms");
        if (!QFileInfo::exists(out))
            std::printf("thumbnail was not written\n");
    }
    return 0;
}
