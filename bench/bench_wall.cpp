// The library wall over a generated catalog of 20,000 films (30 % episodes in
// about 200 series, 5 % cloud films) whose posters are JPEGs in the artwork
// cache, in a real window:
//   wall_filter_p95:  one keystroke in the search field to the grid's next painted
//                     frame, p95 over typed words (target 16 ms);
//   wall_scroll_p95:  the main thread's time per frame while the whole wall
//                     scrolls at a fixed speed (target 8 ms);
//   wall_first_frame: a fresh process's start to its first painted wall frame,
//                     the splash left out (target 1,000 ms);
//   wall_rss:         peak resident memory after scrolling the whole wall
//                     (target 300 MiB).
// The cards' automatic matches go to a loopback catalog service that finds none
// of these films.
#include "BenchUtil.h"

#include "fakes/FakeCatalogServer.h"

#include "app/LibraryPage.h"
#include "app/LibraryWindow.h"
#include "app/Style.h"
#include "app/Wall.h"
#include "app/WallGrid.h"
#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Library.h"
#include "platform/Http.h"
#include "player/LibraryWiring.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

namespace {

double p95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(v.size() * 0.95))];
}

QByteArray poster(int variant)
{
    QImage img(300, 426, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(variant * 23 % 360, 150, 180));
    QPainter p(&img);
    p.setPen(Qt::white);
    p.setFont(QFont(QStringLiteral("sans"), 40));
    p.drawText(img.rect(), Qt::AlignCenter, QString::number(variant));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPEG", 85);
    return bytes;
}

// The catalog and its cached posters, written into `root`.
void makeFixture(const QString &root)
{
    const QString media = root + QStringLiteral("/media");
    CollectionData db;
    db.roots.append(Url::fromPath(media, true));
    std::vector<QByteArray> posters;
    for (int v = 0; v < 32; ++v)
        posters.push_back(poster(v));
    QDir().mkpath(root + QStringLiteral("/Art"));
    for (int i = 0; i < 20000; ++i) {
        Film f;
        if (i % 20 == 0) { // 5 % cloud films
            f.url = *Url::parse(QStringLiteral("pelluquark://%1/Cloud%2.mkv").arg(key(QString::number(i)).left(32)).arg(i));
            QMedia m;
            m.fid = QString::number(i);
            m.size = 1000;
            m.name = QStringLiteral("Cloud %1.mkv").arg(i);
            m.parent = QStringLiteral("folder");
            f.cloud = m;
        } else if (i % 10 < 3) { // 30 % episodes, 30 per series
            const int show = (i / 10) % 200;
            const int number = i / 2000 * 3 + i % 10 + 1;
            f.url = Url::fromPath(media + QStringLiteral("/Show %1/Show %1 S01E%2.mkv").arg(show, 3, 10, QLatin1Char('0')).arg(number, 2, 10, QLatin1Char('0')));
            f.source = db.roots[0];
        } else {
            f.url = Url::fromPath(media + QStringLiteral("/Films/Film %1 (%2).mkv").arg(i, 5, 10, QLatin1Char('0')).arg(1960 + i % 60));
            f.source = db.roots[0];
        }
        f.added = 700000000 + i;
        f.duration = 3000 + i % 4000;
        if (i % 9 == 0)
            f.position = 600;
        if (i % 13 == 0)
            f.favorite = true;
        QFile file(f.cache().path());
        file.open(QIODevice::WriteOnly);
        file.write(posters[i % posters.size()]);
        db.titles.append(f);
    }
    QFile out(root + QStringLiteral("/Library.json"));
    out.open(QIODevice::WriteOnly);
    out.write(encodeCollection(db));
}

struct Shown {
    LibraryWindow *window = nullptr;
    WallGrid *grid = nullptr;
};

Shown showWall()
{
    Style::setUp();
    Library::setSharedServices(withPlayer({}));
    Library &lib = Library::shared();
    auto *window = new LibraryWindow(lib);
    window->resize(1150, 740);
    window->show();
    return {window, window->wall()->libraryPage()->grid()};
}

// Runs the event loop until the grid has painted once more.
bool untilPainted(WallGrid *grid, int ms = 5000)
{
    const qint64 before = grid->paints();
    QElapsedTimer clock;
    clock.start();
    while (grid->paints() == before) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QCoreApplication::processEvents(); // the flush of that frame
    return true;
}

int firstFrame(const double start)
{
    Shown s = showWall();
    if (!untilPainted(s.grid, 20000))
        return 1;
    std::printf("first-frame %.3f\n", (benchSeconds() - start) * 1000.0);
    return 0;
}

// Typing and scrolling in a fresh process, so the fixture's making does not count
// in its memory.
int measure()
{
    Shown s = showWall();
    untilPainted(s.grid, 20000);
    QLineEdit *search = s.window->wall()->searchField();
    QScrollBar *bar = s.window->wall()->libraryPage()->scrollArea()->verticalScrollBar();

    // Typing: each keystroke to the next painted frame of the grid.
    std::vector<double> keys;
    for (const QString word : {"Film 123", "Show 04", "cloud", "Film 1999", "s01e0"}) {
        search->clear();
        untilPainted(s.grid);
        for (const QChar c : word) {
            const double t0 = benchSeconds();
            search->insert(QString(c));
            if (untilPainted(s.grid))
                keys.push_back((benchSeconds() - t0) * 1000.0);
        }
    }
    search->clear();
    untilPainted(s.grid);

    // Scrolling the whole wall, 240 px a frame: the main thread's time from the
    // scroll to the painted and flushed frame.
    std::vector<double> frames;
    bar->setValue(0);
    untilPainted(s.grid);
    while (bar->value() < bar->maximum()) {
        const double t0 = benchSeconds();
        bar->setValue(bar->value() + 240);
        if (untilPainted(s.grid))
            frames.push_back((benchSeconds() - t0) * 1000.0);
    }
    // Let the pictures of the last screen arrive.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::printf("frames %zu, keystrokes %zu, cards %lld\n", frames.size(), keys.size(),
                (long long)s.window->wall()->libraryPage()->cards().size());
    std::printf("filter %.3f\nscroll %.3f\nrss %.3f\n", p95(keys), p95(frames), benchPeakMiB());
    delete s.window;
    return 0;
}

QByteArray runChild(const QString &mode)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({mode});
    child.start();
    child.waitForFinished(300000);
    return child.readAllStandardOutput();
}

double field(const QByteArray &out, const QByteArray &name)
{
    const int at = out.indexOf(name + ' ');
    if (at < 0)
        return -1;
    const int end = out.indexOf('\n', at);
    return out.mid(at + name.size() + 1, end - at - name.size() - 1).trimmed().toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    const double start = benchSeconds();
    if (argc > 1 && (QByteArray(argv[1]) == "--first-frame" || QByteArray(argv[1]) == "--measure")) {
        QApplication app(argc, argv);
        setlocale(LC_NUMERIC, "C");
        return QByteArray(argv[1]) == "--first-frame" ? firstFrame(start) : measure();
    }

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/data");
    QDir().mkpath(root);
    qputenv("TARV_TEST_ROOT", root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toLocal8Bit());
    QGuiApplication app(argc, argv); // the posters are painted
    std::printf("generating 20,000 films with posters...\n");
    std::fflush(stdout);
    makeFixture(root);

    // The catalog service the wall's automatic matching talks to: a loopback one
    // that knows none of the generated films and answers after a network's delay,
    // so the figures do not hang on whether the public service can be reached, and
    // a benchmark sends it nothing.
    FakeCatalogServer catalog(dir.path() + QStringLiteral("/tls"), 8);
    catalog.route();
    catalog.setLatency(80);
    catalog.setFallback([](const std::string &, const std::string &target) -> std::optional<FakeReply> {
        if (target.rfind("/catalog/", 0) == 0)
            return jsonReply(R"({"metas":[]})");
        return std::nullopt; // not found
    });
    const Http::TestRoute route = Http::testRoute();
    qputenv("TARV_TEST_CA", QFile::encodeName(route.caFile));
    qputenv("TARV_TEST_CONNECT_TO", route.connectTo.join(QLatin1Char(',')).toUtf8());
    qputenv("TARV_TEST_CATALOG_HOST", FakeHosts::catalog().toUtf8());
    qputenv("TARV_TEST_SUBTITLE_HOST", FakeHosts::subtitles().toUtf8());
    qputenv("TARV_TEST_CATALOG_DOMAIN", FakeHosts::domain().toUtf8());
    qputenv("TARV_TEST_POSTER_HOST", FakeHosts::posters().toUtf8());
    qputenv("TARV_TEST_SUGGESTION_HOST", FakeHosts::suggestions().toUtf8());

    // A fresh process, from its start to its first painted wall frame.
    std::vector<double> firsts;
    for (int run = 0; run < 3; ++run)
        if (const double ms = field(runChild(QStringLiteral("--first-frame")), "first-frame"); ms >= 0)
            firsts.push_back(ms);
    std::sort(firsts.begin(), firsts.end());

    const QByteArray out = runChild(QStringLiteral("--measure"));
    std::printf("%s", out.left(out.indexOf('\n') + 1).constData());
    benchFigure("wall_filter_p95", field(out, "filter"), "ms");
    benchFigure("wall_scroll_p95", field(out, "scroll"), "ms");
    benchFigure("wall_first_frame", firsts.empty() ? -1 : firsts[firsts.size() / 2], "ms");
    benchFigure("wall_rss", field(out, "rss"), "MiB");
    return 0;
}
