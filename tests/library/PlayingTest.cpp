// Opening and playing against a scripted player: the steps of play() in their
// order, resume positions, cloud films, the end handler (queue, next episode,
// failures, early ends, stale reports), open() with mixed lists, subtitles and
// the open panels.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "platform/PrefStore.h"

#include <QJsonValue>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// One log shared by the fakes, so that the order of the steps shows.
using Log = std::shared_ptr<QStringList>;

class ScriptedPlayer final : public PlaybackControl {
public:
    ScriptedPlayer(Film film, double delay, double resume, std::shared_ptr<const DownloadRequest> initial, Log log)
        : delay(delay), resume(resume), initial(std::move(initial)), film_(std::move(film)), log_(std::move(log))
    {
    }
    const Film &film() const override { return film_; }
    bool loaded() const override { return isLoaded; }
    double position() const override { return at; }
    double duration() const override { return length; }
    bool paused() const override { return false; }
    void sync(double) override {}
    void shutdown() override
    {
        ++shutdowns;
        log_->append("shutdown " + film_.url.lastPathComponent());
    }
    void setEnded(std::function<void(bool)> handler) override { ended = std::move(handler); }
    void begin() override {}
    void attach(const QString &subtitle) override { attached.append(subtitle); }
    std::optional<QString> issue() const override { return issueText; }
    bool streamFailed() const override { return readFailed; }

    // What libmpv's end event would report, through the installed handler.
    void end(bool done)
    {
        ASSERT_TRUE(ended) << "play() installs the end handler";
        const auto handler = ended;
        handler(done);
    }

    const double delay, resume;
    const std::shared_ptr<const DownloadRequest> initial;
    bool isLoaded = true;
    double at = 0;
    double length = 0;
    std::optional<QString> issueText;
    bool readFailed = false;
    std::function<void(bool)> ended;
    QStringList attached;
    int shutdowns = 0;

private:
    Film film_;
    Log log_;
};

class LoggingDrive final : public DriveService {
public:
    explicit LoggingDrive(Log log) : log_(std::move(log)) {}
    bool pauseJob(const QString &) override { return false; }
    void cancel() override {}
    void stopWaiting() override { log_->append("stopWaiting"); }
    bool needsRequest(const QMedia &media) override { return media.share.has_value() || !jobRunning; }
    void prepare(const Film &film, bool play, bool fromStart) override
    {
        log_->append("prepare");
        prepared.append({film, play, fromStart});
    }
    void open(const std::optional<QString> &link) override { opened.append(link.value_or("<own>")); }

    struct Prepared {
        Film film;
        bool play, fromStart;
    };
    bool jobRunning = false;
    QVector<Prepared> prepared;
    QStringList opened;

private:
    Log log_;
};

class LoggingUpdates final : public UpdateService {
public:
    explicit LoggingUpdates(Log log) : log_(std::move(log)) {}
    void whenIdle() override { log_->append("tick"); }

private:
    Log log_;
};

struct Rig {
    Harness h;
    Log log = std::make_shared<QStringList>();
    std::shared_ptr<LoggingDrive> drive = std::make_shared<LoggingDrive>(log);
    QVector<std::shared_ptr<ScriptedPlayer>> made;
    bool refuse = false;
    std::unique_ptr<Library> lib;

    explicit Rig(const CollectionData &start = {}, std::function<std::optional<QVector<Film>>(const Url &)> scan = {})
    {
        if (!(start == CollectionData{}))
            writeFile(libraryFile(), encodeCollection(start));
        h.scan = std::move(scan);
        LibraryServices s = h.services();
        s.drive = drive;
        s.updates = std::make_shared<LoggingUpdates>(log);
        s.makePlayer = [this](const Film &film, double delay, double resume,
                              std::shared_ptr<const DownloadRequest> initial) -> std::shared_ptr<PlaybackControl> {
            log->append("make " + film.url.lastPathComponent());
            EXPECT_FALSE(lib->info()) << "the detail sheet closes before the player is made";
            if (refuse)
                return nullptr;
            auto p = std::make_shared<ScriptedPlayer>(film, delay, resume, std::move(initial), log);
            made.append(p);
            return p;
        };
        lib = std::make_unique<Library>(s);
    }
    ScriptedPlayer &current()
    {
        EXPECT_TRUE(lib->player());
        return *static_cast<ScriptedPlayer *>(lib->player().get());
    }
    const Film *film(const Url &url) const
    {
        const auto i = lib->index(url);
        return i ? &lib->db().titles[*i] : nullptr;
    }
};

QString dir() { return scratchDir() + QStringLiteral("/films"); }
Url at(const QString &name) { return Url::fromPath(dir() + "/" + name); }

Film stored(const QString &name, double position = 0, bool watched = false)
{
    Film f = filmAt(dir() + "/" + name);
    f.position = position;
    f.watched = watched;
    f.recent = 600000000;
    return f;
}

QString failureText(const Film &f) { return "无法播放「" + f.title() + "」，请检查文件、网络或视频输出。"; }

void setAutoNext(bool on) { ASSERT_TRUE(Preferences::store().set(QStringLiteral("autoNext"), QJsonValue(on))); }

} // namespace

// play() in the Part's order: stop waiting, stop (and record) the old player,
// tick, close the sheet, make the player, hand it over.
TEST(LibraryPlay, StepsInOrder)
{
    Rig r(catalogOf({stored("A.mkv"), stored("B.mkv", 125.5)}));
    r.h.output->value = Output{3, QStringLiteral("Out"), 4800, 48000};
    r.lib->tick(); // the library takes the new device
    r.lib->play(at("A.mkv"));
    ScriptedPlayer &a = r.current();
    a.at = 40;
    a.length = 100;
    r.lib->setInfo(*r.film(at("B.mkv")));
    r.log->clear();

    r.lib->play(at("B.mkv"));
    EXPECT_EQ(*r.log, (QStringList{"stopWaiting", "shutdown A.mkv", "tick", "make B.mkv"}));
    EXPECT_EQ(r.film(at("A.mkv"))->position, 40) << "the old film's progress is written";
    EXPECT_FALSE(r.film(at("A.mkv"))->watched);
    EXPECT_FALSE(r.lib->info());
    ScriptedPlayer &b = r.current();
    EXPECT_EQ(b.resume, 125.5);
    EXPECT_DOUBLE_EQ(b.delay, 0.1);
    EXPECT_EQ(r.lib->active(), at("B.mkv"));
    EXPECT_FALSE(r.lib->checkpoint());
    EXPECT_EQ(a.shutdowns, 1);
}

TEST(LibraryPlay, ResumePositions)
{
    struct Case {
        const char *name;
        Film film;
        bool fromStart;
        double resume;
    };
    const Case cases[] = {
        {"stored position", stored("a.mkv", 125.5), false, 125.5},
        {"from the start", stored("a.mkv", 125.5), true, 0},
        {"watched", stored("a.mkv", 125.5, true), false, 0},
        {"zero", stored("a.mkv", 0), false, 0},
        {"negative", stored("a.mkv", -3), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(libraryFile());
        Rig r(catalogOf({c.film}));
        r.lib->play(c.film.url, c.fromStart);
        ASSERT_EQ(r.made.size(), 1);
        EXPECT_EQ(r.made[0]->resume, c.resume);
    }

    // Not stored (NaN cannot be written), but a catalog in memory may hold it.
    QFile::remove(libraryFile());
    Rig r(catalogOf({stored("a.mkv", 1)}));
    r.lib->edit(at("a.mkv"), [](Film &f) { f.position = std::nan(""); });
    r.lib->play(at("a.mkv"));
    ASSERT_EQ(r.made.size(), 1);
    EXPECT_EQ(r.made[0]->resume, 0);
}

// A watched film played again starts at 0 and its first checkpoint makes it
// unwatched; a film from outside the catalog enters at its first checkpoint.
TEST(LibraryPlay, WatchedAgainAndFromOutside)
{
    Rig r(catalogOf({stored("seen.mkv", 0, true)}));
    r.lib->play(at("seen.mkv"));
    r.current().at = 3;
    r.lib->tick();
    EXPECT_FALSE(r.film(at("seen.mkv"))->watched);
    EXPECT_EQ(r.film(at("seen.mkv"))->position, 3);

    r.lib->play(at("outside.mkv"));
    EXPECT_FALSE(r.film(at("outside.mkv"))) << "not added by play itself";
    EXPECT_EQ(r.current().film().added, *r.h.clock);
    r.current().at = 1;
    r.lib->tick();
    ASSERT_TRUE(r.film(at("outside.mkv")));
    EXPECT_FALSE(r.film(at("outside.mkv"))->source);
}

TEST(LibraryPlay, PlayerThatCannotBeMade)
{
    Rig r(catalogOf({stored("A.mkv"), stored("B.mkv")}));
    r.lib->play(at("A.mkv"));
    r.current().at = 12;
    r.refuse = true;
    r.lib->play(at("B.mkv"));
    EXPECT_EQ(r.lib->message(), QStringLiteral("无法启动播放引擎"));
    EXPECT_FALSE(r.lib->player());
    EXPECT_FALSE(r.lib->active());
    EXPECT_EQ(r.film(at("A.mkv"))->position, 12) << "the previous film was stopped and recorded";
}

// libmpv opens cameras, splices and descriptors by URL: only films' schemes may
// reach it, and anything else is the failure of that film.
TEST(LibraryPlay, OnlyFilmSchemesReachThePlayer)
{
    struct Case {
        const char *url;
        bool plays;
    };
    const Case cases[] = {
        {"file:///films/a.mkv", true},
        {"file://localhost/films/a.mkv", true},
        {"http://example.com/a.mp4", true},
        {"https://example.com/a.mp4", true},
        {"ftp://example.com/a.mp4", true},
        {"HTTPS://example.com/b.mp4", true},
        {"av://v4l2:/dev/video0", false},
        {"lavf://http://example.com/a.mp4", false},
        {"fd://3", false},
        {"fdclose://3", false},
        {"edl://%2Fetc%2Fpasswd", false},
        {"ytdl://example.com/a", false},
        {"file:relative/a.mkv", false},
        {"file://otherhost/films/a.mkv", false},
        {"memory://abc", false},
        {"smb://server/share/a.mkv", false},
        {"http:/a.mp4", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const Url url = *Url::parse(QString::fromLatin1(c.url));
        EXPECT_EQ(loadable(url), c.plays);
        QFile::remove(libraryFile());
        Rig r;
        r.lib->setQueue({at("next.mkv")});
        r.lib->open({url});
        EXPECT_EQ(r.made.size(), c.plays ? 1 : 0);
        if (!c.plays) {
            Film f;
            f.url = url;
            EXPECT_EQ(r.lib->message(), failureText(f));
            EXPECT_FALSE(r.lib->player());
        }
    }
}

TEST(LibraryPlay, CloudFilms)
{
    Film shared = cloudFilm("shared.mkv", "f1");
    shared.cloud->share = QStringLiteral("code");
    const Film own = cloudFilm("own.mkv", "f2");
    Rig r(catalogOf({stored("A.mkv"), shared, own}));

    // Still in a share: the drive controller takes over, nothing plays.
    r.lib->play(at("A.mkv"));
    r.lib->setInfo(shared);
    r.log->clear();
    r.lib->play(shared.url, true);
    EXPECT_EQ(*r.log, (QStringList{"stopWaiting", "shutdown A.mkv", "tick", "prepare"}));
    ASSERT_EQ(r.drive->prepared.size(), 1);
    EXPECT_EQ(r.drive->prepared[0].film, shared);
    EXPECT_TRUE(r.drive->prepared[0].play);
    EXPECT_TRUE(r.drive->prepared[0].fromStart);
    EXPECT_FALSE(r.lib->player());
    EXPECT_FALSE(r.lib->info());
    EXPECT_EQ(r.made.size(), 1);

    // Prepared: the controller calls play again with its request.
    // The request is opaque here: any object stands in for it.
    const auto owner = std::make_shared<int>(1);
    const auto request = std::shared_ptr<const DownloadRequest>(owner, reinterpret_cast<const DownloadRequest *>(owner.get()));
    r.lib->play(shared.url, true, request);
    ASSERT_EQ(r.made.size(), 2);
    EXPECT_EQ(r.made[1]->initial, request);
    EXPECT_EQ(r.drive->prepared.size(), 1);

    // In the own drive with its download running: plays at once.
    r.drive->jobRunning = true;
    r.lib->play(own.url);
    EXPECT_EQ(r.made.size(), 3);
    EXPECT_EQ(r.drive->prepared.size(), 1);
}

// The end of file: the queue first, then the next episode (autoNext), failures
// keep the queue and say why.
TEST(LibraryEnd, QueueThenWatched)
{
    Rig r(catalogOf({stored("A.mkv", 50), stored("B.mkv", 125.5), stored("C.mkv", 7)}));
    r.lib->open({at("A.mkv"), at("B.mkv"), at("C.mkv")});
    EXPECT_EQ(r.lib->queue(), (QVector<Url>{at("B.mkv"), at("C.mkv")}));
    ScriptedPlayer &a = r.current();
    EXPECT_EQ(a.resume, 50);
    a.at = 1799.9;
    a.length = 1800;

    a.end(true);
    EXPECT_TRUE(r.film(at("A.mkv"))->watched);
    EXPECT_EQ(r.film(at("A.mkv"))->position, 0);
    EXPECT_EQ(r.film(at("A.mkv"))->duration, 1800);
    ASSERT_EQ(r.made.size(), 2);
    EXPECT_EQ(r.made[1]->film().url, at("B.mkv"));
    EXPECT_EQ(r.made[1]->resume, 125.5) << "a queued file resumes";
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("C.mkv")});
    EXPECT_EQ(a.shutdowns, 1);
    EXPECT_FALSE(r.lib->message());
}

TEST(LibraryEnd, NextEpisodeFollowsWhenAutoNextIsOn)
{
    writeFile(dir() + "/Show S01E01.mkv");
    writeFile(dir() + "/Show S01E02.mkv");
    for (const bool autoNext : {true, false}) {
        SCOPED_TRACE(autoNext ? "autoNext on" : "autoNext off");
        setAutoNext(autoNext);
        QFile::remove(libraryFile());
        Film next = stored("Show S01E02.mkv", 300);
        Rig r(catalogOf({next}));
        r.lib->open({at("Show S01E01.mkv")});
        ASSERT_TRUE(waitUntil([&] { return r.lib->nextEpisode().has_value(); }));
        EXPECT_EQ(r.lib->nextEpisode()->url, at("Show S01E02.mkv"));
        r.current().at = 10;
        r.current().length = 10;
        r.current().end(true);
        if (autoNext) {
            ASSERT_EQ(r.made.size(), 2);
            EXPECT_EQ(r.made[1]->film().url, at("Show S01E02.mkv"));
            EXPECT_EQ(r.made[1]->resume, 0) << "the next episode plays from its start";
        } else {
            EXPECT_EQ(r.made.size(), 1);
            EXPECT_FALSE(r.lib->player()) << "the library shows again";
        }
    }
}

TEST(LibraryEnd, Failures)
{
    struct Case {
        const char *name;
        bool done;          // what the player reports
        double at, length;  // where it stopped
        std::optional<QString> issue;
        bool readFailed;
        bool failure;       // the failure path is taken
    };
    const Case cases[] = {
        {"error", false, 30, 1800, std::nullopt, false, true},
        {"error with a job issue", false, 30, 1800, QStringLiteral("下载中断"), false, true},
        {"empty issue text", false, 30, 1800, QString(), false, true},
        {"end half-way (a broken read)", true, 900, 1800, std::nullopt, false, true},
        {"end 11 s short of 200 s", true, 189, 200, std::nullopt, false, true},
        {"end at the end", true, 1799.9, 1800, std::nullopt, false, false},
        {"estimated length 3 % off", true, 1746, 1800, std::nullopt, false, false},
        {"short film, 9 s missing", true, 11, 20, std::nullopt, false, false},
        {"unknown length", true, 5, 0, std::nullopt, false, false},
        {"a failed stream read", true, 1799.9, 1800, QStringLiteral("读取失败"), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(libraryFile());
        Rig r(catalogOf({stored("A.mkv"), stored("B.mkv")}));
        r.lib->open({at("A.mkv"), at("B.mkv")});
        ScriptedPlayer &a = r.current();
        a.at = c.at;
        a.length = c.length;
        a.issueText = c.issue;
        a.readFailed = c.readFailed;
        a.end(c.done);
        EXPECT_EQ(a.shutdowns, 1);
        const Film &f = *r.film(at("A.mkv"));
        if (c.failure) {
            EXPECT_EQ(r.lib->message(), c.issue && !c.issue->isEmpty() ? *c.issue : failureText(f));
            EXPECT_FALSE(f.watched);
            EXPECT_EQ(f.position, c.at) << "the progress reached is written";
            EXPECT_EQ(r.lib->queue(), QVector<Url>{at("B.mkv")}) << "the queue is left for the user";
            EXPECT_EQ(r.made.size(), 1);
            EXPECT_FALSE(r.lib->player());
        } else {
            EXPECT_FALSE(r.lib->message());
            EXPECT_TRUE(f.watched);
            EXPECT_EQ(r.made.size(), 2);
        }
    }
}

TEST(LibraryEnd, FailureOfAFilmNeverLoadedWritesNothing)
{
    Rig r;
    r.lib->play(at("never.mkv"));
    r.current().isLoaded = false;
    r.current().end(false);
    EXPECT_TRUE(r.lib->db().titles.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
    EXPECT_TRUE(r.lib->message());
}

// A late end report of a player that is no longer current changes nothing; the
// handler keeps neither the player nor the library alive.
TEST(LibraryEnd, StaleReportsAreIgnored)
{
    Rig r(catalogOf({stored("A.mkv"), stored("B.mkv"), stored("C.mkv")}));
    r.lib->play(at("A.mkv"));
    std::shared_ptr<ScriptedPlayer> a = r.made[0];
    a->at = 20;
    r.lib->setQueue({at("C.mkv")});
    r.lib->play(at("B.mkv"));
    r.current().at = 5;

    a->end(true);
    a->end(false);
    EXPECT_EQ(r.lib->player(), r.made[1]) << "B plays on";
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("C.mkv")});
    EXPECT_FALSE(r.film(at("A.mkv"))->watched);
    EXPECT_FALSE(r.lib->message());
    EXPECT_EQ(r.made.size(), 2);

    // After stop() no player is current: its end is ignored too.
    r.lib->stop();
    r.made[1]->end(true);
    EXPECT_FALSE(r.film(at("B.mkv"))->watched);
    EXPECT_EQ(r.made.size(), 2);

    // Nothing but our own references hold the players.
    std::weak_ptr<ScriptedPlayer> watchA = a, watchB = r.made[1];
    a.reset();
    r.made.clear();
    EXPECT_TRUE(watchA.expired());
    EXPECT_TRUE(watchB.expired());

    // A report after the library went away.
    r.lib->play(at("C.mkv"));
    std::shared_ptr<ScriptedPlayer> c = r.made[0];
    r.lib.reset();
    c->end(true); // no crash, nothing to do
}

TEST(LibraryOpen, AShareLinkTakesPrecedence)
{
    const QString link = QStringLiteral("https://pan.quark.cn/s/abc123?pwd=x1");
    for (int position = 0; position < 3; ++position) {
        SCOPED_TRACE(position);
        Rig r;
        r.lib->setQueue({at("old.mkv")});
        QVector<Url> urls{at("A.mkv"), at("B.mkv")};
        urls.insert(position, *Url::parse(link));
        r.lib->open(urls);
        EXPECT_EQ(r.drive->opened, QStringList{link});
        EXPECT_TRUE(r.made.isEmpty());
        EXPECT_EQ(r.lib->queue(), QVector<Url>{at("old.mkv")});
    }
    // The host alone, or another path, is no share link.
    EXPECT_FALSE(isShareLink(*Url::parse("https://pan.quark.cn/list")));
    EXPECT_FALSE(isShareLink(*Url::parse("https://evil.example/s/abc")));
    EXPECT_FALSE(isShareLink(*Url::parse("https://pan.quark.cn.evil.example/s/abc")));
}

// A folder, two films and a subtitle: the scan starts, B waits in the queue, A
// plays, and the subtitle belongs to A (not to the player play() stopped).
TEST(LibraryOpen, FolderFilmsAndASubtitle)
{
    // The scan waits for the test, so it is still running when looked at.
    auto scan = std::make_shared<ControlledScan>();
    Rig r(catalogOf({stored("X.mkv")}), [scan](const Url &root) { return (*scan)(root); });
    r.lib->play(at("X.mkv"));
    ScriptedPlayer &x = r.current();
    const Url folder = folderUrl(scratchDir() + "/media");
    const Url sub = Url::fromPath(dir() + "/A.zh.SRT");
    r.lib->open({folder, at("A.mkv"), sub, at("B.mkv")});
    EXPECT_TRUE(r.lib->scanning().contains(folder));
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("B.mkv")});
    ScriptedPlayer &a = r.current();
    EXPECT_EQ(a.film().url, at("A.mkv"));
    EXPECT_EQ(a.attached, QStringList{sub.path()});
    EXPECT_TRUE(x.attached.isEmpty());
    EXPECT_FALSE(r.lib->message());
    scan->answer(folder, QVector<Film>{});
    scan->release();
    EXPECT_TRUE(waitUntil([&] { return r.lib->scanning().isEmpty(); }));
}

TEST(LibraryOpen, OneFilmEmptiesTheQueueAndNothingToPlayKeepsIt)
{
    Rig r;
    r.lib->setQueue({at("Q1.mkv"), at("Q2.mkv")});
    r.lib->open({at("only.mkv")});
    EXPECT_TRUE(r.lib->queue().isEmpty());

    r.lib->setQueue({at("Q1.mkv")});
    const Url sub = Url::fromPath(dir() + "/only.ass");
    r.lib->open({sub});
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("Q1.mkv")});
    EXPECT_EQ(r.made.size(), 1);
    EXPECT_EQ(r.made[0]->attached, QStringList{sub.path()}) << "a subtitle alone goes to the player running now";

    r.lib->stop();
    r.lib->open({sub});
    EXPECT_EQ(r.lib->message(), QStringLiteral("请先播放影片，再添加字幕。"));
    r.lib->setMessage(std::nullopt);
    const Url folder = folderUrl(scratchDir() + "/none");
    r.lib->open({folder});
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("Q1.mkv")});
    EXPECT_EQ(r.made.size(), 1);
    waitUntil([&] { return r.lib->scanning().isEmpty(); });
}

TEST(LibraryOpen, SubtitleLinksAndUnsafeSubtitles)
{
    Rig r;
    r.lib->play(at("A.mkv"));
    r.lib->attach(*Url::parse("https://example.com/subs/a.srt"));
    r.lib->attach(*Url::parse("av://lavfi:nullsrc/a.srt"));
    EXPECT_EQ(r.current().attached, QStringList{"https://example.com/subs/a.srt"});
    EXPECT_EQ(r.lib->message(), QStringLiteral("无法加载字幕「a.srt」。"));
}

TEST(LibrarySelect, PanelsAndWhereTheirChoiceGoes)
{
    auto scan = std::make_shared<ControlledScan>();
    Rig r({}, [scan](const Url &root) { return (*scan)(root); });
    auto &picker = *r.h.picker;

    // Files to open.
    picker.answers.push_back({at("A.mkv"), at("B.mkv")});
    r.lib->select();
    ASSERT_EQ(picker.requests.size(), 1);
    EXPECT_FALSE(picker.requests[0].folders);
    EXPECT_TRUE(picker.requests[0].multiple);
    EXPECT_EQ(picker.requests[0].prompt, QStringLiteral("打开"));
    EXPECT_EQ(picker.requests[0].extensions.size(), 21);
    EXPECT_TRUE(picker.requests[0].extensions.contains("mkv"));
    EXPECT_EQ(r.lib->queue(), QVector<Url>{at("B.mkv")});
    EXPECT_EQ(r.made.size(), 1);

    // Files to import only: nothing plays.
    picker.answers.push_back({at("C.mkv")});
    r.lib->select(false, true);
    EXPECT_EQ(picker.requests[1].prompt, QStringLiteral("导入影片"));
    EXPECT_TRUE(r.film(at("C.mkv")));
    EXPECT_EQ(r.made.size(), 1);

    // Folders, handed back without their slash: they are scanned as folders, one
    // named in bytes that are not UTF-8 (GBK) under its own name.
    const QString media = scratchDir() + "/media";
    writeFile(media + "/F.mkv");
    const QByteArray gbk = QFile::encodeName(scratchDir()) + "/\xB5\xE7\xD3\xB0";
    picker.answers.push_back({Url::fromPath(media), Url::fromRawPath(gbk)});
    r.lib->select(true);
    EXPECT_TRUE(picker.requests[2].folders);
    EXPECT_EQ(picker.requests[2].prompt, QStringLiteral("导入影片文件夹"));
    EXPECT_EQ(picker.requests[2].message, QStringLiteral("自动扫描所选文件夹及子文件夹。可在「设置 → 媒体来源」中管理。"));
    EXPECT_TRUE(picker.requests[2].extensions.isEmpty());
    EXPECT_TRUE(r.lib->scanning().contains(folderUrl(media)));
    EXPECT_TRUE(r.lib->scanning().contains(Url::fromRawPath(gbk + "/")));
    EXPECT_TRUE(Url::fromRawPath(gbk + "/").string().endsWith(QStringLiteral("/%B5%E7%D3%B0/")));
    scan->answer(folderUrl(media), QVector<Film>{filmAt(media + "/F.mkv", folderUrl(media))});
    scan->answer(Url::fromRawPath(gbk + "/"), QVector<Film>{});
    scan->release(2);
    ASSERT_TRUE(waitUntil([&] { return r.lib->scanning().isEmpty(); }));
    EXPECT_TRUE(r.film(Url::fromPath(media + "/F.mkv")));

    // Cancelled: nothing happens.
    const int before = r.made.size();
    r.lib->select();
    EXPECT_EQ(r.made.size(), before);

    // The subtitle panel: one file of the subtitle kinds.
    picker.answers.push_back({Url::fromPath(dir() + "/A.srt")});
    r.lib->chooseSub();
    const PickRequest &sub = picker.requests.last();
    EXPECT_FALSE(sub.multiple);
    EXPECT_FALSE(sub.folders);
    EXPECT_EQ(sub.extensions.size(), 7);
    EXPECT_TRUE(sub.prompt.isEmpty());
    EXPECT_EQ(r.current().attached, QStringList{dir() + "/A.srt"});
}

// The panel answers after the world moved on: a subtitle chosen for a film that
// no longer plays is dropped (neither the next film nor a message gets it); the
// open panel's choice, the user's own, is played whenever it comes.
TEST(LibrarySelect, ALateChoiceOnlyReachesWhatItWasAskedFor)
{
    Rig r;
    auto &picker = *r.h.picker;
    picker.hold = true;
    const Url srt = Url::fromPath(dir() + "/A.srt");

    r.lib->play(at("A.mkv"));
    ScriptedPlayer &a = r.current();
    r.lib->chooseSub();
    ASSERT_EQ(picker.held.size(), 1u);
    r.lib->play(at("B.mkv"));
    ScriptedPlayer &b = r.current();
    ASSERT_NE(&a, &b);
    picker.held[0]({srt});
    EXPECT_TRUE(a.attached.isEmpty());
    EXPECT_TRUE(b.attached.isEmpty()) << "another film's subtitle";
    EXPECT_FALSE(r.lib->message());

    r.lib->chooseSub();
    r.lib->stop(false);
    picker.held[1]({srt});
    EXPECT_FALSE(r.lib->message()) << "nothing plays, and nothing was asked of this state";

    // Asked for the film that still plays: it gets it.
    r.lib->play(at("A.mkv"));
    ScriptedPlayer &again = r.current();
    r.lib->chooseSub();
    picker.held[2]({srt});
    EXPECT_EQ(again.attached, QStringList{dir() + "/A.srt"});

    // Asked with nothing playing: the message says what to do, as before.
    r.lib->stop(false);
    r.lib->chooseSub();
    picker.held[3]({srt});
    EXPECT_EQ(r.lib->message(), QStringLiteral("请先播放影片，再添加字幕。"));

    // The open panel answered after a film started meanwhile: the choice plays.
    r.lib->setMessage(std::nullopt);
    r.lib->select();
    r.lib->play(at("A.mkv"));
    picker.held[4]({at("B.mkv")});
    EXPECT_EQ(r.current().film().url, at("B.mkv"));
}
