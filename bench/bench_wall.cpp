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
//
// Beside each time, the same measure of a baseline in the same run and window
// size: Qt's own QListView in icon mode over a QSortFilterProxyModel of the same
// cards (title and caption, the same posters scaled once to the card size and
// kept in QPixmapCache, the same grid geometry), as a plain Qt program writes it;
// for the first frame a fresh process that reads the same Library.json with
// QJsonDocument and shows that view. wall_*_vs_qt is ours over Qt's (target
// at most 1).
#include "app/PelluMain.h"
#include "BenchCatalog.h"
#include "BenchUtil.h"

#include "fakes/FakeCatalogServer.h"

#include "app/LibraryPage.h"
#include "app/LibraryWindow.h"
#include "widgets/Style.h"
#include "app/Wall.h"
#include "app/WallGrid.h"
#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Library.h"
#include "platform/Http.h"
#include "player/LibraryWiring.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QUrl>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QListWidget>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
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

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

double p95(const std::vector<double> &v) { return quantile(v, 0.95); }

// The spread of a measure, for the reader (the figures are the p95s).
void spread(const char *what, const std::vector<double> &v)
{
    std::fprintf(stderr, "%s: p50 %.2f, p90 %.2f, p95 %.2f, p99 %.2f, max %.2f ms\n", what, quantile(v, 0.5),
                 quantile(v, 0.9), quantile(v, 0.95), quantile(v, 0.99), quantile(v, 1.0));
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

double g_libraryMs = 0, g_windowMs = 0; // where a first frame's time goes, for the reader

Shown showWall()
{
    Style::setUp();
    Library::setSharedServices(withPlayer({}));
    const double t0 = benchSeconds();
    Library &lib = Library::shared();
    const double t1 = benchSeconds();
    auto *window = new LibraryWindow(lib);
    g_libraryMs = (t1 - t0) * 1000;
    g_windowMs = (benchSeconds() - t1) * 1000;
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

// ---------------------------------------------------------------------------
// The baseline: the same cards in Qt's own list view.

// The grid geometry of our wall, handed from its measuring process to Qt's.
struct Geometry {
    int area = 0;   // width of the scroll view
    int cell = 0;   // card width
    int poster = 0; // poster height
    int height = 0; // card height
    QStringList args() const
    {
        return {QString::number(area), QString::number(cell), QString::number(poster), QString::number(height)};
    }
    static Geometry from(const QStringList &a)
    {
        Geometry g;
        if (a.size() >= 4)
            g = {a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()};
        return g;
    }
};

// One card: what the wall shows of a film or a series, found as a plain program
// would find it from the file's entries.
struct QtCard {
    QString title, caption, url;
    double added = 0;
};

class QtCards final : public QAbstractListModel {
public:
    QtCards(QVector<QtCard> cards, QSize icon, QString art) : cards_(std::move(cards)), icon_(icon), art_(std::move(art)) {}
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(cards_.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const QtCard &c = cards_[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return QString(c.title + QLatin1Char('\n') + c.caption);
        case Qt::UserRole:
            return c.title;
        case Qt::DecorationRole: {
            // Decoded and scaled once to the card size, then kept.
            const QString poster = art_ + QString::fromLatin1(QCryptographicHash::hash(c.url.toUtf8(), QCryptographicHash::Sha256).toHex())
                                   + QStringLiteral(".jpg");
            QPixmap pm;
            if (!QPixmapCache::find(poster, &pm)) {
                QImage img(poster);
                if (img.isNull())
                    return {};
                pm = QPixmap::fromImage(img.scaled(icon_, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
                QPixmapCache::insert(poster, pm);
            }
            return pm;
        }
        default:
            return {};
        }
    }

private:
    QVector<QtCard> cards_;
    QSize icon_;
    QString art_;
};

class QtView final : public QListView {
public:
    qint64 paints = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QListView::paintEvent(event);
        ++paints;
    }
};

// Library.json read with QJsonDocument; episodes ("S01E02" in the name) become
// one card per folder, newest first, as the wall's home page shows them.
QVector<QtCard> readCards(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray titles = QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String("titles")).toArray();
    static const QRegularExpression episode(QStringLiteral("[Ss]\\d+[Ee]\\d+"));
    static const QRegularExpression year(QStringLiteral("\\((\\d{4})\\)"));
    QVector<QtCard> cards;
    QHash<QString, int> series; // folder -> card
    QVector<int> episodes;
    for (const QJsonValue &v : titles) {
        const QJsonObject film = v.toObject();
        const QString url = film.value(QLatin1String("url")).toString();
        const QString name = QUrl::fromPercentEncoding(url.section(QLatin1Char('/'), -1).toUtf8());
        const QString base = name.section(QLatin1Char('.'), 0, -2);
        QtCard card;
        card.added = film.value(QLatin1String("added")).toDouble();
        card.url = url;
        if (episode.match(name).hasMatch()) {
            const QString folder = url.section(QLatin1Char('/'), 0, -2);
            const auto known = series.constFind(folder);
            if (known != series.cend()) {
                ++episodes[*known];
                cards[*known].added = std::max(cards[*known].added, card.added);
                continue;
            }
            card.title = QUrl::fromPercentEncoding(folder.section(QLatin1Char('/'), -1).toUtf8());
            series.insert(folder, int(cards.size()));
            episodes.append(1);
        } else {
            card.title = base;
            const QRegularExpressionMatch m = year.match(base);
            card.caption = (m.hasMatch() ? m.captured(1) + QStringLiteral(" · ") : QString()) + name.section(QLatin1Char('.'), -1).toUpper();
            episodes.append(0);
        }
        cards.append(card);
    }
    for (int i = 0; i < cards.size(); ++i)
        if (episodes[i] > 0)
            cards[i].caption = QStringLiteral("共 %1 集").arg(episodes[i]);
    std::stable_sort(cards.begin(), cards.end(), [](const QtCard &a, const QtCard &b) { return a.added > b.added; });
    return cards;
}

struct QtShown {
    QWidget *window = nullptr;
    QLineEdit *search = nullptr;
    QtView *view = nullptr;
};

QtShown showQtWall(const Geometry &g)
{
    Style::setUp(); // the same fonts
    QPixmapCache::setCacheLimit(150 * 1024);
    const QSize icon(g.cell, g.poster);
    const QString data = appData().path();
    auto *model = new QtCards(readCards(data + QStringLiteral("/Library.json")), icon, data + QStringLiteral("/Art/"));
    auto *proxy = new QSortFilterProxyModel(model);
    proxy->setSourceModel(model);
    proxy->setFilterRole(Qt::UserRole);
    proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);

    auto *window = new QWidget;
    auto *row = new QHBoxLayout(window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *side = new QListWidget;
    side->addItems({QStringLiteral("首页"), QStringLiteral("影片"), QStringLiteral("剧集"), QStringLiteral("收藏"),
                    QStringLiteral("观看记录")});
    auto *column = new QVBoxLayout;
    auto *search = new QLineEdit;
    auto *view = new QtView;
    view->setViewMode(QListView::IconMode);
    view->setMovement(QListView::Static);
    view->setResizeMode(QListView::Adjust);
    view->setUniformItemSizes(true);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setIconSize(icon);
    view->setGridSize(QSize(g.cell + 16, g.height + 21));
    view->setTextElideMode(Qt::ElideRight);
    view->setModel(proxy);
    column->addWidget(search);
    column->addWidget(view);
    row->addWidget(side);
    row->addLayout(column);
    view->setFixedWidth(g.area);
    QObject::connect(search, &QLineEdit::textChanged, proxy, &QSortFilterProxyModel::setFilterFixedString);
    window->resize(1150, 740);
    window->show();
    return {window, search, view};
}

bool untilQtPainted(QtView *view, int ms = 5000)
{
    const qint64 before = view->paints;
    QElapsedTimer clock;
    clock.start();
    while (view->paints == before) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QCoreApplication::processEvents();
    return true;
}

int qtFirstFrame(const double start, const Geometry &g)
{
    const double began = (benchSeconds() - start) * 1000.0;
    QtShown s = showQtWall(g);
    const double shown = (benchSeconds() - start) * 1000.0;
    if (!untilQtPainted(s.view, 20000))
        return 1;
    const double ms = (benchSeconds() - start) * 1000.0;
    std::fprintf(stderr, "qt first frame %.0f ms: to main's body %.0f, read and shown %.0f, shown to painted %.0f\n", ms,
                 began, shown - began, ms - shown);
    std::printf("first-frame %.3f\n", ms);
    return 0;
}

const QStringList kWords{"Film 123", "Show 04", "cloud", "Film 1999", "s01e0"};

int qtMeasure(const Geometry &g)
{
    QtShown s = showQtWall(g);
    untilQtPainted(s.view, 20000);
    QScrollBar *bar = s.view->verticalScrollBar();
    std::vector<double> keys;
    for (const QString &word : kWords) {
        s.search->clear();
        untilQtPainted(s.view);
        for (const QChar c : word) {
            const double t0 = benchSeconds();
            s.search->insert(QString(c));
            // A frame for every keystroke, as the wall paints one: Qt paints
            // nothing when the filter left the same rows.
            s.view->viewport()->update();
            if (untilQtPainted(s.view))
                keys.push_back((benchSeconds() - t0) * 1000.0);
        }
    }
    s.search->clear();
    untilQtPainted(s.view);
    std::vector<double> frames;
    bar->setValue(0);
    untilQtPainted(s.view);
    while (bar->value() < bar->maximum()) {
        const double t0 = benchSeconds();
        bar->setValue(bar->value() + 240);
        if (untilQtPainted(s.view))
            frames.push_back((benchSeconds() - t0) * 1000.0);
    }
    std::printf("frames %zu, keystrokes %zu, cards %d\n", frames.size(), keys.size(), s.view->model()->rowCount());
    spread("qt filter", keys);
    spread("qt scroll", frames);
    std::printf("filter %.3f\nscroll %.3f\n", p95(keys), p95(frames));
    delete s.window;
    return 0;
}

int firstFrame(const double start)
{
    const double began = (benchSeconds() - start) * 1000.0;
    Shown s = showWall();
    if (!untilPainted(s.grid, 20000))
        return 1;
    const double ms = (benchSeconds() - start) * 1000.0;
    std::fprintf(stderr, "ours first frame %.0f ms: to main's body %.0f, library %.0f, window %.0f, shown to painted %.0f\n", ms,
                 began, g_libraryMs, g_windowMs, ms - began - g_libraryMs - g_windowMs);
    std::printf("first-frame %.3f\n", ms);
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
    for (const QString &word : kWords) {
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
    spread("our filter", keys);
    spread("our scroll", frames);
    std::printf("filter %.3f\nscroll %.3f\nrss %.3f\n", p95(keys), p95(frames), benchPeakMiB());
    QScrollArea *area = s.window->wall()->libraryPage()->scrollArea();
    const QRect card = s.grid->cardRect(0), poster = s.grid->posterRect(0);
    std::printf("geometry %d %d %d %d\n", area->width(), card.width(), poster.height(), card.height());
    delete s.window;
    return 0;
}

QByteArray runChild(const QString &mode, const QStringList &more = {})
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{mode} + more);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
        // As the program starts: a few arenas, and the shared OpenGL context
        // the application object then makes (resident from the first frame on).
        PelluMain::beforeApplication();
        QApplication app(argc, argv);
        setlocale(LC_NUMERIC, "C");
        return QByteArray(argv[1]) == "--first-frame" ? firstFrame(start) : measure();
    }
    if (argc > 1 && (QByteArray(argv[1]) == "--qt-first-frame" || QByteArray(argv[1]) == "--qt-measure")) {
        // The baseline starts alike, so the ratio compares the two windows and not
        // the context both processes make before their first frame.
        PelluMain::beforeApplication();
        QApplication app(argc, argv);
        setlocale(LC_NUMERIC, "C");
        const Geometry g = Geometry::from(app.arguments().mid(2));
        return QByteArray(argv[1]) == "--qt-first-frame" ? qtFirstFrame(start, g) : qtMeasure(g);
    }

    QTemporaryDir dir;
    // TARV_BENCH_KEEP=1 keeps the fixture (for profiling a child by hand).
    if (qEnvironmentVariableIsSet("TARV_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::printf("fixture kept in %s\n", qPrintable(dir.path()));
    }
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
    benchEmptyCatalog(catalog, 80);

    // Ours first: it reports the grid geometry the baseline copies. Then the
    // sides take turns in the order ours, Qt's, Qt's, ours, ours, Qt's, so a
    // machine whose load drifts during the run weighs on both alike. Each
    // process is a fresh one, and a fresh process here runs in one of two speeds
    // (see the first frame below), so each side's figure is the median of its
    // three rounds' p95s: one slow round no longer decides it.
    const QByteArray out = runChild(QStringLiteral("--measure"));
    std::printf("ours: %s", out.left(out.indexOf('\n') + 1).constData());
    const int at = out.indexOf("geometry ");
    const Geometry g = Geometry::from(
        QString::fromLatin1(out.mid(at + 9, out.indexOf('\n', at) - at - 9)).split(QLatin1Char(' '), Qt::SkipEmptyParts));
    std::vector<QByteArray> ours{out}, qts;
    qts.push_back(runChild(QStringLiteral("--qt-measure"), g.args()));
    std::printf("qt:   %s", qts[0].left(qts[0].indexOf('\n') + 1).constData());
    qts.push_back(runChild(QStringLiteral("--qt-measure"), g.args()));
    ours.push_back(runChild(QStringLiteral("--measure")));
    ours.push_back(runChild(QStringLiteral("--measure")));
    qts.push_back(runChild(QStringLiteral("--qt-measure"), g.args()));
    auto median = [](const std::vector<QByteArray> &rounds, const QByteArray &name) {
        std::vector<double> v;
        for (const QByteArray &r : rounds)
            if (const double x = field(r, name); x >= 0)
                v.push_back(x);
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    auto list = [](const std::vector<QByteArray> &rounds, const QByteArray &name) {
        QByteArray text;
        for (const QByteArray &r : rounds)
            text += (text.isEmpty() ? "" : " / ") + QByteArray::number(field(r, name), 'f', 2);
        return text;
    };
    std::printf("rounds (p95 ms): ours filter %s, scroll %s; qt filter %s, scroll %s\n", list(ours, "filter").constData(),
                list(ours, "scroll").constData(), list(qts, "filter").constData(), list(qts, "scroll").constData());

    // A fresh process, from its start to its first painted wall frame: ours and
    // Qt's taking turns, so both see the same machine. Fifteen turns: a fresh
    // process's start on this machine is bimodal from one turn to the next, on
    // either side (Qt's own ~135 or ~205 ms, ours ~140 or ~180, the mode falling
    // to each process on its own), and medians of five and then of nine still
    // flipped with the share of slow starts each side drew.
    std::vector<double> firsts, qtFirsts;
    for (int run = 0; run < 15; ++run) {
        if (const double ms = field(runChild(QStringLiteral("--first-frame")), "first-frame"); ms >= 0)
            firsts.push_back(ms);
        if (const double ms = field(runChild(QStringLiteral("--qt-first-frame"), g.args()), "first-frame"); ms >= 0)
            qtFirsts.push_back(ms);
    }
    std::sort(firsts.begin(), firsts.end());
    std::sort(qtFirsts.begin(), qtFirsts.end());
    const double first = firsts.empty() ? -1 : firsts[firsts.size() / 2];
    const double qtFirst = qtFirsts.empty() ? -1 : qtFirsts[qtFirsts.size() / 2];

    const double filter = median(ours, "filter");
    const double scroll = median(ours, "scroll");
    const double qtFilter = median(qts, "filter");
    const double qtScroll = median(qts, "scroll");
    std::printf("qt baseline: filter p95 %.2f ms, scroll p95 %.2f ms, first frame %.0f ms\n", qtFilter, qtScroll, qtFirst);
    benchFigure("wall_filter_p95", filter, "ms");
    if (filter > 0 && qtFilter > 0)
        benchFigure("wall_filter_vs_qt", filter / qtFilter, "x");
    benchFigure("wall_scroll_p95", scroll, "ms");
    if (scroll > 0 && qtScroll > 0)
        benchFigure("wall_scroll_vs_qt", scroll / qtScroll, "x");
    benchFigure("wall_first_frame", first, "ms");
    if (first > 0 && qtFirst > 0)
        benchFigure("wall_first_frame_vs_qt", first / qtFirst, "x");
    double rss = -1;
    for (const QByteArray &r : ours)
        rss = std::max(rss, field(r, "rss"));
    benchFigure("wall_rss", rss, "MiB");
    return 0;
}
