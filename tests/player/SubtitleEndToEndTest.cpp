// A real player on a generated video with automatic subtitles on: the subtitle
// of the fake subtitle service is found, downloaded, loaded and selected; and a
// subtitle the user opened with the film stays the selected one.
#include "online/CenterSupport.h"

#include "player/Fixtures.h"

#include <algorithm>

namespace {

class SubtitleEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        useFakeOnlineHosts();
        server = std::make_unique<FakeCatalogServer>(scratchDir() + QStringLiteral("/tls"));
        server->route();
        QDir().mkpath(testRoot() + QStringLiteral("/Subs"));
    }
    void TearDown() override
    {
        Library::shared().setPlayer(nullptr);
        EXPECT_TRUE(fixtures::joined());
    }

    // Registers the player with the shared library before playback begins. A player that could not
    // be made comes back as null, which callers assert on.
    std::shared_ptr<Playback> play(const Film &film)
    {
        std::shared_ptr<Playback> p = fixtures::player(film);
        Library::shared().setPlayer(p);
        return p;
    }

    // The pointer leads into the player's own track list, so fetch it again after an update
    // instead of keeping it. Null means no subtitle track has that path.
    static const Track *trackAt(const Playback &p, const QString &path)
    {
        const auto t = std::find_if(p.tracks().begin(), p.tracks().end(),
                                    [&](const Track &t) { return t.type == QLatin1String("sub") && t.path == path; });
        return t == p.tracks().end() ? nullptr : &*t;
    }

    // Destroyed with the fixture, after TearDown(), so it can still answer while players shut
    // down.
    std::unique_ptr<FakeCatalogServer> server;
};

} // namespace

TEST_F(SubtitleEndToEnd, TheOnlineSubtitleIsLoadedAndSelected)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    // 30 s: the search, the download and the load take a starved machine longer
    // than a short film lasts, and an ended film has no tracks.
    const Film film = fixtures::film(fixtures::mp4(QStringLiteral("The.Matrix.1999.mp4"), 30));
    server->answer(QStringLiteral("/catalog/movie/top/search=The%20Matrix.json"), jsonReply(metasOf({matrixListing()})));
    server->answer(QStringLiteral("/subtitles/movie/tt0133093.json"),
                   jsonReply(subList({subEntry(QStringLiteral("s1"), QStringLiteral("chi"),
                                               QStringLiteral("The.Matrix.1999.chs.srt"))})));
    server->answer(QStringLiteral("/file/s1"), fakeReply(200, srtText(QStringLiteral("你好")), "text/plain"));

    auto p = play(film);
    ASSERT_TRUE(p);
    p->begin();
    const SubFile s1{QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("https://subs.strem.test/file/s1"),
                     QStringLiteral("The.Matrix.1999.chs.srt"), std::nullopt};
    const QString path = s1.cache(film, QStringLiteral("zh-Hans")).path();
    ASSERT_TRUE(fixtures::waitFor([&] {
        p->update();
        const Track *t = trackAt(*p, path);
        return t && p->subtitle() == t->id;
    })) << p->subs().status().toStdString();
    const Track *loaded = trackAt(*p, path);
    EXPECT_EQ(loaded->language, QStringLiteral("zh-Hans"));
    EXPECT_TRUE(loaded->title.contains(QStringLiteral("The.Matrix.1999.chs.srt"))) << loaded->title.toStdString();
    EXPECT_EQ(p->subs().status(), QStringLiteral("已载入 简体中文"));
    EXPECT_EQ(p->get(QStringLiteral("sub-visibility")), QStringLiteral("yes"));
    p->shutdown();
}

TEST_F(SubtitleEndToEnd, TheUsersOwnSubtitleStaysSelected)
{
    // The file has an embedded simplified Chinese track, which the preferred
    // language would otherwise select at load.
    setPreference(QStringLiteral("onlineSubs"), true);
    const Film film = fixtures::film(fixtures::mkv());
    const QString own = writeFile(scratchDir() + QStringLiteral("/mine.srt"), srtText(QStringLiteral("我的")));
    auto p = play(film);
    ASSERT_TRUE(p);
    p->attach(own);
    p->begin();
    ASSERT_TRUE(fixtures::waitFor([&] {
        p->update();
        return trackAt(*p, own) != nullptr;
    }));
    const int64_t mine = trackAt(*p, own)->id;
    fixtures::waitFor([&] { p->update(); return p->subtitle() == mine; });
    // Long enough for a selection at start to have landed.
    for (int i = 0; i < 10; ++i) {
        fixtures::pump(50);
        p->update();
    }
    EXPECT_EQ(p->subtitle(), mine);
    EXPECT_TRUE(p->subs().manual());
    EXPECT_EQ(server->totalHits(), 0);
    p->shutdown();
}
