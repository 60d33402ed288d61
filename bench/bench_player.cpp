// The player engine against the mpv command-line player, on the same generated
// files in the same run: time to the first rendered frame, CPU share of steady
// 1080p playback, repaints while paused, thumbnail extraction, and the main
// thread's part of a stop. Needs an X display with OpenGL (Xvfb + Mesa will do).
#include "BenchUtil.h"

#include "player/Playback.h"
#include "player/VideoView.h"
#include "player/render/Render.h"

#include <QApplication>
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

#include <clocale>
#include <cstdio>
#include <ctime>
#include <functional>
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

struct Run {
    std::unique_ptr<Playback> player;
    std::unique_ptr<QWidget> window;
    VideoView *view = nullptr;
    double begun = 0;

    explicit Run(const QString &path)
    {
        Playback::overrideOptions({{"ao", "null"}});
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
double mpvFirstFrame(const QString &path)
{
    QProcess p;
    p.start("mpv", {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--ao=null", "--hwdec=auto-copy-safe",
                    "--geometry=960x540", "--msg-time", "-v", "--length=0.5", path});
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
    pump(5000);
    const double elapsed = benchSeconds() - t0;
    std::printf("steady playback: %.1f paints/s, %.1f new frames/s, %g dropped by libmpv\n",
                (run.view->paints() - paints) / elapsed, (run.view->frames() - frames) / elapsed,
                run.player->number("frame-drop-count"));
    return (processCpuSeconds(getpid()) - cpu0) / elapsed;
}

double mpvCpu(const QString &path)
{
    QProcess p;
    p.start("mpv", {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--ao=null", "--hwdec=auto-copy-safe",
                    "--geometry=960x540", "--really-quiet", "--start=0", "--length=8", path});
    p.waitForStarted();
    QThread::msleep(1500);
    const double cpu0 = processCpuSeconds(pid_t(p.processId())), t0 = benchSeconds();
    QThread::msleep(5000);
    const double share = (processCpuSeconds(pid_t(p.processId())) - cpu0) / (benchSeconds() - t0);
    p.kill();
    p.waitForFinished();
    return share;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    QTemporaryDir dir;
    g_dir = dir.path();

    std::printf("generating media...\n");
    const QString hd = make("hd.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=12",
                                       "-f", "lavfi", "-i", "sine=duration=12", "-c:v", "libx264", "-preset",
                                       "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});

    // First frame: best of three each, alternating.
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < 3; ++i) {
        if (const double t = ourFirstFrame(hd); t >= 0)
            ours = std::min(ours, t);
        if (const double t = mpvFirstFrame(hd); t >= 0)
            theirs = std::min(theirs, t);
    }
    benchFigure("first_frame", ours * 1000, "ms");
    benchFigure("first_frame_mpv", theirs * 1000, "ms");
    benchFigure("first_frame_ratio", ours / theirs, "x");

    const double cpu = ourCpu(hd), cpuMpv = mpvCpu(hd);
    benchFigure("cpu_1080p", cpu * 100, "%");
    benchFigure("cpu_1080p_mpv", cpuMpv * 100, "%");
    benchFigure("cpu_1080p_ratio", cpu / cpuMpv, "x");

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
