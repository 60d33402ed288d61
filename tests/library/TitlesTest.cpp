#include "library/Catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

std::string u8(const QString &s) { return s.toStdString(); }
QString q(const char *utf8) { return QString::fromUtf8(utf8); }

Film film(const char *path)
{
    Film f;
    f.url = Url::fromPath(q(path));
    return f;
}

Url url(const char *text) { return *Url::parse(q(text)); }

std::string describe(const std::optional<Episode> &e)
{
    if (!e)
        return "none";
    return u8(e->show) + " / " + std::to_string(e->season) + " / " + std::to_string(e->number);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

} // namespace

// ---- Episode::parse

struct ParseCase {
    const char *path; // a local path, made into a percent-encoded file URL
    const char *show; // nullptr: no episode
    int64_t season;
    int64_t number;
};

TEST(EpisodeParse, FileAndFolderNames)
{
    const ParseCase cases[] = {
        // The S/E form.
        {"/v/Friends.S02E05.1080p.mkv", "Friends", 2, 5},
        {"/v/Show S1 EP 3.mkv", "Show", 1, 3},
        {"/v/show.s02.e10.mkv", "show", 2, 10},
        {"/v/show_s01_e02_final.mkv", "show", 1, 2},
        {"/media/Show/S01E02E03.mkv", "Show", 1, 2},
        {"/v/Show S01E123456.mkv", nullptr, 0, 0},
        {"/v/Show S001E0001.mkv", "Show", 1, 1},
        // The Chinese form, with or without a season, 集 话 話.
        {"/v/某剧 第3季 第12集.mp4", "某剧", 3, 12},
        {"/v/某剧 第2季第5集.mp4", "某剧", 2, 5},
        {"/v/某剧 第 2 季 第 5 话.mp4", "某剧", 2, 5},
        {"/v/某剧/某剧 第 5 话.mp4", "某剧", 1, 5},
        {"/v/某剧/某剧.第5話.mp4", "某剧", 1, 5},
        {"/v/某剧/第05集.mp4", "某剧", 1, 5},
        {"/v/某剧/第2季/第05集.mp4", "某剧", 2, 5},
        {"/v/某剧/第2季/07.mkv", "某剧", 2, 7},
        // The EP form needs the start or a separator before it.
        {"/v/Show.EP05.mkv", "Show", 1, 5},
        {"/v/Show/EP12.mkv", "Show", 1, 12},
        {"/v/ShowEP05.mkv", nullptr, 0, 0},
        {"/v/Show EP12345.mkv", nullptr, 0, 0},
        // Separators around the show name are trimmed: - – · . _ and spaces.
        {"/v/Show - S01E02.mkv", "Show", 1, 2},
        {"/v/Show – 第3集.mkv", "Show", 1, 3},
        {"/v/Show · EP04.mkv", "Show", 1, 4},
        {"/v/__The.Office__ - S03E01.mkv", "The Office", 3, 1},
        // Nothing before the match: the folder names the show.
        {"/v/Lost/.S01E01.mkv", "Lost", 1, 1},
        // No pattern and no season folder.
        {"/v/Movie 2010.mkv", nullptr, 0, 0},
        {"/v/Show/Extras/05.mkv", nullptr, 0, 0},
        // Percent-encoded URLs: names are read decoded.
        {"/srv/影 片/我的 剧/第2季/07.mkv", "我的 剧", 2, 7},
        {"/srv/A%20B S01E01.mkv", "A%20B", 1, 1},
        {"/srv/#1?% S01E01.mkv", "#1?%", 1, 1},
        // A show of em dashes is kept (only the en dash is trimmed).
        {"/v/——/第1集.mkv", "——", 1, 1},
    };
    for (const ParseCase &c : cases) {
        const auto e = Episode::parse(Url::fromPath(q(c.path)));
        const std::string want =
            c.show ? std::string(c.show) + " / " + std::to_string(c.season) + " / " + std::to_string(c.number) : "none";
        EXPECT_EQ(describe(e), want) << c.path;
    }
}

TEST(EpisodeParse, SeasonFoldersAndBareNumbers)
{
    const ParseCase cases[] = {
        {"/v/Show/Season 3/05.mkv", "Show", 3, 5},
        {"/v/Show/season2/05.mkv", "Show", 2, 5},
        {"/v/Show/SEASON  10/05.mkv", "Show", 10, 5},
        {"/v/Show/S02/05.mkv", "Show", 2, 5},
        {"/v/Show/s3/05.mkv", "Show", 3, 5},
        {"/v/Show/第2季/05.mkv", "Show", 2, 5},
        {"/v/Show/第2/05.mkv", "Show", 2, 5},
        // Not season folders: Han numerals, spaces after 第, extra words, no digits.
        {"/v/Show/第二季/05.mkv", nullptr, 0, 0},
        {"/v/Show/第 2 季/05.mkv", nullptr, 0, 0},
        {"/v/Show/Season 2 Extras/05.mkv", nullptr, 0, 0},
        {"/v/Show/Season/05.mkv", nullptr, 0, 0},
        // In a Han-numeral folder the folder itself is the show.
        {"/v/Show/第二季/第05集.mkv", "第二季", 1, 5},
        // A pattern's season wins over the folder's; the folder fills a missing one.
        {"/v/Show/Season 4/Show S01E02.mkv", "Show", 1, 2},
        {"/v/Show/Season 4/Show EP02.mkv", "Show", 4, 2},
        {"/v/Show/Season 4/第7集.mkv", "Show", 4, 7},
        // Bare numbers: fewer than 5 characters, an optional sign.
        {"/v/Show/Season 1/1234.mkv", "Show", 1, 1234},
        {"/v/Show/Season 1/12345.mkv", nullptr, 0, 0},
        {"/v/Show/Season 1/+7.mkv", "Show", 1, 7},
        {"/v/Show/Season 1/-3.mkv", "Show", 1, -3},
        {"/v/Show/Season 1/ 5.mkv", nullptr, 0, 0},
        {"/v/Show/Season 1/5a.mkv", nullptr, 0, 0},
        {"/v/Show/Season 1/+.mkv", nullptr, 0, 0},
        // Emoji and combining marks are a few characters but never a number.
        {"/v/Show/Season 1/👨‍👩‍👧.mkv", nullptr, 0, 0},
        {"/v/Show/Season 1/1\u0301.mkv", nullptr, 0, 0},
        // The season folder at the top of the path: the show comes from above it.
        {"/Season 2/05.mkv", "/", 2, 5},
    };
    for (const ParseCase &c : cases) {
        const auto e = Episode::parse(Url::fromPath(q(c.path)));
        const std::string want =
            c.show ? std::string(c.show) + " / " + std::to_string(c.season) + " / " + std::to_string(c.number) : "none";
        EXPECT_EQ(describe(e), want) << c.path;
    }
}

// "\d" takes full-width digits, but only ASCII digits are numbers: such a group
// does not count and the rule falls through to the next group.
TEST(EpisodeParse, FullWidthDigitsFallThrough)
{
    const ParseCase cases[] = {
        {"/v/Show/S０１E０２.mkv", nullptr, 0, 0},
        {"/v/Show/Season 2/S０１E０２.mkv", nullptr, 0, 0},
        {"/v/Show/Season 2/０５.mkv", nullptr, 0, 0},
        {"/v/Show/S０１E02.mkv", "Show", 1, 2},
        {"/v/Show/Season 6/S０１E02.mkv", "Show", 6, 2},
        {"/v/某剧 第３季 第5集.mkv", "某剧", 1, 5},
        {"/v/某剧/Season 4/某剧 第３季 第5集.mkv", "某剧", 4, 5},
        {"/v/某剧 第５集.mkv", nullptr, 0, 0},
        // A full-width season folder is a season folder, of season 1.
        {"/v/Show/Season ２/05.mkv", "Show", 1, 5},
    };
    for (const ParseCase &c : cases) {
        const auto e = Episode::parse(Url::fromPath(q(c.path)));
        const std::string want =
            c.show ? std::string(c.show) + " / " + std::to_string(c.season) + " / " + std::to_string(c.number) : "none";
        EXPECT_EQ(describe(e), want) << c.path;
    }
}

// Season numbers from folder names are unbounded text; past int64 they count as
// not given (season 1), never a wrapped or negative value.
TEST(EpisodeParse, FolderSeasonBeyondInt64)
{
    const ParseCase cases[] = {
        {"/v/Show/Season 9223372036854775807/05.mkv", "Show", kMax, 5},
        {"/v/Show/Season 9223372036854775808/05.mkv", "Show", 1, 5},
        {"/v/Show/Season 99999999999999999999999999/05.mkv", "Show", 1, 5},
        {"/v/Show/S18446744073709551617/05.mkv", "Show", 1, 5},
    };
    for (const ParseCase &c : cases) {
        const auto e = Episode::parse(Url::fromPath(q(c.path)));
        const std::string want = std::string(c.show) + " / " + std::to_string(c.season) + " / " + std::to_string(c.number);
        EXPECT_EQ(describe(e), want) << c.path;
    }
}

TEST(EpisodeParse, OtherUrlSchemes)
{
    EXPECT_EQ(describe(Episode::parse(url("https://example.com/tv/Show.S01E02.mp4"))), "Show / 1 / 2");
    EXPECT_EQ(describe(Episode::parse(url("https://example.com/tv/%E6%9F%90%E5%89%A7/Season%202/03.mp4?x=1"))),
              "某剧 / 2 / 3");
    EXPECT_EQ(describe(Episode::parse(url("ftp://host/Movie.2010.mkv"))), "none");
    // URLs with little or no path give nothing rather than a stray show.
    EXPECT_EQ(describe(Episode::parse(url("https://example.com"))), "none");
    EXPECT_EQ(describe(Episode::parse(Url())), "none");
}

// ---- string helpers

TEST(Titles, Cleaned)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"The.Office__US", "The Office US"},
        {"  - Show – · ", "Show"},
        {"a \t\n b", "a b"},
        {"\u3000某剧\u3000", "某剧"},
        {"\u0085x\u000B\u00A0", "x"},
        {"a-b–c·d", "a-b–c·d"},
        {"—Show—", "—Show—"},
        {"...", ""},
        {"", ""},
        {"-–·", ""},
        {"._Show._", "Show"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u8(cleaned(q(c.in))), c.out) << c.in;
}

TEST(Titles, FoldedName)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"The.Office (US)", "theofficeus"},
        {"the office us", "theofficeus"},
        {"某剧 第2季", "某剧第2季"},
        {"ÉCOLE", "école"},
        {"ＡＢＣ１", "ａｂｃ１"},
        {"Ⅻ ① ²", "ⅻ①²"},   // letter numbers and other numbers stay
        {"𠀀𐐀x😀", "𠀀𐐨x"},  // beyond the BMP: letters stay (and lower-case), emoji go
        {"e\u0301", "e"},      // combining marks are not letters
        {"İ", "i"},
        {"———", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u8(foldedName(q(c.in))), c.out) << c.in;
}

// ---- names and titles

TEST(Titles, NameAndTitle)
{
    const struct {
        const char *path;
        const char *name;
        const char *title;
    } cases[] = {
        {"/v/The.Matrix.1999.1080p.BluRay.x264.mkv", "The.Matrix.1999.1080p.BluRay.x264", "The Matrix 1999"},
        {"/v/Movie_2160p.mkv", "Movie_2160p", "Movie"},
        // "_" is a word character for ICU's \b, so a tag followed by it is no tag.
        {"/v/Movie_2160p_HDR.mkv", "Movie_2160p_HDR", "Movie_2160p_HDR"},
        {"/v/Film - WEB-DL.mp4", "Film - WEB-DL", "Film"},
        {"/v/film.BLURAY.mkv", "film.BLURAY", "film"},
        {"/v/Film HEVC 10bit.mkv", "Film HEVC 10bit", "Film"},
        {"/v/Moviex264.mkv", "Moviex264", "Moviex264"},   // no separator before the tag
        {"/v/Film.1080px.mkv", "Film.1080px", "Film 1080px"}, // no word boundary after it
        {"/v/Name..mkv", "Name.", "Name "},                 // not trimmed
        {"/v/无标签.mp4", "无标签", "无标签"},
        {"/v/我的 电影 (2020) 720p.mkv", "我的 电影 (2020) 720p", "我的 电影 (2020)"},
        {"/v/archive.tar.gz", "archive.tar", "archive tar"},
        {"/v/noext", "noext", "noext"},
    };
    for (const auto &c : cases) {
        const Film f = film(c.path);
        EXPECT_EQ(u8(f.name()), c.name) << c.path;
        EXPECT_EQ(u8(f.title()), c.title) << c.path;
    }

    Film over = film("/v/The.Matrix.1999.1080p.mkv");
    over.titleOverride = q("黑客帝国");
    EXPECT_EQ(u8(over.title()), "黑客帝国");
    EXPECT_EQ(u8(over.name()), "The.Matrix.1999.1080p");
}

TEST(Titles, QueryTitleAndYear)
{
    const struct {
        const char *path;
        const char *query;
        const char *year; // nullptr: none
    } cases[] = {
        {"/v/Heat (1995).mkv", "Heat", "1995"},
        {"/v/1917.mkv", "1917", "1917"},
        {"/v/Blade.Runner.2049.2160p.mkv", "Blade Runner", "2049"},
        {"/v/Amélie [2001] extended.mkv", "Amélie", "2001"},
        {"/v/Heat 1995 director's cut.mkv", "Heat", "1995"},
        {"/v/Film 19955.mkv", "Film 19955", nullptr},
        {"/v/Film 1995x.mkv", "Film 1995x", "1995"},
        {"/v/电影 ２０２０.mkv", "电影 ２０２０", nullptr},
        {"/v/No_Year_Here.mkv", "No Year Here", nullptr},
        // An episode is searched by its show.
        {"/v/Doctor.Who.2005.S01E02.mkv", "Doctor Who", "2005"},
        {"/v/Friends.S02E05.1080p.mkv", "Friends", nullptr},
    };
    for (const auto &c : cases) {
        const Film f = film(c.path);
        EXPECT_EQ(u8(f.queryTitle()), c.query) << c.path;
        const auto y = f.year();
        EXPECT_EQ(y ? u8(*y) : std::string("none"), c.year ? c.year : "none") << c.path;
    }

    Film series = film("/v/x/ep1.mkv");
    series.collectionTitle = q("某剧 (2023)");
    series.collectionNumber = 1;
    EXPECT_EQ(u8(series.queryTitle()), "某剧");
    EXPECT_EQ(u8(series.year().value_or(QString())), "2023");
}

// ---- parts, catalog title and key

TEST(Titles, PartFromCollectionCloudAndSingle)
{
    // Stand-alone: never an episode, whatever the name says.
    Film single = film("/srv/Show S01E01.mkv");
    single.single = true;
    EXPECT_FALSE(single.part());
    EXPECT_FALSE(single.episode());
    EXPECT_EQ(u8(single.catalogKey()), u8(single.id()));
    EXPECT_EQ(u8(single.catalogTitle()), "Show S01E01");
    EXPECT_TRUE(single.inferredPart()); // the name still parses
    single.single = false;
    EXPECT_TRUE(single.episode());

    // A collection title counts only with a number.
    Film titled = film("/srv/Show/Show S02E03.mkv");
    titled.collectionTitle = q("剧名");
    EXPECT_EQ(describe(titled.part()), "Show / 2 / 3");
    titled.collectionNumber = 9;
    EXPECT_EQ(describe(titled.part()), "剧名 / 1 / 9");
    titled.collectionSeason = 4;
    EXPECT_EQ(describe(titled.part()), "剧名 / 4 / 9");
    EXPECT_EQ(u8(titled.catalogTitle()), "剧名");
    EXPECT_EQ(describe(titled.inferredPart()), "Show / 2 / 3");

    // The cloud record's show and number make the inferred part, season 1.
    Film cloud = film("/srv/Show S03E04.mkv");
    QMedia m;
    m.name = q("Show S03E04.mkv");
    m.show = q("云剧");
    cloud.cloud = m;
    EXPECT_EQ(describe(cloud.inferredPart()), "Show / 3 / 4"); // no number yet
    cloud.cloud->number = 7;
    EXPECT_EQ(describe(cloud.inferredPart()), "云剧 / 1 / 7");
    EXPECT_EQ(describe(cloud.part()), "云剧 / 1 / 7");

    // Not an episode: the catalog title is the title, the key the id.
    const Film movie = film("/srv/The.Matrix.1999.1080p.mkv");
    EXPECT_EQ(u8(movie.catalogTitle()), "The Matrix 1999");
    EXPECT_EQ(u8(movie.catalogKey()), "file:///srv/The.Matrix.1999.1080p.mkv");
}

TEST(Titles, CatalogKeyGroupsAShowUnderOneSource)
{
    const Url root = Url::fromPath(q("/srv/影 片"), true);
    Film a = film("/srv/影 片/The Office (US)/Season 1/03.mkv");
    Film b = film("/srv/影 片/other/the.office.us.S02E01.mkv");
    a.source = root;
    b.source = root;
    EXPECT_EQ(u8(a.catalogKey()), "tv|file:///srv/%E5%BD%B1%20%E7%89%87/|theofficeus");
    EXPECT_EQ(u8(a.catalogKey()), u8(b.catalogKey()));

    // Outside any source the key is made from the episode's folder.
    Film loose = film("/tmp/我的 剧/第2集.mkv");
    EXPECT_EQ(u8(loose.catalogKey()), "tv|file:///tmp/%E6%88%91%E7%9A%84%20%E5%89%A7/|我的剧");

    // An em-dash show folds to nothing: the key ends with the bar.
    Film dashes = film("/v/——/第1集.mkv");
    EXPECT_EQ(u8(dashes.catalogKey()), "tv|file:///v/%E2%80%94%E2%80%94/|");

    // Cloud URLs: the exact string, never normalised.
    Film remote;
    remote.url = url("https://example.com/A/Show.S01E01.mp4");
    remote.source = url("https://EXAMPLE.com/A/");
    EXPECT_EQ(u8(remote.catalogKey()), "tv|https://EXAMPLE.com/A/|show");
}

// Names in GBK (old shares, discs from Chinese Windows) show in Chinese; the part,
// the catalog key and the grouping stay those of the names read as UTF-8, so
// stored matches and manual covers keep their keys.
TEST(Titles, GbkNamesShowInChineseAndKeepTheirKeys)
{
    struct Case {
        QByteArray path;
        const char *title, *catalogTitle, *queryTitle;
        const char *key; // nullptr: the film's id
    };
    const Case cases[] = {
        // "老电影.1998.1080p"
        {"/v/\xc0\xcf\xb5\xe7\xd3\xb0.1998.1080p.mkv", "老电影 1998", "老电影 1998", "老电影", nullptr},
        // "电影 S01E02": the series in the file name
        {"/v/\xb5\xe7\xd3\xb0 S01E02.mkv", "电影 S01E02", "电影", "电影", "tv|file:///v/|ӱ"},
        // "某剧/第05集": the series in the folder's name
        {"/v/\xc4\xb3\xbe\xe7/第05集.mkv", "第05集", "某剧", "某剧", "tv|file:///v/%C4%B3%BE%E7/|ĳ"},
        // Neither UTF-8 nor GB18030: as it always showed.
        {"/v/bad\xff S01E01.mkv", "bad\xef\xbf\xbd S01E01", "bad\xef\xbf\xbd", "bad\xef\xbf\xbd",
         "tv|file:///v/|bad"},
    };
    for (const Case &c : cases) {
        Film f;
        f.url = Url::fromRawPath(c.path);
        EXPECT_EQ(u8(f.title()), c.title) << c.path.toPercentEncoding("/").constData();
        EXPECT_EQ(u8(f.catalogTitle()), c.catalogTitle) << c.path.toPercentEncoding("/").constData();
        EXPECT_EQ(u8(f.queryTitle()), c.queryTitle) << c.path.toPercentEncoding("/").constData();
        EXPECT_EQ(u8(f.catalogKey()), c.key ? c.key : u8(f.id())) << c.path.toPercentEncoding("/").constData();
        EXPECT_EQ(f.url.rawPath(), c.path);
    }
    Film gbk;
    gbk.url = Url::fromRawPath("/v/\xc0\xcf\xb5\xe7\xd3\xb0 (1998).mkv");
    EXPECT_EQ(gbk.year(), q("1998"));
    EXPECT_FALSE(gbk.episode());
    // A series name the user gave wins, as for any name.
    Film named;
    named.url = Url::fromRawPath("/v/\xb5\xe7\xd3\xb0 S01E02.mkv");
    named.collectionTitle = q("我的剧");
    named.collectionNumber = 2;
    EXPECT_EQ(u8(named.catalogTitle()), "我的剧");
}

TEST(Titles, CollectionParentAndDateNamed)
{
    Film f = film("/srv/综艺/20240105.第12期.mp4");
    EXPECT_EQ(u8(f.collectionParent().string()), "file:///srv/%E7%BB%BC%E8%89%BA/");
    f.source = Url::fromPath(q("/srv"), true);
    EXPECT_EQ(u8(f.collectionParent().string()), "file:///srv/");

    const struct {
        const char *path;
        bool dated;
    } cases[] = {
        {"/v/20240105.第12期.mp4", true},
        {"/v/20240105 x.mp4", true},
        {"/v/20240105_x.mp4", true},
        {"/v/20240105-x.mp4", true},
        {"/v/20240105第12期.mp4", false},
        {"/v/2024010.x.mp4", false},
        {"/v/19240105 x.mp4", false},
        {"/v/x 20240105 x.mp4", false},
        {"/v/２０240105 x.mp4", false},
        {"/v/20２40105 x.mp4", true}, // Unicode \d after the literal "20"
        {"/v/20240105.mp4", false},    // the extension's dot is not part of the name
    };
    for (const auto &c : cases)
        EXPECT_EQ(film(c.path).dateNamed(), c.dated) << c.path;
}

// ---- labels

TEST(Titles, TimeLabel)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double seconds;
        const char *label;
    } cases[] = {
        {0, "00:00"},
        {0.9, "00:00"},
        {59.99, "00:59"},
        {307, "05:07"},
        {3599.9, "59:59"},
        {3600, "1:00:00"},
        {43389, "12:03:09"},
        {360000, "100:00:00"},
        {-5, "00:00"},
        {-0.0, "00:00"},
        {nan, "00:00"},
        {-inf, "00:00"},
        // Beyond int64 seconds: clamped to the largest count.
        {inf, "2562047788015215:30:07"},
        {1e300, "2562047788015215:30:07"},
        {9223372036854775808.0, "2562047788015215:30:07"},
        {9223372036854774784.0, "2562047788015215:13:04"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u8(Film::timeLabel(c.seconds)), c.label) << c.seconds;
}

TEST(Titles, PlayLabelAndLength)
{
    Film f = film("/v/a.mkv");
    EXPECT_EQ(u8(f.playLabel()), "播放");
    f.position = -1;
    EXPECT_EQ(u8(f.playLabel()), "播放");
    f.position = 12;
    EXPECT_EQ(u8(f.playLabel()), "继续播放");
    f.watched = true;
    EXPECT_EQ(u8(f.playLabel()), "重新播放");
    f.position = 0;
    EXPECT_EQ(u8(f.playLabel()), "重新播放");

    EXPECT_EQ(u8(f.length()), "MKV");
    f.duration = 307;
    EXPECT_EQ(u8(f.length()), "05:07");
    f.duration = 5400;
    EXPECT_EQ(u8(f.length()), "1:30:00");
    f.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(u8(f.length()), "MKV");
    f.duration = std::numeric_limits<double>::infinity();
    EXPECT_EQ(u8(f.length()), "2562047788015215:30:07");
    EXPECT_EQ(u8(film("/v/noext").length()), "");
    EXPECT_EQ(u8(film("/v/clip.Mp4").length()), "MP4");
    EXPECT_EQ(u8(film("/v/中文.视频").length()), "视频");
}

// ---- cloud names

TEST(Titles, LeadingNumber)
{
    const struct {
        const char *name;
        int64_t number; // -1: none
    } cases[] = {
        {"03 name.mkv", 3},
        {"003.mkv", 3},
        {"7_x.mp4", 7},
        {"12-x.mp4", 12},
        {"999 x", 999},
        {"1234 x.mkv", -1},
        {"12", -1},
        {"12x.mkv", -1},
        {"S03 x.mkv", -1},
        {"０３ x.mkv", -1},
        {" 03 x.mkv", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        QMedia m;
        m.name = q(c.name);
        EXPECT_EQ(m.leadingNumber().value_or(-1), c.number) << c.name;
    }
}
