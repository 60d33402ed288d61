// The folder scan against find(1) and fdfind (a parallel walker) over the same
// generated tree.
//
//   bench_scan              generate ~100,000 entries, check all see the same videos,
//                           print scan_ms, find_ms, fdfind_ms, scan_vs_find, scan_vs_fdfind
//   bench_scan --list DIR   scan DIR and print one JSON line per film with its names
#include "BenchUtil.h"

#include "library/AppData.h"
#include "library/Scan.h"
#include "platform/Json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--list")
        return list(args[2]);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_scan [--list FOLDER]\n");
        return 2;
    }

    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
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
    return 0;
}
