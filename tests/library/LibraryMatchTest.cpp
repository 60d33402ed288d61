// Catalog matching against a scripted catalog: autoMatch's claim on the series
// key, its re-checks after each await and its release on failure; match() and its
// failure when nothing was stored; manual covers decided from the content.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "platform/PrefStore.h"
#include "support/Images.h"

#include <QBuffer>
#include <QImage>
#include <QJsonValue>
#include <gtest/gtest.h>

namespace {

QString media() { return scratchDir() + QStringLiteral("/media"); }

// Two distinct listings, so that a test can tell which one was stored. The tests use `other` for
// an earlier or competing match and `heat` for the one under test.
const Listing heat{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995"), QStringLiteral("movie")};
const Listing other{QStringLiteral("tt0000002"), QStringLiteral("Other"), std::nullopt, QStringLiteral("movie")};

// The catalog's best pick is its first entry.
void bestIsFirst(FakeCatalog &c)
{
    // Without this, FakeCatalog::best() finds nothing and autoMatch goes on to the cross-check.
    // Tests that leave this call out do so to reach that path.
    c.bestAnswer = [](const QVector<Listing> &l, const Film &) {
        return l.isEmpty() ? std::nullopt : std::optional<Listing>(l.first());
    };
}

// Episodes made here differ in file name but share one catalogKey(): episode(1) is "Show
// S01E01.mkv", and a match or cover for it also holds for episode(2).
Film episode(int n) { return filmAt(media() + QStringLiteral("/Show S01E%1.mkv").arg(n, 2, 10, QLatin1Char('0'))); }

// Imports the films without starting the import's own matching.
std::unique_ptr<Library> libraryWith(Harness &h, const QVector<Film> &films)
{
    // The file must exist before make(), which loads it. The fixture has neither matches nor cover
    // choices, so both maps are absent, not empty, when a test begins.
    writeFile(libraryFile(), encodeCollection(catalogOf(films)));
    return h.make();
}

// A match made by hand is on disk once its task ends, but one found by autoMatch is written in the
// background and needs flushSaves() before this is compared.
CollectionData onDisk() { return decodeCollection(readFile(libraryFile())); }

// ASSERT_TRUE needs a function returning void. When it fails it leaves only this helper, and the
// calling test runs on.
void setOnlineArt(bool on) { ASSERT_TRUE(Preferences::store().set(QStringLiteral("onlineArt"), QJsonValue(on))); }

} // namespace

// The first attempt is held inside its search while the second starts for another episode of the
// same series. The claim on the key, not a stored match, has to stop the second one.
TEST(LibraryAutoMatch, OverlappingCallsForOneSeriesMakeOneSearch)
{
    Harness h;
    bestIsFirst(*h.catalog);
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps = {answer(QVector<Listing>{heat}, gate)};
    auto lib = libraryWith(h, {episode(1), episode(2)});
    const QString k = episode(1).catalogKey();

    // A QCoro task runs at once up to its first suspension, so the claim can be checked without
    // running the event loop.
    QCoro::Task<> first = lib->autoMatch(episode(1));
    QCoro::Task<> second = lib->autoMatch(episode(2));
    EXPECT_TRUE(lib->attempted().contains(k)) << "claimed before the first await";
    // Ends while the first is still held: an attempt that finds its key claimed returns and does
    // not wait for the other's result.
    finish(second);
    EXPECT_EQ(h.catalog->searches.size(), 1);

    gate->open();
    finish(first);
    EXPECT_EQ(h.catalog->searches.size(), 1);
    ASSERT_EQ(h.catalog->pictures.size(), 1);
    EXPECT_EQ(h.catalog->pictures[0], (std::pair<Listing, bool>{heat, false}));
    ASSERT_TRUE(lib->db().matches);
    EXPECT_EQ(lib->db().matches->value(k), heat);
    // The loaded file had no such map, so storing a match creates it. Choosing a local cover does
    // not, as NoMapIsMadeAndAFailedWriteIsShown checks.
    EXPECT_EQ(lib->db().useOnlineCover->value(k), true);
    lib->flushSaves(); // a match found in the background is written in the background
    EXPECT_EQ(onDisk(), lib->db());
    EXPECT_EQ(h.catalog->crossChecks.size(), 0) << "no cross-check when the best entry was found";
}

// What may change while the search runs, and what autoMatch must make of it.
namespace {
// `meanwhile` runs while autoMatch is suspended in the search, after its first checks have passed.
// `claimKept` tells whether the key still counts as attempted afterwards.
struct RecheckCase {
    friend void PrintTo(const RecheckCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<void(Library &, Harness &, const Film &)> meanwhile;
    bool claimKept;
};

class LibraryAutoMatchRecheck : public testing::TestWithParam<RecheckCase> {};
} // namespace

// autoMatch has to repeat its checks once the search answers, because the user can act during the
// wait. A stale result must neither download a poster nor replace what is stored.
TEST_P(LibraryAutoMatchRecheck, StoresNothingWhenTheStateChangedDuringTheSearch)
{
    const RecheckCase &c = GetParam();
    Harness h;
    bestIsFirst(*h.catalog);
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps = {answer(QVector<Listing>{heat}, gate)};
    const Film film = filmAt(media() + "/Heat (1995).mkv");
    auto lib = libraryWith(h, {film});

    QCoro::Task<> task = lib->autoMatch(film);
    // Without this wait the change could come before the search, and the checks at the start would
    // catch it instead of the ones under test.
    ASSERT_TRUE(waitUntil([&] { return h.catalog->searches.size() == 1; }));
    c.meanwhile(*lib, h, film);
    // Copied after the change, since MatchedMeanwhile stores a match of its own and that one must
    // survive.
    const auto changed = lib->db().matches;
    // The manual match in MatchedMeanwhile downloads a picture too. Clearing the log leaves only
    // downloads made after the gate opens.
    h.catalog->pictures.clear();
    gate->open();
    finish(task);

    EXPECT_TRUE(h.catalog->pictures.isEmpty()) << "no poster download for Heat";
    EXPECT_EQ(lib->db().matches, changed);
    EXPECT_EQ(lib->attempted().contains(film.catalogKey()), c.claimKept);
}

// In MatchedMeanwhile a whole match runs while the other task is suspended; no picture is
// scripted, so its download succeeds at once. The manual cover is just a line of text, so the
// file's presence is what counts here. All three keep the claim, since the search itself did not
// fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryAutoMatchRecheck,
    testing::Values(
        RecheckCase{"MatchedMeanwhile",
                    [](Library &lib, Harness &, const Film &f) { finish(lib.match(other, f)); }, true},
        RecheckCase{"ManualCoverMeanwhile",
                    [](Library &, Harness &, const Film &f) { writeFile(f.manualCover().path(), "cover"); }, true},
        RecheckCase{"OnlineArtSwitchedOff", [](Library &, Harness &, const Film &) { setOnlineArt(false); }, true}),
    [](const testing::TestParamInfo<RecheckCase> &info) { return std::string(info.param.name); });

// Cancelling does not interrupt the fake search, which still returns a good result. autoMatch must
// notice the token after the await, drop the result and give the key back.
TEST(LibraryAutoMatch, ACancelledAttemptReleasesItsKey)
{
    Harness h;
    bestIsFirst(*h.catalog);
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps = {answer(QVector<Listing>{heat}, gate), answer(QVector<Listing>{heat})};
    const Film film = filmAt(media() + "/Heat.mkv");
    auto lib = libraryWith(h, {film});

    CancelToken cancel;
    QCoro::Task<> task = lib->autoMatch(film, cancel);
    cancel.cancel();
    gate->open();
    // finish() rethrows whatever a task throws, so this also shows that a cancelled attempt ends
    // quietly.
    finish(task);
    EXPECT_FALSE(lib->attempted().contains(film.catalogKey()));
    EXPECT_FALSE(lib->db().matches);
    EXPECT_TRUE(h.catalog->pictures.isEmpty());

    // The next trigger tries again.
    finish(lib->autoMatch(film));
    EXPECT_EQ(h.catalog->searches.size(), 2);
    EXPECT_EQ(lib->db().matches->value(film.catalogKey()), heat);
}

// Which failures give the key back (tried again at the next trigger) and which
// outcomes keep it (not searched again in this run).
namespace {
// `stored` and `claimKept` are separate because a search that finds nothing stores no match and
// still keeps its claim, which spares the catalog a repeat in the same run.
struct OutcomeCase {
    friend void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<void(FakeCatalog &)> script;
    bool stored;
    bool claimKept;
    int crossChecks;
};

class LibraryAutoMatchOutcome : public testing::TestWithParam<OutcomeCase> {};
} // namespace

TEST_P(LibraryAutoMatchOutcome, KeepsOrReleasesTheClaim)
{
    const OutcomeCase &c = GetParam();
    Harness h;
    c.script(*h.catalog);
    const Film film = filmAt(media() + "/黑客帝国 (1999).mkv");
    auto lib = libraryWith(h, {film});
    // The scripted failures are OnlineErrors. finish() would pass them on, so reaching the next
    // line shows that autoMatch handles them itself.
    finish(lib->autoMatch(film));

    EXPECT_EQ(lib->db().matches.has_value(), c.stored);
    EXPECT_EQ(lib->attempted().contains(film.catalogKey()), c.claimKept);
    EXPECT_EQ(h.catalog->crossChecks.size(), c.crossChecks);
    ASSERT_EQ(h.catalog->searches.size(), 1);
    EXPECT_EQ(h.catalog->searches[0], (std::pair<QString, bool>{QStringLiteral("黑客帝国"), false}));

    // A second trigger searches again only when the claim was given back.
    h.catalog->searchSteps = {answer(QVector<Listing>{})};
    finish(lib->autoMatch(film));
    const bool matchedAlready = c.stored;
    // A kept claim or a stored match stops the second trigger, leaving one search. After
    // SearchFails, for example, neither exists and the count rises to 2.
    EXPECT_EQ(h.catalog->searches.size(), (c.claimKept || matchedAlready) ? 1 : 2);
}

// An error at any stage releases the key: the search, the cross-check or the poster. NothingFound
// scripts nothing, so search and cross-check both answer empty without an error and the key stays
// claimed. PosterFails also shows that a match is not stored until its poster has been fetched.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryAutoMatchOutcome,
    testing::Values(
        OutcomeCase{"SearchFails",
                    [](FakeCatalog &c) { c.searchSteps = {failure<QVector<Listing>>(QStringLiteral("网络错误"))}; },
                    false, false, 0},
        OutcomeCase{"NothingFound", [](FakeCatalog &) {}, false, true, 1},
        OutcomeCase{"CrossCheckFinds",
                    [](FakeCatalog &c) {
                        // Two listings come back, but best() is left unscripted and picks none, so
                        // the stored match can only come from the cross-check.
                        c.searchSteps = {answer(QVector<Listing>{other, heat})};
                        c.crossSteps = {answer(std::optional<Listing>(heat))};
                    },
                    true, true, 1},
        OutcomeCase{"CrossCheckFails",
                    [](FakeCatalog &c) {
                        c.searchSteps = {answer(QVector<Listing>{heat})};
                        c.crossSteps = {failure<std::optional<Listing>>(QStringLiteral("网络错误"))};
                    },
                    false, false, 1},
        OutcomeCase{"PosterFails",
                    [](FakeCatalog &c) {
                        // best() has to find an entry here, or the attempt would go to the
                        // cross-check and not directly to the download.
                        bestIsFirst(c);
                        c.searchSteps = {answer(QVector<Listing>{heat})};
                        c.pictureSteps = {failure<bool>(QStringLiteral("未找到海报"))};
                    },
                    false, false, 0}),
    [](const testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.name); });

// Films autoMatch leaves alone without asking the catalog.
namespace {
// The film is made by a function, so its paths are built inside the running test and not while the
// parameters are registered. A null `prepare` means that the film alone is reason enough to skip.
struct SkipCase {
    friend void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<Film()> film;
    std::function<void(Library &, const Film &)> prepare;
};

class LibraryAutoMatchSkip : public testing::TestWithParam<SkipCase> {};
} // namespace

TEST_P(LibraryAutoMatchSkip, NeverSearches)
{
    const SkipCase &c = GetParam();
    Harness h;
    bestIsFirst(*h.catalog);
    // The catalog is ready with a good answer, so a missing skip rule would show up as a search
    // and a stored match.
    h.catalog->searchSteps = {answer(QVector<Listing>{heat})};
    const Film film = c.film();
    auto lib = libraryWith(h, {film});
    if (c.prepare)
        c.prepare(*lib, film);
    // Taken after `prepare`, because AlreadyMatched puts a match in place that has to stay as it
    // is.
    const auto matches = lib->db().matches;
    finish(lib->autoMatch(film));
    EXPECT_TRUE(h.catalog->searches.isEmpty());
    EXPECT_EQ(lib->db().matches, matches);
}

// The reasons lie in different places: the preference, the stored matches, the film's URL or
// poster, a cover file on disk, the attempted keys, and the title of a variety collection. Each
// case sets up one of them, so a failure names the rule that broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryAutoMatchSkip,
    testing::Values(
        SkipCase{"OnlineArtOff", [] { return filmAt(media() + "/Heat.mkv"); },
                 [](Library &, const Film &) { setOnlineArt(false); }},
        SkipCase{"AlreadyMatched", [] { return filmAt(media() + "/Heat.mkv"); },
                 [](Library &lib, const Film &f) { finish(lib.match(other, f)); }},
        SkipCase{"DirectLink",
                 [] {
                     Film f;
                     f.url = *Url::parse(QStringLiteral("https://example.com/Heat.mp4"));
                     return f;
                 },
                 nullptr},
        SkipCase{"OwnPoster",
                 [] {
                     Film f = filmAt(media() + "/Heat.mkv");
                     f.poster = Url::fromPath(media() + "/Heat.jpg");
                     return f;
                 },
                 nullptr},
        SkipCase{"ManualCover", [] { return filmAt(media() + "/Heat.mkv"); },
                 [](Library &, const Film &f) { writeFile(f.manualCover().path(), "x"); }},
        SkipCase{"UserCancelledTheMatch", [] { return filmAt(media() + "/Heat.mkv"); },
                 [](Library &lib, const Film &f) { lib.markAttempted(f.catalogKey()); }},
        SkipCase{"VarietyCollection",
                 [] {
                     // A local file, which the grouping at start does not touch, so the collection
                     // fields are filled in by hand.
                     Film f = filmAt(media() + "/20240101 第1期.mkv");
                     f.collectionTitle = QStringLiteral("综艺合集 · 2024");
                     f.collectionNumber = 1;
                     return f;
                 },
                 nullptr}),
    [](const testing::TestParamInfo<SkipCase> &info) { return std::string(info.param.name); });

// Counterpart to DirectLink: a cloud film's URL is not a file URL either, but it must still be
// matched.
TEST(LibraryAutoMatch, ACloudFilmIsMatched)
{
    Harness h;
    bestIsFirst(*h.catalog);
    h.catalog->searchSteps = {answer(QVector<Listing>{heat})};
    const Film film = cloudFilm(QStringLiteral("Heat.mkv"), QStringLiteral("f1"));
    auto lib = libraryWith(h, {film});
    finish(lib->autoMatch(film));
    EXPECT_EQ(lib->db().matches->value(film.catalogKey()), heat);
}

// A film moved into another series while its poster downloads is not given the
// match; the automatic attempt keeps its claim as it would for any stale result.
TEST(LibraryAutoMatch, AFilmRegroupedDuringTheDownloadIsNotMatched)
{
    Harness h;
    bestIsFirst(*h.catalog);
    auto gate = std::make_shared<Gate>();
    // The second search is the one the regrouping import starts for its new key.
    h.catalog->searchSteps = {answer(QVector<Listing>{heat}), answer(QVector<Listing>{})};
    // The gate sits on the picture and not on the search, so the regrouping falls between the last
    // search result and the storing of the match.
    h.catalog->pictureSteps = {answer(true, gate)};
    const Film film = episode(1);
    auto lib = libraryWith(h, {film});
    QCoro::Task<> task = lib->autoMatch(film);
    ASSERT_TRUE(waitUntil([&] { return h.catalog->pictures.size() == 1; }));
    // Gives the film a new series title and with it a new key, while the held task still works for
    // the old one.
    lib->importItems({film}, QStringLiteral("别的剧"), false);
    gate->open();
    finish(task);
    // The match may land neither under the old key, which the film has left, nor under the new
    // one, for which it was not chosen. The map may be absent altogether, hence the check before
    // contains().
    EXPECT_FALSE(lib->db().matches && lib->db().matches->contains(film.catalogKey()));
    EXPECT_FALSE(lib->db().matches && lib->db().matches->contains(lib->db().titles[0].catalogKey()));
    EXPECT_TRUE(lib->attempted().contains(film.catalogKey()));
}

// By hand: a match that could not be stored is a failure the panel shows.
namespace {
// `pictureError` makes the download itself fail. Where it is empty the download succeeds, and
// `meanwhile` causes the failure.
struct MatchFailureCase {
    friend void PrintTo(const MatchFailureCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<void(Library &, const Film &)> meanwhile;
    const char *message;
    std::optional<QString> pictureError;
};

class LibraryMatch : public testing::TestWithParam<MatchFailureCase> {};
} // namespace

// Unlike autoMatch, match() reports its failures to the caller. It must throw an OnlineError with
// the expected text and leave the library and its file as they were when the download ended.
TEST_P(LibraryMatch, FailsAndStoresNothing)
{
    const MatchFailureCase &c = GetParam();
    Harness h;
    auto gate = std::make_shared<Gate>();
    // Both kinds of answer are gated, so that `meanwhile` always runs while the download is
    // pending.
    h.catalog->pictureSteps = {c.pictureError ? failure<bool>(*c.pictureError, gate) : answer(true, gate)};
    const Film film = episode(3);
    // episode(4) keeps the series key in use after episode(3) is removed. FilmRemoved therefore
    // shows that the matched film itself must still exist, not just its series.
    auto lib = libraryWith(h, {film, episode(4)});
    const QByteArray file = readFile(libraryFile());

    QCoro::Task<> task = lib->match(heat, film);
    ASSERT_TRUE(waitUntil([&] { return h.catalog->pictures.size() == 1; }));
    if (c.meanwhile)
        c.meanwhile(*lib, film);
    // Taken after `meanwhile`, since removing or importing a film changes the library by itself.
    // Only changes made by the failed match would differ from here on.
    const CollectionData before = lib->db();
    const QByteArray written = readFile(libraryFile());
    gate->open();

    std::optional<QString> error;
    try {
        finish(task);
    } catch (const OnlineError &e) {
        error = e.message();
    }
    ASSERT_TRUE(error) << "match returned as if it had stored the match";
    EXPECT_EQ(*error, QString::fromUtf8(c.message));
    EXPECT_EQ(lib->db(), before);
    EXPECT_EQ(readFile(libraryFile()), written);
    // The library started without this map, and a failed match must not leave an empty one behind.
    EXPECT_FALSE(lib->db().matches);
}

// The poster error reaches the caller with the catalog's own text. A removed film and a changed
// key share one message that asks the user to match again.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryMatch,
    testing::Values(MatchFailureCase{"PosterFails", nullptr, "未找到海报", QStringLiteral("未找到海报")},
                    MatchFailureCase{"FilmRemoved", [](Library &lib, const Film &f) { lib.removeFilm(f); },
                                     "影片信息已变更，请重新匹配。", std::nullopt},
                    MatchFailureCase{"KeyChanged",
                                     [](Library &lib, const Film &f) {
                                         lib.importItems({f}, QStringLiteral("新名字"), false);
                                     },
                                     "影片信息已变更，请重新匹配。", std::nullopt}),
    [](const testing::TestParamInfo<MatchFailureCase> &info) { return std::string(info.param.name); });

TEST(LibraryMatchStore, StoresUnderTheSeriesKeyAndReplacesAnEarlierMatch)
{
    Harness h;
    auto lib = libraryWith(h, {episode(1), episode(2)});
    finish(lib->match(other, episode(2)));
    // Matches through a different episode than the line before. Both have the same key, so this
    // replaces the entry and the map stays at size 1.
    finish(lib->match(heat, episode(1)));
    const QString k = episode(1).catalogKey();
    ASSERT_EQ(lib->db().matches->size(), 1);
    EXPECT_EQ(lib->db().matches->value(k), heat);
    EXPECT_EQ(*lib->db().useOnlineCover, (QMap<QString, bool>{{k, true}}));
    EXPECT_EQ(onDisk(), lib->db());
    // A film with its own poster can still be matched by hand.
    Film withPoster = filmAt(media() + "/Poster.mkv");
    withPoster.poster = Url::fromPath(media() + "/Poster.jpg");
    // Without a title the film keeps the key from its own name, which makes the next match a
    // second entry. Its poster keeps the import's automatic matching away, so only the call below
    // can store it.
    lib->importItems({withPoster}, std::nullopt, false);
    finish(lib->match(heat, withPoster));
    EXPECT_EQ(lib->db().matches->size(), 2);
}

// ---- manual covers

namespace {

// Returns empty bytes when Qt cannot write the format, which happens when the image plugin for it
// is not installed. The cover test then skips the case.
QByteArray qtImage(const char *format)
{
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        return {};
    return bytes;
}

} // namespace

namespace {
// The file name and the content disagree on purpose in several cases, so that a decision based on
// the suffix gives the wrong answer.
struct CoverCase {
    friend void PrintTo(const CoverCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<QByteArray()> bytes;
    const char *fileName;
    const char *format; // nullptr: not a cover
};

class LibraryCover : public testing::TestWithParam<CoverCase> {};
} // namespace

// Both outcomes run through the same steps. An accepted cover is copied unchanged and turns the
// online cover off for the series; rejected content changes nothing.
TEST_P(LibraryCover, AcceptsTheFourFormatsByContentAndKeepsTheBytes)
{
    const CoverCase &c = GetParam();
    const QByteArray bytes = c.bytes();
    if (bytes.isEmpty())
        GTEST_SKIP() << "this system cannot make the fixture";
    EXPECT_EQ(coverImageFormat(bytes), c.format ? QString::fromLatin1(c.format) : QString());

    const QString chosen = writeFile(scratchDir() + "/" + QString::fromUtf8(c.fileName), bytes);
    Harness h;
    h.picker->answers = {{Url::fromPath(chosen)}};
    const Film film = episode(1);
    CollectionData data = catalogOf({film});
    // Starts with the online cover switched on, so that the change to false by an accepted cover,
    // or its absence after a rejected one, can be seen.
    data.useOnlineCover = QMap<QString, bool>{{film.catalogKey(), true}};
    writeFile(libraryFile(), encodeCollection(data));
    auto lib = h.make();

    finish(lib->localCover(film));
    ASSERT_EQ(h.picker->requests.size(), 1);
    EXPECT_FALSE(h.picker->requests[0].folders);
    // Holds for rejected content too: a file that is not a cover is ignored without a message. A
    // failed write does set one, as the last test shows.
    EXPECT_FALSE(lib->message());
    const QString cover = film.manualCover().path();
    // The suffix is the same for all formats, so readers of the cover have to go by its content as
    // well.
    EXPECT_TRUE(cover.endsWith(QStringLiteral(".jpg")));
    if (c.format) {
        EXPECT_EQ(readFile(cover), bytes) << "written unchanged under the .jpg name";
        EXPECT_EQ(lib->artRevision(), 1);
        EXPECT_EQ(lib->db().useOnlineCover->value(film.catalogKey()), false);
        EXPECT_EQ(onDisk(), lib->db());
        // Another episode of the series shares the cover.
        EXPECT_EQ(episode(2).manualCover(), film.manualCover());
    } else {
        EXPECT_FALSE(QFileInfo::exists(cover));
        EXPECT_EQ(lib->artRevision(), 0);
        EXPECT_EQ(lib->db(), data);
    }
}

// Png is offered as cover.jpg and Jpeg as cover.png, and both are accepted. TruncatedPng keeps the
// signature and header, which fill the first 33 bytes, but its 40 bytes hold no complete image
// data, so recognising the start is not enough. HeicBoxWithoutImage passes its length, 31, because
// the literal contains zero bytes; it is split after \x18 since the following "f" would otherwise
// be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryCover,
    testing::Values(CoverCase{"Png", [] { return qtImage("PNG"); }, "cover.jpg", "png"},
                    CoverCase{"Jpeg", [] { return qtImage("JPEG"); }, "cover.png", "jpeg"},
                    CoverCase{"WebP", [] { return qtImage("WEBP"); }, "cover.webp", "webp"},
                    CoverCase{"Heic", [] { return heicFixture(64, 64); }, "cover.heic", "heic"},
                    CoverCase{"TextNamedJpg", [] { return QByteArray("not a picture at all\n"); }, "cover.jpg", nullptr},
                    CoverCase{"Bitmap", [] { return qtImage("BMP"); }, "cover.jpg", nullptr},
                    CoverCase{"TruncatedPng", [] { return qtImage("PNG").left(40); }, "cover.png", nullptr},
                    CoverCase{"HeicBoxWithoutImage",
                              [] { return QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic" "garbage", 31); },
                              "cover.heic", nullptr},
                    CoverCase{"Svg",
                              [] {
                                  // A valid picture, like Bitmap, but not in one of the four
                                  // accepted formats.
                                  return QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
                                                    "height=\"10\"><rect width=\"10\" height=\"10\"/></svg>");
                              },
                              "cover.jpg", nullptr}),
    [](const testing::TestParamInfo<CoverCase> &info) { return std::string(info.param.name); });

TEST(LibraryCoverStore, NoMapIsMadeAndAFailedWriteIsShown)
{
    const QString chosen = writeFile(scratchDir() + "/cover.png", qtImage("PNG"));
    Harness h;
    // One answer per localCover() call below: the cover, the same cover again, and a cancelled
    // panel.
    h.picker->answers = {{Url::fromPath(chosen)}, {Url::fromPath(chosen)}, {}};
    const Film film = filmAt(media() + "/Heat.mkv");
    auto lib = libraryWith(h, {film});

    finish(lib->localCover(film));
    EXPECT_FALSE(lib->db().useOnlineCover) << "an absent map is not created";
    EXPECT_EQ(lib->artRevision(), 1);

    // The cover's place is taken by a folder: the write fails with a message.
    QFile::remove(film.manualCover().path());
    // The file has to go first, since a folder cannot be made where a file stands. The inner
    // folder keeps the new one from being empty, so it cannot simply be removed or replaced by the
    // cover.
    QDir().mkpath(film.manualCover().path() + "/blocker");
    finish(lib->localCover(film));
    ASSERT_TRUE(lib->message());
    EXPECT_FALSE(lib->message()->isEmpty());
    // The revision counts covers that were really written, so the failed attempt leaves it at 1.
    EXPECT_EQ(lib->artRevision(), 1);

    // Cancelled: nothing.
    lib->setMessage(std::nullopt);
    // The message was cleared just before, so one left from the failed write cannot be mistaken
    // for a new one.
    finish(lib->localCover(film));
    EXPECT_FALSE(lib->message());
}
