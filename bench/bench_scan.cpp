// The folder scan against find(1) and fdfind (a parallel walker) over the same
// generated tree, and the main thread while a large scan's result is merged.
//
//   bench_scan              generate ~100,000 entries, check all see the same videos,
//                           print scan_ms, find_ms, fdfind_ms, scan_vs_find, scan_vs_fdfind;
//                           then the merge figures below
//   bench_scan merge        only the merge figures: a folder of 200,000 videos opened
//                           in the real window showing the wall (needs a display):
//                           scan_200k_main_stall_ms, the main thread's longest stall
//                           from the request until the wall shows the films (target
//                           100 ms), and scan_200k_rescan_stall_ms, the same for a
//                           background rescan of the unchanged folder
//   bench_scan --list DIR   scan DIR and print one JSON line per film with its names
#include "BenchCatalog.h"
#include "BenchUtil.h"

#include "app/LibraryPage.h"
#include "app/LibraryWindow.h"
#include "widgets/Style.h"
#include "app/Wall.h"
#include "library/AppData.h"
#include "library/Library.h"
#include "library/Scan.h"
#include "platform/Json.h"
#include "player/LibraryWiring.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <clocale>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int entries = 0;

void makeFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0) {
        std::perror(qPrintable(path));
        std::exit(2);
    }
    ++entries;
}

void makeFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(qPrintable(path));
        std::exit(2);
    }
    ::close(fd);
    ++entries;
}

// 2,000 show folders of 50 entries each: two seasons of ten videos in mixed
// extensions and letter cases, subtitles, posters, an extras folder, a hidden
// file and a hidden folder with videos; every third show has a Chinese name.
void generate(const QString &root)
{
    static const char *exts[] = {"mkv", "MP4", "avi", "Mkv", "ts", "m2ts", "WEBM", "mov", "rmvb", "flv"};
    for (int s = 0; s < 2000; ++s) {
        const QString name = s % 3 == 0 ? QString::fromUtf8("第%1部 剧集").arg(s, 4, 10, QChar('0'))
                                        : QString("Show %1").arg(s, 4, 10, QChar('0'));
        const QString show = root + "/" + name;
        makeFolder(show);
        for (int season = 1; season <= 2; ++season) {
            const QString folder = show + QString("/Season %1").arg(season);
            makeFolder(folder);
            for (int e = 1; e <= 10; ++e)
                makeFile(folder + QString("/%1 S%2E%3.%4").arg(name).arg(season, 2, 10, QChar('0')).arg(e, 2, 10, QChar('0')).arg(exts[(s + e) % 10]));
            for (int e = 1; e <= 5; ++e)
                makeFile(folder + QString("/%1 S%2E%3.srt").arg(name).arg(season, 2, 10, QChar('0')).arg(e, 2, 10, QChar('0')));
            makeFile(folder + QString("/%1 S%2E01.jpg").arg(name).arg(season, 2, 10, QChar('0')));
            makeFile(folder + QString("/%1 S%2E02.png").arg(name).arg(season, 2, 10, QChar('0')));
        }
        makeFile(show + "/poster.jpg");
        makeFile(show + "/folder.jpg");
        makeFile(show + "/.DS_Store");
        makeFolder(show + "/.hidden");
        for (int i = 1; i <= 3; ++i)
            makeFile(show + QString("/.hidden/secret %1.mkv").arg(i));
        makeFile(show + "/readme.txt");
        makeFile(show + "/sample.MOV");
        makeFolder(show + "/Extras");
        makeFile(show + "/Extras/Making of.mkv");
        makeFile(show + "/Extras/Making of.png");
        makeFile(show + "/Extras/notes.txt");
    }
}

QStringList findArguments(const QString &root)
{
    // Non-hidden regular files under no hidden folder, whose extension in lower case
    // is one of the video formats. One case-blind regular expression in the C locale
    // is find's fastest way to say that (21 -iname tests under a UTF-8 locale take
    // three times as long), so the baseline is not made slow on purpose.
    QStringList formats = ::formats().values();
    formats.sort();
    return {root, "-mindepth", "1", "-name", ".*", "-prune", "-o", "-type", "f", "-regextype", "posix-extended",
            "-iregex", ".*\\.(" + formats.join('|') + ")", "-print"};
}

QByteArray runFind(const QStringList &args)
{
    QProcess find;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C");
    find.setProcessEnvironment(env);
    find.start("find", args);
    if (!find.waitForFinished(600000) || find.exitStatus() != QProcess::NormalExit || find.exitCode() != 0) {
        std::fprintf(stderr, "find failed: %s\n", find.readAllStandardError().constData());
        std::exit(1);
    }
    return find.readAllStandardOutput();
}

// The same question for fdfind: regular files with one of the extensions (fd
// compares them without regard to case), hidden entries skipped as it does by
// default, no ignore files read, on as many threads as it likes.
QStringList fdArguments(const QString &root)
{
    QStringList args{"--no-ignore", "--type", "f", "--absolute-path"};
    QStringList formats = ::formats().values();
    formats.sort();
    for (const QString &ext : formats)
        args << "--extension" << ext;
    args << "." << root;
    return args;
}

QByteArray runFd(const QStringList &args)
{
    QProcess fd;
    fd.start("fdfind", args);
    if (!fd.waitForFinished(600000) || fd.exitStatus() != QProcess::NormalExit || fd.exitCode() != 0) {
        std::fprintf(stderr, "fdfind failed: %s\n", fd.readAllStandardError().constData());
        std::exit(1);
    }
    return fd.readAllStandardOutput();
}

QSet<QString> lines(const QByteArray &bytes)
{
    QSet<QString> out;
    for (const QByteArray &line : bytes.split('\n'))
        if (!line.isEmpty())
            out.insert(QFile::decodeName(line));
    return out;
}

QThreadPool *scanPool()
{
    // As the library makes its own.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        return p;
    }();
    return pool;
}

QSet<QString> runScan(const Url &root)
{
    const auto films = scan(root, scanPool());
    if (!films) {
        std::fprintf(stderr, "scan gave no result\n");
        std::exit(1);
    }
    QSet<QString> out;
    out.reserve(films->size());
    for (const Film &f : *films)
        out.insert(f.url.path());
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int list(const QString &folder)
{
    const auto films = scan(Url::fromPath(QFileInfo(folder).absoluteFilePath(), true));
    if (!films) {
        std::fprintf(stderr, "scan of %s gave no result (a folder could not be read)\n", qPrintable(folder));
        return 1;
    }
    for (const Film &f : *films) {
        JsonWriter w;
        w.beginObject();
        w.key("url");
        w.value(f.url.string());
        w.key("title");
        w.value(f.title());
        w.key("part");
        if (const auto p = f.part()) {
            w.beginObject();
            w.key("show");
            w.value(p->show);
            w.key("season");
            w.value(int64_t(p->season));
            w.key("number");
            w.value(int64_t(p->number));
            w.endObject();
        } else {
            w.null();
        }
        w.key("catalogKey");
        w.value(f.catalogKey());
        w.key("queryTitle");
        w.value(f.queryTitle());
        w.key("year");
        if (const auto y = f.year())
            w.value(*y);
        else
            w.null();
        w.endObject();
        const QByteArray line = w.take();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

// 4,000 folders of 50 videos: half of them two seasons of a show, half films
// with a year; a poster beside every tenth video.
int generateLarge(const QString &root)
{
    int videos = 0;
    for (int s = 0; s < 4000; ++s) {
        const bool show = s % 2 == 0;
        const QString name = show ? QStringLiteral("Show %1").arg(s, 4, 10, QChar('0'))
                                  : QStringLiteral("Films %1").arg(s, 4, 10, QChar('0'));
        makeFolder(root + "/" + name);
        for (int season = 1; season <= (show ? 2 : 1); ++season) {
            const QString folder = show ? root + "/" + name + QStringLiteral("/Season %1").arg(season) : root + "/" + name;
            if (show)
                makeFolder(folder);
            for (int e = 1; e <= (show ? 25 : 50); ++e) {
                const QString base = show ? QStringLiteral("%1 S%2E%3").arg(name).arg(season, 2, 10, QChar('0')).arg(e, 2, 10, QChar('0'))
                                          : QStringLiteral("Film %1 (%2)").arg(s * 50 + e, 6, 10, QChar('0')).arg(1950 + e);
                makeFile(folder + "/" + base + (e % 3 ? ".mkv" : ".mp4"));
                if (e % 10 == 0)
                    makeFile(folder + "/" + base + ".jpg");
                ++videos;
            }
        }
    }
    return videos;
}

int mergeFigures(const QString &base)
{
    QTemporaryDir dir(base + "/tarv-bench-merge-XXXXXX");
    const QString media = dir.path() + "/media";
    QDir().mkpath(media);
    qputenv("TARV_TEST_ROOT", QFile::encodeName(dir.path() + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "/config"));
    const double t0 = benchSeconds();
    const int videos = generateLarge(media);
    std::printf("merge tree: %d videos in %.1f s\n", videos, benchSeconds() - t0);

    // The cards' automatic matches go to a loopback service that knows none.
    FakeCatalogServer catalog(dir.path() + "/tls", 8);
    benchEmptyCatalog(catalog, 40);

    Style::setUp();
    Library::setSharedServices(withPlayer({}));
    Library &lib = Library::shared();
    auto window = std::make_unique<LibraryWindow>(lib);
    window->resize(1150, 740);
    window->show();
    benchSettle(1500);

    const Url root = Url::fromPath(media, true);
    const auto shown = [&] {
        return lib.scanning().isEmpty() && lib.db().titles.size() >= videos
               && window->wall()->libraryPage()->cards().size() > 0;
    };
    double first = -1, again = -1;
    {
        StallProbe probe;
        const double t = benchSeconds();
        lib.open({root});
        if (!benchUntil(shown, 600000)) {
            std::fprintf(stderr, "the opened folder's films did not reach the wall (%lld films)\n",
                         qlonglong(lib.db().titles.size()));
            return 1;
        }
        std::printf("opened: %lld films on the wall in %.1f s\n", qlonglong(lib.db().titles.size()), benchSeconds() - t);
        benchSettle(1000); // what the merge left queued for later turns
        first = probe.worstMs();
    }
    {
        StallProbe probe;
        lib.rescan(root, true);
        if (!benchUntil([&] { return lib.scanning().isEmpty(); }, 600000))
            return 1;
        benchSettle(1000);
        again = probe.worstMs();
    }
    benchFigure("scan_200k_main_stall_ms", first, "ms");
    benchFigure("scan_200k_rescan_stall_ms", again, "ms");
    lib.flushSaves();
    window.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--list") {
        QCoreApplication app(argc, argv);
        return list(QCoreApplication::arguments().at(2));
    }
    const bool mergeOnly = argc == 2 && QByteArray(argv[1]) == "merge";
    if (argc != 1 && !mergeOnly) {
        std::fprintf(stderr, "usage: bench_scan [merge | --list FOLDER]\n");
        return 2;
    }
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");

    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
    if (mergeOnly)
        return mergeFigures(QFile::decodeName(base));
    QByteArray tmpl = base + "/tarv-bench-scan-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const QString root = QFile::decodeName(tmpl);
    struct Cleanup {
        QString root;
        ~Cleanup() { QDir(root).removeRecursively(); }
    } cleanup{root};

    const double t0 = benchSeconds();
    generate(root);
    std::printf("tree: %d entries in %.1f s at %s\n", entries, benchSeconds() - t0, qPrintable(root));

    const Url rootUrl = Url::fromPath(root, true);
    const QStringList findArgs = findArguments(root);

    // Same answer first: a faster scan that finds other files is no result.
    const QSet<QString> byScan = runScan(rootUrl);
    const QSet<QString> byFind = lines(runFind(findArgs));
    if (byScan != byFind) {
        std::fprintf(stderr, "scan and find disagree: %lld vs %lld videos\n", qlonglong(byScan.size()), qlonglong(byFind.size()));
        int shown = 0;
        for (const QString &p : byScan - byFind)
            if (shown++ < 5)
                std::fprintf(stderr, "  only scan: %s\n", qPrintable(p));
        for (const QString &p : byFind - byScan)
            if (shown++ < 10)
                std::fprintf(stderr, "  only find: %s\n", qPrintable(p));
        return 1;
    }
    const QStringList fdArgs = fdArguments(root);
    const QSet<QString> byFd = lines(runFd(fdArgs));
    if (byFd != byScan) {
        std::fprintf(stderr, "scan and fdfind disagree: %lld vs %lld videos\n", qlonglong(byScan.size()), qlonglong(byFd.size()));
        return 1;
    }
    std::printf("videos: %lld\n", qlonglong(byScan.size()));

    // Take turns so that none gets a warmer cache than the others.
    std::vector<double> scanMs, serialMs, findMs, fdMs;
    for (int round = 0; round < 9; ++round) {
        double t = benchSeconds();
        const auto films = scan(rootUrl, scanPool());
        scanMs.push_back((benchSeconds() - t) * 1000);
        if (!films || films->size() != byScan.size())
            return 1;
        t = benchSeconds();
        const auto alone = scan(rootUrl);
        serialMs.push_back((benchSeconds() - t) * 1000);
        if (!alone || alone->size() != byScan.size())
            return 1;
        t = benchSeconds();
        const QByteArray found = runFind(findArgs);
        findMs.push_back((benchSeconds() - t) * 1000);
        if (found.count('\n') != byFind.size())
            return 1;
        t = benchSeconds();
        const QByteArray fdFound = runFd(fdArgs);
        fdMs.push_back((benchSeconds() - t) * 1000);
        if (fdFound.count('\n') != byFd.size())
            return 1;
    }
    const double s = median(scanMs), f = median(findMs), d = median(fdMs);
    benchFigure("scan_ms", s, "ms");
    benchFigure("scan_one_thread_ms", median(serialMs), "ms");
    benchFigure("find_ms", f, "ms");
    benchFigure("fdfind_ms", d, "ms");
    benchFigure("scan_vs_find", s / f, "x");
    benchFigure("scan_vs_fdfind", s / d, "x");
    QDir(root).removeRecursively();
    return mergeFigures(QFile::decodeName(base));
}
