// What the library page lists and how its cards group: page filters, the source
// page's path test, order and ties, grouping with its representative.
#include "app/WallModel.h"
#include "library/Fakes.h"
#include "library/Scan.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

Film at(const QString &path, double added, std::optional<Url> source = std::nullopt)
{
    Film f = filmAt(path, std::move(source));
    f.added = added;
    return f;
}

QStringList names(const WallModel &m, const QVector<int> &list)
{
    QStringList out;
    for (int i : list)
        out << m.db().titles[i].url.lastPathComponent();
    return out;
}

QStringList cardNames(const WallModel &m, const QVector<Card> &cards)
{
    QStringList out;
    for (const Card &c : cards)
        out << m.db().titles[c.film].url.lastPathComponent() + QLatin1Char('x') + QString::number(c.count);
    return out;
}

} // namespace

TEST(WallModel, PagesAndSearch)
{
    Film fav = at("/Films/Heat.mkv", 5);
    fav.favorite = true;
    Film seen = at("/Films/Alien.mkv", 4);
    seen.recent = 600000000;
    Film ep1 = at("/TV/Lost/Lost.S01E01.mkv", 3);
    Film ep2 = at("/TV/Lost/Lost.S01E02.mkv", 2);
    ep2.recent = 600000100;
    Film plain = at("/Films/Up.mkv", 1);
    const CollectionData db = catalogOf({fav, seen, ep1, ep2, plain});
    WallModel m;
    m.setCatalog(db);

    struct Case {
        std::optional<QString> page;
        QString query;
        QStringList expected;
    };
    const QVector<Case> cases{
        {QStringLiteral("首页"), {}, {"Heat.mkv", "Alien.mkv", "Lost.S01E01.mkv", "Lost.S01E02.mkv", "Up.mkv"}},
        {std::nullopt, {}, {"Heat.mkv", "Alien.mkv", "Lost.S01E01.mkv", "Lost.S01E02.mkv", "Up.mkv"}},
        {QStringLiteral("影片"), {}, {"Heat.mkv", "Alien.mkv", "Up.mkv"}},
        {QStringLiteral("剧集"), {}, {"Lost.S01E01.mkv", "Lost.S01E02.mkv"}},
        {QStringLiteral("收藏"), {}, {"Heat.mkv"}},
        // History: latest played first, whatever the order setting says.
        {QStringLiteral("观看记录"), {}, {"Lost.S01E02.mkv", "Alien.mkv"}},
        // The search matches the title or else the catalog title, case-insensitively, untrimmed.
        {QStringLiteral("首页"), QStringLiteral("LOST"), {"Lost.S01E01.mkv", "Lost.S01E02.mkv"}},
        {QStringLiteral("首页"), QStringLiteral("he"), {"Heat.mkv"}},
        {QStringLiteral("首页"), QStringLiteral(" up"), {}},
        {QStringLiteral("收藏"), QStringLiteral("alien"), {}},
        // A page that names nothing shows everything.
        {QStringLiteral("file:///gone/"), {}, {"Heat.mkv", "Alien.mkv", "Lost.S01E01.mkv", "Lost.S01E02.mkv", "Up.mkv"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names(m, m.list(c.page, c.query, true)), c.expected)
            << c.page.value_or("none").toStdString() << " / " << c.query.toStdString();
    // The model reads the library's films where they are: a copy of a large
    // catalog would double the wall's memory.
    EXPECT_EQ(m.db().titles.constData(), db.titles.constData());
    m.setCatalog(db);
    EXPECT_EQ(m.db().titles.constData(), db.titles.constData());
}

TEST(WallModel, SourcePageTakesItsSourceAndItsFolderOnly)
{
    const Url movies = folderUrl("/Movies"), movies2 = folderUrl("/Movies2");
    Film inside = at("/Movies/a.mkv", 5);
    Film nested = at("/Movies/sub/b.mkv", 4);
    Film sibling = at("/Movies2/c.mkv", 3); // its folder name merely begins with "Movies"
    Film elsewhere = at("/Other/d.mkv", 2, movies); // source says Movies
    Film cloudOfIt = cloudFilm("e.mkv", "fid-e");
    cloudOfIt.source = movies;
    cloudOfIt.added = 1;
    Film cloudOther = cloudFilm("f.mkv", "fid-f");
    cloudOther.added = 0;
    WallModel m;
    m.setCatalog(catalogOf({inside, nested, sibling, elsewhere, cloudOfIt, cloudOther}, {movies, movies2}));

    EXPECT_EQ(m.root(movies.string()), movies);
    EXPECT_FALSE(m.root(QStringLiteral("首页")));
    EXPECT_EQ(names(m, m.list(movies.string(), {}, true)),
              (QStringList{"a.mkv", "b.mkv", "d.mkv", "e.mkv"}));
    EXPECT_EQ(names(m, m.list(movies2.string(), {}, true)), QStringList{"c.mkv"});
}

// Two folders whose names differ only in bytes that are not UTF-8 decode to the
// same text; each source page still shows only its own folder's films.
TEST(WallModel, SourcePagesOfFoldersNamedInOtherBytes)
{
    const QByteArray base = QFile::encodeName(scratchDir()) + "/raw";
    const QByteArray dirs[] = {base, base + "/a\xff", base + "/a\xfe", base + "/a\xff" + "/in\xfe"};
    for (const QByteArray &d : dirs)
        ASSERT_EQ(::mkdir(d.constData(), 0755), 0) << d.constData();
    for (const QByteArray &file : {base + "/a\xff/one.mkv", base + "/a\xfe/two.mkv", base + "/a\xff/in\xfe/three.mkv"}) {
        const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << file.constData();
        ::close(fd);
    }
    const Url ff = Url::fromRawPath(base + "/a\xff", true), fe = Url::fromRawPath(base + "/a\xfe", true);
    ASSERT_EQ(ff.path(), fe.path()) << "the two names read alike";
    QVector<Film> films;
    double added = 10;
    for (const Url &root : {ff, fe}) {
        const std::optional<QVector<Film>> found = scan(root);
        ASSERT_TRUE(found);
        for (Film f : *found) {
            f.source = root;
            f.added = added--;
            films.append(f);
        }
    }
    ASSERT_EQ(films.size(), 3);
    WallModel m;
    m.setCatalog(catalogOf(films, {ff, fe}));
    EXPECT_EQ(names(m, m.list(ff.string(), {}, true)), (QStringList{"one.mkv", "three.mkv"}));
    EXPECT_EQ(names(m, m.list(fe.string(), {}, true)), QStringList{"two.mkv"});

    // A film opened on its own (no source) is placed by its path's bytes too.
    Film loose = films.last();
    loose.source.reset();
    m.setCatalog(catalogOf({loose}, {ff, fe}));
    EXPECT_EQ(names(m, m.list(fe.string(), {}, true)), QStringList{"two.mkv"});
    EXPECT_TRUE(m.list(ff.string(), {}, true).isEmpty());
}

TEST(WallModel, OrderAndTies)
{
    // Same instant: catalog order; by title: numbers by value, case ignored, ties stable.
    WallModel m;
    m.setCatalog(catalogOf({at("/f/Show 10.mkv", 1), at("/f/show 2.mkv", 1), at("/f/B.mkv", 2),
                            at("/f/a.mkv", 1), at("/g/A.mkv", 1)}));
    EXPECT_EQ(names(m, m.list(QStringLiteral("影片"), {}, true)),
              (QStringList{"B.mkv", "Show 10.mkv", "show 2.mkv", "a.mkv", "A.mkv"}));
    EXPECT_EQ(names(m, m.list(QStringLiteral("影片"), {}, false)),
              (QStringList{"a.mkv", "A.mkv", "B.mkv", "show 2.mkv", "Show 10.mkv"}));
}

TEST(WallModel, GroupingKeepsFirstSeenOrderAndPicksTheRepresentative)
{
    Film e3 = at("/TV/Lost/Lost.S01E03.mkv", 9);
    Film other = at("/Films/Up.mkv", 8);
    Film e1 = at("/TV/Lost/Lost.S01E01.mkv", 7);
    Film s2e1 = at("/TV/Lost/Lost.S02E01.mkv", 6);
    Film e2 = at("/TV/Lost/Lost.S01E02.mkv", 5);
    WallModel m;
    m.setCatalog(catalogOf({e3, other, e1, s2e1, e2}));

    // Never played: the lowest (season, number) represents; the card keeps the
    // position of the series' first-seen member.
    const QVector<int> list = m.list(QStringLiteral("首页"), {}, true);
    EXPECT_EQ(cardNames(m, m.grouped(list, QStringLiteral("首页"))),
              (QStringList{"Lost.S01E01.mkvx4", "Up.mkvx1"}));

    // After episode 3 was played it represents the series, at the same place.
    CollectionData db = m.db();
    db.titles[0].recent = 600000000;
    m.setCatalog(db);
    EXPECT_EQ(m.derivedLastTime(), 1) << "only the changed film is derived again";
    EXPECT_EQ(cardNames(m, m.grouped(m.list(QStringLiteral("首页"), {}, true), QStringLiteral("首页"))),
              (QStringList{"Lost.S01E03.mkvx4", "Up.mkvx1"}));

    // History: one card per film.
    EXPECT_EQ(cardNames(m, m.grouped(m.list(QStringLiteral("观看记录"), {}, true), QStringLiteral("观看记录"))),
              QStringList{"Lost.S01E03.mkvx1"});

    // Cloud films group by their source's folder and show name.
    Film c1 = cloudFilm("01.mkv", "a", QStringLiteral("Show"), 1);
    Film c2 = cloudFilm("02.mkv", "b", QStringLiteral("Show"), 2);
    Film c3 = cloudFilm("01.mkv", "c", QStringLiteral("Show"), 1);
    c3.source = Url::parse(QStringLiteral("pelluquark://another/"));
    m.setCatalog(catalogOf({c1, c2, c3}));
    EXPECT_EQ(m.grouped(m.list(QStringLiteral("剧集"), {}, true), QStringLiteral("剧集")).size(), 2);
}

TEST(WallModel, Headings)
{
    EXPECT_EQ(wallHeading(QStringLiteral("首页"), true), QStringLiteral("最近添加"));
    EXPECT_EQ(wallHeading(QStringLiteral("首页"), false), QStringLiteral("全部内容"));
    EXPECT_EQ(wallHeading(QStringLiteral("剧集"), true), QStringLiteral("全部剧集"));
    EXPECT_EQ(wallHeading(QStringLiteral("影片"), false), QStringLiteral("全部影片"));
    for (const auto &page : {std::optional<QString>(QStringLiteral("收藏")), std::optional<QString>(QStringLiteral("观看记录")),
                             std::optional<QString>(QStringLiteral("file:///a/")), std::optional<QString>()})
        EXPECT_EQ(wallHeading(page, true), QStringLiteral("全部内容"));
}

// The facts are what Film's own accessors give, for every kind of name, whether a
// few films are derived on the calling thread or a whole catalog on all cores.
TEST(WallModel, FactsAreTheFilmsOwnNames)
{
    const Url root = Url::fromPath(QStringLiteral("/Media"), true);
    QVector<Film> kinds;
    kinds << at("/Media/Films/Heat (1995).1080p.mkv", 1, root);
    kinds << at("/Media/TV/Lost/Lost.S02E05.mkv", 2, root);
    kinds << at("/Media/TV/Lost (2004)/Season 1/Lost.S01E01.720p.mkv", 3);
    Film single = at("/Media/TV/Lost/Lost.S01E09.mkv", 4, root);
    single.single = true;
    kinds << single;
    Film named = at("/Media/Other/clip 7.mp4", 5, root);
    named.collectionTitle = QStringLiteral("Blue Planet (2001)");
    named.collectionSeason = 2;
    named.collectionNumber = 7;
    kinds << named;
    Film halfNamed = at("/Media/TV/Dark/Dark.S03E02.mkv", 6, root);
    halfNamed.collectionTitle = QStringLiteral("Ignored without a number");
    kinds << halfNamed;
    Film renamed = at("/Media/Films/The.Thing.1982.mkv", 7, root);
    renamed.titleOverride = QStringLiteral("The Thing (1982)");
    kinds << renamed;
    Film cloud = at("/Media/Cloud/x.mkv", 8);
    cloud.url = *Url::parse(QStringLiteral("pelluquark://0123456789abcdef0123456789abcdef/Show%20E03.mkv"));
    QMedia m;
    m.fid = QStringLiteral("1");
    m.size = 10;
    m.name = QStringLiteral("Show E03.mkv");
    m.parent = QStringLiteral("p");
    m.show = QStringLiteral("The Show (2020)");
    m.number = 3;
    cloud.cloud = m;
    kinds << cloud;

    for (const int copies : {1, 100}) { // 8 films, then 800: the threaded path
        QVector<Film> titles;
        for (int c = 0; c < copies; ++c)
            for (Film f : kinds) {
                if (c > 0 && f.url.isFile())
                    f.url = Url::fromPath(f.url.path().replace(QStringLiteral("/Media/"), QStringLiteral("/Media/c%1/").arg(c)));
                titles << f;
            }
        WallModel model;
        model.setCatalog(catalogOf(titles));
        ASSERT_EQ(model.derivedLastTime(), titles.size());
        for (int i = 0; i < titles.size(); ++i) {
            const Film &f = titles[i];
            const FilmFacts &k = model.facts(i);
            SCOPED_TRACE(f.url.string().toStdString());
            EXPECT_EQ(k.title, f.title());
            EXPECT_EQ(k.catalogTitle, f.catalogTitle());
            EXPECT_EQ(k.catalogKey, f.catalogKey());
            EXPECT_EQ(k.episode, f.part().has_value());
            EXPECT_EQ(k.season, f.part() ? f.part()->season : 0);
            EXPECT_EQ(k.number, f.part() ? f.part()->number : 0);
            EXPECT_EQ(k.year, f.year().value_or(QString()));
            EXPECT_EQ(k.foldedTitle, f.title().toCaseFolded());
        }
    }
}

// The banner's film, found from the derived names, is the catalog's featured
// film in every case: played or not, a film or an episode, ties by catalog order.
TEST(WallModel, FeaturedIsTheCatalogsFeaturedFilm)
{
    Film e3 = at("/TV/Lost/Lost.S01E03.mkv", 9);
    Film e1 = at("/TV/Lost/Lost.S01E01.mkv", 3);
    Film s2 = at("/TV/Lost/Lost.S02E01.mkv", 9);
    Film again = at("/TV/Lost/Extras/Lost.S01E01.mkv", 2); // another folder: another series
    Film film = at("/Films/Heat.mkv", 9);
    Film older = at("/Films/Alien.mkv", 1);
    Film played = older;
    played.recent = 600000000;
    Film playedLater = at("/Films/Up.mkv", 0);
    playedLater.recent = 600000500;
    Film single = at("/TV/Lost/Lost.S01E00.mkv", 9);
    single.single = true;
    Film named = at("/Other/clip.mp4", 9);
    named.collectionTitle = QStringLiteral("Lost");
    named.collectionSeason = 1;
    named.collectionNumber = 1;

    const QVector<QVector<Film>> cases{
        {},
        {older, film},
        {film, e3},                       // equal dates: the first in catalog order
        {e3, film, e1, again},            // the newest is an episode: its series' first
        {s2, e3, e1, film},
        {e3, s2},
        {e3, single, e1},
        {named, e3, e1},
        {film, e3, played, e1},           // played wins over newer films
        {played, playedLater, film},
        {e1, e3, s2, again, single, named, older},
    };
    for (const QVector<Film> &titles : cases) {
        const CollectionData db = catalogOf(titles);
        WallModel m;
        m.setCatalog(db);
        const std::optional<Film> expected = db.featured();
        const std::optional<int> got = m.featured();
        QStringList shown;
        for (const Film &f : titles)
            shown << f.url.path();
        SCOPED_TRACE(shown.join(QStringLiteral(", ")).toStdString());
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got)
            EXPECT_EQ(db.titles[*got].id(), expected->id());
    }
}
