/*
 * Checks the exact bytes encodeCollection writes, what decodeCollection accepts, and the message
 * it gives for bad input. Most texts come from one complete film, fullFilm(): filmText() replaces
 * or drops its members, library() wraps films in a root object, and decodeError() turns the
 * exception into a message to compare. fullFilm() has to keep the member order and spelling of the
 * encoder, because several tests compare its text with encoded output. The last part builds random
 * catalogs from a fixed seed and sends them through both functions.
 */
#include "library/CatalogJson.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

// Readable failure output for byte strings and Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QByteArray &b, std::ostream *os) { *os << '"' << b.toStdString() << '"'; }
// GoogleTest finds PrintTo through the namespace of the argument's type, so these overloads must
// stand in the one that holds the Qt classes. The macros open it when Qt is built with a namespace
// and do nothing otherwise.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The text must be a valid URL: the result of parse is dereferenced without a check.
Url url(const QString &text) { return *Url::parse(text); }

// A film object with every key, as raw JSON member texts in field order.
const std::vector<std::pair<QByteArray, QByteArray>> &fullFilm()
{
    // In these raw strings "\/" stays a backslash and a slash, just as the encoder writes it, and
    // %E7%89%87 is the UTF-8 form of 片. The fractions 12.5 and 726000000.125 are exact in binary,
    // so they can be compared without rounding.
    static const std::vector<std::pair<QByteArray, QByteArray>> members = {
        {"url", R"("file:\/\/\/media\/%E7%89%87\/S01E02.mkv")"},
        {"source", R"("file:\/\/\/media\/")"},
        {"poster", R"("file:\/\/\/media\/%E7%89%87\/poster.jpg")"},
        {"favorite", "true"},
        {"position", "12.5"},
        {"duration", "3600"},
        {"watched", "false"},
        {"recent", "726000000.125"},
        {"added", "725000000"},
        {"cloud", R"({"fid":"f1","size":1048576,"name":"S01E02.mkv","share":"s1","parent":"p0","show":"剧","number":2})"},
        {"titleOverride", R"("标题")"},
        {"single", "false"},
        {"collectionTitle", R"("剧名")"},
        {"collectionSeason", "1"},
        {"collectionNumber", "2"},
    };
    return members;
}

// The full film with some members replaced (a value) or left out (nullopt).
QByteArray filmText(const std::map<QByteArray, std::optional<QByteArray>> &changes = {})
{
    // The loop goes over fullFilm(), so a key in changes that the full film lacks has no effect. A
    // test that needs an additional member has to add it to the finished text.
    QByteArray out = "{";
    bool first = true;
    for (const auto &[key, value] : fullFilm()) {
        std::optional<QByteArray> v = value;
        // An entry holding nullopt is not the same as no entry: the first drops the member, the
        // second keeps the value of the full film.
        if (auto it = changes.find(key); it != changes.end())
            v = it->second;
        if (!v)
            continue;
        // A flag, not the position, decides on the comma: when "url", the first member, is left
        // out, the text must not begin with a comma.
        if (!first)
            out += ',';
        first = false;
        out += '"' + key + "\":" + *v;
    }
    return out + "}";
}

// films may hold several objects joined by commas. extra goes in front of "roots" and must bring
// its own comma at the end.
QByteArray library(const QByteArray &films, const QByteArray &extra = {})
{
    return "{" + extra + R"("roots":["file:\/\/\/media\/"],"titles":[)" + films + "]}";
}

// An empty result means the text was read without error. Only JsonError is caught, so an exception
// of another type fails the calling test.
QString decodeError(const QByteArray &bytes)
{
    try {
        decodeCollection(bytes);
    } catch (const JsonError &e) {
        return e.message();
    }
    return QString();
}

// added gets a fixed value so that the encoded bytes can be written out in a test. Apart from the
// URL, the other members keep their defaults.
Film plainFilm(const QString &u)
{
    Film f;
    f.url = url(u);
    f.added = 725000000;
    return f;
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

TEST(CatalogEncode, EmptyCatalog)
{
    // The two arrays are written even when empty, since the decoder refuses a root without them;
    // the optional parts are left out.
    EXPECT_EQ(encodeCollection(CollectionData()), QByteArray(R"({"roots":[],"titles":[]})"));
}

TEST(CatalogEncode, ExactBytesOfAPlainFilm)
{
    CollectionData d;
    d.roots.append(url("file:///media/"));
    d.titles.append(plainFilm("file:///media/%E7%89%87/a.mkv"));
    // Whole numbers appear without a fraction or an exponent, as the default of recent shows:
    // -63114076800. Members with no value do not appear.
    EXPECT_EQ(encodeCollection(d),
              QByteArray(R"({"roots":["file:\/\/\/media\/"],"titles":[{"url":"file:\/\/\/media\/%E7%89%87\/a.mkv",)"
                         R"("favorite":false,"position":0,"duration":0,"watched":false,"recent":-63114076800,)"
                         R"("added":725000000}]})"));
}

TEST(CatalogEncode, EveryFieldCompactWithSlashesEscapedAndTextAsUtf8)
{
    // The decoded film is encoded again and must give the very text it was read from, so this
    // covers the order and spelling of every member at once.
    const CollectionData d = decodeCollection(library(filmText()));
    const QByteArray out = encodeCollection(d);
    EXPECT_EQ(out, library(filmText()));
    EXPECT_FALSE(out.contains('\n'));
    EXPECT_FALSE(out.contains("null"));
    // Each "\/" holds exactly one slash, so equal counts leave no bare slash over.
    EXPECT_EQ(out.count('/'), out.count("\\/")); // every slash escaped
    EXPECT_TRUE(out.contains("\"collectionTitle\":\"剧名\""));
}

TEST(CatalogEncode, AbsentOptionalsAreLeftOutNeverNull)
{
    CollectionData d;
    d.titles.append(plainFilm("file:///a.mkv"));
    // The three nullopt values are share, show and number; they are looked for below along with
    // the optional members of the film and the root.
    d.titles[0].cloud = QMedia{"f", 1, "a.mkv", std::nullopt, "p", std::nullopt, std::nullopt};
    const QByteArray out = encodeCollection(d);
    EXPECT_FALSE(out.contains("null"));
    // The quotes are part of the search, so a key is not confused with a longer one that contains
    // it.
    for (const char *k : {"matches", "useOnlineCover", "excluded", "source", "poster", "titleOverride", "single",
                          "collectionTitle", "collectionSeason", "collectionNumber", "share", "show", "number"})
        EXPECT_FALSE(out.contains(QByteArray("\"") + k + "\"")) << k;
}

TEST(CatalogEncode, MapsAndTheExcludedSetInSortedOrder)
{
    CollectionData d;
    d.excluded = std::set<Url>{url("file:///z.mkv"), url("file:///a.mkv"), url("file:///m.mkv")};
    d.matches = QMap<QString, Listing>{{"tv|b", {"tt0000002", "B", std::nullopt, "series"}},
                                       {"file:///a.mkv", {"tt0000001", "A", "1999", "movie"}}};
    d.useOnlineCover = QMap<QString, bool>{{"y", true}, {"x", false}};
    const QByteArray expected =
        R"({"matches":{"file:\/\/\/a.mkv":{"id":"tt0000001","name":"A","releaseInfo":"1999","type":"movie"},)"
        R"("tv|b":{"id":"tt0000002","name":"B","type":"series"}},"useOnlineCover":{"x":false,"y":true},)"
        R"("excluded":["file:\/\/\/a.mkv","file:\/\/\/m.mkv","file:\/\/\/z.mkv"],"roots":[],"titles":[]})";
    EXPECT_EQ(encodeCollection(d), expected);
    // Built in another order: the same bytes.
    CollectionData e;
    e.useOnlineCover = QMap<QString, bool>{{"x", false}, {"y", true}};
    e.excluded = std::set<Url>{url("file:///m.mkv"), url("file:///z.mkv"), url("file:///a.mkv")};
    e.matches = d.matches;
    EXPECT_EQ(encodeCollection(e), expected);
}

TEST(CatalogEncode, NonFiniteNumbersFailAndNameTheFilm)
{
    // JSON has no way to write NaN or an infinity, so the encoder must refuse such a film. Each
    // case spoils one number and expects its key in the message.
    const std::pair<const char *, std::function<void(Film &)>> cases[] = {
        {"position", [](Film &f) { f.position = std::nan(""); }},
        {"duration", [](Film &f) { f.duration = -std::numeric_limits<double>::infinity(); }},
        {"recent", [](Film &f) { f.recent = std::numeric_limits<double>::infinity(); }},
        {"added", [](Film &f) { f.added = std::nan(""); }},
    };
    for (const auto &[key, spoil] : cases) {
        CollectionData d;
        d.titles.append(plainFilm("file:///media/good.mkv"));
        // %E5%9D%8F is 坏: the message must show the readable file name, not the encoded one. The
        // good film in front shows that the right one is named.
        d.titles.append(plainFilm("file:///media/%E5%9D%8F.mkv"));
        spoil(d.titles[1]);
        try {
            encodeCollection(d);
            // Reached only when encodeCollection did not throw. The failure is recorded and the
            // loop goes on, so one run reports every key concerned.
            ADD_FAILURE() << key << " was written";
        } catch (const JsonError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("无法保存影片“坏.mkv”：“%1”不是有限数值").arg(key));
        }
    }
}

// ---------------------------------------------------------------------------
// Reading: the rules

TEST(CatalogDecode, EveryFieldReadsBack)
{
    const CollectionData d = decodeCollection(library(filmText()));
    ASSERT_EQ(d.titles.size(), 1);
    const Film &f = d.titles[0];
    EXPECT_EQ(f.url.string(), QStringLiteral("file:///media/%E7%89%87/S01E02.mkv"));
    EXPECT_EQ(f.source->string(), QStringLiteral("file:///media/"));
    EXPECT_EQ(f.poster->string(), QStringLiteral("file:///media/%E7%89%87/poster.jpg"));
    EXPECT_TRUE(f.favorite);
    EXPECT_EQ(f.position, 12.5);
    EXPECT_EQ(f.duration, 3600.0);
    EXPECT_FALSE(f.watched);
    EXPECT_EQ(f.recent, 726000000.125);
    EXPECT_EQ(f.added, 725000000.0);
    EXPECT_EQ(*f.cloud, (QMedia{"f1", 1048576, "S01E02.mkv", QStringLiteral("s1"), "p0", QStringLiteral("剧"), 2}));
    EXPECT_EQ(f.titleOverride, QStringLiteral("标题"));
    EXPECT_EQ(f.single, false);
    EXPECT_EQ(f.collectionTitle, QStringLiteral("剧名"));
    EXPECT_EQ(f.collectionSeason, 1);
    EXPECT_EQ(f.collectionNumber, 2);
    EXPECT_EQ(d.roots, QVector<Url>{url("file:///media/")});
    // The text has none of these three members, and they must stay absent instead of turning into
    // empty containers.
    EXPECT_FALSE(d.matches || d.useOnlineCover || d.excluded);
}

class RequiredFilmKey : public ::testing::TestWithParam<const char *> {};

TEST_P(RequiredFilmKey, MissingFailsTheWholeFile)
{
    const QByteArray key = GetParam();
    // The first film is complete and only the second lacks the key. One bad film rejects the whole
    // file, and the message counts films from 1, hence 第 2 部.
    const QByteArray bytes = library(filmText() + "," + filmText({{key, std::nullopt}}));
    EXPECT_EQ(decodeError(bytes), QStringLiteral("第 2 部影片缺少“%1”").arg(QString::fromLatin1(key)));
}

INSTANTIATE_TEST_SUITE_P(Film, RequiredFilmKey,
                         ::testing::Values("url", "favorite", "position", "duration", "watched", "recent", "added"));

class OptionalFilmKey : public ::testing::TestWithParam<const char *> {};

TEST_P(OptionalFilmKey, MissingOrNullReadsAsAbsentAndIsNotWrittenBack)
{
    const QByteArray key = GetParam();
    // Without a value filmText() drops the member; with "null" it writes the member as null. Both
    // must read the same.
    for (const std::optional<QByteArray> &v : {std::optional<QByteArray>(), std::optional<QByteArray>("null")}) {
        SCOPED_TRACE(v ? "null" : "missing");
        const CollectionData d = decodeCollection(library(filmText({{key, v}})));
        ASSERT_EQ(d.titles.size(), 1);
        const Film &f = d.titles[0];
        const std::map<QByteArray, bool> absent = {
            {"source", !f.source},           {"poster", !f.poster},
            {"cloud", !f.cloud},             {"titleOverride", !f.titleOverride},
            {"single", !f.single},           {"collectionTitle", !f.collectionTitle},
            {"collectionSeason", !f.collectionSeason}, {"collectionNumber", !f.collectionNumber},
        };
        // Exactly one flag may be true, the one for the key under test. This also catches a
        // decoder that loses a neighbouring member.
        for (const auto &[k, isAbsent] : absent)
            EXPECT_EQ(isAbsent, k == key) << k.constData();
        const QByteArray out = encodeCollection(d);
        EXPECT_FALSE(out.contains("\"" + key + "\""));
        // The expected text leaves the member out in both rounds, so a null that was read is not
        // written back.
        EXPECT_EQ(out, library(filmText({{key, std::nullopt}})));
    }
}

INSTANTIATE_TEST_SUITE_P(Film, OptionalFilmKey,
                         ::testing::Values("source", "poster", "cloud", "titleOverride", "single", "collectionTitle",
                                           "collectionSeason", "collectionNumber"));

TEST(CatalogDecode, SingleNullReadsBackAsAbsent)
{
    const CollectionData d = decodeCollection(library(filmText({{"single", "null"}})));
    EXPECT_FALSE(d.titles[0].single.has_value());
    EXPECT_FALSE(encodeCollection(d).contains("single"));
}

// value is raw JSON text, so a string needs its own quotes inside it. The message is compared in
// full.
struct BadValue {
    const char *key;
    const char *value;
    const char *message; // the whole message, for the second film
};

// Lets GoogleTest name the failing case as "key = value"; without it the struct would be shown as
// raw bytes.
void PrintTo(const BadValue &c, std::ostream *os) { *os << c.key << " = " << c.value; }

class WrongFilmValue : public ::testing::TestWithParam<BadValue> {};

TEST_P(WrongFilmValue, FailsTheWholeFileAndSaysWhere)
{
    const BadValue &c = GetParam();
    const QByteArray bytes = library(filmText() + "," + filmText({{c.key, QByteArray(c.value)}}));
    EXPECT_EQ(decodeError(bytes), QString::fromUtf8(c.message)) << c.key << " = " << c.value;
}

// A null in a required member is reported as a wrong type, not as a missing key. Integers are not
// rounded: 1.5 and -0.5 are refused as fractions. 9223372036854775808 is one more than the largest
// signed 64-bit value, and -1e19 lies below the smallest, so both are out of range. The names at
// the end start with the index because keys repeat and test names must be unique: 0_url, 1_url and
// so on.
INSTANTIATE_TEST_SUITE_P(
    Decode, WrongFilmValue,
    ::testing::Values(
        BadValue{"url", "1", "第 2 部影片的“url”应为字符串，实际为整数"},
        BadValue{"url", "null", "第 2 部影片的“url”应为字符串，实际为 null"},
        BadValue{"url", R"("file:///a b.mkv")", "第 2 部影片的“url”不是有效的网址"},
        BadValue{"url", R"("")", "第 2 部影片的“url”不是有效的网址"},
        BadValue{"source", R"("file:///%zz")", "第 2 部影片的“source”不是有效的网址"},
        BadValue{"poster", "{}", "第 2 部影片的“poster”应为字符串，实际为对象"},
        BadValue{"favorite", "0", "第 2 部影片的“favorite”应为布尔值，实际为整数"},
        BadValue{"watched", "1", "第 2 部影片的“watched”应为布尔值，实际为整数"},
        BadValue{"watched", R"("false")", "第 2 部影片的“watched”应为布尔值，实际为字符串"},
        BadValue{"position", R"("12")", "第 2 部影片的“position”应为数字，实际为字符串"},
        BadValue{"duration", "null", "第 2 部影片的“duration”应为数字，实际为 null"},
        BadValue{"recent", R"("2001-01-01T00:00:00Z")", "第 2 部影片的“recent”应为数字，实际为字符串"},
        BadValue{"added", "[]", "第 2 部影片的“added”应为数字，实际为数组"},
        BadValue{"cloud", "[]", "第 2 部影片的“cloud”应为对象，实际为数组"},
        BadValue{"cloud", R"({"size":1,"name":"a","parent":"p"})", "第 2 部影片的“cloud”缺少“fid”"},
        BadValue{"cloud", R"({"fid":"f","size":1.5,"name":"a","parent":"p"})",
                 "第 2 部影片的“cloud”的“size”应为整数，实际为小数"},
        BadValue{"cloud", R"({"fid":"f","size":"1","name":"a","parent":"p"})",
                 "第 2 部影片的“cloud”的“size”应为整数，实际为字符串"},
        BadValue{"cloud", R"({"fid":"f","size":1,"name":"a","parent":"p","number":true})",
                 "第 2 部影片的“cloud”的“number”应为整数，实际为布尔值"},
        BadValue{"titleOverride", "5", "第 2 部影片的“titleOverride”应为字符串，实际为整数"},
        BadValue{"single", "1", "第 2 部影片的“single”应为布尔值，实际为整数"},
        BadValue{"collectionTitle", "false", "第 2 部影片的“collectionTitle”应为字符串，实际为布尔值"},
        BadValue{"collectionSeason", "1.5", "第 2 部影片的“collectionSeason”应为整数，实际为小数"},
        BadValue{"collectionSeason", R"("2")", "第 2 部影片的“collectionSeason”应为整数，实际为字符串"},
        BadValue{"collectionSeason", "9223372036854775808", "第 2 部影片的“collectionSeason”超出 64 位整数的范围"},
        BadValue{"collectionNumber", "-1e19", "第 2 部影片的“collectionNumber”超出 64 位整数的范围"},
        BadValue{"collectionNumber", "-0.5", "第 2 部影片的“collectionNumber”应为整数，实际为小数"}),
    [](const ::testing::TestParamInfo<BadValue> &info) { return std::to_string(info.index) + "_" + info.param.key; });

TEST(CatalogDecode, WholeNumbersWrittenOtherwiseAreIntegers)
{
    // The value decides, not the spelling: 2.0 is read as 2 and 1e3 as 1000, while 1.5 is refused
    // in the table above.
    const CollectionData d = decodeCollection(
        library(filmText({{"collectionSeason", "2.0"}, {"collectionNumber", "1e3"}, {"position", "12"}})));
    EXPECT_EQ(d.titles[0].collectionSeason, 2);
    EXPECT_EQ(d.titles[0].collectionNumber, 1000);
    EXPECT_EQ(d.titles[0].position, 12.0);
    // The extremes of 64 bits.
    const CollectionData e = decodeCollection(library(
        filmText({{"collectionSeason", "-9223372036854775808"}, {"collectionNumber", "9223372036854775807"}})));
    EXPECT_EQ(e.titles[0].collectionSeason, std::numeric_limits<int64_t>::min());
    // A double cannot hold this number and would round it up to 9223372036854775808, so the
    // comparison fails if the integer is read by way of a double.
    EXPECT_EQ(e.titles[0].collectionNumber, std::numeric_limits<int64_t>::max());
}

TEST(CatalogDecode, RootRules)
{
    struct Case {
        QByteArray text;
        const char *message; // empty: reads fine
    };
    const QByteArray film = filmText();
    // A null is the same as absence for the three optional root members, but an error for "roots"
    // and for an entry inside a map. Entries of arrays are counted from 1 in the messages. The
    // last case gives only the start of its message and leaves the column open.
    const Case cases[] = {
        {R"({"roots":[],"titles":[]})", ""},
        {R"({"matches":null,"useOnlineCover":null,"excluded":null,"roots":[],"titles":[]})", ""},
        {R"({"titles":[]})", "片库文件的根缺少“roots”"},
        {R"({"roots":[]})", "片库文件的根缺少“titles”"},
        {R"({"roots":null,"titles":[]})", "片库文件的根的“roots”应为数组，实际为 null"},
        {R"({"roots":[],"titles":{}})", "片库文件的根的“titles”应为数组，实际为对象"},
        {R"([])", "片库文件的根应为对象，实际为数组"},
        {R"([1,)", "片库文件的根应为对象，实际为数组"}, // refused at its first byte
        {R"("x")", "片库文件的根应为对象，实际为字符串"},
        {R"({"roots":[1],"titles":[]})", "“roots”的第 1 项应为字符串，实际为整数"},
        {R"({"roots":["file:\/\/\/a\/","a b"],"titles":[]})", "“roots”的第 2 项不是有效的网址"},
        {R"({"excluded":["file:\/\/\/a.mkv","<x>"],"roots":[],"titles":[]})", "“excluded”的第 2 项不是有效的网址"},
        {R"({"excluded":{},"roots":[],"titles":[]})", "片库文件的根的“excluded”应为数组，实际为对象"},
        {R"({"matches":[],"roots":[],"titles":[]})", "片库文件的根的“matches”应为对象，实际为数组"},
        {R"({"matches":{"k":{"id":"tt1","name":"n"}},"roots":[],"titles":[]})", "“matches”中“k”的条目缺少“type”"},
        {R"({"matches":{"k":{"id":1,"name":"n","type":"movie"}},"roots":[],"titles":[]})",
         "“matches”中“k”的条目的“id”应为字符串，实际为整数"},
        {R"({"matches":{"k":null},"roots":[],"titles":[]})", "“matches”中“k”的条目应为对象，实际为 null"},
        {R"({"useOnlineCover":{"k":1},"roots":[],"titles":[]})", "“useOnlineCover”中“k”的条目应为布尔值，实际为整数"},
        {R"({"useOnlineCover":{"k":null},"roots":[],"titles":[]})",
         "“useOnlineCover”中“k”的条目应为布尔值，实际为 null"},
        {R"({"roots":[],"titles":[1]})", "第 1 部影片应为对象，实际为整数"},
        {R"({"roots":[],"titles":[)" + film + R"(,null]})", "第 2 部影片应为对象，实际为 null"},
        {R"({"roots":[],"titles":[)" + film + R"(,]})", "JSON 格式错误（第 1 行第 "},
    };
    for (const Case &c : cases) {
        const QString message = decodeError(c.text);
        // Any text starts with an empty string, so the cases that must read without error need a
        // check of their own.
        if (!*c.message)
            EXPECT_TRUE(message.isEmpty()) << c.text.constData() << ": " << qPrintable(message);
        else
            EXPECT_TRUE(message.startsWith(QString::fromUtf8(c.message))) << c.text.constData() << ": "
                                                                           << qPrintable(message);
    }
}

TEST(CatalogDecode, LongKeysAreShortenedInMessages)
{
    // The key has 11 + 200 = 211 characters. A message of fewer than 100 can therefore hold only
    // part of it, and the ending checked below shows the ellipsis where it was cut.
    const QString longKey = QStringLiteral("tv|file:///") + QString(200, QLatin1Char('x'));
    const QByteArray text = R"({"matches":{")" + longKey.toUtf8() + R"(":{}},"roots":[],"titles":[]})";
    const QString message = decodeError(text);
    EXPECT_TRUE(message.endsWith(QStringLiteral("…”的条目缺少“id”"))) << qPrintable(message);
    EXPECT_LT(message.size(), 100);
}

TEST(CatalogDecode, UnknownKeysAreIgnoredAtEveryLevel)
{
    // The known members must repeat the values of fullFilm(), because the film is compared with
    // the unchanged one below. The unknown ones stand at the start and the end, and one of them is
    // nested.
    const QByteArray cloud =
        R"({"x":[1,{"y":null}],"fid":"f1","size":1048576,"name":"S01E02.mkv","share":"s1","parent":"p0","show":"剧","number":2,"extra":"?"})";
    const QByteArray text =
        R"({"version":3,"matches":{"k":{"id":"tt0133093","name":"M","type":"movie","poster":"http:\/\/x","year":1999}},)"
        R"("roots":["file:\/\/\/media\/"],"titles":[)" +
        filmText({{"cloud", cloud}}).chopped(1) + R"(,"rating":{"a":[true]},"url2":"not a url"}],"future":{}})";
    // chopped(1) above took off the closing brace of the film so that unknown members could
    // follow; the raw string after it closes the film again. "url2" holds no valid URL, which must
    // not matter for an ignored key.
    const CollectionData d = decodeCollection(text);
    EXPECT_EQ(d.titles[0], decodeCollection(library(filmText())).titles[0]);
    // "poster" and "year" are not part of a listing and are dropped; the missing releaseInfo reads
    // as absent.
    EXPECT_EQ(d.matches->value("k"), (Listing{"tt0133093", "M", std::nullopt, "movie"}));
}

TEST(CatalogDecode, MemberOrderDoesNotMatter)
{
    QByteArray reversed = "{";
    const auto &members = fullFilm();
    // Walks the members from last to first, so "url" comes at the end. The decoder must not count
    // on the order in which the encoder writes.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it != members.rbegin())
            reversed += ',';
        reversed += '"' + it->first + "\":" + it->second;
    }
    reversed += "}";
    EXPECT_EQ(decodeCollection(library(reversed)), decodeCollection(library(filmText())));
}

// ---------------------------------------------------------------------------
// Round trips

namespace {

QString randomText(QRandomGenerator &rng)
{
    // The pieces are chosen for escaping: quote, backslash, slash, line break and the control
    // character U+0001, besides text of two and three UTF-8 bytes and an emoji that takes two
    // UTF-16 units.
    static const QString pieces[] = {QStringLiteral("片"), QStringLiteral("第"), QStringLiteral("季"),
                                     QStringLiteral("/"), QStringLiteral("\""), QStringLiteral("\\"),
                                     QStringLiteral("a"), QStringLiteral(" "), QStringLiteral("\n"),
                                     QStringLiteral("😀"), QStringLiteral("é"), QString(QChar(1))};
    QString s;
    // bounded(8) gives 0 to 7, so empty text occurs too.
    for (int i = rng.bounded(8); i > 0; --i)
        s += pieces[rng.bounded(int(std::size(pieces)))];
    return s;
}

Url randomUrl(QRandomGenerator &rng)
{
    // The random number after the text makes equal URLs unlikely, even when the text is empty.
    return Url::fromPath(QStringLiteral("/media/") + randomText(rng) + QString::number(rng.generate()) + ".mkv");
}

double randomDate(QRandomGenerator &rng)
{
    switch (rng.bounded(3)) {
    case 0: return distantPast;
    case 1: return double(rng.bounded(800000000));
    // The floating-point argument picks the overload that returns a double, so this case gives
    // fractions while the one above gives whole numbers.
    default: return rng.bounded(800000000.0);
    }
}

// The caller has already made the value when the coin is tossed, so the generator moves on by the
// same draws whether the value is kept or not.
template <class T> std::optional<T> maybe(QRandomGenerator &rng, T value)
{
    return rng.bounded(2) ? std::optional<T>(std::move(value)) : std::nullopt;
}

CollectionData randomCatalog(QRandomGenerator &rng, int films)
{
    CollectionData d;
    // Half of the catalogs lack this map. When it is there it may have no entries, and an empty
    // map must come back as empty, not as absent. The same holds for the next two members.
    if (rng.bounded(2)) {
        QMap<QString, Listing> m;
        for (int i = rng.bounded(5); i > 0; --i)
            m.insert(randomText(rng), Listing{randomText(rng), randomText(rng), maybe(rng, randomText(rng)),
                                              rng.bounded(2) ? "movie" : "series"});
        d.matches = m;
    }
    if (rng.bounded(2)) {
        QMap<QString, bool> m;
        for (int i = rng.bounded(5); i > 0; --i)
            m.insert(randomText(rng), rng.bounded(2) == 1);
        d.useOnlineCover = m;
    }
    if (rng.bounded(2)) {
        std::set<Url> s;
        for (int i = rng.bounded(5); i > 0; --i)
            s.insert(randomUrl(rng));
        d.excluded = s;
    }
    for (int i = rng.bounded(4); i > 0; --i)
        d.roots.append(Url::fromPath(QStringLiteral("/media/") + randomText(rng), true));
    for (int i = 0; i < films; ++i) {
        Film f;
        f.url = randomUrl(rng);
        f.source = maybe(rng, randomUrl(rng));
        f.poster = maybe(rng, randomUrl(rng));
        f.favorite = rng.bounded(2);
        // A plain zero is mixed in because it is written differently from a fraction.
        f.position = rng.bounded(2) ? rng.bounded(7200.0) : 0.0;
        f.duration = rng.bounded(2) ? rng.bounded(7200.0) : double(rng.bounded(7200));
        f.watched = rng.bounded(2);
        f.recent = randomDate(rng);
        f.added = randomDate(rng);
        // The shift clears the top bit, so a size is never negative. The number at the end uses
        // all 64 bits and may be negative once converted to int64_t.
        if (rng.bounded(2))
            f.cloud = QMedia{randomText(rng), int64_t(rng.generate64() >> 1), randomText(rng), maybe(rng, randomText(rng)),
                             randomText(rng), maybe(rng, randomText(rng)), maybe(rng, int64_t(rng.generate64()))};
        f.titleOverride = maybe(rng, randomText(rng));
        f.single = maybe(rng, rng.bounded(2) == 1);
        f.collectionTitle = maybe(rng, randomText(rng));
        f.collectionSeason = maybe(rng, int64_t(rng.generate64()));
        f.collectionNumber = maybe(rng, int64_t(rng.bounded(100)));
        d.titles.append(f);
    }
    return d;
}

} // namespace

TEST(CatalogRoundTrip, LoadOfSaveIsTheSameCatalogAndSavesAreStable)
{
    // The fixed seed lets a failing round be repeated. 200 rounds with 0 to 5 films each mix
    // present, absent and empty parts.
    QRandomGenerator rng(1101);
    for (int round = 0; round < 200; ++round) {
        const CollectionData d = randomCatalog(rng, rng.bounded(6));
        const QByteArray saved = encodeCollection(d);
        const CollectionData back = decodeCollection(saved);
        // First the loaded catalog must equal the original, then its encoding must give the same
        // bytes, and finally encoding the original again must not change them. The failure message
        // holds the saved text.
        ASSERT_EQ(back, d) << saved.constData();
        ASSERT_EQ(encodeCollection(back), saved);
        ASSERT_EQ(encodeCollection(d), saved);
    }
}

TEST(CatalogRoundTrip, FractionalDatesSurviveExactly)
{
    CollectionData d;
    for (int i = 0; i < 100; ++i) {
        Film f;
        f.url = url(QStringLiteral("file:///a%1.mkv").arg(i));
        // Most sevenths have no exact binary form, so the date is written correctly only if enough
        // digits are kept to restore the same double.
        f.recent = dateNow() + i / 7.0;
        // The divisor runs from 3 to 102, which avoids a division by zero at i = 0 and gives
        // mostly endless fractions.
        f.position = 1.0 / (i + 3);
        d.titles.append(f);
    }
    const CollectionData back = decodeCollection(encodeCollection(d));
    for (int i = 0; i < 100; ++i) {
        // Compared without a tolerance on purpose of the rule tested here: even a difference in
        // the last bit is a loss.
        EXPECT_EQ(back.titles[i].recent, d.titles[i].recent);
        EXPECT_EQ(back.titles[i].added, d.titles[i].added);
        EXPECT_EQ(back.titles[i].position, d.titles[i].position);
    }
}
