// The transfer engine against aria2c on the same loopback content server in the
// same run. The server runs in a child process (this program with "serve"), so
// the CPU and memory figures are the engine's alone. Each connection is limited
// to R = 4 MB/s with 20 ms of head latency; the file is synthetic (each byte a
// function of its offset), so no file of gigabytes is stored on the server side.
//
// The whole-file download runs alone, and again with as many busy loops
// as cores beside both downloaders (cloud_cpu_vs_aria2c_loaded), in mirrored
// turns of each (see whole()): CPU per MB is
// ours over aria2c's in the same run, so the ratio holds from one machine to
// the next where the absolute figure does not.
#include "app/PelluMain.h"
#include "BenchUtil.h"

#include "cloud/QClock.h"
#include "cloud/QJob.h"
#include "cloud/QStream.h"
#include "fakes/FakeCdn.h"
#include "library/AppData.h"
#include "platform/Http.h"
#include "platform/PrefStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <mpv/client.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr double R = 4000000;  // bytes per second per connection
constexpr int kLatencyMs = 20; // head latency
constexpr int64_t GiB = 1024LL * 1024 * 1024;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The content server child: prints its port, serves until killed.
int serve(int argc, char **argv)
{
    if (argc < 8)
        return 2;
    TestCert cert{argv[2], argv[3], argv[4]};
    const int64_t size = std::atoll(argv[5]);
    const double total = std::atof(argv[6]);
    const QString content = QString::fromLocal8Bit(argv[7]);
    FakeCdn cdn(cert, size, 120);
    if (content != QLatin1String("-"))
        cdn.setContent(readAll(content));
    cdn.setRates(R, total);
    cdn.setHeadLatencyMs(kLatencyMs);
    if (!cdn.start())
        return 1;
    std::printf("%d\n", cdn.port());
    std::fflush(stdout);
    // Sent bytes on request: one line on stdin asks for the counter.
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
        std::printf("%lld\n", (long long)cdn.bytesSent());
        std::fflush(stdout);
    }
    return 0;
}

struct Server {
    QProcess process;
    int port = 0;
    bool start(const TestCert &cert, int64_t size, double total, const QString &content = QStringLiteral("-"))
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {"serve", cert.caFile, cert.certFile, cert.keyFile, QString::number(size), QString::number(total), content});
        if (!process.waitForReadyRead(20000))
            return false;
        port = process.readLine().trimmed().toInt();
        return port > 0;
    }
    int64_t sent()
    {
        process.write("?\n");
        process.waitForBytesWritten(1000);
        while (!process.canReadLine())
            if (!process.waitForReadyRead(5000))
                return -1;
        return process.readLine().trimmed().toLongLong();
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times a thread gave up the processor (waiting, or taken off by the scheduler).
double switches(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_nvcsw + u.ru_nivcsw);
}

// Busy loops beside the downloaders, one per core, in child processes of their
// own (so their time is in neither downloader's figure); ended and reaped when
// the value goes.
struct Load {
    std::vector<pid_t> pids;
    explicit Load(int n)
    {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile uint64_t x = 0;
                for (;;)
                    x = x + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Load()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
};

QString g_dir;
int g_files = 0;

QMedia media(int64_t size)
{
    return QMedia{QStringLiteral("bench-%1").arg(++g_files), size, QStringLiteral("bench.bin"), std::nullopt,
                  QStringLiteral("0"), std::nullopt, std::nullopt};
}

void route(const TestCert &cert, int port)
{
    Http::setTestRoute({cert.caFile, {QStringLiteral("cdn.quark.cn:443:127.0.0.1:%1").arg(port)}});
}

QProvider provider()
{
    return [](const QMedia &) { return DownloadRequest{"https://cdn.quark.cn/bench", {"Accept-Encoding: identity"}}; };
}

void removeCache(const QMedia &m) { QDir(QFileInfo(m.file().path()).path()).removeRecursively(); }

// Downloads the whole file; returns the seconds taken (0 on failure).
double download(QJob &job, int64_t size)
{
    const double t0 = benchSeconds();
    job.start(false);
    while (!job.progress().complete()) {
        if (job.progress().issue) {
            std::fprintf(stderr, "download failed: %s\n", job.progress().issue->toUtf8().constData());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)size;
    return benchSeconds() - t0;
}

// Server bytes per second over the last `window` seconds of `seconds`, sampled.
struct Sampler {
    std::vector<std::pair<double, int64_t>> points;
    void add(double t, int64_t bytes) { points.emplace_back(t, bytes); }
    double rateOver(double window) const
    {
        if (points.size() < 2)
            return 0;
        const auto &last = points.back();
        for (auto it = points.rbegin(); it != points.rend(); ++it)
            if (last.first - it->first >= window)
                return double(last.second - it->second) / (last.first - it->first);
        return double(last.second - points.front().second) / (last.first - points.front().first);
    }
    // The best window of this length anywhere in the run.
    double bestOver(double window) const
    {
        double best = 0;
        for (size_t i = 0; i < points.size(); ++i)
            for (size_t j = i + 1; j < points.size(); ++j)
                if (points[j].first - points[i].first >= window) {
                    best = std::max(best, double(points[j].second - points[i].second) / (points[j].first - points[i].first));
                    break;
                }
        return best;
    }
};

double aria2(const TestCert &cert, Server &server, int64_t size, Sampler &sampler)
{
    const QString out = g_dir + "/aria2";
    QDir().mkpath(out);
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    const double t0 = benchSeconds();
    p.start(QStringLiteral("aria2c"),
            {"-x", "16", "-s", "16", "-k", "2M", "--file-allocation=none", "--ca-certificate=" + cert.caFile,
             "--check-certificate=true", "-d", out, "-o", "bench.bin", "--allow-overwrite=true",
             "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0",
             "--show-console-readout=false", QStringLiteral("https://127.0.0.1:%1/bench").arg(server.port)});
    if (!p.waitForStarted(5000)) {
        std::fprintf(stderr, "aria2c did not start\n");
        return 0;
    }
    const int64_t base = server.sent();
    while (!p.waitForFinished(250))
        sampler.add(benchSeconds() - t0, server.sent() - base);
    const double seconds = benchSeconds() - t0;
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                    && QFileInfo(out + "/bench.bin").size() == size;
    QDir(out).removeRecursively();
    if (!ok) {
        std::fprintf(stderr, "aria2c failed (%d)\n", p.exitCode());
        return 0;
    }
    return seconds;
}

void setParallelism(int n) { Preferences::store().set(QStringLiteral("quarkParallelism"), n); }

// Runs a fresh job (automatic or fixed) on a file of `size` bytes for `seconds`,
// sampling the server into `sampler`, then removes its cache; returns the job's
// slot count at the end.
int runFor(int64_t size, Server &server, double seconds, Sampler &sampler)
{
    const QMedia m = media(size);
    int slotsNow = 0;
    {
        QJob job(m, provider());
        const double t0 = benchSeconds();
        const int64_t base = server.sent();
        job.start(false);
        while (benchSeconds() - t0 < seconds && !job.progress().complete() && !job.progress().issue) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            sampler.add(benchSeconds() - t0, server.sent() - base);
        }
        if (job.progress().issue)
            std::fprintf(stderr, "job failed: %s\n", job.progress().issue->toUtf8().constData());
        slotsNow = job.stateForTesting().slotCount;
        job.pause();
    }
    removeCache(m);
    return slotsNow;
}

// Time from loading a URL to libmpv's first decoded frame (playback restart).
double firstFrame(const std::string &url, const std::shared_ptr<QJob> &job, const TestCert &cert)
{
    mpv_handle *mpv = mpv_create();
    for (const auto &[k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"config", "no"}, {"ytdl", "no"},
                               {"cache", "yes"}, {"demuxer-max-bytes", "48MiB"}, {"cache-pause-wait", "2"}})
        mpv_set_option_string(mpv, k, v);
    mpv_set_option_string(mpv, "tls-ca-file", cert.caFile.toLocal8Bit().constData());
    mpv_set_option_string(mpv, "tls-verify", "yes");
    if (mpv_initialize(mpv) < 0)
        return -1;
    if (job && !registerQuark(mpv, job))
        return -1;
    const double t0 = benchSeconds();
    if (job)
        job->start(true);
    const char *cmd[] = {"loadfile", url.c_str(), nullptr};
    mpv_command(mpv, cmd);
    double result = -1;
    while (benchSeconds() - t0 < 30) {
        mpv_event *e = mpv_wait_event(mpv, 1);
        if (e->event_id == MPV_EVENT_PLAYBACK_RESTART) {
            result = benchSeconds() - t0;
            break;
        }
        if (e->event_id == MPV_EVENT_END_FILE)
            break;
    }
    mpv_terminate_destroy(mpv);
    return result;
}

// Whole downloads by aria2c (when `aria`) and by ours at 16, in the order
// aria2c, ours, ours, aria2c: the machine drifts over a minute (other tenants,
// the host's own load), and the mirrored order gives both sides the same share
// of it. Rates and CPU milliseconds per MB are each side's mean over its turns.
struct Whole {
    double ariaRate = 0, ariaCpu = 0, rate = 0, cpu = 0;
};

Whole whole(const TestCert &cert, Server &server, int64_t size, bool aria, Sampler &ariaSamples)
{
    Whole w;
    const double mb = double(size) / 1e6;
    int ariaTurns = 0, ourTurns = 0;
    auto ariaTurn = [&] {
        // aria2c's own time: what the children that ended during its run used.
        Sampler samples;
        const double before = cpuSeconds(RUSAGE_CHILDREN), switched = switches(RUSAGE_CHILDREN);
        const double ariaSeconds = aria2(cert, server, size, samples);
        const double ariaCpu = cpuSeconds(RUSAGE_CHILDREN) - before;
        if (ariaSeconds <= 0)
            return false;
        std::printf("aria2c: %.1f s, %.1f MB/s overall, %.1f MB/s best 10 s, %.2f ms CPU per MB, %.1f switches per MB\n",
                    ariaSeconds, double(size) / ariaSeconds / 1e6, samples.bestOver(10) / 1e6, ariaCpu * 1000 / mb,
                    (switches(RUSAGE_CHILDREN) - switched) / mb);
        if (samples.bestOver(10) > ariaSamples.bestOver(10))
            ariaSamples = samples;
        w.ariaRate += double(size) / ariaSeconds;
        w.ariaCpu += ariaCpu * 1000 / mb;
        ++ariaTurns;
        return true;
    };
    auto ourTurn = [&] {
        setParallelism(16);
        const QMedia m = media(size);
        const double cpu0 = cpuSeconds(), switched = switches();
        double seconds = 0;
        {
            QJob job(m, provider());
            seconds = download(job, size);
        }
        const double cpu = (cpuSeconds() - cpu0) * 1000 / mb;
        // Less the bench's own polling of the job (every 20 ms).
        const double ourSwitches = std::max(0.0, switches() - switched - seconds * 50) / mb;
        removeCache(m);
        if (seconds <= 0)
            return false;
        std::printf("ours at 16: %.1f s, %.1f MB/s, %.2f ms CPU per MB, %.1f switches per MB\n", seconds,
                    double(size) / seconds / 1e6, cpu, ourSwitches);
        w.rate += double(size) / seconds;
        w.cpu += cpu;
        ++ourTurns;
        return true;
    };
    const bool ok = (!aria || ariaTurn()) && ourTurn() && ourTurn() && (!aria || ariaTurn());
    if (!ok)
        return Whole{};
    if (ariaTurns > 0) {
        w.ariaRate /= ariaTurns;
        w.ariaCpu /= ariaTurns;
    }
    w.rate /= ourTurns;
    w.cpu /= ourTurns;
    return w;
}

// 2. Automatic mode, long enough for the tuner to climb; the last 10 s.
RssPeakProbe *g_probe = nullptr;

void automatic(const TestCert &cert, Server &server, double ariaSteady)
{
    setParallelism(0);
    const int64_t big = 6 * GiB;
    server.process.kill();
    server.process.waitForFinished();
    Server wide;
    if (!wide.start(cert, big, 0))
        return;
    route(cert, wide.port);
    Sampler autoSamples;
    const int slotsNow = runFor(big, wide, 50, autoSamples);
    const double steady = autoSamples.rateOver(10);
    std::printf("ours automatic: %.1f MB/s over the last 10 s, %d slots\n", steady / 1e6, slotsNow);
    if (ariaSteady > 0)
        benchFigure("cloud_auto_steady_vs_aria2c", steady / ariaSteady, "x");
    if (g_probe)
        std::printf("%s", g_probe->text().c_str());
    benchFigure("cloud_rss_mib", benchPeakMiB(), "MiB");
}

QString makeClip()
{
    const QString path = g_dir + "/clip.mp4";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=20",
             "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-vf", "noise=alls=20:allf=t", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "48", "-b:v", "6M", "-maxrate", "6M", "-bufsize",
             "2M", "-c:a", "aac", "-shortest", "-movflags", "+faststart", path});
    p.waitForFinished(120000);
    return p.exitCode() == 0 ? path : QString();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc, argv);

    PelluMain::boundAllocator(); // as the program starts: the arenas would grow with the cores
    QTemporaryDir tmp(QDir::tempPath() + "/tarv-bench-cloud-XXXXXX");
    g_dir = tmp.path();
    qputenv("TARV_TEST_ROOT", (g_dir + "/data").toLocal8Bit());
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const TestCert cert = makeTestCert({QStringLiteral("cdn.quark.cn")}, g_dir);
    const double began = benchSeconds();
    bool cpuOnly = false;
    // BENCH_PEAK=1: what the resident peak is made of (a sampling thread, whose
    // own time would count in the CPU figures).
    std::unique_ptr<RssPeakProbe> probe;
    if (qEnvironmentVariableIsSet("BENCH_PEAK")) {
        const RssPeakProbe::Sample s = RssPeakProbe::now();
        std::printf("resident at the start %.1f MiB: anonymous %.1f, files %.1f\n", s.rss, s.anon, s.file);
        std::fflush(stdout);
        probe = std::make_unique<RssPeakProbe>();
    }
    g_probe = probe.get();

    // 1. Whole 1 GiB file: aria2c with 16 connections, ours fixed at 16.
    {
        const int64_t size = GiB;
        Server server;
        if (!server.start(cert, size, 0)) {
            std::fprintf(stderr, "server did not start\n");
            return 1;
        }
        route(cert, server.port);
        // "bench_cloud ours" leaves aria2c out (for profiling the engine alone).
        const bool ours = argc > 1 && std::strcmp(argv[1], "ours") == 0;
        // "bench_cloud cpu": the CPU figures alone (this run and the loaded one).
        cpuOnly = argc > 1 && std::strcmp(argv[1], "cpu") == 0;
        // "bench_cloud memory": the resident peak alone (ours at 16, then automatic).
        const bool memoryOnly = argc > 1 && std::strcmp(argv[1], "memory") == 0;
        Sampler ariaSamples;
        const Whole alone = whole(cert, server, size, !ours && !memoryOnly, ariaSamples);
        if (alone.ariaRate > 0)
            benchFigure("cloud_vs_aria2c_16", alone.rate / alone.ariaRate, "x");
        benchFigure("cloud_cpu_ms_per_mb", alone.cpu, "ms");
        if (alone.ariaCpu > 0)
            benchFigure("cloud_cpu_vs_aria2c", alone.cpu / alone.ariaCpu, "x");
        if (ours)
            return 0;
        const double ariaSteady = ariaSamples.bestOver(10);
        if (!cpuOnly)
            automatic(cert, server, ariaSteady);
        if (memoryOnly)
            return 0;
    }

    // The whole file again, with every core busy beside both downloaders.
    {
        const int64_t size = GiB;
        Server server;
        if (!server.start(cert, size, 0))
            return 1;
        route(cert, server.port);
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        Sampler ariaSamples;
        Whole loaded;
        {
            Load load(cores);
            std::printf("with %d busy loops:\n", cores);
            loaded = whole(cert, server, size, true, ariaSamples);
        }
        benchFigure("cloud_cpu_ms_per_mb_loaded", loaded.cpu, "ms");
        if (loaded.ariaCpu > 0)
            benchFigure("cloud_cpu_vs_aria2c_loaded", loaded.cpu / loaded.ariaCpu, "x");
    }

    if (cpuOnly)
        return 0;

    // 3. A total limit of 48 MB/s on top: fixed 16, then automatic.
    {
        const int64_t size = 4 * GiB;
        Server server;
        if (!server.start(cert, size, 48e6))
            return 1;
        route(cert, server.port);
        setParallelism(16);
        Sampler fixed;
        runFor(size, server, 16, fixed);
        benchFigure("cloud_cap_fraction", fixed.rateOver(12) / 48e6, "x");
        setParallelism(0);
        Sampler autoCapped;
        const int slotsNow = runFor(size, server, 40, autoCapped);
        benchFigure("cloud_capped_auto_slots", slotsNow, "");
    }

    // 4. First byte of a cold playback job, and libmpv's first frame through the
    // stream protocol against the same file straight over https.
    {
        const QString clip = makeClip();
        const QByteArray bytes = readAll(clip);
        Server server;
        if (bytes.isEmpty() || !server.start(cert, bytes.size(), 0, clip))
            return 1;
        route(cert, server.port);
        {
            const QMedia m = media(bytes.size());
            auto job = std::make_shared<QJob>(m, provider());
            QJob::Reader reader;
            char buffer[4096];
            const double t0 = benchSeconds();
            job->start(true);
            const int64_t got = job->read(reader, buffer, sizeof buffer);
            const double ms = (benchSeconds() - t0) * 1000;
            if (got > 0 && std::memcmp(buffer, bytes.constData(), size_t(got)) == 0)
                benchFigure("cloud_first_byte", ms, "ms");
            job.reset();
            removeCache(m);
        }
        const std::string https = "https://127.0.0.1:" + std::to_string(server.port) + "/clip.mp4";
        const double direct = firstFrame(https, nullptr, cert);
        const QMedia m = media(bytes.size());
        auto job = std::make_shared<QJob>(m, provider());
        const double streamed = firstFrame("pelluquark://bench/clip.mp4", job, cert);
        job.reset();
        removeCache(m);
        std::printf("first frame: %.0f ms straight, %.0f ms through the stream protocol\n", direct * 1000,
                    streamed * 1000);
        if (direct > 0 && streamed > 0)
            benchFigure("stream_first_frame_vs_http", (streamed - direct) * 1000, "ms");
    }
    std::printf("whole run: %.0f s\n", benchSeconds() - began);
    return 0;
}
