// Importing films and series: the numbering rules, what a re-import keeps, where
// the window goes, the matching it starts; the series folder picker; the grouping
// of dated variety-show files.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "platform/PrefStore.h"

#include <QJsonValue>
#include <gtest/gtest.h>

namespace {

// Only builds the path. The films placed below it are plain records, and apart from the series
// picker's test nothing here writes a video there, so importing must not depend on the files
// existing.
QString media() { return scratchDir() + QStringLiteral("/media"); }

// Has to run before Harness::make(): the library has its titles as soon as make() returns, so a
// file written later would not be part of what it starts with.
void startWith(const CollectionData &data) { writeFile(libraryFile(), encodeCollection(data)); }

// The converting constructor with its defaults lets a case write a local file as just {"01.mkv"}.
// The name is a bare pointer and is not owned, which is fine for the string literals used here.
struct Item {
    Item(const char *n, bool c = false, std::optional<int64_t> number = std::nullopt)
        : name(n), cloud(c), cloudNumber(number)
    {
    }
    const char *name;                   // file name (local) or drive file name (cloud)
    bool cloud;
    std::optional<int64_t> cloudNumber; // with the show "云剧"
};

// Turns a case entry into a film. The drive id is derived from the name, so two different names
// never share a URL and no item is merged away. The show goes in only together with a number:
// {"a.mkv", true, 8} becomes id "fid-a.mkv" with show 云剧 and number 8, while {"07 开端.mkv", true}
// has neither and can be numbered from its name alone.
Film makeItem(const Item &i)
{
    const QString name = QString::fromUtf8(i.name);
    if (i.cloud)
        return cloudFilm(name, QStringLiteral("fid-") + name,
                         i.cloudNumber ? std::optional<QString>(QStringLiteral("云剧")) : std::nullopt, i.cloudNumber);
    return filmAt(media() + "/" + name, folderUrl(media()));
}

// GoogleTest finds PrintTo by the argument's type and prints the case name in failure output,
// instead of a dump of the object's bytes.
struct NumberingCase {
    friend void PrintTo(const NumberingCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::vector<Item> items;
    std::vector<std::pair<int64_t, int64_t>> expected; // season, number per item
};

class LibraryNumbering : public testing::TestWithParam<NumberingCase> {};

} // namespace

// Numbers are kept only if each item yields a usable one and no season and number pair occurs
// twice. Otherwise the whole list becomes season 1, numbered 1 to n in import order; usable
// numbers are not mixed with positions. S01E05, 花絮, S01E07 therefore ends as 1, 2, 3 and not as 5,
// something, 7.
TEST_P(LibraryNumbering, NumbersAllOrRenumbersTheWholeList)
{
    const NumberingCase &c = GetParam();
    Harness h;
    auto lib = h.make();
    QVector<Film> items;
    for (const Item &i : c.items)
        items.append(makeItem(i));
    // The library starts without a file, so after this call titles[k] is the film made from
    // c.items[k].
    lib->importItems(items, QStringLiteral("剧名"), false);

    // An ASSERT, because the loop below indexes titles by the size of the expected list and must
    // not run on a shorter one.
    ASSERT_EQ(size_t(lib->db().titles.size()), c.expected.size());
    for (size_t k = 0; k < c.expected.size(); ++k) {
        const Film &f = lib->db().titles[int(k)];
        EXPECT_EQ(f.single, false);
        EXPECT_EQ(f.collectionTitle, QStringLiteral("剧名"));
        EXPECT_EQ(f.collectionSeason, c.expected[k].first) << "item " << k;
        EXPECT_EQ(f.collectionNumber, c.expected[k].second) << "item " << k;
    }
    // One series key for the whole import.
    EXPECT_EQ(lib->db().titles.first().catalogKey(), lib->db().titles.last().catalogKey());
}

// Down to CloudLeadingNumbers the items keep their own numbers; from OneWithoutNumber on,
// something in each list forces positions. SameNumberOtherSeason keeps number 1 twice because the
// seasons differ, while Duplicate has season 1, number 5 twice and becomes 1, 2. A leading plus
// sign is accepted ("+3" is 3), but LeadingBlank would give 2 and 3 if " 2" counted as a number,
// and expects 1 and 2. The case names become part of the test names, so they must stay unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryNumbering,
    testing::Values(
        NumberingCase{"SeasonMarkers", {{"X.S02E05.mkv"}, {"X.S02E06.mkv"}}, {{2, 5}, {2, 6}}},
        NumberingCase{"BareDigits",
                      {{"01.mkv"}, {"02.mkv"}, {"03.mkv"}, {"04.mkv"}, {"05.mkv"}, {"06.mkv"}, {"07.mkv"},
                       {"08.mkv"}, {"09.mkv"}, {"10.mkv"}, {"11.mkv"}, {"12.mkv"}},
                      {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {1, 12}}},
        NumberingCase{"SignedName", {{"+3.mkv"}, {"4.mkv"}}, {{1, 3}, {1, 4}}},
        NumberingCase{"SameNumberOtherSeason", {{"X S01E01.mkv"}, {"X S02E01.mkv"}}, {{1, 1}, {2, 1}}},
        NumberingCase{"CloudRecords", {{"a.mkv", true, 8}, {"b.mkv", true, 9}}, {{1, 8}, {1, 9}}},
        NumberingCase{"CloudLeadingNumbers", {{"07 开端.mkv", true}, {"08.终章.mkv", true}}, {{1, 7}, {1, 8}}},
        NumberingCase{"OneWithoutNumber", {{"X S01E05.mkv"}, {"花絮.mkv"}, {"X S01E07.mkv"}}, {{1, 1}, {1, 2}, {1, 3}}},
        NumberingCase{"Duplicate", {{"X S01E05.mkv"}, {"X.S01E05.mp4"}}, {{1, 1}, {1, 2}}},
        NumberingCase{"Zero", {{"0.mkv"}, {"1.mkv"}}, {{1, 1}, {1, 2}}},
        NumberingCase{"TooLarge", {{"X EP9999.mkv"}, {"10000.mkv"}}, {{1, 1}, {1, 2}}},
        NumberingCase{"Negative", {{"-2.mkv"}, {"3.mkv"}}, {{1, 1}, {1, 2}}},
        NumberingCase{"Overflow", {{"99999999999999999999.mkv"}, {"3.mkv"}}, {{1, 1}, {1, 2}}},
        NumberingCase{"LeadingBlank", {{" 2.mkv"}, {"3.mkv"}}, {{1, 1}, {1, 2}}}),
    [](const testing::TestParamInfo<NumberingCase> &info) { return std::string(info.param.name); });

// The page is first set to one that no import in these tests leads to, so any navigation would
// show. The missing library file shows that nothing was saved either.
TEST(LibraryImport, AnEmptyListChangesNothing)
{
    Harness h;
    auto lib = h.make();
    lib->setPage(QStringLiteral("收藏"));
    lib->importItems({}, QStringLiteral("剧"), false);
    EXPECT_EQ(lib->page(), QStringLiteral("收藏"));
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

// The stored film has history but no source; the imported item has a source but no history. The
// merged film must take the source and the series fields from the import and everything else from
// the stored record.
TEST(LibraryImport, AReImportKeepsHistoryAndTakesTheFileOutOfTheExclusions)
{
    const QString m = media();
    const Url root = folderUrl(m);
    Film known = filmAt(m + "/Show S01E03.mkv");
    known.favorite = true;
    known.position = 81;
    known.duration = 2400;
    known.watched = true;
    known.recent = 650000000;
    known.added = 640000000;
    known.poster = Url::fromPath(m + "/Show S01E03.jpg");
    // Two exclusions, so that the test can tell removing the imported file from clearing the whole
    // set.
    startWith(catalogOf({known}, {}, std::set<Url>{known.url, Url::fromPath(m + "/other.mkv")}));

    Harness h;
    auto lib = h.make();
    Film item = filmAt(m + "/Show S01E03.mkv", root);
    // The item says false where the stored film says true. The stored value has to win, since a
    // freshly scanned item knows nothing of the user's favourites.
    item.favorite = false;
    lib->importItems({item, filmAt(m + "/Show S01E04.mkv", root)}, QStringLiteral("新剧名"), false);

    ASSERT_EQ(lib->db().titles.size(), 2);
    // Starting from the stored film and changing only what the import may change makes the
    // comparison cover all the other fields too, including ones this test does not name.
    Film expected = known;
    expected.source = root;
    expected.single = false;
    expected.collectionTitle = QStringLiteral("新剧名");
    expected.collectionSeason = 1;
    expected.collectionNumber = 3;
    EXPECT_EQ(lib->db().titles[0], expected);
    EXPECT_EQ(*lib->db().excluded, std::set<Url>{Url::fromPath(m + "/other.mkv")});
    EXPECT_EQ(lib->page(), QStringLiteral("剧集"));
    // Read without flushSaves(), so the import must have written the file by the time it returns.
    EXPECT_EQ(decodeCollection(readFile(libraryFile())), lib->db());

    // As stand-alone films, the series fields go.
    lib->importItems({lib->db().titles[0]}, std::nullopt, true);
    // A reference into the library's own list. It is read only before the next import, which may
    // change that list.
    const Film &single = lib->db().titles[0];
    EXPECT_EQ(single.single, true);
    EXPECT_FALSE(single.collectionTitle);
    EXPECT_FALSE(single.collectionSeason);
    EXPECT_FALSE(single.collectionNumber);
    EXPECT_EQ(single.position, 81);
    EXPECT_EQ(lib->page(), QStringLiteral("影片"));

    // Neither series nor stand-alone: unchanged, home page.
    const CollectionData before = lib->db();
    // This item carries neither source nor series fields, yet the stored film has both from the
    // first import. Equality with the earlier state shows that missing values do not erase stored
    // ones.
    lib->importItems({filmAt(m + "/Show S01E04.mkv")}, std::nullopt, false);
    EXPECT_EQ(lib->db(), before);
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));
}

// Both items parse as number 1, so the pair counts as a duplicate and is renumbered 1 and 2. They
// share one URL and so one stored film, which ends with the number of the later item, 2.
TEST(LibraryImport, ACloudItemKeepsItsSourceAndTheSameUrlTwiceIsOneFilm)
{
    Harness h;
    auto lib = h.make();
    Film cloud = cloudFilm(QStringLiteral("01.mkv"), QStringLiteral("f1"));
    const Url drive = *cloud.source;
    Film again = cloud;
    // Gives the second copy a different source, so that it shows if a later item could overwrite
    // the source of a cloud film.
    again.source = folderUrl(media());
    lib->importItems({cloud, again}, QStringLiteral("剧"), false);
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_EQ(lib->db().titles[0].source, drive) << "only file URLs take the item's source";
    EXPECT_EQ(lib->db().titles[0].collectionNumber, 2) << "numbered by position: 1 appears twice";
}

// Staying on the cloud page needs both that page as the starting point and a cloud item. The
// second import starts from the same page with a local file and has to move to the library.
TEST(LibraryImport, CloudImportsFromTheCloudPageStayThere)
{
    Harness h;
    auto lib = h.make();
    lib->navigate(Library::Destination::cloud);
    lib->importItems({cloudFilm(QStringLiteral("a.mkv"), QStringLiteral("f1"))}, std::nullopt, true);
    EXPECT_EQ(lib->destination(), Library::Destination::cloud);
    EXPECT_EQ(h.drive->cancels, 0);

    lib->importItems({filmAt(media() + "/b.mkv")}, std::nullopt, true);
    EXPECT_EQ(lib->destination(), Library::Destination::library);
    EXPECT_EQ(lib->page(), QStringLiteral("影片"));
}

// One automatic match per series key, one after another, in import order.
TEST(LibraryImport, StartsOneMatchPerSeriesKeyInTurn)
{
    Harness h;
    // Only the first search is held; the second would answer at once. If the log still has one
    // entry after settle(), the second match is really waiting its turn and is not just slow.
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps = {answer(QVector<Listing>{}, gate), answer(QVector<Listing>{})};
    auto lib = h.make();
    QVector<Film> items;
    // Pads to two digits, giving S01E01 up to S01E10. The ten episodes share one series key, so
    // with the film added below, eleven imports must lead to just two searches.
    for (int i = 1; i <= 10; ++i)
        items.append(filmAt(media() + QStringLiteral("/Show S01E%1.mkv").arg(i, 2, 10, QLatin1Char('0'))));
    items.append(filmAt(media() + "/Heat (1995).mkv"));
    // With no title and no stand-alone flag the import sets no series fields, so the searched
    // names come from the file names: "Show" as a series, and "Heat" as a film with the year
    // dropped.
    lib->importItems(items, std::nullopt, false);

    ASSERT_TRUE(waitUntil([&] { return h.catalog->searches.size() == 1; }));
    settle();
    EXPECT_EQ(h.catalog->searches.size(), 1) << "the second waits for the first";
    EXPECT_EQ(h.catalog->searches[0], (std::pair<QString, bool>{QStringLiteral("Show"), true}));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return h.catalog->searches.size() == 2; }));
    EXPECT_EQ(h.catalog->searches[1], (std::pair<QString, bool>{QStringLiteral("Heat"), false}));
    // Gives the event loop time to start a third search, which would otherwise go unnoticed when
    // the test ends.
    settle();
    EXPECT_EQ(h.catalog->searches.size(), 2);
}

TEST(LibraryImport, NoMatchingWhenOnlineArtIsOff)
{
    ASSERT_TRUE(Preferences::store().set(QStringLiteral("onlineArt"), QJsonValue(false)));
    Harness h;
    auto lib = h.make();
    lib->importItems({filmAt(media() + "/Heat.mkv")}, std::nullopt, true);
    // Matching starts from the event loop after importItems() returns, so an empty log means
    // something only once the loop has run.
    settle();
    EXPECT_TRUE(h.catalog->searches.isEmpty());
}

// One library goes through four panels in a row, each taking the next scripted answer. State from
// one step is still there in the next, so every step waits for something that only its own panel
// can change.
TEST(LibraryImport, TheSeriesPickerMakesADraftFromTheScan)
{
    const QString m = media() + "/某剧";
    // Written in reverse order, here and in the plain folder, so that sorted items cannot be the
    // accident of creation order.
    writeFile(m + "/某剧 第02集.mkv", "v");
    writeFile(m + "/某剧 第01集.mkv", "v");
    writeFile(scratchDir() + "/plain/b.mkv", "v");
    writeFile(scratchDir() + "/plain/a.mkv", "v");
    QDir().mkpath(scratchDir() + "/empty");

    Harness h;
    // In order: a cancelled panel (the empty list), a folder with episode names, one with plain
    // names and one without videos. FakePicker removes one answer per request, so adding a
    // selectSeries() call shifts all later steps.
    h.picker->answers = {{}, {folderUrl(m)}, {folderUrl(scratchDir() + "/plain")}, {folderUrl(scratchDir() + "/empty")}};
    auto lib = h.make();

    lib->selectSeries(); // cancelled
    settle();
    EXPECT_FALSE(lib->seriesDraft());
    EXPECT_FALSE(lib->message());
    ASSERT_EQ(h.picker->requests.size(), 1);
    EXPECT_TRUE(h.picker->requests[0].folders);
    EXPECT_EQ(h.picker->requests[0].prompt, QStringLiteral("选择剧集文件夹"));

    lib->selectSeries();
    ASSERT_TRUE(waitUntil([&] { return lib->seriesDraft().has_value(); }));
    EXPECT_EQ(lib->seriesDraft()->title, QStringLiteral("某剧"));
    ASSERT_EQ(lib->seriesDraft()->items.size(), 2);
    EXPECT_EQ(lib->seriesDraft()->items[0].name(), QStringLiteral("某剧 第01集"));
    // The next draft replaces this one, so has_value() would be true at once. A changed id is the
    // sign that the new scan has arrived.
    const QUuid first = lib->seriesDraft()->id;

    lib->selectSeries();
    ASSERT_TRUE(waitUntil([&] { return lib->seriesDraft()->id != first; }));
    EXPECT_EQ(lib->seriesDraft()->title, QStringLiteral("plain")) << "no episode position: the folder's name";
    EXPECT_EQ(ids(lib->seriesDraft()->items),
              (QVector<QString>{Url::fromPath(scratchDir() + "/plain/a.mkv").string(),
                                Url::fromPath(scratchDir() + "/plain/b.mkv").string()}));

    lib->selectSeries();
    ASSERT_TRUE(waitUntil([&] { return lib->message().has_value(); }));
    EXPECT_EQ(*lib->message(), QStringLiteral("没有找到可读取的视频。"));
    EXPECT_TRUE(lib->db().titles.isEmpty()) << "the picker imports nothing by itself";
}

// Dated cloud videos of one folder become a numbered variety collection at start,
// in memory only.
namespace {
// The names serve as drive ids too, so they must differ within a case.
struct GroupingCase {
    friend void PrintTo(const GroupingCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::vector<const char *> names;
    // True means the test sets the film's own `single` field to false, not to true. A film whose
    // field has been set is left alone by the grouping, whatever the file name says.
    bool single = false;
    std::vector<int64_t> numbers; // per name as given; empty: not grouped
};

class LibraryGrouping : public testing::TestWithParam<GroupingCase> {};
} // namespace

// The file is written first and grouping happens while the library is constructed, so the results
// can be read straight after make(). An empty `numbers` list turns the same loop into a check that
// nothing was grouped.
TEST_P(LibraryGrouping, GroupsDatedIssuesOfOneFolder)
{
    const GroupingCase &c = GetParam();
    CollectionData data;
    for (const char *n : c.names) {
        Film f = cloudFilm(QString::fromUtf8(n), QString::fromUtf8(n));
        if (c.single)
            f.single = false;
        data.titles.append(f);
    }
    data.titles.append(filmAt(media() + "/20240101 第1期.mkv")); // not a cloud film: never a candidate
    // Kept to compare byte for byte with the file after start, which would reveal a save even if
    // it decoded to the same content.
    const QByteArray bytes = encodeCollection(data);
    writeFile(libraryFile(), bytes);

    Harness h;
    auto lib = h.make();
    EXPECT_EQ(readFile(libraryFile()), bytes) << "grouping is not saved by itself";
    EXPECT_FALSE(lib->db().titles.last().collectionTitle);
    // Runs over the names and not over the titles, which leaves out the local film appended last.
    for (size_t k = 0; k < c.names.size(); ++k) {
        const Film &f = lib->db().titles[int(k)];
        if (c.numbers.empty()) {
            EXPECT_FALSE(f.collectionTitle) << c.names[k];
            continue;
        }
        // The year in the title comes from the dates in the names, and the number from the issue
        // word: "20240112 第3期.mp4" gives 2024 and 3. The films keep their places in the list, so
        // ThreeIssues reads 3, 2, 1.
        EXPECT_EQ(f.collectionTitle, QStringLiteral("综艺合集 · 2024")) << c.names[k];
        EXPECT_EQ(f.collectionNumber, c.numbers[k]) << c.names[k];
        EXPECT_FALSE(f.collectionSeason);
        ASSERT_TRUE(f.part());
        EXPECT_EQ(f.part()->number, c.numbers[k]);
    }
}

// Three dated issues are grouped and two are not. The others have three files each and still stay
// ungrouped: for lack of an issue word, because `single` is already set, or because of episode
// markers such as EP01 or 第3集, which point to an ordinary series.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryGrouping,
    testing::Values(GroupingCase{"ThreeIssues",
                                 {"20240112 第3期.mp4", "20240105 第2期.mp4", "20240101 第1期.mp4"},
                                 false,
                                 {3, 2, 1}},
                    GroupingCase{"TwoOnly", {"20240105 第2期.mp4", "20240101 第1期.mp4"}, false, {}},
                    GroupingCase{"NoIssueWord", {"20240101 a.mp4", "20240105 b.mp4", "20240112 c.mp4"}, false, {}},
                    GroupingCase{"SingleSet", {"20240101 第1期.mp4", "20240105 第2期.mp4", "20240112 第3期.mp4"}, true, {}},
                    GroupingCase{"EpisodeMarker", {"20240101 EP01 第1期.mp4", "20240105.EP02.第2期.mp4", "20240112 第3集.mp4"},
                                 false,
                                 {}}),
    [](const testing::TestParamInfo<GroupingCase> &info) { return std::string(info.param.name); });

// Checks first that the grouping took place, since otherwise the test would say nothing about
// grouped films. No settle() is needed: finish() returns only when the attempt has ended, and
// FakeCatalog logs a search before it waits for anything.
TEST(LibraryImport, AGroupedCollectionIsNeverMatchedAutomatically)
{
    CollectionData data;
    for (const char *n : {"20240101 第1期.mp4", "20240105 第2期.mp4", "20240112 第3期.mp4"})
        data.titles.append(cloudFilm(QString::fromUtf8(n), QString::fromUtf8(n)));
    startWith(data);
    Harness h;
    auto lib = h.make();
    ASSERT_TRUE(lib->db().titles[0].collectionTitle);
    finish(lib->autoMatch(lib->db().titles[0]));
    EXPECT_TRUE(h.catalog->searches.isEmpty());
}
