/*
 * Checks the catalog's value types through their public behaviour: an error that crosses threads,
 * the clock, episode labels, equality and hashing, listing ids and years, and the film chosen as
 * featured. Small builders make films from URL text, so a test sets just the fields it is about.
 * The hash tests copy a base value, change one field and expect both equality and hash to notice.
 * The featured tests append films to CollectionData::titles and compare the id of the result; the
 * order of appending matters there, because it settles ties.
 */
#include "library/AppData.h"
#include "library/Catalog.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSet>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid URL.
Url url(const char *text) { return *Url::parse(QString::fromUtf8(text)); }

// Leaving recent at distantPast makes a film count as unplayed in the featured tests; passing a
// later date makes it a played one.
Film film(const char *u, Date added = 1000, Date recent = distantPast)
{
    Film f;
    f.url = url(u);
    f.added = added;
    f.recent = recent;
    return f;
}

// Hashes the UTF-8 bytes and gives lower-case hex, so the expected art names are worked out here
// independently of Listing.
QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

TEST(OnlineError, CarriesTheMessageAcrossClones)
{
    const OnlineError e(QStringLiteral("网络连接失败"));
    EXPECT_EQ(e.message(), QStringLiteral("网络连接失败"));
    ASSERT_TRUE(e.errorDescription().has_value());
    EXPECT_EQ(*e.errorDescription(), QStringLiteral("网络连接失败"));
    EXPECT_STREQ(e.what(), "网络连接失败");
    // QtConcurrent moves errors between threads through clone() and raise().
    std::unique_ptr<QException> copy(e.clone());
    // The copy is held as a plain QException, so raise() has to throw the derived type by itself.
    // If it threw a sliced base object, the handler below would not match and the test would fail.
    try {
        copy->raise();
        FAIL() << "raise() returned";
    } catch (const OnlineError &caught) {
        EXPECT_EQ(caught.message(), QStringLiteral("网络连接失败"));
    }
}

TEST(DateNow, IsSecondsSince2001WithAFraction)
{
    const double unix = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const Date now = dateNow();
    // 978307200 is the number of seconds from the start of 1970 to the start of 2001 in UTC. The
    // tolerance of one second covers the time between the two clock readings.
    EXPECT_NEAR(now, unix - 978307200.0, 1.0);
    bool fractional = false;
    // A reading can land exactly on a whole second, so one try would not be enough to decide.
    for (int i = 0; i < 50 && !fractional; ++i)
        fractional = std::floor(dateNow()) != dateNow();
    EXPECT_TRUE(fractional);
}

TEST(Episode, Label)
{
    // The label holds season and number without padding, and leaves the show's title out.
    EXPECT_EQ((Episode{QStringLiteral("某剧"), 2, 5}.label()), QStringLiteral("第 2 季 · 第 5 集"));
    EXPECT_EQ((Episode{QStringLiteral("x"), 10, 123}.label()), QStringLiteral("第 10 季 · 第 123 集"));
}

// ---------------------------------------------------------------------------
// Equality and hashing

TEST(FilmHash, EveryFieldCountsAndAbsentDiffersFromEmpty)
{
    // Source and cloud are filled in so that resetting them is a real change. The optional texts
    // and numbers stay unset, so that setting them to empty or 0 tests absent against present.
    Film base = film("file:///media/%E7%89%87/a.mkv", 5000, 6000);
    base.source = url("file:///media/");
    base.cloud = QMedia{"fid", 10, "a.mkv", std::nullopt, "p", std::nullopt, std::nullopt};

    const std::vector<std::pair<const char *, std::function<void(Film &)>>> changes = {
        {"url", [](Film &f) { f.url = url("file:///media/b.mkv"); }},
        {"source absent", [](Film &f) { f.source.reset(); }},
        {"poster", [](Film &f) { f.poster = url("file:///media/a.jpg"); }},
        {"favorite", [](Film &f) { f.favorite = true; }},
        {"position", [](Film &f) { f.position = 12.5; }},
        {"duration", [](Film &f) { f.duration = 3600; }},
        {"watched", [](Film &f) { f.watched = true; }},
        {"recent", [](Film &f) { f.recent = 6001; }},
        {"added", [](Film &f) { f.added = 5001; }},
        {"cloud absent", [](Film &f) { f.cloud.reset(); }},
        {"cloud number", [](Film &f) { f.cloud->number = 0; }},
        {"cloud share empty", [](Film &f) { f.cloud->share = QString(); }},
        {"titleOverride empty", [](Film &f) { f.titleOverride = QString(); }},
        {"single false", [](Film &f) { f.single = false; }},
        {"collectionTitle empty", [](Film &f) { f.collectionTitle = QString(); }},
        {"collectionSeason 0", [](Film &f) { f.collectionSeason = 0; }},
        {"collectionNumber 0", [](Film &f) { f.collectionNumber = 0; }},
    };
    for (const auto &[name, change] : changes) {
        Film other = base;
        change(other);
        EXPECT_FALSE(other == base) << name;
        // Unequal values may share a hash in principle; these fixed changes are expected not to. A
        // field left out of qHash shows up here under its name.
        EXPECT_NE(qHash(other), qHash(base)) << name;
        EXPECT_NE(qHash(other, 99), qHash(base, 99)) << name;
    }
    Film same = base;
    EXPECT_EQ(same, base);
    EXPECT_EQ(qHash(same, 7), qHash(base, 7));
}

// 0.0 and -0.0 compare equal but differ in their bits. A hash over the raw bytes would break the
// rule that equal keys hash alike, and the set below would hold two entries.
TEST(FilmHash, ZeroAndMinusZeroPositionsAreEqualAndHashAlike)
{
    Film a = film("file:///a.mkv");
    Film b = a;
    a.position = 0.0;
    b.position = -0.0;
    a.duration = -0.0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    QSet<Film> set{a, b};
    EXPECT_EQ(set.size(), 1);
}

TEST(FilmHash, DifferingOnlyInPositionAreUnequalButTheSameFilm)
{
    Film a = film("file:///a.mkv");
    Film b = a;
    b.position = 30;
    EXPECT_FALSE(a == b);
    // Equality takes in the playing position, the id does not. Code that asks whether two records
    // mean the same film has to compare ids, since a set keeps both records.
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(QSet<Film>({a, b}).size(), 2);
}

TEST(ListingHash, AllFourFields)
{
    const Listing base{"tt0133093", "The Matrix", QStringLiteral("1999"), "movie"};
    const Listing variants[] = {
        {"tt0133094", "The Matrix", QStringLiteral("1999"), "movie"},
        {"tt0133093", "The Matrix ", QStringLiteral("1999"), "movie"},
        {"tt0133093", "The Matrix", std::nullopt, "movie"},
        {"tt0133093", "The Matrix", QString(), "movie"},
        {"tt0133093", "The Matrix", QStringLiteral("1999"), "series"},
    };
    for (const Listing &v : variants) {
        EXPECT_FALSE(v == base);
        EXPECT_NE(qHash(v), qHash(base));
    }
    // Both variants already differ from the base; this shows that they also differ from each
    // other.
    EXPECT_NE(qHash(variants[2]), qHash(variants[3])); // absent vs empty
    EXPECT_EQ(qHash(Listing(base)), qHash(base));
}

TEST(QMediaHash, AllSevenFields)
{
    const QMedia base{"f1", 100, "a.mkv", std::nullopt, "p", std::nullopt, std::nullopt};
    // One copy per field, in declaration order. A new field in QMedia needs another variant here,
    // or its absence from the hash goes unnoticed.
    std::vector<QMedia> variants(7, base);
    variants[0].fid = "f2";
    variants[1].size = 101;
    variants[2].name = "b.mkv";
    variants[3].share = QString();
    variants[4].parent = "q";
    variants[5].show = QString();
    variants[6].number = 0;
    for (const QMedia &v : variants) {
        EXPECT_FALSE(v == base);
        EXPECT_NE(qHash(v), qHash(base));
    }
}

// ---------------------------------------------------------------------------
// Listing

TEST(Listing, Safe)
{
    // The whole text must be "tt" and 5 to 12 ASCII digits: 5 and 12 pass, 4 and 13 fail. The
    // line-break cases matter because in a regular expression a closing $ also matches just before
    // a final newline.
    const std::pair<const char *, bool> cases[] = {
        {"tt0133093", true},       {"tt12345", true},          {"tt123456789012", true},
        {"tt1234", false},         {"tt1234567890123", false}, {"tt", false},
        {"", false},               {"tt1234567x", false},      {"tt1234567 ", false},
        {"tt1234567\n", false},    {"tt1234567\r\n", false},   {" tt1234567", false},
        {"xtt1234567", false},     {"TT1234567", false},       {"tt12345/../x", false},
        {"tt١٢٣٤٥٦٧", false}, // Arabic-Indic digits are not ASCII digits
        {"tt１２３４５６７", false},  // nor are full-width ones
    };
    for (const auto &[id, safe] : cases)
        EXPECT_EQ((Listing{QString::fromUtf8(id), "n", std::nullopt, "movie"}.safe()), safe) << id;
}

TEST(Listing, Year)
{
    // The year is the first four characters of the info text, or all of it when shorter:
    // "2010–2015" gives "2010" and "99" stays. Counting UTF-16 units would fail the last two
    // cases, where four visible characters take eight units.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("1999"), QStringLiteral("1999")},
        {QStringLiteral("2010–2015"), QStringLiteral("2010")},
        {QStringLiteral("2011-"), QStringLiteral("2011")},
        {QStringLiteral("99"), QStringLiteral("99")},
        {QString(), QString()},
        {std::nullopt, QString()},
        // Four user-perceived characters, never half of one.
        {QStringLiteral("😀😀😀😀😀"), QStringLiteral("😀😀😀😀")},
        {QStringLiteral("e\u0301e\u0301e\u0301e\u0301e"), QStringLiteral("e\u0301e\u0301e\u0301e\u0301")},
    };
    for (const auto &[info, year] : cases)
        EXPECT_EQ((Listing{"tt0133093", "n", info, "movie"}.year()), year) << qPrintable(info.value_or("<none>"));
}

TEST(Listing, ArtAndStillAreNamedByTheKeyOfTheId)
{
    const Listing l{"tt0133093", "The Matrix", std::nullopt, "movie"};
    const QString k = sha256(QStringLiteral("tt0133093"));
    // The folder name is appended directly, so the text of appData() must end in a slash.
    EXPECT_EQ(l.art().string(), appData().string() + "Art/" + k + ".webp");
    EXPECT_EQ(l.still().string(), appData().string() + "Art/wide-" + k + ".webp");
    EXPECT_TRUE(l.art().path().startsWith(testRoot()));
}

// ---------------------------------------------------------------------------
// featured

TEST(Featured, NoFilmsNoFeature) { EXPECT_FALSE(CollectionData().featured().has_value()); }

// The played film has the oldest added date, 10, and sits between unplayed ones, so neither date
// nor place in the list can explain its win.
TEST(Featured, APlayedFilmBeatsNewerUnplayedOnes)
{
    CollectionData d;
    d.titles.append(film("file:///m/new1.mkv", 9000));
    d.titles.append(film("file:///m/played.mkv", 10, 500));
    for (int i = 0; i < 20; ++i)
        d.titles.append(film(qPrintable(QStringLiteral("file:///m/n%1.mkv").arg(i)), 10000 + i));
    ASSERT_TRUE(d.featured());
    EXPECT_EQ(d.featured()->id(), QStringLiteral("file:///m/played.mkv"));
}

// b and c share the latest play time, 300, and b was appended first. A comparison that let an
// equal value replace the current best would return c.
TEST(Featured, LatestPlayedWinsAndTiesGoToTheFirst)
{
    CollectionData d;
    d.titles.append(film("file:///m/a.mkv", 1, 100));
    d.titles.append(film("file:///m/b.mkv", 1, 300));
    d.titles.append(film("file:///m/c.mkv", 1, 300));
    d.titles.append(film("file:///m/d.mkv", 1, 200));
    EXPECT_EQ(d.featured()->id(), QStringLiteral("file:///m/b.mkv"));
}

TEST(Featured, NewestUnplayedFilmAndTiesGoToTheFirst)
{
    CollectionData d;
    d.titles.append(film("file:///m/old.mkv", 10));
    d.titles.append(film("file:///m/first.mkv", 50));
    d.titles.append(film("file:///m/second.mkv", 50));
    EXPECT_EQ(d.featured()->id(), QStringLiteral("file:///m/first.mkv"));
}

TEST(Featured, ASeriesIsShownByItsFirstEpisode)
{
    // Three episodes added at the same moment, not in episode order; another
    // show's earlier episode and an older film of the same show in another
    // source do not count.
    CollectionData d;
    // The source is set because episodes are grouped within one source.
    auto episode = [](const char *u, Date added) {
        Film f = film(u, added);
        f.source = url("file:///media/");
        return f;
    };
    d.titles.append(episode("file:///media/Other/Other.S01E01.mkv", 50));
    d.titles.append(episode("file:///media/Show/Show.S02E03.mkv", 100));
    d.titles.append(episode("file:///media/Show/Show.S02E01.mkv", 100));
    d.titles.append(episode("file:///media/Show/Show.S02E02.mkv", 100));
    // This S01E01 would come before S02E01 if shows were matched by title alone.
    Film elsewhere = film("file:///other/Show/Show.S01E01.mkv", 1);
    elsewhere.source = url("file:///other/");
    d.titles.append(elsewhere);
    const auto f = d.featured();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id(), QStringLiteral("file:///media/Show/Show.S02E01.mkv"));
}

// x4 is the newest, added at 99, so its series is featured. Within the series season 1 beats
// season 2, although x1 has the lower number; x2 and x3 tie at season 1, number 9, and x2 stands
// first.
TEST(Featured, LowerSeasonBeforeLowerNumberAndTiesInCatalogOrder)
{
    CollectionData d;
    auto member = [](const char *u, int64_t season, int64_t number, Date added) {
        Film f = film(u, added);
        f.collectionTitle = QStringLiteral("剧名");
        f.collectionSeason = season;
        f.collectionNumber = number;
        return f;
    };
    d.titles.append(member("file:///s/x1.mkv", 2, 1, 10));
    d.titles.append(member("file:///s/x2.mkv", 1, 9, 10));
    d.titles.append(member("file:///s/x3.mkv", 1, 9, 10));
    d.titles.append(member("file:///s/x4.mkv", 3, 1, 99));
    EXPECT_EQ(d.featured()->id(), QStringLiteral("file:///s/x2.mkv"));
}

TEST(Featured, ASingleFilmIsNotTreatedAsAnEpisode)
{
    CollectionData d;
    Film e1 = film("file:///s/Show.S01E01.mkv", 10);
    Film e5 = film("file:///s/Show.S01E05.mkv", 20);
    // The newest film's name reads as episode 5, but the flag keeps it out of the series, so
    // S01E01 does not take its place.
    e5.single = true;
    d.titles.append(e1);
    d.titles.append(e5);
    EXPECT_EQ(d.featured()->id(), QStringLiteral("file:///s/Show.S01E05.mkv"));
}
