// The player controller against real libmpv instances (ao=null, vo=null) and
// generated media.
#include "Fixtures.h"

#include "library/AppData.h"
#include "player/Playback.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <atomic>
#include <optional>
#include <cstdio>

using namespace fixtures;

namespace {

// Returns the value of the first entry with this name. A missing option and one set to an empty
// value both come back as an empty string, so a caller who must tell them apart passes `present`,
// which is written on both paths.
QString option(const QVector<std::pair<QString, QString>> &list, const QString &name, bool *present = nullptr)
{
    for (const auto &[k, v] : list)
        if (k == name) {
            if (present)
                *present = true;
            return v;
        }
    if (present)
        *present = false;
    return {};
}

// The configured latency of the session's default sink, in seconds, as the
// sound server reports it; none without a server.
std::optional<double> sinkLatency()
{
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
        return std::nullopt;
    static const QRegularExpression configured(QStringLiteral("configured (\\d+) usec"));
    const QRegularExpressionMatch m = configured.match(QString::fromUtf8(pactl.readAllStandardOutput()));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble() / 1e6;
}

class PlaybackTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(fixtures::joined()) << "a libmpv core did not finish its teardown"; }
};

} // namespace

TEST(PlaybackOptions, LocalFilm)
{
    const auto list = Playback::options(film("/films/a.mkv"), 0);
    const QMap<QString, QString> expected{
        {"config", "no"}, {"input-default-bindings", "no"}, {"input-vo-keyboard", "no"}, {"osc", "no"},
        {"osd-level", "0"}, {"vo", "libmpv"}, {"ao", "pulse"}, {"audio-fallback-to-null", "yes"}, {"audio-channels", "stereo"},
        {"hwdec", "auto-copy-safe"}, {"sub-auto", "fuzzy"}, {"slang", "zh,chi,zho,cmn,en"},
        {"network-timeout", "15"}, {"hr-seek", "yes"}, {"pause", "yes"}, {"idle", "yes"},
        {"screenshot-directory", QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)},
        {"ytdl", "no"}};
    // The map drops the order and lets a later duplicate overwrite an earlier one, so comparing
    // maps alone would miss a repeated option. The size check below catches it: "pause" given
    // twice would make 19 pairs in the list but still 18 keys in the map.
    QMap<QString, QString> got;
    for (const auto &[k, v] : list)
        got.insert(k, v);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(list.size(), expected.size()) << "an option is given twice";
}

TEST(PlaybackOptions, ResumeAndCloud)
{
    // Starts as true so that the check proves option() found nothing and wrote false. A start
    // position of 0 must leave "start" out altogether rather than pass "0.0".
    bool present = true;
    option(Playback::options(film("/a.mkv"), 0), "start", &present);
    EXPECT_FALSE(present);
    EXPECT_EQ(option(Playback::options(film("/a.mkv"), 12), "start"), "12.0");
    EXPECT_EQ(option(Playback::options(film("/a.mkv"), 0.1), "start"), "0.1");
    EXPECT_EQ(option(Playback::options(film("/a.mkv"), 1234.5678), "start"), "1234.5678");

    option(Playback::options(film("/a.mkv"), 0), "cache", &present);
    EXPECT_FALSE(present) << "a local file never gets the cache options";
    // The path stays the same and only the `cloud` member is filled in, so the cache options below
    // can come from nothing but that member.
    Film cloud = film("/a.mkv");
    cloud.cloud = QMedia{"fid", 10, "a.mkv", std::nullopt, "0", std::nullopt, std::nullopt};
    const auto list = Playback::options(cloud, 0);
    EXPECT_EQ(option(list, "cache"), "yes");
    EXPECT_EQ(option(list, "demuxer-max-bytes"), "48MiB");
    EXPECT_EQ(option(list, "cache-pause-wait"), "2");
}

// libmpv refuses an option it does not know, and names it can parse are checked
// here against a real core: a misspelt option would silently do nothing.
TEST(PlaybackOptions, LibmpvTakesEveryOne)
{
    // A cloud film with a start position of 12 brings in both conditional groups, the cache
    // options and "start", so the loop below covers them together with the fixed ones.
    Film cloud = film("/a.mkv");
    cloud.cloud = QMedia{"fid", 10, "a.mkv", std::nullopt, "0", std::nullopt, std::nullopt};
    mpv_handle *h = mpv_create();
    ASSERT_TRUE(h);
    // The options go in between mpv_create and mpv_initialize, because some of them, such as
    // "config", only have an effect before the core is initialized.
    for (const auto &[k, v] : Playback::options(cloud, 12))
        EXPECT_GE(mpv_set_option_string(h, k.toUtf8(), v.toUtf8()), 0) << k.toStdString() << "=" << v.toStdString();
    ASSERT_GE(mpv_initialize(h), 0);
    // libmpv allocates the returned string, so it has to go back through mpv_free and not through
    // free or delete.
    char *hwdec = mpv_get_property_string(h, "options/hwdec");
    EXPECT_STREQ(hwdec, "auto-copy-safe");
    mpv_free(hwdec);
    mpv_terminate_destroy(h);
}

TEST(PlaybackDecimal, ShortestRoundTrip)
{
    // Whole numbers keep a ".0", large ones switch to an exponent, and the rest use the fewest
    // digits that read back as the same double. The fifth case, one twelfth minus 0.1, needs all
    // 17 digits: rounded to six decimals it would read back as a different number, which is why
    // the check after it compares exactly and not with a tolerance.
    const std::pair<double, const char *> cases[] = {
        {12, "12.0"}, {0, "0.0"}, {0.1, "0.1"}, {-0.1, "-0.1"}, {2.0 / 24 - 0.1, "-0.016666666666666677"},
        {1e21, "1e+21"}, {123.25, "123.25"},
    };
    for (const auto &[value, text] : cases) {
        EXPECT_EQ(Playback::decimal(value), QString::fromLatin1(text)) << value;
        EXPECT_EQ(Playback::decimal(value).toDouble(), value);
    }
}

// The session's null sink, left idle, renders up to two seconds of silence
// ahead and takes back only a sliver of it when libmpv's stream starts: the
// film's first sound would play that much later, and libmpv holds the picture
// after its first frames to keep in time with it. Warmed, the sink runs at the
// small latency of the silent lead stream, whatever ran before.
TEST(PlaybackSound, WarmedVirtualSinkRunsAtASmallLatency)
{
    if (!sinkLatency())
        GTEST_SKIP() << "no sound server in this session";
    Playback::warmSound();
    ASSERT_TRUE(waitFor([] { return Playback::soundLeadPlaying(); })) << "the lead stream never played";
    std::optional<double> latency;
    EXPECT_TRUE(waitFor([&] { return (latency = sinkLatency()) && *latency <= 0.1; }))
        << "the sink's configured latency stayed at " << latency.value_or(-1) << " s";
    // A second call opens no second stream and keeps the first one.
    Playback::warmSound();
    EXPECT_TRUE(Playback::soundLeadPlaying());
}

TEST_F(PlaybackTest, PropertiesBeforeLoadAndAfterShutdown)
{
    auto p = player(film(mp4()));
    ASSERT_TRUE(p);
    // Nothing is loaded yet, so libmpv has no value for time-pos. An unavailable property reads as
    // an empty string or 0, and a name libmpv does not know reads as 0 in the same way.
    EXPECT_EQ(p->get("time-pos"), "");
    EXPECT_EQ(p->number("time-pos"), 0);
    EXPECT_EQ(p->number("no-such-property"), 0);
    EXPECT_EQ(p->get("pause"), "yes") << "a player starts paused";
    EXPECT_EQ(p->number("volume"), 100) << "a real numeric property reads as its number";
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    EXPECT_GT(p->number("duration"), 1.5);
    EXPECT_EQ(p->get("seekable"), "yes");
    p->shutdown();
    EXPECT_TRUE(p->closed());
    EXPECT_EQ(p->number("time-pos"), 0);
    EXPECT_EQ(p->get("seekable"), "");
    EXPECT_EQ(p->handle(), nullptr);
    // handle() is null from here on, so these calls have no core to reach. They must return
    // quietly, and sync(0.2) must leave the padding at 0.
    p->set("pause", "no");
    p->command({"seek", "1", "absolute"});
    p->update();
    p->sync(0.2);
    EXPECT_EQ(p->padding(), 0);
}

// The lifecycle under ASan: every order of calls leaves one core destroyed once.
TEST_F(PlaybackTest, Lifecycle)
{
    const QString clip = mp4();
    struct Case {
        const char *name;
        std::function<void(Playback &)> run;
        int loads; // files libmpv was told to load
    };
    const Case cases[] = {
        {"begin twice", [](Playback &p) { p.begin(); p.begin(); }, 1},
        {"begin after shutdown", [](Playback &p) { p.shutdown(); p.begin(); }, 0},
        {"shutdown twice", [](Playback &p) { p.begin(); p.shutdown(); p.shutdown(); }, 1},
        {"never begun", [](Playback &) {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = player(film(clip));
        ASSERT_TRUE(p);
        int loads = 0;
        c.run(*p);
        if (!p->closed()) {
            // Each loadfile makes one start-file event.
            waitFor([&] {
                while (true) {
                    mpv_event *e = mpv_wait_event(p->handle(), 0);
                    if (e->event_id == MPV_EVENT_NONE)
                        break;
                    if (e->event_id == MPV_EVENT_START_FILE)
                        ++loads;
                }
                return loads >= c.loads && p->number("playlist-count") >= c.loads;
            });
            pump(100);
            EXPECT_EQ(p->number("playlist-count"), c.loads);
        }
        EXPECT_EQ(p->started(), c.loads > 0);
        p->shutdown();
        EXPECT_TRUE(p->closed());
    }
}

TEST_F(PlaybackTest, TwentyRapidCycles)
{
    const Film f = film(mp4());
    for (int i = 0; i < 20; ++i) {
        auto p = player(f, 0.1, i % 2 ? 0.5 : 0);
        ASSERT_TRUE(p);
        p->begin();
        if (i % 3 == 0)
            waitFor([&] { p->update(); return p->loaded(); });
        p->shutdown();
    }
    EXPECT_TRUE(fixtures::joined());
    EXPECT_EQ(Playback::pendingTeardowns(), 0);
}

// Dropping a controller that was never shut down still destroys its core.
TEST_F(PlaybackTest, DroppedWithoutShutdown)
{
    auto p = player(film(mp4()));
    ASSERT_TRUE(p);
    p->begin();
    waitFor([&] { p->update(); return p->loaded(); });
    p.reset();
    EXPECT_TRUE(fixtures::joined());
}

// How a file ends decides what the library is told.
TEST_F(PlaybackTest, EndOfFile)
{
    const QString clip = mp4();
    const QString playlist = writeFile(scratchDir() + "/list.m3u", clip.toUtf8() + "\n");
    struct Case {
        const char *name;
        QString path;
        bool eof;
        bool loads;
    };
    const Case cases[] = {
        {"played to the end", clip, true, true},
        {"audio only to the end", audioOnly(), true, true},
        {"missing file", scratchDir() + "/missing.mp4", false, false},
        {"truncated file", truncated(), false, false},
        {"playlist redirect, then the entry's end", playlist, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = player(film(c.path));
        ASSERT_TRUE(p);
        std::vector<bool> calls;
        p->ended = [&](bool eof) { calls.push_back(eof); };
        p->begin();
        p->set("speed", "4");
        ASSERT_TRUE(waitFor([&] { return !calls.empty(); }));
        pump(300);
        ASSERT_EQ(calls.size(), 1u) << "one end per file";
        EXPECT_EQ(calls[0], c.eof);
        EXPECT_EQ(p->loaded(), c.loads);
        p->shutdown();
    }
}

// No sound server at all (or its device gone): the film plays silently to its
// end, and that end is no failure.
TEST_F(PlaybackTest, WithoutASoundServerTheEndIsStillTheEnd)
{
    qputenv("PULSE_SERVER", "unix:/nonexistent/tarv-no-pulse");
    Playback::overrideOptions({{"vo", "null"}}); // the real audio output
    auto p = Playback::create(film(mp4("silent-end.mp4", 1)), 0, 0);
    Playback::overrideOptions({});
    ASSERT_TRUE(p);
    std::vector<bool> calls;
    p->ended = [&](bool eof) { calls.push_back(eof); };
    p->begin();
    ASSERT_TRUE(waitFor([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<bool>{true}) << "played to the end";
    EXPECT_TRUE(p->loaded());
    p->shutdown();
    qunsetenv("PULSE_SERVER");
}

// The end handler may drop the controller from inside the tick.
TEST_F(PlaybackTest, EndHandlerDropsThePlayer)
{
    auto p = player(film(mp4("short.mp4", 0.5)));
    ASSERT_TRUE(p);
    bool done = false;
    p->ended = [&](bool) {
        p->shutdown();
        p.reset();
        done = true;
    };
    p->begin();
    ASSERT_TRUE(waitFor([&] { return done; }));
    pump(300); // the stopped poll timer goes away without touching the dropped controller
}

TEST(PlaybackTrackTitle, Table)
{
    struct Case {
        const char *lang, *title, *external, *codec;
        const char *text, *language;
    };
    // A title is built from the language name, what remains of the given title, and the codec in
    // capitals. In the first row "English" is taken out of "English SDH", which leaves "SDH"; in
    // the last row the separators around "5.1" go as well. A title or a file name can refine the
    // language: "chi" with 简体中文 becomes zh-Hans, and ".big5." gives zh-Hant. Codes such as "ger"
    // stay as they are, and with nothing to go on the track id 7 makes the title.
    const Case cases[] = {
        {"eng", "English SDH", "", "subrip", "English · SDH · SUBRIP", "en"},
        {"eng", "English", "", "subrip", "English · SUBRIP", "en"},
        {"", "", "", "", "轨道 7", ""},
        {"chi", "简体中文", "", "ass", "简体中文 · ASS", "zh-Hans"},
        {"chi", "", "", "aac", "中文 · AAC", "zh"},
        {"", "", "/subs/Movie.2019.chs.srt", "subrip", "简体中文 · SUBRIP", "zh-Hans"},
        {"", "Director's cut", "/subs/movie.big5.srt", "subrip", "繁體中文 · Director's cut · SUBRIP", "zh-Hant"},
        {"ger", "", "", "ac3", "德语 · AC3", "ger"},
        {"fre", "Commentaire", "", "opus", "法语 · Commentaire · OPUS", "fre"},
        {"qaa", "Extra", "", "aac", "qaa · Extra · AAC", "qaa"},
        {"", "Music only", "", "flac", "Music only · FLAC", ""},
        {"eng", "English · 5.1 ·", "", "eac3", "English · 5.1 · EAC3", "en"},
    };
    for (const Case &c : cases) {
        const Track t = Playback::makeTrack(7, "sub", c.lang, QString::fromUtf8(c.title), c.external, c.codec);
        EXPECT_EQ(t.title, QString::fromUtf8(c.text)) << c.lang << " / " << c.title;
        EXPECT_EQ(t.language, QString::fromUtf8(c.language)) << c.lang << " / " << c.title;
        EXPECT_EQ(t.path, c.external);
        EXPECT_EQ(t.id, 7);
    }
}

TEST_F(PlaybackTest, TracksOfARealFile)
{
    auto p = player(film(mkv()));
    ASSERT_TRUE(p);
    QSignalSpy tracks(p.get(), &Playback::tracksChanged);
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->audio() > 0; }));
    QStringList got;
    for (const Track &t : p->tracks())
        got << QStringLiteral("%1 %2 %3 [%4]").arg(t.type).arg(t.id).arg(t.title, t.language);
    const QStringList expected{
        "video 1 H264 []",
        "audio 1 English · Commentary · AAC [en]",
        "audio 2 日语 · AAC [jpn]",
        "sub 1 English · SDH · SUBRIP [en]",
        "sub 2 简体中文 · SUBRIP [zh-Hans]",
    };
    EXPECT_EQ(got, expected);

    // The preferred languages pick the Chinese subtitle by themselves.
    EXPECT_EQ(p->subtitle(), 2);
    EXPECT_EQ(p->audio(), 1);
    // Switching the subtitle shows at the next tick and rebuilds the list.
    const int before = tracks.count();
    p->set("sid", "1");
    ASSERT_TRUE(waitFor([&] { p->update(); return p->subtitle() == 1; }));
    EXPECT_GT(tracks.count(), before);
    p->set("aid", "2");
    ASSERT_TRUE(waitFor([&] { p->update(); return p->audio() == 2; }));
    p->shutdown();
}

// The film's own subtitle file in Subs/ is added and selected at load.
TEST_F(PlaybackTest, OwnSubtitleFile)
{
    // Long enough that a starved machine never sees it end (an ended film lists no
    // tracks) before reading its tracks.
    const Film f = film(mp4("own.mp4", 30));
    writeFile(f.localSub().path(), "1\n00:00:00,000 --> 00:00:01,500\n你好\n");
    auto p = player(f);
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] {
        p->update();
        return std::any_of(p->tracks().begin(), p->tracks().end(), [](const Track &t) { return !t.path.isEmpty(); });
    }));
    const auto found = std::find_if(p->tracks().begin(), p->tracks().end(), [](const Track &t) { return t.type == "sub"; });
    ASSERT_NE(found, p->tracks().end());
    // A copy: the next poll may replace the track list the iterator points into.
    const Track own = *found;
    EXPECT_EQ(own.path, f.localSub().path());
    EXPECT_TRUE(waitFor([&] { p->update(); return p->subtitle() == own.id; }));
    p->shutdown();
}

TEST_F(PlaybackTest, StartsPlayingAtLoadAndResumes)
{
    auto p = player(film(mp4("long.mp4", 6)), 0, 3.0);
    ASSERT_TRUE(p);
    QSignalSpy positions(p.get(), &Playback::positionChanged);
    p->begin();
    // Waits for a position above 0, so that the comparison below sees a reported position and not
    // the initial 0. Ignoring the resume point would show as a value close to 0, while 2.9 leaves
    // room for the frame nearest to 3.0.
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->position() > 0; }));
    EXPECT_GE(p->position(), 2.9) << "resume starts at its position";
    EXPECT_EQ(p->get("pause"), "no") << "the file load starts playback";
    EXPECT_TRUE(p->activity());
    EXPECT_NEAR(p->duration(), 6, 0.2);
    // Paused before the load: it stays paused.
    auto q = player(film(mp4("long.mp4", 6)));
    // "pause" is already "yes" before the load, so this toggle cannot simply flip the property. It
    // has to be remembered as a wish to stay paused, or the load would start playback as it did
    // for `p`.
    q->toggle();
    q->begin();
    ASSERT_TRUE(waitFor([&] { q->update(); return q->loaded(); }));
    EXPECT_EQ(q->get("pause"), "yes");
    EXPECT_FALSE(q->activity());
    q->toggle();
    EXPECT_EQ(q->get("pause"), "no");
    EXPECT_TRUE(q->activity());
    p->shutdown();
    q->shutdown();
}

TEST_F(PlaybackTest, BarsHideOnlyWhilePlaying)
{
    auto p = player(film(mp4("long.mp4", 6)));
    p->begin();
    // A busy machine can take longer to load than the bars stay up: the motion
    // stays fresh while it loads.
    ASSERT_TRUE(waitFor([&] {
        p->setLastMotion(Playback::Clock::now());
        p->update();
        return p->loaded();
    }));
    p->update();
    EXPECT_TRUE(p->controls()) << "fresh activity";
    p->setLastMotion(Playback::Clock::now() - std::chrono::milliseconds(3100));
    p->update();
    EXPECT_FALSE(p->controls());
    p->show();
    EXPECT_TRUE(p->controls());
    p->toggle(); // paused
    p->setLastMotion(Playback::Clock::now() - std::chrono::seconds(60));
    p->update();
    EXPECT_TRUE(p->controls()) << "never hidden while paused";
    p->shutdown();
}

TEST_F(PlaybackTest, SeekClampsAndOffsetsStayOnTheGrid)
{
    auto p = player(film(mp4("long.mp4", 6)));
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->duration() > 0; }));
    // The position is read with no update() in between, so seek() has to clamp the target and
    // store it itself: 100 becomes the duration of about 6 s, and -5 becomes 0.
    p->seek(100);
    EXPECT_EQ(p->position(), p->duration());
    p->seek(-5);
    EXPECT_EQ(p->position(), 0);
    // Adding 0.1 three times in doubles gives 0.30000000000000004, and 0.3 - 0.1 gives
    // 0.19999999999999998. The exact comparisons with 0.3 and 0.2 hold only if each step is
    // rounded back to a tenth before it is stored and sent to libmpv.
    p->offset(0.1);
    p->offset(0.1);
    p->offset(0.1);
    EXPECT_EQ(p->subAdjust(), 0.3);
    EXPECT_EQ(p->get("sub-delay").toDouble(), 0.3);
    p->offset(-0.1);
    EXPECT_EQ(p->subAdjust(), 0.2);
    p->shutdown();
}

// A cloud film whose download is not complete needs the drive controller: with
// the stand-in there is no job, and no player is made.
TEST_F(PlaybackTest, CloudFilmWithoutDriveFailsCleanly)
{
    Film f;
    f.url = *Url::parse("pelluquark://" + key("own|fid|100") + "/a.mkv");
    f.cloud = QMedia{"fid", 100, "a.mkv", std::nullopt, "0", std::nullopt, std::nullopt};
    EXPECT_EQ(player(f), nullptr);
    EXPECT_TRUE(fixtures::joined());
}

// A finished download plays its local file: cache options, no job, no protocol.
TEST_F(PlaybackTest, FinishedCloudDownloadPlaysItsFile)
{
    const QByteArray bytes = readFile(mp4());
    // The size is the real byte count of the clip, so the file written on the next line makes
    // complete() true.
    QMedia media{"fid", bytes.size(), "a.mp4", std::nullopt, "0", std::nullopt, std::nullopt};
    writeFile(media.file().path(), bytes);
    ASSERT_TRUE(media.complete());
    Film f;
    f.url = *Url::parse("pelluquark://" + key("own|fid|1") + "/a.mp4");
    f.cloud = media;
    auto p = player(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->job(), nullptr);
    // The cache options follow from the film being a cloud film, not from having a job, so they
    // are set here too.
    EXPECT_EQ(p->get("cache"), "yes");
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    // The core was given the local path. A film that streams through its job reports the
    // pelluquark address here instead.
    EXPECT_EQ(p->get("path"), media.file().path());
    p->shutdown();
}

namespace {

// A stand-in download job that serves a whole file through the stream callbacks,
// and counts the reads that reach it after it was released.
struct FakeJob {
    QByteArray bytes;
    // Atomic because libmpv calls the read callback on a thread of its own, while the last release
    // of the job may happen on another.
    std::atomic<bool> alive{true};
    ~FakeJob() { alive = false; }
};

// The state of one opened stream. Each open gets its own offset, so two streams on the same job do
// not move each other, and the job is only pointed to, not owned.
struct Reader {
    FakeJob *job; // a read after the job was freed is a use-after-free ASan reports
    int64_t at = 0;
};

class FakeCloud final : public PlaybackCloud {
public:
    std::shared_ptr<FakeJob> job;
    bool refuse = false;
    int starts = 0;
    std::shared_ptr<QJob> start(const QMedia &, bool playback, const std::shared_ptr<const DownloadRequest> &) override
    {
        ++starts;
        EXPECT_TRUE(playback);
        // QJob is opaque here: the fake hands its own object through the alias.
        return std::shared_ptr<QJob>(job, reinterpret_cast<QJob *>(job.get()));
    }
    // The pointer handed to libmpv as user data is really the FakeJob's address under the QJob
    // type, and open() casts it back. libmpv takes no share in the job, so the player must hold
    // its shared_ptr until the core is destroyed.
    bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &j) override
    {
        if (refuse)
            return false;
        // Like the real protocol: the job itself, kept alive by the player.
        return mpv_stream_cb_add_ro(handle, "pelluquark", j.get(), &open) >= 0;
    }
    static int open(void *data, char *, mpv_stream_cb_info *info)
    {
        // The cookie is what libmpv passes to the other callbacks of this stream. It is allocated
        // per open and deleted in close_fn.
        info->cookie = new Reader{static_cast<FakeJob *>(data), 0};
        info->read_fn = [](void *c, char *buf, uint64_t n) -> int64_t {
            auto *r = static_cast<Reader *>(c);
            EXPECT_TRUE(r->job->alive.load());
            const int64_t left = r->job->bytes.size() - r->at;
            // Hands out at most what is left. With 1000 bytes, an offset of 900 and a request for
            // 4096, this copies 100; the next read finds 0 left and returns 0, which libmpv takes
            // as the end of the file.
            const int64_t k = std::min<int64_t>(left, int64_t(n));
            memcpy(buf, r->job->bytes.constData() + r->at, size_t(k));
            r->at += k;
            return k;
        };
        info->seek_fn = [](void *c, int64_t at) -> int64_t { return static_cast<Reader *>(c)->at = at; };
        info->size_fn = [](void *c) -> int64_t { return static_cast<Reader *>(c)->job->bytes.size(); };
        info->close_fn = [](void *c) { delete static_cast<Reader *>(c); };
        return 0;
    }
};

} // namespace

TEST_F(PlaybackTest, CloudFilmStreamsThroughItsJob)
{
    FakeCloud cloud;
    cloud.job = std::make_shared<FakeJob>();
    // Long enough that a starved machine never sees it end before reading its position.
    cloud.job->bytes = readFile(mp4("streamed.mp4", 30));
    std::weak_ptr<FakeJob> watch = cloud.job;
    setPlaybackCloud(&cloud);

    Film f;
    f.url = *Url::parse("pelluquark://" + key("own|streamed|1") + "/a.mp4");
    f.cloud = QMedia{"streamed", cloud.job->bytes.size(), "a.mp4", std::nullopt, "0", std::nullopt, std::nullopt};
    auto p = player(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(cloud.starts, 1);
    EXPECT_NE(p->job(), nullptr);
    cloud.job.reset(); // the player's hold alone keeps it now
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->position() > 0.2; }));
    EXPECT_EQ(p->get("path"), f.url.string());
    p->shutdown();
    p.reset();
    EXPECT_TRUE(fixtures::joined());
    EXPECT_TRUE(watch.expired()) << "released once the core is gone";

    cloud.refuse = true;
    cloud.job = std::make_shared<FakeJob>();
    EXPECT_EQ(player(f), nullptr) << "a refused protocol makes no player";
    setPlaybackCloud(nullptr);
}
