// The online client against the loopback fake with 50 ms of latency per answer:
//   match: 2,000 films in 400 series matched at once, as a wall of posters asks
//          for them: at most one search, one suggestion and one poster per
//          catalog key (the run fails otherwise), at most 3 connections per host,
//          and the worst main-thread stall seen by a 5 ms timer probe;
//   client: the same requests for one film of each series through the client
//          alone, nothing stored, and its main-thread stall;
//   sub_convert: the main-thread stall while a 3 MB traditional Chinese
//          subtitle downloads and converts to simplified Chinese.
// BENCH_TRACE=1 prints every main-thread stall over 30 ms as it happens.
#include "BenchUtil.h"

#include "fakes/FakeCatalogServer.h"
#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Library.h"
#include "online/Online.h"
#include "platform/AtomicFile.h"
#include "platform/PrefStore.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int seriesCount = 400;
constexpr int episodesPerSeries = 5;

// Series s: a Latin name the search answers exactly (best match), or every
// second one a Chinese name the search answers loosely, so the title
// suggestions must confirm it (cross-check).
bool chinese(int s) { return s % 2 == 1; }
QString seriesName(int s)
{
    return chinese(s) ? QStringLiteral("剧集 %1").arg(s) : QStringLiteral("Show %1").arg(s);
}
QString idOf(int s) { return QStringLiteral("tt%1").arg(1000000 + s); }

Film episode(const QString &media, int s, int e)
{
    Film f;
    const QString name = seriesName(s);
    f.url = Url::fromPath(media + name + QLatin1Char('/') + name + QStringLiteral(" S01E%1.mkv").arg(e, 2, 10, QLatin1Char('0')));
    f.source = Url::fromPath(media, true);
    return f;
}

QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return out;
}

QCoro::Task<> matchOne(Library *library, Film film, int *left)
{
    QCoro::Task<> matching = library->autoMatch(std::move(film));
    co_await matching;
    --*left;
}

// One catalog key through the client alone, as the library's matching calls it,
// without the library storing the match.
QCoro::Task<> clientOne(Online *online, Film film, int *left, int *failed)
{
    try {
        QCoro::Task<QVector<Listing>> searching = online->search(film.queryTitle(), film.episode());
        const QVector<Listing> found = co_await searching;
        std::optional<Listing> choice = online->best(found, film);
        if (!choice) {
            QCoro::Task<std::optional<Listing>> checking = online->crossCheck(found, film);
            choice = co_await checking;
        }
        if (!choice) {
            ++*failed;
        } else {
            QCoro::Task<> fetching = online->picture(*choice, false);
            co_await fetching;
        }
    } catch (...) {
        ++*failed;
    }
    --*left;
}

QCoro::Task<> downloadOne(Online *online, SubFile file, Film film, bool *done, QString *error)
{
    try {
        QCoro::Task<Url> downloading = online->download(file, film, QStringLiteral("zh-Hans"));
        co_await downloading;
    } catch (const OnlineError &e) {
        *error = e.message();
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
    }
    *done = true;
}

bool runUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    qputenv("TARV_TEST_ROOT", QFile::encodeName(data.path() + QStringLiteral("/data")));
    QCoreApplication app(argc, argv);
    const QString root = appData().path();
    QDir().mkpath(root + QStringLiteral("Art"));
    QDir().mkpath(root + QStringLiteral("Subs"));

    FakeCatalogServer server(data.path() + QStringLiteral("/tls"), 48);
    server.route();
    server.setLatency(50);
    const QByteArray poster = jpeg(300, 450);
    // Targets of each series' search, suggestion and poster, to count them.
    std::map<std::string, int> searchOf, suggestionOf, posterOf;
    for (int s = 0; s < seriesCount; ++s) {
        const QByteArray q = *Online::encodeQuery(seriesName(s));
        searchOf["/catalog/series/top/search=" + q.toStdString() + ".json"] = s;
        suggestionOf["/suggestion/x/" + q.toStdString() + ".json"] = s;
        posterOf["/poster/medium/" + idOf(s).toStdString() + "/img"] = s;
    }
    server.setFallback([&](const std::string &, const std::string &target) -> std::optional<FakeReply> {
        if (auto it = searchOf.find(target); it != searchOf.end()) {
            const int s = it->second;
            QByteArray metas = QStringLiteral(R"({"id":"%1","name":"%2","releaseInfo":"2010–2012","type":"series"})")
                                   .arg(idOf(s), chinese(s) ? QStringLiteral("Series %1").arg(s) : seriesName(s))
                                   .toUtf8();
            if (chinese(s))
                metas += R"(,{"id":"tt0000001","name":"Other","releaseInfo":"2001","type":"series"})";
            return jsonReply("{\"metas\":[" + metas + "]}");
        }
        if (auto it = suggestionOf.find(target); it != suggestionOf.end())
            return jsonReply(QStringLiteral(R"({"d":[{"id":"%1","qid":"tvSeries"}]})").arg(idOf(it->second)).toUtf8());
        if (posterOf.count(target))
            return fakeReply(200, poster, "image/jpeg");
        return std::nullopt;
    });

    // A library of 2,000 episodes, matched through the real client.
    const QString media = data.path() + QStringLiteral("/media/");
    CollectionData catalog;
    for (int s = 0; s < seriesCount; ++s)
        for (int e = 1; e <= episodesPerSeries; ++e)
            catalog.titles.append(episode(media, s, e));
    QSet<QString> keys;
    for (const Film &f : catalog.titles)
        keys.insert(f.catalogKey());
    if (keys.size() != seriesCount) {
        std::fprintf(stderr, "expected %d catalog keys, got %lld\n", seriesCount, qsizetype(keys.size()));
        return 1;
    }
    QFile file(root + QStringLiteral("Library.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(encodeCollection(catalog)) < 0)
        return 1;
    file.close();
    auto online = std::make_shared<Online>(OnlineHosts{FakeHosts::catalog(), FakeHosts::subtitles(), FakeHosts::domain(),
                                                       FakeHosts::posters(), FakeHosts::suggestions()});
    LibraryServices services;
    services.catalog = online;
    services.tickTimer = false;
    // Counts how often the library file is written (on the library's writer thread).
    auto fileWrites = std::make_shared<std::atomic<int>>(0);
    services.writeFile = [fileWrites](const QString &path, QByteArrayView bytes, QString *error) {
        ++*fileWrites;
        return writeAtomically(path, bytes, error);
    };
    Library library(services);

    int failures = 0;
    {
        // The client alone: one film of each series, the same requests the
        // library's matching makes, nothing stored in the library.
        StallProbe probe;
        int left = seriesCount, failed = 0;
        std::vector<QCoro::Task<>> tasks;
        int next = 0;
        QTimer feeder;
        feeder.setInterval(0);
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            for (int n = 0; n < 50 && next < seriesCount; ++n, ++next)
                tasks.push_back(clientOne(online.get(), catalog.titles.at(next * episodesPerSeries), &left, &failed));
            if (next == seriesCount)
                feeder.stop();
        });
        const double start = benchSeconds();
        feeder.start();
        if (!runUntil([&] { return left == 0; }, 600000)) {
            std::fprintf(stderr, "the client run did not finish\n");
            return 1;
        }
        std::printf("client alone: %d series in %.2f s, %d without a poster\n", seriesCount, benchSeconds() - start, failed);
        benchFigure("client_main_stall_ms", probe.worstMs(), "ms");
        if (failed)
            ++failures;
        // The library's run starts from an empty artwork folder and fresh counts.
        for (const QString &name : QDir(root + QStringLiteral("Art")).entryList(QDir::Files))
            QFile::remove(root + QStringLiteral("Art/") + name);
    }
    std::map<std::string, int> before;
    for (const auto *targets : {&searchOf, &suggestionOf, &posterOf})
        for (const auto &[target, s] : *targets)
            before[target] = server.hits(QString::fromStdString(target));
    {
        StallProbe probe;
        int left = int(catalog.titles.size());
        std::vector<QCoro::Task<>> tasks;
        tasks.reserve(catalog.titles.size());
        const double start = benchSeconds();
        // Posters of a wall ask for their films a screenful at a time, one event
        // loop turn each.
        qsizetype next = 0;
        QTimer feeder;
        feeder.setInterval(0);
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            for (int n = 0; n < 50 && next < catalog.titles.size(); ++n)
                tasks.push_back(matchOne(&library, catalog.titles.at(next++), &left));
            if (next == catalog.titles.size())
                feeder.stop();
        });
        const int writesBefore = *fileWrites;
        feeder.start();
        if (!runUntil([&] { return left == 0; }, 600000)) {
            std::fprintf(stderr, "matching did not finish\n");
            return 1;
        }
        library.flushSaves();
        const double wall = benchSeconds() - start;
        std::printf("library file written %d times for %d stored matches\n", *fileWrites - writesBefore, seriesCount);
        benchFigure("match_wall_s", wall, "s");
        const int peak = std::max({server.peakInFlight(FakeHosts::catalog()), server.peakInFlight(FakeHosts::posters()),
                                   server.peakInFlight(FakeHosts::suggestions())});
        benchFigure("match_peak_conns", peak, "");
        benchFigure("match_main_stall_ms", probe.worstMs(), "ms");
        if (peak > 3) {
            std::fprintf(stderr, "more than 3 connections to one host\n");
            ++failures;
        }
    }
    int searches = 0, suggestions = 0, posters = 0;
    for (const auto &[target, s] : searchOf) {
        const int n = server.hits(QString::fromStdString(target)) - before[target];
        searches += n;
        if (n > 1) {
            std::fprintf(stderr, "%d searches for series %d\n", n, s);
            ++failures;
        }
    }
    for (const auto &[target, s] : suggestionOf) {
        const int n = server.hits(QString::fromStdString(target)) - before[target];
        suggestions += n;
        if (n > 1) {
            std::fprintf(stderr, "%d suggestions for series %d\n", n, s);
            ++failures;
        }
    }
    for (const auto &[target, s] : posterOf) {
        const int n = server.hits(QString::fromStdString(target)) - before[target];
        posters += n;
        if (n > 1) {
            std::fprintf(stderr, "%d posters for series %d\n", n, s);
            ++failures;
        }
    }
    const qsizetype matched = library.db().matches ? library.db().matches->size() : 0;
    std::printf("requests: %d searches, %d suggestions, %d posters; %lld of %d series matched\n", searches, suggestions,
                posters, matched, seriesCount);
    if (matched != seriesCount) {
        std::fprintf(stderr, "not every series was matched\n");
        ++failures;
    }

    // What a save of the user's own change costs the main thread, which waits
    // for it (the matching's saves are written in the background instead).
    {
        const double start = benchSeconds();
        for (int i = 0; i < 5; ++i)
            library.save();
        std::printf("one save now of the %lld-film library file: %.1f ms\n", catalog.titles.size(),
                    (benchSeconds() - start) / 5 * 1000);
    }

    // One 3 MB traditional Chinese subtitle, downloaded and converted.
    QByteArray subtitle;
    const QByteArray cue = QStringLiteral("%1\n00:00:01,000 --> 00:00:02,000\n這是一個繁體中文的字幕測試，簡體轉換。\n\n").toUtf8();
    for (int i = 1; subtitle.size() + cue.size() + 8 < Online::subtitleLimit; ++i)
        subtitle += QString::fromUtf8(cue).arg(i).toUtf8();
    server.setLatency(50);
    server.answer("/file/big", fakeReply(200, subtitle, "text/plain"));
    {
        const SubFile big{QStringLiteral("big"), QStringLiteral("chi"), QStringLiteral("https://subs.strem.test/file/big"),
                          QStringLiteral("Show.cht.srt"), std::nullopt};
        const Film film = catalog.titles.first();
        bool done = false;
        QString error;
        StallProbe probe;
        const double start = benchSeconds();
        QCoro::Task<> task = downloadOne(online.get(), big, film, &done, &error);
        if (!runUntil([&] { return done; }, 120000) || !error.isEmpty()) {
            std::fprintf(stderr, "the subtitle download failed: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("subtitle of %lld bytes downloaded and converted in %.2f s\n", subtitle.size(), benchSeconds() - start);
        benchFigure("sub_convert_stall_ms", probe.worstMs(), "ms");
    }
    return failures == 0 ? 0 : 1;
}
