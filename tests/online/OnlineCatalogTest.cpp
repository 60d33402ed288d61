// Catalog search, the choice of a film's own entry, the cross-check through the
// title suggestions, and posters and stills into Art/.
#include "online/OnlineSupport.h"

#include "library/AppData.h"
#include "platform/Json.h"

namespace {

// Arguments follow the order id, name, release, type, which the expected values below rely on.
// Pass std::nullopt as the release for an entry without a year; the type is a film's unless given.
Listing listing(const char *id, const char *name, std::optional<QString> release, const char *type = "movie")
{
    return Listing{QString::fromUtf8(id), QString::fromUtf8(name), std::move(release), QString::fromUtf8(type)};
}

// The path is all a test hands over, so a film's title, year and episode have to be spelled out in
// it, as in "/m/Inception.2010.1080p.mkv".
Film film(const char *path) { return filmAt(QString::fromUtf8(path)); }

// Takes finished JSON objects already joined by commas and neither escapes nor checks them, so a
// case can drop an entry's name or make it a number.
QByteArray metas(const QByteArray &items) { return "{\"metas\":[" + items + "]}"; }

} // namespace

// Escaping works on the UTF-8 bytes: "é" is the two bytes C3 A9 and becomes %C3%A9. Stricter than
// usual URL encoding, it also escapes "-", "_", "." and "~".
TEST(OnlineQuery, EncodesAllButAsciiLettersAndDigits)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Heat", "Heat"},
        {"a b", "a%20b"},
        {"  ", "%20%20"},
        {"a-b_c.d~e/f?g&h=", "a%2Db%5Fc%2Ed%7Ee%2Ff%3Fg%26h%3D"},
        {"é", "%C3%A9"},
        {"一代宗师", "%E4%B8%80%E4%BB%A3%E5%AE%97%E5%B8%88"},
        {"Ⅻ٣", "%E2%85%AB%D9%A3"}, // letters and digits of other scripts are escaped too
        {"😀", "%F0%9F%98%80"},
    };
    for (const auto &[text, encoded] : cases)
        EXPECT_EQ(Online::encodeQuery(QString::fromUtf8(text)), QByteArray(encoded)) << text;
    // Half of a surrogate pair has no UTF-8 form, so the result is empty instead of holding a
    // replacement character. Both halves are tried, the low one after a valid letter. Callers have
    // to check the result before using it.
    EXPECT_EQ(Online::encodeQuery(QString(QChar(0xD800))), std::nullopt);
    EXPECT_EQ(Online::encodeQuery(QStringLiteral("a") + QChar(0xDC00)), std::nullopt);
}

TEST_F(OnlineTest, SearchSendsNothingForAnEmptyQueryAndBlanksAsEscapes)
{
    EXPECT_TRUE(valueOf(online.search(QString(), false)).isEmpty());
    // Checked before the second search, while the server's total can still be zero.
    EXPECT_EQ(server->totalHits(), 0);
    // Blanks are not trimmed: two spaces are a query of their own and reach the service as %20%20.
    server->answer("/catalog/movie/top/search=%20%20.json", jsonReply(metas("")));
    EXPECT_TRUE(valueOf(online.search(QStringLiteral("  "), false)).isEmpty());
    EXPECT_EQ(server->targets(), QStringList{"/catalog/movie/top/search=%20%20.json"});
}

// Of the seven entries two survive. An id needs "tt" and a digit count within bounds: 7 and 12
// digits pass, 4 and 13 do not. The type is compared with its case, so "Series" is dropped, as is
// the movie.
TEST_F(OnlineTest, SearchKeepsImdbEntriesOfTheAskedKindInOrder)
{
    server->answer("/catalog/series/top/search=%E5%A4%A7%E6%98%8E%20Dynasty.json",
                   jsonReply(metas(R"({"id":"tt0000009","name":"B","type":"series","releaseInfo":"2007–"},
                                     {"id":"tt0000001","name":"M","type":"movie"},
                                     {"id":"tt1234","name":"short","type":"series"},
                                     {"id":"tt1234567890123","name":"long","type":"series"},
                                     {"id":"nm0000001","name":"person","type":"series"},
                                     {"id":"tt0000002","name":"Series","type":"Series"},
                                     {"id":"tt123456789012","name":"A","type":"series","extra":1})")));
    const QVector<Listing> got = valueOf(online.search(QStringLiteral("大明 Dynasty"), true));
    // B stays ahead of A, so the service's order is kept and not sorted by name. An unknown field
    // such as "extra" does no harm, and a missing releaseInfo becomes an empty optional.
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], listing("tt0000009", "B", QStringLiteral("2007–"), "series"));
    EXPECT_EQ(got[1], listing("tt123456789012", "A", std::nullopt, "series"));
}

// One bad entry spoils the whole answer: in "nameless" the first entry is complete, yet the search
// fails instead of returning it alone.
TEST_F(OnlineTest, SearchFailsOnAnswersThatDoNotDecode)
{
    struct Case {
        const char *query;
        QByteArray body;
        int status;
    } cases[] = {
        {"nameless", metas(R"({"id":"tt0000001","name":"A","type":"movie"},{"id":"tt0000002","type":"movie"})"), 200},
        {"nometas", "{\"results\":[]}", 200},
        {"notjson", "<html>", 200},
        {"numbername", metas(R"({"id":"tt0000001","name":5,"type":"movie"})"), 200},
    };
    for (const Case &c : cases) {
        server->answer(QStringLiteral("/catalog/movie/top/search=%1.json").arg(c.query), jsonReply(c.body));
        EXPECT_TRUE(endsWith<JsonError>(online.search(QString::fromLatin1(c.query), false))) << c.query;
    }
    // No answer is set for this target, so the server replies 404. That surfaces as the service
    // message, not as a JsonError.
    EXPECT_EQ(onlineFailure(online.search(QStringLiteral("missing"), false)), QStringLiteral("服务暂时不可用，请稍后重试"));
}

// A film's year first narrows the listings, then the folded title has to leave exactly one. For
// Inception 2010, the 2011 entry falls out and the 2010–2015 one wins, but two entries from 2010
// with the same folded name give nothing.
TEST(OnlineBest, ChoosesByYearAndFoldedTitleAndNeverBreaksTies)
{
    // A range counts by its opening year, so this one matches a film of 2010.
    const Listing ranged = listing("tt0000001", "Inception", QStringLiteral("2010–2015"));
    const Listing later = listing("tt0000002", "Inception", QStringLiteral("2011"));
    // Differs from "Inception" in case and punctuation, which folding removes, so the two names
    // tie.
    const Listing twin = listing("tt0000003", "inception!", QStringLiteral("2010"));
    const Listing undated = listing("tt0000004", "Inception", std::nullopt);
    // Stands in for a catalog that answers a Han title with a Latin name. The names cannot match,
    // so it is accepted when it is the sole result, and the count is taken before the year filter:
    // adding the 2010 entry to the 2013 one already yields nothing.
    const Listing grandmaster = listing("tt0000005", "The Grandmaster", QStringLiteral("2013"));
    const Listing other = listing("tt0000006", "Something Else", QStringLiteral("2010"));
    struct Case {
        const char *name;
        const char *path;
        QVector<Listing> listings;
        std::optional<Listing> expected;
    } cases[] = {
        {"only the listing of the film's year", "/m/Inception.2010.1080p.mkv", {ranged, later}, ranged},
        {"two dated listings of one folded name", "/m/Inception.2010.mkv", {ranged, twin}, std::nullopt},
        {"no year: every listing counts", "/m/Inception.mkv", {later, other}, later},
        {"no year and two equal names", "/m/Inception.mkv", {later, undated}, std::nullopt},
        {"a listing without a year never has the film's", "/m/Inception.2010.mkv", {undated}, std::nullopt},
        {"a single result for a Han title", "/m/一代宗师.mkv", {grandmaster}, grandmaster},
        {"a single result for a Latin title", "/m/Heat.mkv", {grandmaster}, std::nullopt},
        {"two results, one dated, Han title", "/m/一代宗师.2013.mkv", {grandmaster, other}, std::nullopt},
        {"a single undated result for a dated Han title", "/m/一代宗师.2013.mkv", {undated}, std::nullopt},
        {"nothing found", "/m/Inception.mkv", {}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Online::choose(c.listings, film(c.path)), c.expected) << c.name;
}

// Each call lacks one of the two needs: the first has a result but a Latin title, the second a Han
// title but no results. Both end with an empty value, not an error.
TEST_F(OnlineTest, CrossCheckSendsNothingWithoutHanOrResults)
{
    const QVector<Listing> some{listing("tt0000001", "Heat", QStringLiteral("1995"))};
    EXPECT_EQ(valueOf(online.crossCheck(some, film("/m/Heat.1995.mkv"))), std::nullopt);
    EXPECT_EQ(valueOf(online.crossCheck({}, film("/m/一代宗师.mkv"))), std::nullopt);
    EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(OnlineTest, CrossCheckTakesTheFirstSuggestionAmongTheFirstFive)
{
    // Ids run from tt0000001 to tt0000006, so an expected index is the id's last digit minus one.
    // The second is a series, for the episode cases; the sixth lies just past the five that are
    // considered.
    QVector<Listing> six;
    for (int i = 1; i <= 6; ++i)
        six.append(listing(qPrintable(QStringLiteral("tt000000%1").arg(i)), "x", QStringLiteral("2013"),
                           i == 2 ? "series" : "movie"));
    const Film single = film("/m/一代宗师.mkv");
    const Film dated = film("/m/一代宗师 (2013).mkv");
    const Film wrongYear = film("/m/一代宗师 2012.mkv");
    const Film episode = film("/tv/大明王朝/S01E02.mkv");
    // If the path were not read as an episode, the last two cases would test the film rule
    // instead.
    ASSERT_TRUE(episode.episode());
    struct Case {
        const char *name;
        const Film *film;
        QByteArray answer;
        std::optional<int> expected; // position in `six`
    } cases[] = {
        {"a movie hit in third place", &single, R"({"d":[{"id":"tt0000003","qid":"movie"},{"id":"tt0000004","qid":"movie"}]})", 2},
        {"only the first hit counts", &single, R"({"d":[{"id":"tt9999999","qid":"movie"},{"id":"tt0000003","qid":"movie"}]})", std::nullopt},
        {"the sixth place is never read", &single, R"({"d":[{"id":"tt0000006","qid":"movie"}]})", std::nullopt},
        {"a series hit for a film", &single, R"({"d":[{"id":"tt0000003","qid":"tvSeries"}]})", std::nullopt},
        {"no kind fits nothing", &single, R"({"d":[{"id":"tt0000003"}]})", std::nullopt},
        {"an empty suggestion list", &single, R"({"d":[]})", std::nullopt},
        {"the year agrees", &dated, R"({"d":[{"id":"tt0000001","qid":"movie"}]})", 0},
        {"the year disagrees", &wrongYear, R"({"d":[{"id":"tt0000001","qid":"movie"}]})", std::nullopt},
        {"a mini series for an episode", &episode, R"({"d":[{"id":"tt0000002","qid":"tvMiniSeries"}]})", 1},
        {"a movie hit for an episode", &episode, R"({"d":[{"id":"tt0000002","qid":"movie"}]})", std::nullopt},
    };
    // The first six cases share one film and therefore one target. Its answer is replaced each
    // round, and hits are compared with the count from just before the call.
    for (const Case &c : cases) {
        const QByteArray target = "/suggestion/x/" + *Online::encodeQuery(c.film->queryTitle()) + ".json";
        server->answer(QString::fromLatin1(target), jsonReply(c.answer));
        const int before = server->hits(QString::fromLatin1(target));
        const std::optional<Listing> got = valueOf(online.crossCheck(six, *c.film));
        // The result is the caller's own listing, year and name included, not one built from the
        // suggestion.
        EXPECT_EQ(got, c.expected ? std::optional<Listing>(six[*c.expected]) : std::nullopt) << c.name;
        EXPECT_EQ(server->hits(QString::fromLatin1(target)), before + 1) << c.name;
    }
    // The loop builds its targets with the same encoder the client may use, so one is pinned here
    // as literal text.
    EXPECT_EQ(server->targets().first(), "/suggestion/x/%E4%B8%80%E4%BB%A3%E5%AE%97%E5%B8%88.json");
}

// A missing "d" is an error, whereas an empty "d" above merely means no match. In the second
// answer the first suggestion would fit, but an entry without an id fails the whole answer. A
// missing "qid" is tolerated.
TEST_F(OnlineTest, CrossCheckFailsWhenTheAnswerLacksItsList)
{
    const QVector<Listing> some{listing("tt0000001", "x", std::nullopt)};
    server->answer("/suggestion/x/%E4%B8%80.json", jsonReply(R"({"v":1})"));
    EXPECT_TRUE(endsWith<JsonError>(online.crossCheck(some, film("/m/一.mkv"))));
    server->answer("/suggestion/x/%E4%BA%8C.json", jsonReply(R"({"d":[{"id":"tt0000001","qid":"movie"},{"qid":"movie"}]})"));
    EXPECT_TRUE(endsWith<JsonError>(online.crossCheck(some, film("/m/二.mkv"))));
}

// The id "tt12" is too short to be requested, as the refusal test below shows for "tt1234". It
// still succeeds here because the cached file is looked for first, and its content is not checked
// to be an image.
TEST_F(OnlineTest, PictureUsesTheCacheFileWithoutARequest)
{
    const Listing unsafe = listing("tt12", "x", std::nullopt);
    writeFile(unsafe.art().path(), "cached");
    writeFile(unsafe.still().path(), "cached");
    finish(online.picture(unsafe, false));
    finish(online.picture(unsafe, true));
    EXPECT_EQ(server->totalHits(), 0);
    EXPECT_EQ(readFile(unsafe.art().path()), "cached");
}

TEST_F(OnlineTest, PictureStoresTheBytesAsReceived)
{
    const Listing heat = listing("tt0113277", "Heat", QStringLiteral("1995"));
    // 100 by 150 is accepted, while the 99 by 300 image in the next test is refused.
    const QByteArray jpeg = imageBytes(100, 150, "JPEG");
    const QByteArray png = imageBytes(400, 225, "PNG");
    server->answer("/poster/medium/tt0113277/img", fakeReply(200, jpeg, "image/jpeg"));
    server->answer("/background/medium/tt0113277/img", fakeReply(200, png, "image/png"));
    finish(online.picture(heat, false));
    finish(online.picture(heat, true));
    EXPECT_EQ(readFile(heat.art().path()), jpeg);
    EXPECT_EQ(readFile(heat.still().path()), png);
    // The name ends in .webp whatever the format received; here the file holds a JPEG.
    EXPECT_TRUE(heat.art().path().endsWith(QLatin1String(".webp")));
    EXPECT_TRUE(QFileInfo(heat.still().path()).fileName().startsWith(QLatin1String("wide-")));
    finish(online.picture(heat, false));
    EXPECT_EQ(server->totalHits(), 2) << "the second call finds the file";

    // The catalog's own format decodes through Qt's image plugins.
    const Listing webp = listing("tt0000042", "W", std::nullopt);
    const QByteArray webpBytes = imageBytes(160, 240, "WEBP");
    // Without the plugin the helper has no bytes to serve, and the failure would look like a fault
    // in the picture code.
    ASSERT_FALSE(webpBytes.isEmpty()) << "no WebP image plugin";
    server->answer("/poster/medium/tt0000042/img", fakeReply(200, webpBytes, "image/webp"));
    finish(online.picture(webp, false));
    EXPECT_EQ(readFile(webp.art().path()), webpBytes);
}

// The message tells the causes apart: an answer that arrives but is too small or no image means no
// poster was found, while a body one byte over the limit or a 404 counts as a service failure.
TEST_F(OnlineTest, PictureRefusesWhatIsNoUsablePosterAndWritesNothing)
{
    struct Case {
        const char *id;
        FakeReply reply;
        const char *message;
    } cases[] = {
        {"tt0000001", fakeReply(200, imageBytes(99, 300, "PNG"), "image/png"), "未找到海报"},
        {"tt0000002", fakeReply(200, "<html>not an image</html>", "text/html"), "未找到海报"},
        {"tt0000003", fakeReply(200, QByteArray(8'000'001, 'x'), "image/jpeg"), "服务暂时不可用，请稍后重试"},
        {"tt0000004", fakeReply(404, "gone", "text/plain"), "服务暂时不可用，请稍后重试"},
    };
    for (const Case &c : cases) {
        server->answer(QStringLiteral("/poster/medium/%1/img").arg(c.id), c.reply);
        const Listing l = listing(c.id, "x", std::nullopt);
        EXPECT_EQ(onlineFailure(online.picture(l, false)), QString::fromUtf8(c.message)) << c.id;
        EXPECT_FALSE(QFileInfo::exists(l.art().path())) << c.id;
    }
    // Malformed ids have a third message and are turned away before any request. The last one
    // would otherwise carry extra path segments into the address.
    const int before = server->totalHits();
    for (const char *id : {"tt1234", "nm0000001", "tt0000001/../x"})
        EXPECT_EQ(onlineFailure(online.picture(listing(id, "x", std::nullopt), false)), QStringLiteral("没有可用的海报")) << id;
    EXPECT_EQ(server->totalHits(), before);
    // Looks at the whole folder, so a partial or temporary file left under another name also fails
    // the test.
    EXPECT_TRUE(QDir(testRoot() + QStringLiteral("/Art")).isEmpty());
}

TEST_F(OnlineTest, AnImageOfExactlyTheLimitPasses)
{
    // A valid PNG padded with trailing bytes to exactly 8,000,000: readers stop at
    // the image's end.
    QByteArray png = imageBytes(120, 120, "PNG");
    // The padding is the limit minus the image's current size, which brings the body to the last
    // accepted length; one byte more is refused in the test above.
    png.append(QByteArray(Online::imageLimit - png.size(), '\0'));
    ASSERT_EQ(png.size(), Online::imageLimit);
    server->answer("/poster/medium/tt0000007/img", fakeReply(200, png, "image/png"));
    const Listing l = listing("tt0000007", "x", std::nullopt);
    finish(online.picture(l, false));
    // The stored size includes the padding, so the file is neither trimmed nor encoded again.
    EXPECT_EQ(readFile(l.art().path()).size(), Online::imageLimit);
}
