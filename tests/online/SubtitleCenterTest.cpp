// The subtitle centre against a stand-in player and the fake catalog services:
// what it selects at start, the lookup and the automatic install, hand picks, the
// remembered choice, and the runs that must leave the player alone.
#include "online/CenterSupport.h"

#include "online/SubLang.h"

namespace {

// A film known by its address alone. The parse result is dereferenced unchecked, so the argument
// must be a valid URL.
Film linkFilm(const char *url)
{
    Film f;
    f.url = *Url::parse(QString::fromLatin1(url));
    return f;
}

// Stands for the key part of a cache file name: 64 lower-case hex digits.
const QString hex64 = QString(64, QLatin1Char('a'));

// The shape in which a choice is remembered for a film and language. Without a title the key is
// left out altogether, not written as null.
QJsonObject record(const QString &file, std::optional<QString> title)
{
    QJsonObject r{{QStringLiteral("file"), file}};
    if (title)
        r.insert(QStringLiteral("title"), *title);
    return r;
}

// The player's arguments in their order; "select" makes the new track the active one, so no
// separate sid is set for it.
QStringList subAdd(const QString &path, const QString &title, const QString &lang)
{
    return {QStringLiteral("sub-add"), path, QStringLiteral("select"), title, lang};
}

} // namespace

// All three sources are ready at once: embedded tracks, a remembered file and automatic downloads.
// The embedded track wins, and of the two that match, the first in the list is taken. It does not
// count as a chosen version, so chosen() stays empty.
TEST_F(CenterTest, AnEmbeddedTrackInThePreferredLanguageWinsOverEverythingElse)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    writeFile(subsPath(hex64 + QStringLiteral(".zh-Hans.srt")), srtText(QStringLiteral("x")));
    setPreference(SubtitleCenter::memoryKey(host->film(), QStringLiteral("zh-Hans")),
                  record(hex64 + QStringLiteral(".zh-Hans.srt"), QStringLiteral("remembered")));
    host->trackList = {subTrack(1, QStringLiteral("en")), subTrack(2, QStringLiteral("zh-Hans")),
                       subTrack(3, QStringLiteral("zh-Hans"))};
    host->subs.start(*host);
    // A lookup started by mistake would need a moment to reach the server; without the pause a
    // count of zero would prove little.
    settle(200);
    EXPECT_EQ(host->sets, (QList<std::pair<QString, QString>>{{QStringLiteral("sid"), QStringLiteral("2")}}));
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_EQ(host->subs.status(), QString());
    EXPECT_FALSE(host->subs.chosen());
    EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(CenterTest, TheRememberedFileIsLoadedForThePreferredLanguageOnly)
{
    struct Case {
        const char *stored;   // language the record was stored for
        const char *preferred;
        std::optional<QString> title;
        bool loaded;
    };
    // The middle case has no title, so the player gets the language's own title while chosen()
    // stays empty. The last one has a file and a record, but for another language than the
    // preferred one, and so loads nothing.
    const Case cases[] = {
        {"zh-Hans", "zh-Hans", QStringLiteral("简体中文 · Matrix.srt"), true},
        {"zh-Hant", "zh-Hant", std::nullopt, true},
        {"zh-Hant", "zh-Hans", QStringLiteral("繁體中文 · Matrix.srt"), false},
    };
    for (const Case &c : cases) {
        auto h = play(host->film());
        const QString stored = QString::fromLatin1(c.stored), preferred = QString::fromLatin1(c.preferred);
        const QString name = hex64 + QLatin1Char('.') + stored + QStringLiteral(".srt");
        writeFile(subsPath(name), srtText(QStringLiteral("x")));
        // All cases share one film, so the record the first case stored would still be found by
        // the third, which also prefers zh-Hans.
        Preferences::store().remove(SubtitleCenter::memoryKey(h->film(), QStringLiteral("zh-Hans")));
        setPreference(SubtitleCenter::memoryKey(h->film(), stored), record(name, c.title));
        setPreference(QStringLiteral("language"), preferred);
        h->subs.start(*h);
        if (c.loaded) {
            // The check comes right after start, without waiting: a remembered file is loaded
            // within that call.
            EXPECT_EQ(h->commands, QList<QStringList>{subAdd(subsPath(name), c.title.value_or(SubLang::title(stored)),
                                                             stored)})
                << c.stored;
            EXPECT_EQ(h->subs.chosen(), c.title) << c.stored;
        } else {
            EXPECT_TRUE(h->commands.isEmpty()) << c.stored;
            EXPECT_FALSE(h->subs.chosen());
        }
    }
}

TEST_F(CenterTest, ARememberedNameMustBeACacheFileOfOurOwnForm)
{
    // The badly named files really exist, so it is their names that get them refused, not a
    // missing file.
    writeFile(subsPath(QStringLiteral("a/b")), srtText(QStringLiteral("x")));
    writeFile(subsPath(QStringLiteral("plain.srt")), srtText(QStringLiteral("x")));
    writeFile(testRoot() + QStringLiteral("/Library.srt"), srtText(QStringLiteral("x")));
    // This name has the right form, but a folder sits in its place.
    QDir().mkpath(subsPath(hex64 + QStringLiteral(".zh-Hans.srt")));
    // One part of the name is wrong in each: upper-case digits, a language that is no choice, an
    // extension that is no subtitle format.
    for (const QString &odd : {QString(64, QLatin1Char('A')) + QStringLiteral(".zh-Hans.srt"),
                               hex64 + QStringLiteral(".fr.srt"), hex64 + QStringLiteral(".zh-Hans.txt")})
        writeFile(subsPath(odd), srtText(QStringLiteral("x")));
    const QString names[] = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                             QStringLiteral("plain.srt"), QStringLiteral("../Library.srt"),
                             hex64 + QStringLiteral(".zh-Hans.srt"), // a folder
                             QString(64, QLatin1Char('A')) + QStringLiteral(".zh-Hans.srt"),
                             hex64 + QStringLiteral(".fr.srt"), hex64 + QStringLiteral(".zh-Hans.txt")};
    for (const QString &name : names) {
        auto h = play(host->film());
        setPreference(SubtitleCenter::memoryKey(h->film(), QStringLiteral("zh-Hans")), record(name, QStringLiteral("t")));
        h->subs.start(*h);
        EXPECT_TRUE(h->commands.isEmpty()) << name.toStdString();
        EXPECT_FALSE(h->subs.chosen()) << name.toStdString();
    }
    // A value that is not a record of strings counts as none.
    auto h = play(host->film());
    const QString good = hex64 + QStringLiteral(".zh-Hans.srt");
    setPreference(SubtitleCenter::memoryKey(h->film(), QStringLiteral("zh-Hans")),
                  QJsonObject{{QStringLiteral("file"), good}, {QStringLiteral("title"), 3}});
    h->subs.start(*h);
    EXPECT_TRUE(h->commands.isEmpty());
    // The opposite check: digits, another language and another extension are accepted, so the form
    // is not tied to the names used above.
    EXPECT_TRUE(SubtitleCenter::cacheName(QString(64, QLatin1Char('0')) + QStringLiteral(".en.vtt")));
}

TEST_F(CenterTest, ADeletedRememberedFileLeadsToALookupOnlyWithAutomaticDownloadsOn)
{
    // The record is well formed, but the file it names was not written.
    setPreference(SubtitleCenter::memoryKey(host->film(), QStringLiteral("zh-Hans")),
                  record(hex64 + QStringLiteral(".zh-Hans.srt"), QStringLiteral("gone")));
    // Automatic downloads are still off here, so the lost file leads to nothing: no request and no
    // status text.
    host->subs.start(*host);
    settle(200);
    EXPECT_EQ(server->totalHits(), 0);
    EXPECT_EQ(host->subs.status(), QString());

    // The answers must be in place before the second start, which sends its requests by itself.
    // The subtitle list is empty, so the run ends without a file to load.
    answerMatrixSearch();
    answerSubtitles({});
    setPreference(QStringLiteral("onlineSubs"), true);
    auto again = play(host->film());
    again->subs.start(*again);
    ASSERT_TRUE(idle(again->subs));
    EXPECT_EQ(server->hits(matrixSearch), 1);
    EXPECT_EQ(server->hits(matrixSubs), 1);
    EXPECT_TRUE(again->commands.isEmpty());
}

TEST_F(CenterTest, OnlyLocalAndCloudFilmsGetAnAutomaticLookup)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    // Any request gets an empty search result, so a film that is looked up ends on the "not found"
    // text and one that is not keeps an empty status.
    server->setFallback([](const std::string &, const std::string &) { return jsonReply(R"({"metas":[]})"); });
    struct Case {
        Film film;
        bool looked;
    };
    // A direct link and the file in the resources folder are passed over although their names
    // could be searched; the cloud film and the ordinary local one are looked up.
    const Case cases[] = {
        {linkFilm("http://example.test/The.Matrix.mkv"), false},
        {filmAt(scratchDir() + QStringLiteral("/resources/Sync.mp4")), false},
        {cloudFilm(QStringLiteral("The.Matrix.mkv"), QStringLiteral("f1")), true},
        {filmAt(QStringLiteral("/films/The.Matrix.mkv")), true},
    };
    for (const Case &c : cases) {
        const int before = server->totalHits();
        auto h = play(c.film);
        h->subs.start(*h);
        ASSERT_TRUE(idle(h->subs));
        settle(100);
        // The server's count runs on through all cases, so each is measured against its own
        // starting point.
        EXPECT_EQ(server->totalHits() > before, c.looked) << c.film.id().toStdString();
        EXPECT_EQ(h->subs.status(), c.looked ? QStringLiteral("未找到影片，可在影片详情中重新匹配") : QString());
    }
    // By hand a direct link is looked up all the same.
    auto link = play(linkFilm("http://example.test/The.Matrix.mkv"));
    link->subs.start(*link);
    // The false marks the run as not automatic, which lifts the limit on the kind of film.
    link->subs.lookup(false);
    ASSERT_TRUE(idle(link->subs));
    EXPECT_EQ(link->subs.status(), QStringLiteral("未找到影片，可在影片详情中重新匹配"));
}

// One start call runs the whole chain: match the film, list the subtitles, choose one, download
// it, hand it to the player and remember it. The order is checked through the status texts, the
// result through the player's calls, the stored record and the cached file.
TEST_F(CenterTest, AnAutomaticRunFindsDownloadsLoadsAndRemembersTheSubtitle)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    answerMatrixSearch();
    // Both Chinese entries suit the default zh-Hans, and s1 ends up first because its name shares
    // more words with the film. No reply is registered for the other two files, so a wrong pick
    // would fail to download.
    answerSubtitles({subEntry(QStringLiteral("e1"), QStringLiteral("eng"), QStringLiteral("Matrix.en.srt")),
                     subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("The.Matrix.1999.chs.srt")),
                     subEntry(QStringLiteral("s2"), QStringLiteral("zh-CN"), QStringLiteral("other.srt"))});
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")));
    QStringList statuses;
    // Connected before start so that the first text is not missed. The signal may come without a
    // new status, hence the check against the last one.
    QObject::connect(&host->subs, &SubtitleCenter::changed, [&] {
        if (statuses.isEmpty() || statuses.last() != host->subs.status())
            statuses << host->subs.status();
    });
    host->subs.start(*host);
    ASSERT_TRUE(idle(host->subs));

    EXPECT_EQ(statuses, (QStringList{"正在匹配影片…", "正在查找字幕…", "找到 3 个版本", "正在下载字幕…",
                                     "已载入 简体中文"}));
    EXPECT_EQ(host->subs.options().size(), 3);
    ASSERT_TRUE(host->subs.matched());
    EXPECT_EQ(host->subs.matched()->id, QStringLiteral("tt0133093"));
    const SubFile s1 = host->subs.options().at(0);
    ASSERT_EQ(s1.id, QStringLiteral("s1"));
    const QString path = s1.cache(host->film(), QStringLiteral("zh-Hans")).path();
    const QString title = QStringLiteral("简体中文 · The.Matrix.1999.chs.srt");
    EXPECT_EQ(host->commands, QList<QStringList>{subAdd(path, title, QStringLiteral("zh-Hans"))});
    // The new track is selected by the command itself; this setting makes sure subtitles are shown
    // if they had been switched off.
    EXPECT_EQ(host->sets, (QList<std::pair<QString, QString>>{{QStringLiteral("sub-visibility"), QStringLiteral("yes")}}));
    EXPECT_EQ(host->subs.chosen(), title);
    // The bare file name is stored, not the path, which is why start can insist on a strict form
    // when it reads the record back.
    EXPECT_EQ(memory(host->film(), QStringLiteral("zh-Hans")),
              QJsonValue(record(QFileInfo(path).fileName(), title)));
    EXPECT_EQ(readFile(path), srtText(QStringLiteral("你好")));
    // The match found by the search is not stored in the library.
    EXPECT_FALSE(Library::shared().db().matches && !Library::shared().db().matches->isEmpty());

    // The next play of the film takes the remembered file without the network.
    const int hits = server->totalHits();
    // A new player host for the same film; what carries over is the stored record and the cached
    // file.
    auto next = play(host->film());
    next->subs.start(*next);
    EXPECT_EQ(next->commands, QList<QStringList>{subAdd(path, title, QStringLiteral("zh-Hans"))});
    EXPECT_EQ(next->subs.chosen(), title);
    EXPECT_EQ(server->totalHits(), hits);
}

TEST_F(CenterTest, TraditionalPreferredWithOnlySimplifiedCandidatesLoadsAConvertedVersion)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    setPreference(QStringLiteral("language"), QStringLiteral("zh-Hant"));
    answerMatrixSearch();
    // No entry is in traditional script. The simplified one is converted rather than left out, and
    // the English one is not taken in its place.
    answerSubtitles({subEntry(QStringLiteral("e1"), QStringLiteral("eng"), QStringLiteral("Matrix.en.srt")),
                     subEntry(QStringLiteral("s1"), QStringLiteral("zh-CN"), QStringLiteral("Matrix.chs.srt"))});
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("汉语")));
    host->subs.start(*host);
    ASSERT_TRUE(idle(host->subs));

    // A converted version carries an extra mark between language and name, so it can be told from
    // an original in that script.
    const QString title = QStringLiteral("繁體中文 · 转换 · Matrix.chs.srt");
    // The entry sits at index 1, behind the English one it ties with on title words, so the
    // language decides the pick and not the rank. The cache file is named for the output language,
    // not for that of the source.
    const QString path = host->subs.options().at(1).cache(host->film(), QStringLiteral("zh-Hant")).path();
    EXPECT_TRUE(path.endsWith(QStringLiteral(".zh-Hant.srt")));
    EXPECT_EQ(host->commands, QList<QStringList>{subAdd(path, title, QStringLiteral("zh-Hant"))});
    EXPECT_EQ(host->subs.status(), QStringLiteral("已载入 繁體中文（转换版）"));
    EXPECT_EQ(host->subs.chosen(), title);
    EXPECT_EQ(readFile(path), srtText(QStringLiteral("漢語")));
}

// Conversion bridges the two Chinese scripts but does not help an English preference. The run
// installs and remembers nothing, yet the two versions stay listed for a pick by hand.
TEST_F(CenterTest, AnEnglishPreferenceNeverFallsBackToChinese)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    setPreference(QStringLiteral("language"), QStringLiteral("en"));
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("zh-CN"), QStringLiteral("Matrix.chs.srt")),
                     subEntry(QStringLiteral("t1"), QStringLiteral("zh-TW"), QStringLiteral("Matrix.cht.srt"))});
    host->subs.start(*host);
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("暂无首选语言，可手动选择其他版本"));
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_EQ(host->subs.options().size(), 2);
    EXPECT_FALSE(memory(host->film(), QStringLiteral("en")));

    // No candidates at all: an automatic run ends on the same text.
    answerSubtitles({});
    auto again = play(host->film());
    again->subs.start(*again);
    ASSERT_TRUE(idle(again->subs));
    // An automatic run reports a missing preferred language even when the list is empty; the
    // lookup by hand below reports the empty list itself.
    EXPECT_EQ(again->subs.status(), QStringLiteral("暂无首选语言，可手动选择其他版本"));
    // By hand the list's own outcome stays.
    again->subs.lookup(false);
    ASSERT_TRUE(idle(again->subs));
    EXPECT_EQ(again->subs.status(), QStringLiteral("暂无中文或英文字幕"));
}

TEST_F(CenterTest, AChoiceByHandDuringAnAutomaticDownloadIsKept)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    // The reply is held back so that the choice by hand falls inside the download.
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")), 600);
    host->subs.start(*host);
    // The status is the sign that matching and choosing are over; a choice made sooner would meet
    // the run at a different step.
    ASSERT_TRUE(waitUntil([&] { return host->subs.status() == QStringLiteral("正在下载字幕…"); }, 10000));
    host->subs.setManual(true); // the player's subtitle picker
    // The run goes on to its end instead of being cancelled: the file is downloaded and cached,
    // but the last step sees the choice and leaves the player, the record and chosen() alone.
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("保留手动选择"));
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_TRUE(host->sets.isEmpty());
    EXPECT_FALSE(memory(host->film(), QStringLiteral("zh-Hans")));
    EXPECT_FALSE(host->subs.chosen());
    const QString path = host->subs.options().at(0).cache(host->film(), QStringLiteral("zh-Hans")).path();
    EXPECT_TRUE(QFileInfo(path).isFile());

    // A later pick of that version uses the cached file.
    const int hits = server->totalHits();
    host->subs.select(host->subs.options().at(0), QStringLiteral("zh-Hans"));
    ASSERT_TRUE(idle(host->subs));
    // The request count stands still because the earlier run already cached this version.
    EXPECT_EQ(server->totalHits(), hits);
    EXPECT_EQ(host->commands.size(), 1);
    EXPECT_EQ(host->subs.status(), QStringLiteral("已载入 简体中文"));
}

// The run belongs to the film it was started for. Once another film plays, its result must reach
// neither player, or the new film could get the old one's subtitle.
TEST_F(CenterTest, ADownloadThatEndsAfterAnotherFilmStartedChangesNothing)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")), 600);
    host->subs.start(*host);
    ASSERT_TRUE(waitUntil([&] { return host->subs.status() == QStringLiteral("正在下载字幕…"); }, 10000));
    // Held in a variable so that the other film stays the current one until the run has ended.
    auto other = play(filmAt(QStringLiteral("/films/Other.mkv")));
    ASSERT_TRUE(idle(host->subs));
    // Even the status is left as it was: the late run writes no closing text.
    EXPECT_EQ(host->subs.status(), QStringLiteral("正在下载字幕…"));
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_TRUE(host->sets.isEmpty());
    EXPECT_TRUE(other->commands.isEmpty());
    EXPECT_FALSE(memory(host->film(), QStringLiteral("zh-Hans")));
    EXPECT_FALSE(host->subs.chosen());
}

TEST_F(CenterTest, ACancelledRunEndsWithoutLoading)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    // The delay is longer than the 2500 allowed for becoming idle below, so the test passes only
    // if the cancel ends the wait instead of sitting it out.
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")), 3000);
    host->subs.start(*host);
    ASSERT_TRUE(waitUntil([&] { return host->subs.status() == QStringLiteral("正在下载字幕…"); }, 10000));
    EXPECT_TRUE(host->subs.activeTask());
    host->subs.cancelActiveTask(); // the player's shutdown
    ASSERT_TRUE(idle(host->subs, 2500));
    EXPECT_EQ(host->subs.status(), QStringLiteral("已取消"));
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_FALSE(memory(host->film(), QStringLiteral("zh-Hans")));
}

TEST_F(CenterTest, AStoredMatchOfTheWrongKindIsSearchedAround)
{
    // An episode of a series whose folder was matched earlier as a movie.
    const Film episode = filmAt(QStringLiteral("/tv/Show/Show.S01E02.mkv"));
    // The same title listed as a movie, a kind that cannot supply subtitles for an episode.
    const Listing asMovie{QStringLiteral("tt0000001"), QStringLiteral("Show"), QStringLiteral("2008"),
                          QStringLiteral("movie")};
    const Listing asSeries{QStringLiteral("tt0903747"), QStringLiteral("Show"), QStringLiteral("2008–2013"),
                           QStringLiteral("series")};
    CollectionData db = Library::shared().db();
    db.titles = {episode};
    // The matches are optional and may be absent, so the map must be created before anything is
    // inserted.
    db.matches.emplace();
    db.matches->insert(episode.catalogKey(), asMovie);
    Library::shared().setDb(db);
    server->answer("/catalog/series/top/search=Show.json", jsonReply(metasOf({asSeries})));
    server->answer("/subtitles/series/tt0903747:1:2.json",
                   jsonReply(subList({subEntry(QStringLiteral("x"), QStringLiteral("eng"), QStringLiteral("Show.srt"))})));
    // Automatic downloads are off, so start sends nothing and the requests below all come from the
    // lookup by hand.
    auto h = play(episode);
    h->subs.start(*h);
    h->subs.lookup(false);
    ASSERT_TRUE(idle(h->subs));
    EXPECT_EQ(h->subs.status(), QStringLiteral("找到 1 个版本"));
    // The stored movie id is in neither request: the search comes first and supplies the series
    // id. Season and episode follow from S01E02 as 1 and 2.
    EXPECT_EQ(server->targets(),
              (QStringList{"/catalog/series/top/search=Show.json", "/subtitles/series/tt0903747:1:2.json"}));
    // The series found by the search serves this run alone and does not replace the stored match.
    EXPECT_EQ(Library::shared().db().matches->value(episode.catalogKey()), asMovie);

    // A stored match of the right kind is used without a search.
    db.matches->insert(episode.catalogKey(), asSeries);
    Library::shared().setDb(db);
    h->subs.lookup(false);
    ASSERT_TRUE(idle(h->subs));
    // Still one search after two lookups, while the list was requested twice: the match is reused,
    // but the list is fetched anew.
    EXPECT_EQ(server->hits("/catalog/series/top/search=Show.json"), 1);
    EXPECT_EQ(server->hits("/subtitles/series/tt0903747:1:2.json"), 2);
}

TEST_F(CenterTest, AnUnsureSearchOffersTwelveSuggestionsAndAPickedOneIsListed)
{
    QList<Listing> hits;
    // Thirty numbered titles of the same year, none of them plainly the film, so the search cannot
    // settle on one.
    for (int i = 0; i < 30; ++i)
        hits << Listing{QStringLiteral("tt%1").arg(1000000 + i), QStringLiteral("Matrix %1").arg(i),
                        QStringLiteral("1999"), QStringLiteral("movie")};
    server->answer(matrixSearch, jsonReply(metasOf(hits)));
    host->subs.start(*host);
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("请确认影片版本"));
    ASSERT_EQ(host->subs.suggestions().size(), 12);
    // Suggestions keep the order of the search and are cut after twelve, so index 11 is 1000000 +
    // 11.
    EXPECT_EQ(host->subs.suggestions().at(11).id, QStringLiteral("tt1000011"));
    EXPECT_FALSE(host->subs.matched());

    server->answer("/subtitles/movie/tt1000003.json",
                   jsonReply(subList({subEntry(QStringLiteral("x"), QStringLiteral("eng"), QStringLiteral("M.srt"))})));
    // A listing passed in takes the place of the search, which is why the search count below stays
    // at one.
    host->subs.lookup(false, host->subs.suggestions().at(3));
    // Checked before waiting: the old suggestions disappear as soon as the new run begins.
    EXPECT_TRUE(host->subs.suggestions().isEmpty());
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("找到 1 个版本"));
    EXPECT_EQ(host->subs.matched()->id, QStringLiteral("tt1000003"));
    EXPECT_EQ(server->hits(matrixSearch), 1);
}

// One run at a time: a request made during another is dropped, not queued, and leaves no trace in
// the state.
TEST_F(CenterTest, RunsAskedForWhileBusyAreIgnored)
{
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")), 600);
    host->subs.start(*host);
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    const SubFile s1 = host->subs.options().at(0);

    host->subs.select(s1, QStringLiteral("zh-Hant"));
    // The run counts as busy as soon as select returns, so the calls below are sure to meet it.
    ASSERT_TRUE(host->subs.busy());
    // A pick marks the choice as made by hand. Clearing the mark here shows that the ignored pick
    // does not set it again.
    host->subs.setManual(false);
    host->subs.select(s1, QStringLiteral("zh-Hans"));
    host->subs.lookup(false);
    EXPECT_FALSE(host->subs.manual());
    EXPECT_EQ(host->subs.status(), QStringLiteral("正在下载字幕…"));
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(server->hits(matrixSearch), 1);
    EXPECT_EQ(host->commands.size(), 1);
    // The text names the traditional version, so the first pick was carried through and the later
    // zh-Hans one had no effect.
    EXPECT_EQ(host->subs.status(), QStringLiteral("已载入 繁體中文（转换版）"));
}

TEST_F(CenterTest, PicksByHandInstallOnceEachWayAndReuseALoadedTrack)
{
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("t1"), QStringLiteral("zh-TW"), QStringLiteral("Matrix.cht.srt"))});
    answerFile(QStringLiteral("t1"), srtText(QStringLiteral("漢語")));
    host->subs.start(*host);
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    const SubFile t1 = host->subs.options().at(0);

    host->subs.select(t1, QStringLiteral("zh-Hant"));
    EXPECT_TRUE(host->subs.manual());
    // A second pick made before the first has ended would be ignored.
    ASSERT_TRUE(idle(host->subs));
    host->subs.select(t1, QStringLiteral("zh-Hans"));
    ASSERT_TRUE(idle(host->subs));
    const QString own = t1.cache(host->film(), QStringLiteral("zh-Hant")).path();
    const QString converted = t1.cache(host->film(), QStringLiteral("zh-Hans")).path();
    EXPECT_EQ(host->commands,
              (QList<QStringList>{subAdd(own, QStringLiteral("繁體中文 · Matrix.cht.srt"), QStringLiteral("zh-Hant")),
                                  subAdd(converted, QStringLiteral("简体中文 · 转换 · Matrix.cht.srt"),
                                         QStringLiteral("zh-Hans"))}));
    EXPECT_EQ(readFile(converted), srtText(QStringLiteral("汉语")));
    EXPECT_TRUE(memory(host->film(), QStringLiteral("zh-Hant")));
    EXPECT_TRUE(memory(host->film(), QStringLiteral("zh-Hans")));
    // Two requests for one file: each output language has its own cache file, and the converted
    // version is made from a new download instead of the cached original.
    EXPECT_EQ(server->hits(QStringLiteral("/file/t1")), 2);

    // The player now lists the first file as track 7: a new pick selects it.
    host->trackList = {subTrack(7, QStringLiteral("zh-Hant"), own)};
    // Cleared so that the check below sees the calls of the third pick alone.
    host->commands.clear();
    host->sets.clear();
    host->subs.select(t1, QStringLiteral("zh-Hant"));
    ASSERT_TRUE(idle(host->subs));
    EXPECT_TRUE(host->commands.isEmpty());
    // Selecting the existing track replaces a second sub-add, which would list the same file
    // twice. Visibility is switched on here as well.
    EXPECT_EQ(host->sets, (QList<std::pair<QString, QString>>{{QStringLiteral("sid"), QStringLiteral("7")},
                                                              {QStringLiteral("sub-visibility"), QStringLiteral("yes")}}));
    EXPECT_EQ(host->subs.chosen(), QStringLiteral("繁體中文 · Matrix.cht.srt"));
    EXPECT_EQ(host->subs.status(), QStringLiteral("已载入 繁體中文"));
}

TEST_F(CenterTest, FailuresShowInTheStatusAndKeepWhatWasListed)
{
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    // The status is 200, so the request itself succeeds and it is the page in the body that gets
    // the version refused.
    server->answer(QStringLiteral("/file/s1"), fakeReply(200, "<html>not found</html>", "text/html"));
    host->subs.start(*host);
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    host->subs.select(host->subs.options().at(0), QStringLiteral("zh-Hans"));
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("该版本格式不受支持，请换一个版本"));
    // A failed download leaves the list and the match in place, so another version can be picked
    // at once.
    EXPECT_EQ(host->subs.options().size(), 1);
    EXPECT_TRUE(host->subs.matched());
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_FALSE(memory(host->film(), QStringLiteral("zh-Hans")));

    server->answer(matrixSubs, fakeReply(500, "{}", "application/json"));
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("服务暂时不可用，请稍后重试"));
    // A failed lookup is different: the old list is gone because the run was to replace it, while
    // the match survives and need not be searched for again.
    EXPECT_TRUE(host->subs.options().isEmpty());
    EXPECT_EQ(host->subs.matched()->id, QStringLiteral("tt0133093"));
}

// The centre gets its player through start. Until then a lookup has nothing to work on and does
// not even become busy, while a pick is noted as a choice by hand without downloading.
TEST_F(CenterTest, BeforeStartALookupDoesNothingAndAPickOnlyMarksTheChoice)
{
    answerMatrixSearch();
    host->subs.lookup(false);
    EXPECT_FALSE(host->subs.busy());
    EXPECT_EQ(host->subs.status(), QString());
    const SubFile file{QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("https://subs.strem.test/file/s1"),
                       std::nullopt, std::nullopt};
    host->subs.select(file, QStringLiteral("zh"));
    ASSERT_TRUE(idle(host->subs));
    EXPECT_TRUE(host->subs.manual());
    EXPECT_EQ(host->subs.status(), QString());
    // Leaves time for a stray request to arrive before the count is read.
    settle(100);
    EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(CenterTest, TheUsersOwnSubtitleFileStaysSelected)
{
    // The player marks a subtitle opened with the film as a choice by hand before
    // the file loads; start must then select nothing over it.
    setPreference(QStringLiteral("onlineSubs"), true);
    // A remembered file and, below, an embedded track in the preferred language are both at hand,
    // and automatic downloads are on. Each would lead to a selection or a request if the mark were
    // not set.
    const QString name = hex64 + QStringLiteral(".zh-Hans.srt");
    writeFile(subsPath(name), srtText(QStringLiteral("x")));
    setPreference(SubtitleCenter::memoryKey(host->film(), QStringLiteral("zh-Hans")), record(name, QStringLiteral("t")));
    host->trackList = {subTrack(1, QStringLiteral("zh-Hans"))};
    // Must come before start, which reads the mark when it decides what to select.
    host->subs.setManual(true);
    host->subs.start(*host);
    settle(200);
    EXPECT_TRUE(host->sets.isEmpty());
    EXPECT_TRUE(host->commands.isEmpty());
    EXPECT_EQ(server->totalHits(), 0);
}
