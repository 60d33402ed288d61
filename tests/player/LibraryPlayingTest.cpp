// The library with the real player on generated videos (ao=null, vo=null): a
// film resumes, writes its progress and hands over to the queue; an end of file
// that stops short is a failure; a subtitle opened with a film reaches it; the
// next episode follows; schemes libmpv must not open never load; artwork frames
// come from the real extractors.
#include "Fixtures.h"

#include "library/Artwork.h"
#include "library/CatalogJson.h"
#include "library/Fakes.h"
#include "player/LibraryWiring.h"
#include "support/Players.h"

#include <QFile>
#include <gtest/gtest.h>
#include <mpv/client.h>

#include <filesystem>

using namespace fixtures;

namespace {

class LibraryPlaying : public ::testing::Test {
protected:
    void SetUp() override { Playback::overrideOptions({{"ao", "null"}, {"vo", "null"}}); }
    void TearDown() override
    {
        lib.reset();
        Playback::overrideOptions({});
        EXPECT_TRUE(fixtures::joined()) << "a libmpv core did not finish its teardown";
    }

    // A library with the real player; each player is begun on the next turn of
    // the event loop, as the video view does once it is on screen.
    void make(const QVector<Film> &titles = {})
    {
        if (!titles.isEmpty())
            writeFile(libraryFile(), encodeCollection(catalogOf(titles)));
        LibraryServices s = withPlayer(h.services());
        s.makePlayer = beganOnNextTurn(s.makePlayer, [this] { ++made; });
        lib = std::make_unique<Library>(s);
    }
    Playback *playing() const { return dynamic_cast<Playback *>(lib->player().get()); }
    const Film *stored(const Url &url) const
    {
        const auto i = lib->index(url);
        return i ? &lib->db().titles[*i] : nullptr;
    }
    // Pumps the event loop, ticking the library each 100 ms, until `done`.
    bool until(const std::function<bool()> &done)
    {
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        return waitFor([&] {
            if (clock.elapsed() - lastTick >= 100) {
                lastTick = clock.elapsed();
                lib->tick();
            }
            return done();
        });
    }

    Harness h;
    std::unique_ptr<Library> lib;
    int made = 0;
};

Film atPosition(const QString &path, double position)
{
    Film f = film(path);
    f.position = position;
    f.recent = 600000000;
    return f;
}

} // namespace

TEST_F(LibraryPlaying, ResumesRecordsAndHandsOverToTheQueue)
{
    // Long enough that a starved machine's first checkpoint comes well before A's end.
    const QString a = mp4("A.mp4", 30), b = mp4("B.mp4", 30);
    make({atPosition(a, 3.0), atPosition(b, 1.5)});
    lib->open({film(a).url, film(b).url});
    ASSERT_TRUE(playing());
    EXPECT_EQ(lib->queue(), QVector<Url>{film(b).url});

    // Resumed at its stored position; the first tick with a position writes it.
    ASSERT_TRUE(until([&] { return playing()->loaded() && playing()->position() > 0; }));
    EXPECT_GE(playing()->position(), 2.9);
    ASSERT_TRUE(until([&] { return lib->checkpoint().has_value(); }));
    EXPECT_GE(stored(film(a).url)->position, 2.9);
    EXPECT_NEAR(stored(film(a).url)->duration, 30, 0.3);
    lib->flushSaves(); // checkpoints are written in the background
    EXPECT_GE(decodeCollection(readFile(libraryFile())).titles[0].position, 2.9) << "written to the file";

    // Played to its end: watched at 0, and B resumes from its own position.
    playing()->set("speed", "8");
    ASSERT_TRUE(until([&] { return playing() && playing()->film().url == film(b).url; }));
    EXPECT_FALSE(lib->message());
    EXPECT_TRUE(stored(film(a).url)->watched);
    EXPECT_EQ(stored(film(a).url)->position, 0);
    EXPECT_TRUE(lib->queue().isEmpty());
    ASSERT_TRUE(until([&] { return playing()->loaded() && playing()->position() > 0; }));
    EXPECT_GE(playing()->position(), 1.4);
    EXPECT_LT(playing()->position(), 4);

    lib->stop();
    EXPECT_FALSE(lib->player());
    EXPECT_FALSE(stored(film(b).url)->watched);
    EXPECT_GE(stored(film(b).url)->position, 1.4);
}

// A file whose header promises 30 s but whose data stops after about a third:
// libmpv ends it as an ordinary end of file. That is a failure, not "watched".
TEST_F(LibraryPlaying, AnEndOfFileThatStopsShortIsAFailure)
{
    const QByteArray whole = readFile(mp4("long.mp4", 30));
    const QString cut = writeFile(scratchDir() + "/cut.mp4", whole.left(whole.size() * 35 / 100));
    const QString next = mp4("next.mp4", 2);
    make();
    lib->open({film(cut).url, film(next).url});
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded() && playing()->duration() > 0; }));
    EXPECT_NEAR(playing()->duration(), 30, 1);
    playing()->set("speed", "8");
    ASSERT_TRUE(until([&] { return !lib->player(); }));
    const Film f = film(cut);
    EXPECT_EQ(lib->message(), "无法播放「" + f.title() + "」，请检查文件、网络或视频输出。");
    ASSERT_TRUE(stored(f.url));
    EXPECT_FALSE(stored(f.url)->watched);
    EXPECT_GT(stored(f.url)->position, 5) << "the position reached is kept";
    EXPECT_EQ(lib->queue(), QVector<Url>{film(next).url}) << "the queue is left for the user";
    EXPECT_EQ(made, 1);
}

TEST_F(LibraryPlaying, AFilmThatEndsNormallyIsNoFailure)
{
    // Played from the start to the end at speed: the last position seen is within
    // a tick of the end.
    const QString clip = mp4("clip.mp4", 3);
    make();
    lib->open({film(clip).url});
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded(); }));
    playing()->set("speed", "4");
    ASSERT_TRUE(until([&] { return !lib->player(); }));
    EXPECT_FALSE(lib->message());
    EXPECT_TRUE(stored(film(clip).url)->watched);
}

// libmpv would open a camera, a lavfi source or a descriptor by URL.
TEST_F(LibraryPlaying, SchemesLibmpvMustNotOpenNeverLoad)
{
    make();
    lib->open({*Url::parse("av://lavfi:testsrc")});
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(lib->message());

    // Even a player made for such a URL does not load it: it reports a failure.
    Film f;
    f.url = *Url::parse("av://lavfi:testsrc=duration=2");
    auto p = player(f);
    ASSERT_TRUE(p);
    std::vector<bool> ends;
    p->ended = [&](bool done) { ends.push_back(done); };
    p->begin();
    ASSERT_TRUE(waitFor([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector<bool>{false});
    pump(300);
    EXPECT_EQ(p->number("playlist-count"), 0);
    EXPECT_FALSE(p->loaded());
    p->shutdown();
}

// A subtitle opened together with a film reaches that film's player once its
// file has loaded, and is selected.
TEST_F(LibraryPlaying, ASubtitleOpenedWithAFilmReachesIt)
{
    // Long enough that a starved machine's first checkpoint comes well before A's end.
    const QString a = mp4("A.mp4", 30), b = mp4("B.mp4", 30);
    const QString sub = writeFile(scratchDir() + "/B.chs.srt", "1\n00:00:00,000 --> 00:00:05,000\n你好\n");
    make();
    lib->open({film(a).url});
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded(); }));
    Playback *first = playing();
    lib->open({Url::fromPath(sub), film(b).url});
    ASSERT_TRUE(playing());
    EXPECT_NE(playing(), first);
    EXPECT_EQ(playing()->film().url, film(b).url);
    ASSERT_TRUE(until([&] {
        return playing() && std::any_of(playing()->tracks().begin(), playing()->tracks().end(),
                                        [&](const Track &t) { return t.path == sub; });
    }));
    // The id, not an iterator: a poll may replace the track list.
    const int64_t track = std::find_if(playing()->tracks().begin(), playing()->tracks().end(),
                                       [&](const Track &t) { return t.path == sub; })->id;
    EXPECT_TRUE(until([&] { return playing()->subtitle() == track; }));
    EXPECT_TRUE(playing()->subs().manual());
    EXPECT_FALSE(lib->message());

    // Attached while a film plays: added at once.
    const QString other = writeFile(scratchDir() + "/other.srt", "1\n00:00:00,000 --> 00:00:05,000\nHi\n");
    lib->open({Url::fromPath(other)});
    EXPECT_TRUE(until([&] {
        return std::any_of(playing()->tracks().begin(), playing()->tracks().end(),
                           [&](const Track &t) { return t.path == other; });
    }));
}

// A file opened directly plays on into the next file of its folder (upper-case
// extension), from its start.
TEST_F(LibraryPlaying, TheNextEpisodeFollows)
{
    const QString folder = scratchDir() + "/Show";
    QDir().mkpath(folder);
    const QString e1 = folder + "/Show S01E01.mp4", e2 = folder + "/Show S01E02.MP4";
    QFile::copy(mp4("one.mp4", 2), e1);
    QFile::copy(mp4("two.mp4", 4), e2);
    make({atPosition(e2, 2.5)});
    lib->open({film(e1).url});
    ASSERT_TRUE(until([&] { return lib->nextEpisode().has_value(); }));
    EXPECT_EQ(lib->nextEpisode()->url, film(e2).url);
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded(); }));
    playing()->set("speed", "4");
    ASSERT_TRUE(until([&] { return playing() && playing()->film().url == film(e2).url; }));
    EXPECT_EQ(playing()->resume(), 0) << "the next episode starts at its beginning";
    ASSERT_TRUE(until([&] { return playing()->loaded() && playing()->position() > 0; }));
    EXPECT_LT(playing()->position(), 2);
    EXPECT_TRUE(stored(film(e1).url)->watched);
}

// A copy of `from` at a path given as bytes (QFile would decode them).
static QByteArray rawCopy(const QString &from, const QByteArray &to)
{
    std::error_code error;
    EXPECT_TRUE(std::filesystem::copy_file(QFile::encodeName(from).toStdString(), to.toStdString(), error))
        << error.message();
    return to;
}

// Names in bytes that are not UTF-8 (an old share's GBK or Big5), in the folder
// and the files: a film opened directly plays by its own bytes to its end, on
// into the next episode found in its folder under its own URL, which plays to
// its end too.
TEST_F(LibraryPlaying, NamesThatAreNotUtf8PlayAndFollowOn)
{
    const QByteArray folder = QFile::encodeName(scratchDir()) + "/\xB5\xE7\xCA\xD3";
    ASSERT_TRUE(std::filesystem::create_directory(folder.toStdString()));
    const Url e1 = Url::fromRawPath(rawCopy(mp4("one.mp4", 2), folder + "/Show S01E01 \xff.mp4"));
    const Url e2 = Url::fromRawPath(rawCopy(mp4("two.mp4", 3), folder + "/Show S01E02 \xfe.mp4"));
    ASSERT_TRUE(e2.string().endsWith(QStringLiteral("/%B5%E7%CA%D3/Show%20S01E02%20%FE.mp4")));
    make();
    lib->open({e1});
    ASSERT_TRUE(until([&] { return lib->nextEpisode().has_value(); }));
    EXPECT_EQ(lib->nextEpisode()->url, e2);
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded(); }));
    EXPECT_NEAR(playing()->duration(), 2, 0.2);
    playing()->set("speed", "4");
    ASSERT_TRUE(until([&] { return playing() && playing()->film().url == e2 && playing()->loaded(); }));
    EXPECT_TRUE(stored(e1)->watched) << "played to its end";
    EXPECT_NEAR(playing()->duration(), 3, 0.2);
    playing()->set("speed", "4");
    ASSERT_TRUE(until([&] { return !lib->player(); }));
    EXPECT_TRUE(stored(e2)->watched);
    EXPECT_FALSE(lib->message());
}

// A subtitle file whose name is not UTF-8 (a GBK name on an old share) loads
// into the film, as the film itself does.
TEST_F(LibraryPlaying, ASubtitleWhoseNameIsNotUtf8Loads)
{
    const QByteArray dir = QFile::encodeName(scratchDir());
    const QString plain = writeFile(scratchDir() + "/plain.srt", "1\n00:00:00,000 --> 00:00:05,000\n你好\n");
    const Url sub = Url::fromRawPath(rawCopy(plain, dir + "/\xD6\xD0\xCE\xC4 \xff.srt"));
    ASSERT_TRUE(sub.string().endsWith(QStringLiteral("/%D6%D0%CE%C4%20%FF.srt")));
    make();
    lib->open({film(mp4("subbed.mp4", 30)).url});
    ASSERT_TRUE(until([&] { return playing() && playing()->loaded(); }));
    const int before = int(playing()->tracks().size());
    lib->open({sub});
    ASSERT_TRUE(until([&] { return playing() && int(playing()->tracks().size()) > before; }))
        << "the file was not found under its real name";
    const Track added = playing()->tracks().back(); // a copy: a poll may replace the list
    EXPECT_EQ(added.type, "sub");
    EXPECT_TRUE(until([&] { return playing()->subtitle() == added.id; }));
    EXPECT_FALSE(lib->message());
}

// The real extractors on names that are not UTF-8: the still of a long video,
// tarv_thumbnail's frame of a short one.
TEST_F(LibraryPlaying, ArtworkOfNamesThatAreNotUtf8)
{
    make();
    const QByteArray dir = QFile::encodeName(scratchDir());
    Film wide, brief;
    wide.url = Url::fromRawPath(rawCopy(mp4("big.mp4", 3, "1280x720"), dir + "/wide \xff.mp4"));
    brief.url = Url::fromRawPath(rawCopy(mp4("brief.mp4", 1, "640x360"), dir + "/brief \xff.mp4"));
    QFuture<QImage> still = lib->artwork(wide, std::nullopt, false);
    QFuture<QImage> fallback = lib->artwork(brief, std::nullopt, false);
    still.waitForFinished();
    fallback.waitForFinished();
    EXPECT_EQ(still.result().size(), QSize(640, 360));
    EXPECT_EQ(fallback.result().width(), 480) << "tarv_thumbnail's frame";
}

// The real extractors: the still 2 s in (frame 48 of a 24 fps video), limited to
// 640 pixels and upright; a clip shorter than 2 s goes to tarv_thumbnail.
TEST_F(LibraryPlaying, ArtworkFramesFromTheVideo)
{
    make();
    const QString coded = frameCoded(24, 4);
    const QImage still = stillFrame(QFile::encodeName(coded));
    ASSERT_FALSE(still.isNull());
    EXPECT_EQ(decodeFrame(still), 48);

    const QString wide = QDir(scratchDir()).filePath(QStringLiteral("宽银幕 影片.mp4"));
    QFile::copy(mp4("big.mp4", 3, "1280x720"), wide);
    QFuture<QImage> poster = lib->artwork(film(wide), std::nullopt, false);
    poster.waitForFinished();
    EXPECT_EQ(poster.result().size(), QSize(640, 360));
    EXPECT_EQ(decodePicture(readFile(film(wide).cache().path())).size(), QSize(640, 360));

    const QString rotated = ffmpeg("rotated.mp4", {"-i", mp4("base.mp4", 3, "320x180"), "-c", "copy",
                                                   "-metadata:s:v:0", "rotate=90"});
    const QImage upright = stillFrame(QFile::encodeName(rotated));
    EXPECT_EQ(upright.size(), QSize(180, 320));

    const QString brief = mp4("brief.mp4", 1, "640x360");
    EXPECT_TRUE(stillFrame(QFile::encodeName(brief)).isNull()) << "no frame at 2 s";
    QFuture<QImage> fallback = lib->artwork(film(brief), std::nullopt, false);
    fallback.waitForFinished();
    EXPECT_EQ(fallback.result().width(), 480) << "tarv_thumbnail's frame";
    EXPECT_TRUE(QFileInfo(film(brief).cache().path()).isFile());

    const QString text = writeFile(scratchDir() + "/notes.mkv", "not a video");
    QFuture<QImage> none = lib->artwork(film(text), std::nullopt, false);
    none.waitForFinished();
    EXPECT_TRUE(none.result().isNull());
}

// libmpv drops position and length as a file ends, a little before its end event
// arrives: the player keeps the last ones, which the end handler judges by.
TEST_F(LibraryPlaying, PositionAndLengthOutliveTheEndOfTheFile)
{
    const QString clip = mp4("thirty.mp4", 30);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        auto p = player(film(clip), 0, 2.0);
        ASSERT_TRUE(p);
        double atEnd = -1, lengthAtEnd = -1;
        p->ended = [&](bool) {
            atEnd = p->position();
            lengthAtEnd = p->duration();
        };
        p->begin();
        ASSERT_TRUE(waitFor([&] { return p->loaded() && p->position() > 2.0; }));
        // Poll as fast as possible so that a tick falls between the two.
        p->command({"stop"});
        ASSERT_TRUE(waitFor([&] {
            p->update();
            return atEnd >= 0;
        }));
        EXPECT_GT(atEnd, 2.0);
        EXPECT_NEAR(lengthAtEnd, 30, 0.3);
        p->shutdown();
    }
}
