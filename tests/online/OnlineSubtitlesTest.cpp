// The subtitle add-on: the list of a matched film's subtitles, filtered and
// ranked, and the download that checks, converts and caches one of them.
#include "online/OnlineSupport.h"

#include "platform/Json.h"

#include <QStringEncoder>

namespace {

// The type field, "movie" here and "series" on the next listing, is what the requests below are
// checked against: a single film needs the first kind and an episode the second.
const Listing matrix{QStringLiteral("tt0133093"), QStringLiteral("The Matrix"), QStringLiteral("1999"),
                     QStringLiteral("movie")};
const Listing show{QStringLiteral("tt0903747"), QStringLiteral("Show"), QStringLiteral("2008–2013"),
                   QStringLiteral("series")};
// The message a download must end with when the reply arrives whole but its body is no usable text
// subtitle.
const QString unsupported = QStringLiteral("该版本格式不受支持，请换一个版本");

// The URL is built from the id, so an answer registered under /file/<id> serves this entry's
// download. Nothing is escaped for JSON: a quote or backslash in an argument would break the whole
// reply.
QByteArray entry(const char *id, const char *lang, const char *name)
{
    return QStringLiteral(R"({"id":"%1","lang":"%2","url":"https://subs.strem.test/file/%1","subtitleFileName":"%3"})")
        .arg(QLatin1String(id), QLatin1String(lang), QString::fromUtf8(name))
        .toUtf8();
}

// With no entries this gives {"subtitles":[]}, a valid answer with nothing in it, unlike an answer
// that lacks the key.
QByteArray list(const QList<QByteArray> &entries) { return "{\"subtitles\":[" + entries.join(',') + "]}"; }

// Keeps the order of the files, so one comparison checks both which entries survived and how they
// were ranked.
QStringList idsOf(const QVector<SubFile> &files)
{
    QStringList out;
    for (const SubFile &f : files)
        out << f.id;
    return out;
}

// Builds what a decoded entry would hold, so the download tests need no list request first. The
// name fills one optional field and the other stays absent, which leaves this name to decide the
// label and the file extension.
SubFile candidate(const char *id, const char *lang, const char *name)
{
    return SubFile{QString::fromLatin1(id), QString::fromLatin1(lang),
                   QStringLiteral("https://subs.strem.test/file/") + QString::fromLatin1(id), QString::fromUtf8(name),
                   std::nullopt};
}

// One cue header without text, 32 bytes long. The size test pads it and the cancel test repeats
// it, so a change here alters their arithmetic.
const char srt[] = "1\n00:00:01,000 --> 00:00:02,000\n";

} // namespace

TEST(OnlineTitleWords, SplitsTheFileNameIntoWordsOfThreeOrMore)
{
    // The words come out in lower case and in file order, with repeats kept and accents left
    // alone. Folder and extension are not part of them: "mkv" has three letters and still appears
    // in no result. In the second case each piece has at most two letters, so nothing is left.
    const std::pair<const char *, QStringList> cases[] = {
        {"/m/The.Matrix.1999.1080p.mkv", {"the", "matrix", "1999", "1080p"}},
        {"/m/a.bb.cc-dd e.mkv", {}},
        {"/m/一代宗师_一代宗师.x264.mkv", {"一代宗师", "一代宗师", "x264"}},
        {"/m/Crème-Brûlée [HEVC].mkv", {"crème", "brûlée", "hevc"}},
    };
    for (const auto &[path, words] : cases)
        EXPECT_EQ(Online::titleWords(filmAt(QString::fromUtf8(path))), words) << path;
}

// Kind and id are checked before anything is sent, which the final count of zero requests proves.
// Each refusal gives the same message, whichever of the two was wrong.
TEST_F(OnlineTest, SubtitlesRefuseAListingOfAnotherKindWithoutARequest)
{
    const Film single = filmAt(QStringLiteral("/m/The.Matrix.1999.mkv"));
    EXPECT_EQ(onlineFailure(online.subtitles(single, show)), QStringLiteral("影片编号无效"));
    Listing odd = matrix;
    // The kind is right this time, so the "xx" prefix alone causes the refusal.
    odd.id = QStringLiteral("xx0133093");
    EXPECT_EQ(onlineFailure(online.subtitles(single, odd)), QStringLiteral("影片编号无效"));
    const Film episode = filmAt(QStringLiteral("/tv/Show/Show.S01E12.mkv"));
    EXPECT_EQ(onlineFailure(online.subtitles(episode, matrix)), QStringLiteral("影片编号无效"));
    EXPECT_EQ(server->totalHits(), 0);
}

// An episode is asked for as id:season:episode without leading zeros, so S01E12 becomes
// tt0903747:1:12; a single film is asked for by its id alone. An empty list is a success with no
// files, not an error.
TEST_F(OnlineTest, SubtitlesAskByKindIdSeasonAndEpisode)
{
    server->answer("/subtitles/series/tt0903747:1:12.json", jsonReply(list({})));
    server->answer("/subtitles/movie/tt0133093.json", jsonReply(list({})));
    EXPECT_TRUE(valueOf(online.subtitles(filmAt(QStringLiteral("/tv/Show/Show.S01E12.mkv")), show)).isEmpty());
    EXPECT_TRUE(valueOf(online.subtitles(filmAt(QStringLiteral("/m/The.Matrix.1999.mkv")), matrix)).isEmpty());
    EXPECT_EQ(server->targets(), (QStringList{"/subtitles/series/tt0903747:1:12.json", "/subtitles/movie/tt0133093.json"}));
}

// A malformed answer surfaces as JsonError, not as the OnlineError the other failures here use.
TEST_F(OnlineTest, SubtitlesFailOnAnAnswerThatDoesNotDecode)
{
    server->answer("/subtitles/movie/tt0133093.json", jsonReply(R"({"subs":[]})"));
    EXPECT_TRUE(endsWith<JsonError>(online.subtitles(filmAt(QStringLiteral("/m/a.mkv")), matrix)));
    // The first entry is sound and only the second has an empty address, yet the whole list fails:
    // a bad entry is not skipped.
    server->answer("/subtitles/movie/tt0133093.json",
                   jsonReply(list({entry("1", "eng", "a"), R"({"id":"2","lang":"eng","url":""})"})));
    EXPECT_TRUE(endsWith<JsonError>(online.subtitles(filmAt(QStringLiteral("/m/a.mkv")), matrix)));
}

// Entries are filtered by language first, then repeated ids are dropped, then the rest are ranked.
// The order matters: the French entry shares id 1 with a good one, which would be lost if ids were
// claimed before the language check.
TEST_F(OnlineTest, SubtitlesKeepChineseAndEnglishOnceAndRankByTitleWords)
{
    server->answer("/subtitles/movie/tt0133093.json",
                   jsonReply(list({
                       entry("1", "fre", "The.Matrix.1999.FRENCH"),  // dropped: not ours
                       entry("1", "eng", "matrix only"),             // its id was not claimed by the drop
                       entry("2", "chi", "Matrix.1999.chs"),         // two words
                       entry("3", "eng", "The.Matrix.1999.1080p"),   // four words
                       entry("2", "eng", "The.Matrix.1999.1080p.x"), // a repeated id
                       entry("4", "ger", "Matrix.1999.Chinese"),     // no Chinese code, no Chinese label
                       entry("5", "chi", "sonst"),                   // zh, nothing in common
                       entry("6", "zht", "MATRIX"),                  // one word, like 1
                   })));
    const QVector<SubFile> got = valueOf(online.subtitles(filmAt(QStringLiteral("/m/The.Matrix.1999.1080p.mkv")), matrix));
    // The film gives the words the, matrix, 1999 and 1080p. Entry 3 shares four of them, 2 shares
    // two, 1 and 6 share one each and 5 none. Letter case does not count, and the tie between 1
    // and 6 keeps the service's order.
    EXPECT_EQ(idsOf(got), (QStringList{"3", "2", "1", "6", "5"}));
    // Index 1 is entry 2, whose "chs" label narrows the plain Chinese code to simplified; entry 5
    // has no such hint and stays "zh".
    EXPECT_EQ(got[1].language(), "zh-Hans");
    EXPECT_EQ(got[4].language(), "zh");
}

// "ab" and "cd" are too short to be title words, so there is nothing to rank by. If short words
// counted, 9 and 7 would share two each and 8 none, giving 9, 7, 8.
TEST_F(OnlineTest, SubtitlesWithoutTitleWordsKeepTheServiceOrder)
{
    server->answer("/subtitles/movie/tt0133093.json",
                   jsonReply(list({entry("9", "eng", "ab cd"), entry("8", "chi", "zz"), entry("7", "eng", "ab.cd.ef")})));
    const QVector<SubFile> got = valueOf(online.subtitles(filmAt(QStringLiteral("/m/ab.cd.mkv")), matrix));
    EXPECT_EQ(idsOf(got), (QStringList{"9", "8", "7"}));
}

// The cache is looked up by film, candidate and output language before any request. The planted
// content is no subtitle at all and still comes back unchanged, so a cached file is not checked
// again.
TEST_F(OnlineTest, DownloadReturnsACachedFileWithoutARequest)
{
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    const SubFile f = candidate("1", "eng", "a.srt");
    writeFile(f.cache(film, QStringLiteral("en")).path(), "cached");
    const Url got = valueOf(online.download(f, film, QStringLiteral("en")));
    EXPECT_EQ(got, f.cache(film, QStringLiteral("en")));
    EXPECT_EQ(readFile(got.path()), "cached");
    EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(OnlineTest, DownloadRefusesWhatIsNoTextSubtitle)
{
    // An encoding that the Qt build does not support yields no bytes. The assertion below stops
    // the test then, since an empty body would be refused for another reason than its encoding.
    QStringEncoder gbk("GBK");
    QByteArray chineseGbk = gbk.encode(QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n你好\n"));
    ASSERT_FALSE(chineseGbk.isEmpty());
    // The same cue text that passes as UTF-8 must fail as UTF-16, even with a byte order mark
    // announcing it.
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    const QByteArray wide = utf16.encode(QString::fromLatin1(srt));
    // The third body needs its explicit length, 32 bytes of header plus 4 for A, NUL, B and the
    // line feed, because the constructor would otherwise stop at the NUL. The HTML page carries a
    // time arrow on purpose: an arrow alone does not make a subtitle.
    const QByteArray cases[] = {
        chineseGbk,
        wide,
        QByteArray("1\n00:00:01,000 --> 00:00:02,000\nA\0B\n", 36),
        "<!DOCTYPE html><HTML><body>00:01 --> 00:02</body></HTML>",
        "{1}{25}Hello\n{26}{50}World\n",
        "",
    };
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    int n = 0;
    // Each body gets its own id, hence its own address and cache file, so no case can be answered
    // by what an earlier one left. The replies all have status 200 and a text type, which leaves
    // the body as the reason for refusal.
    for (const QByteArray &body : cases) {
        const QByteArray id = QByteArray::number(++n);
        server->answer("/file/" + QString::fromLatin1(id), fakeReply(200, body, "text/plain"));
        const SubFile f = candidate(id.constData(), "eng", "a.srt");
        EXPECT_EQ(onlineFailure(online.download(f, film, QStringLiteral("en"))), unsupported) << n;
        EXPECT_FALSE(QFileInfo::exists(f.cache(film, QStringLiteral("en")).path())) << n;
    }
    // The folder as a whole is checked too, which would also reveal a partial file under some
    // other name.
    EXPECT_TRUE(QDir(testRoot() + QStringLiteral("/Subs")).isEmpty());
}

TEST_F(OnlineTest, DownloadStoresSubStationAndWebVttAsDecodedText)
{
    // The first three bytes are a UTF-8 byte order mark. The bracket after \xBF ends the hex
    // escape; a hex digit in its place would be read as part of it.
    const QByteArray ass = "\xEF\xBB\xBF[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\n";
    const QByteArray vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n";
    server->answer("/file/1", fakeReply(200, ass, "text/plain"));
    server->answer("/file/2", fakeReply(200, vtt, "text/vtt"));
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    const Url a = valueOf(online.download(candidate("1", "eng", "a.ass"), film, QStringLiteral("en")));
    const Url b = valueOf(online.download(candidate("2", "eng", "a.vtt"), film, QStringLiteral("en")));
    // mid(3) cuts off the byte order mark, which decoding removes and writing does not put back.
    EXPECT_EQ(readFile(a.path()), ass.mid(3)) << "the decoded text, written back as UTF-8";
    EXPECT_EQ(readFile(b.path()), vtt);
    EXPECT_TRUE(a.path().endsWith(QLatin1String(".en.ass")));
    EXPECT_TRUE(b.path().endsWith(QLatin1String(".en.vtt")));
}

// Conversion depends on the candidate's own script and the one asked for: when they differ the
// text is converted, when they agree it is stored as it came. The cache file differs by output
// language, so both versions of one candidate can exist together.
TEST_F(OnlineTest, DownloadConvertsBetweenTheChineseScripts)
{
    const QString traditional = QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n簡體中文字幕，這是測試\n");
    const QString simplified = QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n简体中文字幕，这是测试\n");
    server->answer("/file/t", fakeReply(200, traditional.toUtf8(), "text/plain"));
    server->answer("/file/s", fakeReply(200, simplified.toUtf8(), "text/plain"));
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    const SubFile t = candidate("t", "chi", "a.cht.srt");
    const SubFile s = candidate("s", "chi", "a.chs.srt");
    // The scripts are guessed from "cht" and "chs" in the names, as both codes are plain "chi".
    // Without that guess the checks below would not exercise a known direction.
    ASSERT_EQ(t.language(), "zh-Hant");
    ASSERT_EQ(s.language(), "zh-Hans");

    const Url asSimplified = valueOf(online.download(t, film, QStringLiteral("zh-Hans")));
    const Url asItself = valueOf(online.download(t, film, QStringLiteral("zh-Hant")));
    const Url asTraditional = valueOf(online.download(s, film, QStringLiteral("zh-Hant")));
    EXPECT_NE(asSimplified, asItself);
    EXPECT_EQ(QString::fromUtf8(readFile(asSimplified.path())), simplified);
    EXPECT_EQ(QString::fromUtf8(readFile(asItself.path())), traditional);
    EXPECT_EQ(QString::fromUtf8(readFile(asTraditional.path())), traditional);

    // An output language that is none of ours is taken as simplified Chinese.
    const Url odd = valueOf(online.download(t, film, QStringLiteral("../x")));
    EXPECT_EQ(odd, asSimplified);
}

TEST_F(OnlineTest, DownloadTakesExactlyTheLimitAndRefusesOneByteMore)
{
    QByteArray exact(srt);
    // The 32 bytes of the cue plus this padding come to the limit exactly. It is plain ASCII, so
    // decoding and writing back leave the size unchanged.
    exact.append(QByteArray(Online::subtitleLimit - exact.size(), 'a'));
    QByteArray over = exact + 'a';
    server->answer("/file/1", fakeReply(200, exact, "text/plain"));
    server->answer("/file/2", fakeReply(200, over, "text/plain"));
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    const Url ok = valueOf(online.download(candidate("1", "eng", "a"), film, QStringLiteral("en")));
    EXPECT_EQ(QFileInfo(ok.path()).size(), Online::subtitleLimit);
    const SubFile big = candidate("2", "eng", "a");
    // The body would pass as a subtitle, so the size is what fails it, and it does so with the
    // service message instead of the format one.
    EXPECT_EQ(onlineFailure(online.download(big, film, QStringLiteral("en"))), QStringLiteral("服务暂时不可用，请稍后重试"));
    EXPECT_FALSE(QFileInfo::exists(big.cache(film, QStringLiteral("en")).path()));
}

TEST_F(OnlineTest, DownloadLeavesNoFileWhenCancelledOrRefused)
{
    // 200 copies of 32 bytes make 6400; sent in small pieces with pauses, the reply is still under
    // way when the cancel arrives.
    FakeReply slow = fakeReply(200, QByteArray(srt).repeated(200), "text/plain");
    slow.chunk = 200;
    slow.pauseMs = 100;
    server->answer("/file/1", slow);
    const Film film = filmAt(QStringLiteral("/m/a.mkv"));
    const SubFile f = candidate("1", "eng", "a");
    OnlineCancel cancel;
    QCoro::Task<Url> task = online.download(f, film, QStringLiteral("en"), cancel);
    // Without this wait the cancel could come before the transfer began, and the test would not
    // cover a download broken off halfway.
    ASSERT_TRUE(waitUntil([&] { return server->bytesSent("/file/1") > 0; }));
    cancel.cancel();
    EXPECT_TRUE(endsWith<OnlineCancelled>(std::move(task)));
    EXPECT_FALSE(QFileInfo::exists(f.cache(film, QStringLiteral("en")).path()));

    // A candidate whose address the fetch refuses.
    SubFile elsewhere = candidate("2", "eng", "a");
    // Host and path are those of a good candidate; plain http instead of https is the one
    // difference.
    elsewhere.url = QStringLiteral("http://subs.strem.test/file/2");
    EXPECT_EQ(onlineFailure(online.download(elsewhere, film, QStringLiteral("en"))), QStringLiteral("下载地址无效"));
    EXPECT_TRUE(QDir(testRoot() + QStringLiteral("/Subs")).isEmpty());
}
