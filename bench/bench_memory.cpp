// Memory over one session as a user has it, in a real window with the real
// player: a fresh start, a folder of 5,000 video files opened (scanned in the
// foreground, the whole wall scrolled through), that source removed again, then
// three films played one after another, back on the wall after each:
//   memory_fresh:   resident MiB once the first wall frame is painted
//   memory_scanned: resident MiB with the 5,000 films on the wall, all scrolled past
//   memory_removed: resident MiB after the source is removed
//   memory_after:   resident MiB at the end, back on the wall after the films
//   memory_heap:    heap in use at the end (malloc's own count), MiB
// The session's process starts as the program does (PelluMain::beforeApplication:
// the allocator's bound and the shared OpenGL context). What is bounded by
// design: the picture cache (64 MiB). BENCH_WRAP=heaptrack runs the session
// under heaptrack; BENCH_MAPS=1 prints the largest mappings, BENCH_MALLOC=1 the
// arenas, the threads and the resident kinds; BENCH_HOLD=MS keeps the session
// alive that long at its end (for a debugger).
#include "BenchCatalog.h"
#include "BenchUtil.h"

#include "fakes/FakeCatalogServer.h"

#include "app/Art.h"
#include "app/LibraryPage.h"
#include "app/LibraryWindow.h"
#include "app/PelluMain.h"
#include "widgets/Style.h"
#include "app/Wall.h"
#include "app/WallGrid.h"
#include "library/Library.h"
#include "platform/Http.h"
#include "player/LibraryWiring.h"
#include "player/Playback.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <string>
#include <vector>
#include <clocale>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <unistd.h>

namespace {

const int files = qEnvironmentVariableIntValue("BENCH_FILES") > 0 ? qEnvironmentVariableIntValue("BENCH_FILES") : 5000;

// Resident set size of this process now, in MiB (VmRSS).
double rssMiB() { return benchStatusMiB("VmRSS"); }

// The largest mappings by resident size, when BENCH_MAPS is set: where memory goes.
void maps(const char *when)
{
    if (qEnvironmentVariableIsEmpty("BENCH_MAPS"))
        return;
    const RssPeakProbe::Sample now = RssPeakProbe::now();
    std::printf("-- %s: %.1f MiB resident, %.1f MiB anonymous\n%s", when, now.rss, now.anon,
                RssPeakProbe::largestMappings(12).c_str());
    std::fflush(stdout);
}

// Each malloc arena's size and what of it is free, and the thread count, when
// BENCH_MALLOC is set: whether resident memory is in use or kept by the allocator.
void arenas(const char *when)
{
    if (qEnvironmentVariableIsEmpty("BENCH_MALLOC"))
        return;
    char *text = nullptr;
    size_t length = 0;
    FILE *f = open_memstream(&text, &length);
    if (!f)
        return;
    malloc_info(0, f);
    std::fclose(f);
    const QByteArray xml(text, qsizetype(length));
    std::free(text);
    QMap<QString, int> names; // the threads by name
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll().trimmed()).remove(QRegularExpression(QStringLiteral("[0-9]+$")))];
    }
    QStringList list;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        list << QStringLiteral("%1 ×%2").arg(it.key()).arg(it.value());
    double huge = 0;
    if (FILE *r = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, r))
            if (std::sscanf(line, "AnonHugePages: %lf kB", &huge) == 1)
                break;
        std::fclose(r);
    }
    std::printf("-- %s: anonymous %.1f MiB (%.0f MiB in huge pages), files %.1f MiB, shared %.1f MiB; threads %s\n", when,
                benchStatusMiB("RssAnon"), huge / 1024, benchStatusMiB("RssFile"), benchStatusMiB("RssShmem"),
                qPrintable(list.join(QStringLiteral(", "))));
    // <heap nr="N"> ... <total type="fast" .. size="F"/><total type="rest" .. size="R"/><system type="current" size="S"/>
    qsizetype at = 0;
    auto number = [&](const char *tag, qsizetype from, qsizetype to) -> double {
        const qsizetype t = xml.indexOf(tag, from);
        if (t < 0 || t > to)
            return 0;
        const qsizetype v = xml.indexOf("size=\"", t) + 6;
        return xml.mid(v, xml.indexOf('"', v) - v).toDouble() / (1024.0 * 1024.0);
    };
    while ((at = xml.indexOf("<heap nr=", at)) >= 0) {
        const qsizetype end = xml.indexOf("</heap>", at);
        const QByteArray nr = xml.mid(at + 10, xml.indexOf('"', at + 10) - at - 10);
        std::printf("   arena %s: %.1f MiB from the system (max %.1f), %.1f MiB of it free\n", nr.constData(),
                    number("<system type=\"current\"", at, end), number("<system type=\"max\"", at, end),
                    number("<total type=\"fast\"", at, end) + number("<total type=\"rest\"", at, end));
        at = end;
    }
    std::fflush(stdout);
}

double heapMiB()
{
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

void figure(const char *what, double value)
{
    std::printf("%s %.3f\n", what, value);
    std::fflush(stdout);
}

// Scrolls the wall from top to bottom a screen at a time, letting pictures come.
void scrollThrough(LibraryWindow *window)
{
    QScrollBar *bar = window->wall()->libraryPage()->scrollArea()->verticalScrollBar();
    bar->setValue(0);
    benchSettle(300);
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + bar->pageStep());
        benchSettle(40);
    }
    benchSettle(1500);
}

int session(const QString &media, const QStringList &films)
{
    Style::setUp();
    Library::setSharedServices(withPlayer({}));
    Library &lib = Library::shared();
    auto *window = new LibraryWindow(lib);
    window->resize(1150, 740);
    window->show();
    benchSettle(1500);
    figure("fresh", rssMiB());

    const Url root = Url::fromPath(media, true);
    lib.open({root});
    if (!benchUntil([&] { return lib.db().titles.size() >= files && lib.scanning().isEmpty(); }, qEnvironmentVariableIntValue("BENCH_FILES") > 0 ? 20000 : 300000)) {
        std::printf("the scan did not finish (%lld films, %lld scanning, message %s)\n", (long long)lib.db().titles.size(),
                    (long long)lib.scanning().size(), qPrintable(lib.message().value_or(QString())));
        return 1;
    }
    benchSettle(500);
    scrollThrough(window);
    figure("scanned", rssMiB());
    maps("scanned");
    arenas("scanned");
    figure("art", ArtCache::shared().bytes() / (1024.0 * 1024.0));
    figure("pictures", ArtCache::shared().size());
    figure("decoded", ArtJobs::shared().ran());

    lib.removeSource(root);
    benchUntil([&] { return lib.db().titles.size() < files; }, 30000);
    benchSettle(2000);
    figure("removed", rssMiB());

    for (const QString &path : films) {
        lib.open({Url::fromPath(path)});
        if (!benchUntil([&] { return lib.player() && lib.player()->loaded(); }, 30000)) {
            std::printf("%s did not load\n", qPrintable(path));
            return 1;
        }
        benchSettle(2500);
        lib.stop(false);
        benchUntil([&] { return !lib.player() && window->wall(); }, 10000);
        benchSettle(1000);
    }
    Playback::joinTeardowns();
    benchSettle(3000);
    figure("after", rssMiB());
    maps("after");
    arenas("after");
    figure("heap", heapMiB());
    if (qEnvironmentVariableIsSet("BENCH_HOLD")) { // for a debugger to look at the threads
        std::fprintf(stderr, "holding, pid %d\n", int(::getpid()));
        benchSettle(qEnvironmentVariableIntValue("BENCH_HOLD"));
    }
    figure("art-end", ArtCache::shared().bytes() / (1024.0 * 1024.0));
    malloc_trim(0);
    figure("trimmed", rssMiB());
    delete window;
    return 0;
}

double field(const QByteArray &out, const QByteArray &name)
{
    const int at = out.indexOf('\n' + name + ' ');
    if (at < 0)
        return -1;
    const int from = at + name.size() + 2;
    return out.mid(from, out.indexOf('\n', from) - from).trimmed().toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && QByteArray(argv[1]) == "--run") {
        // As the program starts: its shared OpenGL context, made with the
        // application object, is resident from the first frame on.
        PelluMain::beforeApplication();
        QApplication app(argc, argv);
        setlocale(LC_NUMERIC, "C");
        QStringList films;
        for (int i = 3; i < argc; ++i)
            films << QString::fromLocal8Bit(argv[i]);
        return session(QString::fromLocal8Bit(argv[2]), films);
    }

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/data");
    QDir().mkpath(root);
    qputenv("TARV_TEST_ROOT", root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toLocal8Bit());
    QCoreApplication app(argc, argv);

    // One 2-second video, linked 5,000 times in 50 folders, and three films to play.
    const QString media = dir.path() + QStringLiteral("/media");
    const QString sample = dir.path() + QStringLiteral("/sample.mp4");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi",
                                            "-i", "sine=frequency=440", "-t", "2", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                            "-y", sample});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        std::printf("ffmpeg failed\n");
        return 1;
    }
    for (int i = 0; i < files; ++i) {
        const QString folder = media + QStringLiteral("/Folder %1").arg(i / 100, 2, 10, QLatin1Char('0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        const QString name = folder + QStringLiteral("/Film %1 (%2).mp4").arg(i, 4, 10, QLatin1Char('0')).arg(1950 + i % 70);
        if (::link(QFile::encodeName(sample).constData(), QFile::encodeName(name).constData()) != 0)
            QFile::copy(sample, name);
    }
    QStringList films;
    QDir().mkpath(dir.path() + QStringLiteral("/play"));
    const int plays = qEnvironmentVariableIntValue("BENCH_PLAYS") > 0 ? qEnvironmentVariableIntValue("BENCH_PLAYS") : 3;
    for (int i = 0; i < plays; ++i) {
        films << dir.path() + QStringLiteral("/play/Played %1.mp4").arg(i);
        QFile::copy(sample, films.last());
    }

    // The catalog service the automatic matching talks to: a loopback one that
    // knows none of these films, so nothing reaches the public service.
    FakeCatalogServer catalog(dir.path() + QStringLiteral("/tls"), 8);
    benchEmptyCatalog(catalog, 40);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--run"), media};
    args += films;
    const QByteArray wrap = qgetenv("BENCH_WRAP");
    if (wrap.isEmpty()) {
        child.start(QCoreApplication::applicationFilePath(), args);
    } else {
        args.prepend(QCoreApplication::applicationFilePath());
        child.start(QString::fromLocal8Bit(wrap), args);
    }
    child.waitForFinished(900000);
    const QByteArray out = '\n' + child.readAllStandardOutput();
    std::printf("%s", out.constData() + 1);
    benchFigure("memory_fresh", field(out, "fresh"), "MiB");
    benchFigure("memory_scanned", field(out, "scanned"), "MiB");
    benchFigure("memory_removed", field(out, "removed"), "MiB");
    benchFigure("memory_after", field(out, "after"), "MiB");
    benchFigure("memory_heap", field(out, "heap"), "MiB");
    return child.exitCode();
}
