// Episodes of a series, the next-episode search (its rule, the folder listing of
// a file opened directly, late results) and the player's "next".
#include "library/Fakes.h"

#include "library/CatalogJson.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

QString media() { return scratchDir() + QStringLiteral("/media"); }
Url root() { return folderUrl(media()); }
Film inSource(const QString &name) { return filmAt(media() + "/" + name, root()); }

// A library whose players are fakes; `made` lists them.
struct Rig {
    Harness h;
    QVector<std::shared_ptr<FakePlayer>> made;
    QVector<double> resumes;
    std::unique_ptr<Library> lib;

    explicit Rig(const QVector<Film> &titles)
    {
        writeFile(libraryFile(), encodeCollection(catalogOf(titles)));
        LibraryServices s = h.services();
        s.makePlayer = [this](const Film &film, double, double resume, std::shared_ptr<const DownloadRequest>) {
            auto p = std::make_shared<FakePlayer>(film);
            made.append(p);
            resumes.append(resume);
            return std::shared_ptr<PlaybackControl>(p);
        };
        lib = std::make_unique<Library>(s);
    }
    // Plays the film and waits for its search to end; the next episode found.
    std::optional<Film> nextOf(const Url &url)
    {
        lib->play(url);
        settleSearch();
        return lib->nextEpisode();
    }
    void settleSearch()
    {
        // The search reports on the main thread; a settled event loop has it.
        waitUntil([&] { return lib->nextEpisode().has_value(); }, 1500);
    }
};

QStringList names(const QVector<Film> &films)
{
    QStringList out;
    for (const Film &f : films)
        out.append(f.url.lastPathComponent());
    return out;
}

} // namespace

TEST(LibraryEpisodes, ListInSeasonNumberAndUrlOrder)
{
    Film single = inSource("Show S01E03.mkv");
    single.single = true;
    Rig r({inSource("Show S02E01.mkv"), inSource("Show S01E10.mkv"), inSource("Show S01E02.mp4"),
           inSource("Show S01E02.mkv"), inSource("Other S01E01.mkv"), single, inSource("Film.mkv"),
           filmAt(scratchDir() + "/elsewhere/Show S01E01.mkv")});
    EXPECT_EQ(names(r.lib->showEpisodes(inSource("Show S01E10.mkv"))),
              (QStringList{"Show S01E02.mkv", "Show S01E02.mp4", "Show S01E10.mkv", "Show S02E01.mkv"}));
    EXPECT_EQ(names(r.lib->showEpisodes(inSource("Show S09E09.mkv"))).size(), 4) << "the film itself need not be in it";
    EXPECT_TRUE(r.lib->showEpisodes(single).isEmpty());
    EXPECT_TRUE(r.lib->showEpisodes(inSource("Film.mkv")).isEmpty());
}

// Which episode follows, for catalog films of a media source.
TEST(LibraryEpisodes, NextEpisodeRule)
{
    struct Case {
        const char *name;
        QStringList catalog;
        QString playing;
        QString next; // empty: none
    };
    const Case cases[] = {
        {"next season", {"Show S01E01.mkv", "Show S01E02.mkv", "Show S02E01.mkv"}, "Show S01E02.mkv", "Show S02E01.mkv"},
        {"last one", {"Show S01E01.mkv", "Show S01E02.mkv", "Show S02E01.mkv"}, "Show S02E01.mkv", ""},
        {"within the season", {"Show S01E01.mkv", "Show S01E02.mkv", "Show S02E01.mkv"}, "Show S01E01.mkv", "Show S01E02.mkv"},
        {"a gap ends it", {"Show S01E01.mkv", "Show S01E02.mkv", "Show S01E04.mkv"}, "Show S01E02.mkv", ""},
        {"a season from episode 2", {"Show S01E01.mkv", "Show S02E02.mkv"}, "Show S01E01.mkv", ""},
        {"duplicates: smallest URL", {"Show S01E01.mkv", "Show S01E02.mp4", "Show S01E02.mkv"}, "Show S01E01.mkv", "Show S01E02.mkv"},
        {"another show's episode", {"Show S01E01.mkv", "Other S01E02.mkv"}, "Show S01E01.mkv", ""},
        {"not an episode", {"Film.mkv", "Film 2.mkv"}, "Film.mkv", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVector<Film> titles;
        for (const QString &n : c.catalog)
            titles.append(inSource(n));
        Rig r(titles);
        const std::optional<Film> next = r.nextOf(inSource(c.playing).url);
        if (c.next.isEmpty())
            EXPECT_FALSE(next);
        else
            EXPECT_EQ(next ? next->url : Url(), inSource(c.next).url);
    }
}

// A file opened directly has no catalog series: its folder's videos decide.
TEST(LibraryEpisodes, AFileOpenedDirectlyFindsItsUncataloguedNeighbour)
{
    const QString folder = scratchDir() + "/loose";
    writeFile(folder + "/Show S01E01.mkv");
    writeFile(folder + "/Show S01E02.MKV");
    writeFile(folder + "/.Show S01E02.mkv");    // hidden: skipped
    writeFile(folder + "/Show S01E02.txt");     // no video
    QDir().mkpath(folder + "/Show S01E02.mp4"); // a folder
    writeFile(folder + "/Other S01E02.mkv");    // another show
    Rig r({});
    const std::optional<Film> next = r.nextOf(Url::fromPath(folder + "/Show S01E01.mkv"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->url, Url::fromPath(folder + "/Show S01E02.MKV"));
    EXPECT_FALSE(next->source) << "a bare record, not a catalog entry";

    // Spelled as it came, the folder's own encoding is kept for its neighbours.
    writeFile(scratchDir() + "/a b/Show S01E01.mkv");
    writeFile(scratchDir() + "/a b/Show S01E02.mkv");
    const Url odd = *Url::parse("file://" + percentEncodePath(scratchDir()) + "/a%20b/Show%20S01E01.mkv");
    const std::optional<Film> spaced = r.nextOf(odd);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->url.string(), "file://" + percentEncodePath(scratchDir()) + "/a%20b/Show%20S01E02.mkv");
}

TEST(LibraryEpisodes, ASourceFilmIgnoresFilesOutsideTheCatalog)
{
    writeFile(media() + "/Show S01E01.mkv");
    writeFile(media() + "/Show S01E02.mkv");
    Rig r({inSource("Show S01E01.mkv")});
    EXPECT_FALSE(r.nextOf(inSource("Show S01E01.mkv").url));
}

// Seasons and numbers come from names: a folder "Season 9223372036854775807" must
// not make the search overflow.
TEST(LibraryEpisodes, HugeNumbersGiveNoNextEpisode)
{
    const QString folder = scratchDir() + "/Show/Season 9223372036854775807";
    writeFile(folder + "/01.mkv");
    writeFile(folder + "/02.mkv");
    Rig r({});
    const Film last = filmAt(folder + "/02.mkv");
    ASSERT_TRUE(last.part());
    ASSERT_EQ(last.part()->season, std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(r.nextOf(last.url));
    const std::optional<Film> second = r.nextOf(filmAt(folder + "/01.mkv").url);
    ASSERT_TRUE(second) << "within the season the search still works";
    EXPECT_EQ(second->url, last.url);

    Film a = filmAt("/x/a.mkv"), b = filmAt("/x/b.mkv");
    a.collectionTitle = b.collectionTitle = QStringLiteral("S");
    a.collectionSeason = b.collectionSeason = 3;
    a.collectionNumber = std::numeric_limits<int64_t>::max();
    b.collectionNumber = 1;
    EXPECT_FALSE(nextEpisodeAmong({a, b}, 3, std::numeric_limits<int64_t>::max()));
    EXPECT_FALSE(nextEpisodeAmong({a, b}, std::numeric_limits<int64_t>::max(), 1));
}

TEST(LibraryEpisodes, LinksAndCloudFilms)
{
    Film e1 = cloudFilm("01.mkv", "c1", QStringLiteral("Drama"), 1);
    Film e2 = cloudFilm("02.mkv", "c2", QStringLiteral("Drama"), 2);
    Rig r({e1, e2});
    r.lib->play(*Url::parse("https://example.com/Show.S01E01.mkv"));
    settle(200);
    EXPECT_FALSE(r.lib->nextEpisode()) << "direct links get none";

    // A cloud film in the catalog (its download counts as prepared here).
    auto player = std::make_shared<FakePlayer>(e1);
    r.lib->setPlayer(player);
    r.lib->prepareNext(player);
    r.settleSearch();
    ASSERT_TRUE(r.lib->nextEpisode());
    EXPECT_EQ(r.lib->nextEpisode()->url, e2.url);
}

// A search for a player that is no longer current is dropped, even when a new
// player takes the old one's place in memory.
TEST(LibraryEpisodes, LateResultsAreDropped)
{
    Rig r({inSource("Show S01E01.mkv"), inSource("Show S01E02.mkv"), inSource("Film.mkv")});
    auto first = std::make_shared<FakePlayer>(inSource("Show S01E01.mkv"));
    r.lib->setPlayer(first);
    r.lib->prepareNext(first);
    // Another film starts, as playing does it (its own search first clears what
    // is shown). The old search reports later, on the main thread, unless a busy
    // machine let it end before prepareNext went on: then it reported at once,
    // for the player that was current, and the new film's start cleared it.
    auto film = std::make_shared<FakePlayer>(inSource("Film.mkv"));
    r.lib->setPlayer(film);
    r.lib->prepareNext(film);
    settle(300);
    EXPECT_FALSE(r.lib->nextEpisode());

    // The old player gone, a new one (often at the very same address) plays.
    r.lib->setPlayer(first);
    r.lib->prepareNext(first);
    r.lib->stop();
    first.reset();
    auto second = std::make_shared<FakePlayer>(inSource("Film.mkv"));
    r.lib->setPlayer(second);
    r.lib->prepareNext(second);
    settle(300);
    EXPECT_FALSE(r.lib->nextEpisode());

    // The new film's own search decides.
    r.lib->play(inSource("Show S01E01.mkv").url);
    r.settleSearch();
    ASSERT_TRUE(r.lib->nextEpisode());
    EXPECT_EQ(r.lib->nextEpisode()->url, inSource("Show S01E02.mkv").url);
}

// A rescan that appends films while one plays looks again.
TEST(LibraryEpisodes, ARescanLooksAgain)
{
    writeFile(media() + "/Show S01E01.mkv");
    Rig r({inSource("Show S01E01.mkv")});
    EXPECT_FALSE(r.nextOf(inSource("Show S01E01.mkv").url));
    writeFile(media() + "/Show S01E02.mkv");
    r.lib->rescan(root(), true);
    ASSERT_TRUE(waitUntil([&] { return r.lib->nextEpisode().has_value(); }));
    EXPECT_EQ(r.lib->nextEpisode()->url, inSource("Show S01E02.mkv").url);
}

TEST(LibraryEpisodes, AdvanceTakesTheQueueFirst)
{
    Film queued = inSource("Queued.mkv");
    queued.position = 42;
    Film second = inSource("Show S01E02.mkv");
    second.position = 99;
    Rig r({inSource("Show S01E01.mkv"), second, queued});

    r.lib->advance();
    EXPECT_TRUE(r.made.isEmpty()) << "nothing queued, no next episode: nothing";

    ASSERT_TRUE(r.nextOf(inSource("Show S01E01.mkv").url));
    r.lib->setQueue({queued.url});
    r.lib->advance();
    ASSERT_EQ(r.made.size(), 2);
    EXPECT_EQ(r.made[1]->film().url, queued.url);
    EXPECT_EQ(r.resumes[1], 42) << "a queued file resumes";
    EXPECT_TRUE(r.lib->queue().isEmpty());

    r.lib->play(inSource("Show S01E01.mkv").url);
    r.settleSearch();
    ASSERT_TRUE(r.lib->nextEpisode());
    r.lib->advance();
    ASSERT_EQ(r.made.size(), 4);
    EXPECT_EQ(r.made[3]->film().url, second.url);
    EXPECT_EQ(r.resumes[3], 0) << "the next episode from its start";
}
