// The library store's two main-thread costs:
//   merge: a 20,000-film scan result (half of it known) merged into a 20,000-film
//          catalog, as a rescan does when its result arrives (target 100 ms);
//   save:  one save of a 5,000-film catalog, as every playback checkpoint does
//          (target 50 ms), against Qt's own JSON writer and an atomic write of the
//          same bytes as baselines.
#include "BenchUtil.h"

#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Library.h"
#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const Url root = Url::fromPath(QStringLiteral("/srv/媒体/剧集"), true);

// Film i of a media source: shows of 20 episodes over two seasons, every fifth
// with a poster, every seventh played, every eleventh a favourite.
Film film(int i)
{
    const int show = i / 20;
    const int season = 1 + (i % 20) / 10;
    const int number = 1 + i % 10;
    const QString name = show % 3 == 0 ? QStringLiteral("第%1部 剧集").arg(show, 4, 10, QLatin1Char('0'))
                                       : QStringLiteral("Show %1").arg(show, 4, 10, QLatin1Char('0'));
    const QString folder = root.path() + name + QStringLiteral("/Season %1/").arg(season);
    const QString base = QStringLiteral("%1 S%2E%3").arg(name).arg(season, 2, 10, QLatin1Char('0')).arg(number, 2, 10, QLatin1Char('0'));
    Film f;
    f.url = Url::fromPath(folder + base + QStringLiteral(".mkv"));
    f.source = root;
    if (i % 5 == 0)
        f.poster = Url::fromPath(folder + base + QStringLiteral(".jpg"));
    f.added = 700000000 + i;
    if (i % 7 == 0) {
        f.recent = 710000000 + i;
        f.position = 1234.5 + i;
        f.duration = 2700.25;
    }
    f.favorite = i % 11 == 0;
    return f;
}

void benchMerge()
{
    CollectionData catalog;
    catalog.roots = {root};
    for (int i = 0; i < 20000; ++i)
        catalog.titles.append(film(i));
    // The scan finds the second half again and 10,000 new films; the first half
    // has vanished (never-played ones are pruned, as in a foreground rescan).
    QVector<Film> found;
    for (int i = 10000; i < 30000; ++i) {
        Film f = film(i);
        f.added = 720000000;
        f.recent = distantPast;
        f.favorite = false;
        found.append(f);
    }

    std::vector<double> times;
    MergeOutcome outcome;
    for (int run = 0; run < 9; ++run) {
        CollectionData db = catalog;
        const double t0 = benchSeconds();
        outcome = mergeScan(db, root, found, true);
        times.push_back((benchSeconds() - t0) * 1000);
        if (db.titles.isEmpty())
            std::abort();
    }
    std::printf("merge: %d appended, changed %d\n", outcome.appended, int(outcome.changed));
    const double ms = median(times);
    benchFigure("library_merge_20k_ms", ms, "ms");
    benchFigure("library_merge_20k_vs_target", ms / 100.0, "x");
}

void benchSave()
{
    CollectionData data;
    data.roots = {root};
    for (int i = 0; i < 5000; ++i)
        data.titles.append(film(i));
    data.matches.emplace();
    data.useOnlineCover.emplace();
    for (int s = 0; s < 250; ++s) {
        const QString k = data.titles[s * 20].catalogKey();
        data.matches->insert(k, Listing{QStringLiteral("tt%1").arg(1000000 + s), QStringLiteral("Show %1").arg(s),
                                        QStringLiteral("2019–2021"), QStringLiteral("series")});
        data.useOnlineCover->insert(k, true);
    }

    LibraryServices services;
    services.tickTimer = false;
    Library library(services);
    library.setDb(data);

    std::vector<double> times;
    for (int run = 0; run < 15; ++run) {
        const double t0 = benchSeconds();
        library.save();
        times.push_back((benchSeconds() - t0) * 1000);
    }
    if (library.message()) {
        std::fprintf(stderr, "save failed: %s\n", qPrintable(*library.message()));
        std::exit(1);
    }
    const QByteArray bytes = encodeCollection(data);
    std::printf("save: %lld bytes\n", static_cast<long long>(bytes.size()));

    // Baselines: Qt's JSON writer over the same document, and writing the bytes.
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    std::vector<double> qt, write;
    for (int run = 0; run < 15; ++run) {
        double t0 = benchSeconds();
        const QByteArray out = doc.toJson(QJsonDocument::Compact);
        qt.push_back((benchSeconds() - t0) * 1000);
        if (out.isEmpty())
            std::abort();
        t0 = benchSeconds();
        writeAtomically(appData().path() + QStringLiteral("copy.json"), bytes);
        write.push_back((benchSeconds() - t0) * 1000);
    }
    const double ms = median(times);
    benchFigure("library_save_5k_ms", ms, "ms");
    benchFigure("library_save_5k_vs_target", ms / 50.0, "x");
    benchFigure("library_save_5k_vs_qjson_write", ms / (median(qt) + median(write)), "x");
}

} // namespace

int main(int argc, char **argv)
{
    // A data folder of our own, fixed before anything reads it.
    QTemporaryDir data;
    if (!data.isValid())
        return 2;
    qputenv("TARV_TEST_ROOT", QFile::encodeName(data.path()));
    QCoreApplication app(argc, argv);
    benchMerge();
    benchSave();
    return 0;
}
