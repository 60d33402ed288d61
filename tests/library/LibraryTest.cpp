// The store itself: loading and the failed-load guard, saving, the tick (refresh
// windows, checkpoints, output changes), navigation and edits.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "library/Scan.h"
#include "platform/AtomicFile.h"

#include <QProcess>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// The tests match this text only as a prefix, because the error's own description follows it, so
// it has to equal the store's wording up to that point.
const QString loadFailure = QStringLiteral("片库读取失败，已保留原文件。");

QString media() { return scratchDir() + QStringLiteral("/media"); }

// A small media folder: two videos and a poster beside one of them.
Url makeMediaFolder()
{
    writeFile(media() + QStringLiteral("/Alpha.mkv"), "v");
    writeFile(media() + QStringLiteral("/Alpha.jpg"), "p");
    writeFile(media() + QStringLiteral("/Beta.mp4"), "v");
    return folderUrl(media());
}

// Reads the catalog back from disk rather than from a Library, so a test can tell what was saved
// apart from what is only in memory.
CollectionData decodeFile() { return decodeCollection(readFile(libraryFile())); }

} // namespace

TEST(LibraryStore, StartsEmptyWithoutAFileAndTheFirstSaveCreatesIt)
{
    Harness h;
    auto lib = h.make();
    EXPECT_EQ(lib->db(), CollectionData{});
    EXPECT_FALSE(lib->message());
    EXPECT_FALSE(lib->failedLoad());
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));
    EXPECT_TRUE(QFileInfo(testRoot() + "/Art").isDir());
    EXPECT_TRUE(QFileInfo(testRoot() + "/Subs").isDir());
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));

    lib->importFilms({Url::fromPath(scratchDir() + "/a.mkv")});
    ASSERT_TRUE(QFileInfo::exists(libraryFile()));
    EXPECT_EQ(decodeFile(), lib->db());
    ASSERT_EQ(lib->db().titles.size(), 1);
    // Exact equality works because the import takes its time from the harness clock, which moves
    // only when a test changes it.
    EXPECT_EQ(lib->db().titles[0].added, *h.clock);

    // A second library reads back what the first wrote.
    auto again = h.make();
    EXPECT_EQ(again->db(), lib->db());
}

// The guard: whatever the user does after a failed load, the file stays byte for
// byte as it was and the background refresh never scans.
namespace {
// One unreadable library file. `bytes` is written as the file's content, unless `directory` is
// set; then a folder takes the file's place and `bytes` is not used.
struct CorruptCase {
    // GoogleTest finds this through argument-dependent lookup and prints the case's name instead
    // of a dump of the struct's bytes.
    friend void PrintTo(const CorruptCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    QByteArray bytes;
    bool directory = false; // Library.json is a folder: reading fails
};

class LibraryFailedLoad : public testing::TestWithParam<CorruptCase> {};
} // namespace

TEST_P(LibraryFailedLoad, NeverWritesTheFileAgain)
{
    // The broken file has to be in place before h.make(), since the store loads while it is being
    // made.
    const CorruptCase &c = GetParam();
    if (c.directory)
        QDir().mkpath(libraryFile());
    else
        writeFile(libraryFile(), c.bytes);

    Harness h;
    // The count is atomic because scans can run off the test's thread, and shared so that the copy
    // held by the lambda stays valid for as long as the store keeps the function.
    auto scans = std::make_shared<std::atomic<int>>(0);
    h.scan = [scans](const Url &root) {
        ++*scans;
        return scan(root);
    };
    auto lib = h.make();
    ASSERT_TRUE(lib->failedLoad());
    ASSERT_TRUE(lib->message());
    EXPECT_TRUE(lib->message()->startsWith(loadFailure)) << lib->message()->toStdString();
    EXPECT_GT(lib->message()->size(), loadFailure.size()) << "the error's description follows the notice";
    EXPECT_EQ(lib->db(), CollectionData{});

    // Foreground rescan: the catalog in memory changes, the file does not.
    const Url root = makeMediaFolder();
    lib->rescan(root, false);
    ASSERT_TRUE(waitUntil([&] { return lib->scanning().isEmpty(); }));
    EXPECT_EQ(lib->db().roots, QVector<Url>{root});
    // Three files give two titles: the poster Alpha.jpg belongs to a video and is not a title of
    // its own.
    EXPECT_EQ(lib->db().titles.size(), 2);

    // Background refreshes never run.
    const int before = *scans;
    *h.clock += 10000;
    // The clock has jumped 10000 s, far beyond the 300 s window, and no film plays, so only the
    // failed load can hold this refresh back. The call with a window of 0 rules out elapsed time
    // in the same way.
    lib->tick();
    lib->refreshLists(0);
    // A scan started in the background would raise the count only later, so the test waits before
    // it compares.
    settle();
    EXPECT_EQ(*scans, before);

    // Imports, edits, removals, a match, a checkpoint and a stop.
    lib->importFilms({Url::fromPath(scratchDir() + "/x.mkv")});
    lib->importItems({filmAt(scratchDir() + "/Show S01E01.mkv")}, QStringLiteral("Show"), false);
    lib->edit(lib->db().titles[0].url, [](Film &f) { f.favorite = true; });
    lib->removeFilm(lib->db().titles[1]);
    auto player = std::make_shared<FakePlayer>(filmAt(scratchDir() + "/played.mkv"));
    player->at = 42;
    lib->setPlayer(player);
    lib->tick();
    lib->stop(false);
    finish(lib->match(Listing{"tt0000001", "X", std::nullopt, "movie"}, lib->db().titles[0]));
    lib->removeSource(root);
    // Covers the direct save, the deferred one and the flush that forces pending saves out, so
    // that nothing is still waiting when the file is compared.
    lib->save();
    lib->saveLater();
    lib->flushSaves();
    settle();

    // A folder has no bytes to compare; that it is still a folder shows that no save replaced it.
    if (c.directory) {
        EXPECT_TRUE(QFileInfo(libraryFile()).isDir());
    } else {
        EXPECT_EQ(readFile(libraryFile()), c.bytes);
    }
    EXPECT_TRUE(lib->message()->startsWith(loadFailure)) << "no later notice replaced it";
}

// The cases fail at different depths: JSON cut off inside an array, valid JSON without a required
// key, text where `recent` needs a number, a root that is no URL, and a path that cannot be read
// as a file at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFailedLoad,
    testing::Values(CorruptCase{"NotJson", "{\"roots\":[],\"titles\":["},
                    CorruptCase{"MissingTitles", "{\"roots\":[]}"},
                    CorruptCase{"StringDate",
                                R"({"roots":[],"titles":[{"url":"file:\/\/\/a.mkv","favorite":false,"position":0,)"
                                R"("duration":0,"watched":false,"recent":"yesterday","added":0}]})"},
                    CorruptCase{"InvalidUrl", R"({"roots":["not a url"],"titles":[]})"},
                    CorruptCase{"Folder", {}, true}),
    [](const testing::TestParamInfo<CorruptCase> &info) { return std::string(info.param.name); });

TEST(LibraryStore, AFailedSaveKeepsThePreviousFileAndTellsWhy)
{
    Harness h;
    auto lib = h.make();
    lib->importFilms({Url::fromPath(scratchDir() + "/a.mkv")});
    const QByteArray good = readFile(libraryFile());
    ASSERT_FALSE(good.isEmpty());

    // JSON has no way to write NaN, so this edit makes the encoding fail without any need for a
    // disk error.
    lib->edit(lib->db().titles[0].url, [](Film &f) { f.position = std::nan(""); });
    ASSERT_TRUE(lib->message());
    EXPECT_FALSE(lib->message()->isEmpty());
    EXPECT_FALSE(lib->message()->startsWith(loadFailure));
    EXPECT_EQ(readFile(libraryFile()), good);
    // NaN is unequal to itself, so comparing with == could not prove that the value was kept.
    EXPECT_TRUE(std::isnan(lib->db().titles[0].position)) << "the catalog in memory is unchanged";

    // The next change tries again.
    lib->setMessage(std::nullopt);
    // 7 takes the place of the NaN, so the catalog can be encoded again. The message was cleared
    // just before, so finding none afterwards means that this save reported no error.
    lib->edit(lib->db().titles[0].url, [](Film &f) { f.position = 7; });
    EXPECT_FALSE(lib->message());
    EXPECT_EQ(decodeFile().titles[0].position, 7);
}

TEST(LibraryStore, EditOfAnUnknownFilmNeitherChangesNorSaves)
{
    Harness h;
    auto lib = h.make();
    QSignalSpy spy(lib.get(), &Library::dbChanged);
    lib->edit(Url::fromPath("/nowhere.mkv"), [](Film &f) { f.favorite = true; });
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

// The 300 s background refresh of the tick and the 15 s one of the application,
// against the injected clock.
TEST(LibraryTick, RefreshesEveryThreeHundredSecondsWhileNothingPlays)
{
    const Url root = makeMediaFolder();
    // The saved catalog has a root but no titles, so the two titles found later can only have come
    // from the scan.
    writeFile(libraryFile(), encodeCollection(catalogOf({}, {root})));

    Harness h;
    // With one root in the catalog, each refresh adds exactly one to this count, which lets the
    // test count refreshes by counting scans.
    auto scans = std::make_shared<std::atomic<int>>(0);
    h.scan = [scans](const Url &r) {
        ++*scans;
        return scan(r);
    };
    auto lib = h.make();
    const double start = *h.clock;
    auto settled = [&] { return waitUntil([&] { return lib->scanning().isEmpty(); }); };

    lib->tick(); // lastRefresh starts in the distant past
    ASSERT_TRUE(settled());
    EXPECT_EQ(*scans, 1);
    EXPECT_EQ(lib->lastRefresh(), start);
    EXPECT_EQ(h.updates->calls, 1);
    EXPECT_EQ(lib->db().titles.size(), 2);

    *h.clock = start + 299.9;
    // 299.9 s after the last refresh is still inside the window, so there is no scan; the next
    // step, at exactly 300 s, does scan. The limit is therefore inclusive.
    lib->tick();
    settle();
    EXPECT_EQ(*scans, 1);
    EXPECT_EQ(h.updates->calls, 2) << "the update check is asked at every idle tick";

    *h.clock = start + 300;
    lib->tick();
    ASSERT_TRUE(settled());
    EXPECT_EQ(*scans, 2);

    // The application's 15 s refresh.
    *h.clock = start + 314;
    // Both refreshes measure from the same last refresh, which the tick moved to start + 300. At
    // start + 314 only 14 s have passed, so nothing runs; at start + 315 the full 15 s have, and
    // the third scan starts.
    lib->refreshLists(15);
    settle();
    EXPECT_EQ(*scans, 2);
    *h.clock = start + 315;
    lib->refreshLists(15);
    ASSERT_TRUE(settled());
    EXPECT_EQ(*scans, 3);

    // While a film plays the tick neither refreshes nor asks for updates.
    lib->setPlayer(std::make_shared<FakePlayer>(filmAt(media() + "/Alpha.mkv")));
    *h.clock = start + 10000;
    // Taken before the tick so the check is on the difference. By now the clock is 9685 s past the
    // last refresh, so only the player can be what keeps the tick from scanning.
    const int updates = h.updates->calls;
    lib->tick();
    settle();
    EXPECT_EQ(*scans, 3);
    EXPECT_EQ(h.updates->calls, updates);
}

TEST(LibraryTick, FifteenSecondRefreshRunsRightAfterStart)
{
    const Url root = makeMediaFolder();
    writeFile(libraryFile(), encodeCollection(catalogOf({}, {root})));
    Harness h;
    auto lib = h.make();
    // No time passes on the clock after the start, yet the 15 s window lets this through, because
    // the last refresh begins in the distant past.
    lib->refreshLists(15);
    // A scan of a small folder may be over before rescan() returns, so the proof
    // that the refresh ran is the merged result.
    ASSERT_TRUE(waitUntil([&] { return lib->db().titles.size() == 2 && lib->scanning().isEmpty(); }));
    EXPECT_EQ(lib->db().roots, QVector<Url>{root});
}

// When the tick writes a checkpoint: after a first checkpoint at 100 s, the
// player moves to `position` (paused or not).
namespace {
// One second tick after a checkpoint at 100 s. `written` says whether that tick must move the
// checkpoint, and with it the stored position, to `position`.
struct CheckpointCase {
    friend void PrintTo(const CheckpointCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    double position;
    bool paused;
    bool written;
};

class LibraryCheckpoint : public testing::TestWithParam<CheckpointCase> {};
} // namespace

TEST_P(LibraryCheckpoint, FollowsTheTenSecondAndPausedRules)
{
    const CheckpointCase &c = GetParam();
    Harness h;
    auto lib = h.make();
    const Film film = filmAt(scratchDir() + "/film.mkv");
    auto player = std::make_shared<FakePlayer>(film);
    player->at = 100;
    player->length = 3600;
    lib->setPlayer(player);

    // There is no checkpoint yet, so the first tick writes one at once and does not wait for ten
    // seconds of play.
    lib->tick();
    ASSERT_EQ(lib->checkpoint(), 100.0);
    ASSERT_EQ(lib->db().titles.size(), 1) << "a film played from outside enters at its first checkpoint";
    EXPECT_EQ(lib->db().titles[0].position, 100);
    EXPECT_EQ(lib->db().titles[0].recent, *h.clock);
    // Checkpoints are written in the background.
    lib->flushSaves();
    EXPECT_EQ(decodeFile().titles[0].position, 100);

    player->at = c.position;
    player->isPaused = c.paused;
    lib->tick();
    // The distance from 100 counts in both directions and includes ten itself: 110 and 90 are
    // written, 109.9 is not. While paused, any of the tested moves is enough, so 102 is written,
    // but an unchanged 100 is not.
    const double expected = c.written ? c.position : 100;
    EXPECT_EQ(lib->checkpoint(), expected);
    EXPECT_EQ(lib->db().titles[0].position, expected);
    // The tick only queues the write, so without the flush the file could still hold the earlier
    // position.
    lib->flushSaves();
    EXPECT_EQ(decodeFile().titles[0].position, expected);
}

// In PausedSame the expected position is 100 whether or not a checkpoint is written, so that case
// proves only that the value stays the same, not that no write took place.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryCheckpoint,
                         testing::Values(CheckpointCase{"TenSecondsOn", 110, false, true},
                                         CheckpointCase{"TenSecondsBack", 90, false, true},
                                         CheckpointCase{"NineNine", 109.9, false, false},
                                         CheckpointCase{"PausedSame", 100, true, false},
                                         CheckpointCase{"PausedAfterSeek", 102, true, true}),
                         [](const testing::TestParamInfo<CheckpointCase> &info) { return std::string(info.param.name); });

TEST(LibraryTick, NoCheckpointBeforeLoadingOrAtZero)
{
    Harness h;
    auto lib = h.make();
    auto player = std::make_shared<FakePlayer>(filmAt(scratchDir() + "/film.mkv"));
    // The two conditions are tested one at a time: first a usable position of 50 in a film that is
    // not loaded, then a loaded film at 0. Neither may create a checkpoint, a title or a file.
    player->isLoaded = false;
    player->at = 50;
    lib->setPlayer(player);
    lib->tick();
    EXPECT_FALSE(lib->checkpoint());

    player->isLoaded = true;
    player->at = 0;
    lib->tick();
    EXPECT_FALSE(lib->checkpoint());
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

TEST(LibraryTick, FollowsTheOutputDevice)
{
    Harness h;
    h.output->value = Output{1, QStringLiteral("A"), 4800, 48000};
    auto lib = h.make();
    // The device is read while the store is being made, so the first tick has nothing new to
    // report.
    EXPECT_EQ(lib->output(), h.output->value);
    QSignalSpy spy(lib.get(), &Library::outputChanged);

    lib->tick();
    EXPECT_EQ(spy.count(), 0) << "an unchanged device is not a change";

    h.output->value.frames = 9600;
    lib->tick();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(lib->output().frames, 9600u);

    auto player = std::make_shared<FakePlayer>(filmAt(scratchDir() + "/film.mkv"));
    lib->setPlayer(player);
    // The player joined after the change to 9600 frames, so this is the only change it can hear
    // of. It receives the buffer's length in seconds: 2400 frames / 48000 per second = 0.05.
    h.output->value = Output{2, QStringLiteral("B"), 2400, 48000};
    lib->tick();
    ASSERT_EQ(player->syncs.size(), 1);
    EXPECT_DOUBLE_EQ(player->syncs[0], 0.05);
}

// A film the user removes while it plays is not put back by the checkpoints that
// follow, nor by the stop; a later play of it adds it again.
TEST(LibraryTick, AFilmRemovedWhilePlayingIsNotAddedBack)
{
    Harness h;
    auto lib = h.make();
    const Film film = filmAt(scratchDir() + "/film.mkv");
    lib->importFilms({film.url});
    // A copy, not a reference: the removal below empties the list, and the film is still needed
    // afterwards to remove it and to play it again.
    const Film stored = lib->db().titles[0];

    auto player = std::make_shared<FakePlayer>(stored);
    player->at = 30;
    lib->setPlayer(player);
    lib->tick();
    ASSERT_EQ(lib->db().titles[0].position, 30);

    lib->removeFilm(stored);
    ASSERT_TRUE(lib->db().titles.isEmpty());
    player->at = 60;
    // At 60 s the player is 30 s past the checkpoint at 30, so a checkpoint is due. Only the
    // memory of the removal keeps the film out of the catalog.
    lib->tick();
    EXPECT_TRUE(lib->db().titles.isEmpty());
    lib->flushSaves();
    EXPECT_TRUE(decodeFile().titles.isEmpty());
    player->at = 75;
    // Stopping records the last position as well, so it is a second way in which the removed film
    // could return. The player must still be shut down, exactly once, and let go.
    lib->stop(false);
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_EQ(player->shutdowns, 1);
    EXPECT_FALSE(lib->player());
    EXPECT_FALSE(lib->active());

    // Played again later: it is a new play, so it enters the catalog again.
    auto again = std::make_shared<FakePlayer>(stored);
    again->at = 5;
    lib->setPlayer(again);
    lib->tick();
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_EQ(lib->db().titles[0].position, 5);
}

TEST(LibraryTick, StopWritesTheEndAndTheTestVideoIsNeverRecorded)
{
    Harness h;
    auto lib = h.make();
    const Film film = filmAt(scratchDir() + "/film.mkv");
    auto player = std::make_shared<FakePlayer>(film);
    player->at = 1200;
    player->length = 1300;
    lib->setPlayer(player);
    EXPECT_EQ(lib->active(), film.url);
    lib->setNextEpisode(filmAt(scratchDir() + "/next.mkv"));
    // No tick has run, so the stop itself has to add the film. Stopping with true marks it as
    // watched and resets the position to 0, so that it does not resume at 1200, while the length
    // of 1300 is kept.
    lib->stop(true);
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_TRUE(lib->db().titles[0].watched);
    EXPECT_EQ(lib->db().titles[0].position, 0);
    EXPECT_EQ(lib->db().titles[0].duration, 1300);
    EXPECT_FALSE(lib->checkpoint());
    EXPECT_FALSE(lib->nextEpisode());

    const Film sync = filmAt(scratchDir() + "/Sync.mp4");
    // The test video is named before its player is set. With a loaded film at 3 s and no
    // checkpoint yet, the tick would otherwise add it, as it does for any first checkpoint.
    lib->setTestVideo(sync.url);
    auto test = std::make_shared<FakePlayer>(sync);
    test->at = 3;
    lib->setPlayer(test);
    lib->tick();
    lib->stop(false);
    EXPECT_EQ(lib->db().titles.size(), 1);
}

namespace {
// One move between destinations. A `section` of nullopt must leave page and query alone, while a
// given one sets the page and clears the query. `cancels` is true where the move leaves the cloud
// page, which has to cancel and stop the drive's work once each.
struct NavigateCase {
    friend void PrintTo(const NavigateCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    Library::Destination from;
    Library::Destination to;
    std::optional<QString> section;
    bool cancels;
};

class LibraryNavigate : public testing::TestWithParam<NavigateCase> {};
} // namespace

TEST_P(LibraryNavigate, SwitchesSectionPageAndTheDrivePage)
{
    const NavigateCase &c = GetParam();
    Harness h;
    auto lib = h.make();
    lib->navigate(c.from, QStringLiteral("收藏"));
    // Set after the first navigate, because navigating with a section clears the query.
    lib->setQuery(QStringLiteral("abc"));
    // The setup has navigated too, so the counters are reset and the spy is attached only now;
    // what they show belongs to the move under test.
    h.drive->cancels = h.drive->stops = 0;
    QSignalSpy spy(lib.get(), &Library::destinationChanged);

    lib->navigate(c.to, c.section);
    EXPECT_EQ(lib->destination(), c.to);
    EXPECT_EQ(spy.count(), 1) << "observers hear of it even when it is unchanged";
    EXPECT_EQ(h.drive->cancels, c.cancels ? 1 : 0);
    EXPECT_EQ(h.drive->stops, c.cancels ? 1 : 0);
    EXPECT_EQ(lib->page(), c.section.value_or(QStringLiteral("收藏")));
    EXPECT_EQ(lib->query(), c.section ? QString() : QStringLiteral("abc"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryNavigate,
    testing::Values(
        NavigateCase{"CloudToCloud", Library::Destination::cloud, Library::Destination::cloud, std::nullopt, false},
        NavigateCase{"CloudToLibrary", Library::Destination::cloud, Library::Destination::library,
                     QStringLiteral("首页"), true},
        NavigateCase{"CloudToConnections", Library::Destination::cloud, Library::Destination::connections,
                     std::nullopt, true},
        NavigateCase{"LibraryToCloud", Library::Destination::library, Library::Destination::cloud, std::nullopt,
                     false}),
    [](const testing::TestParamInfo<NavigateCase> &info) { return std::string(info.param.name); });

TEST(LibraryStore, SharedIsOneInstanceWithTheServicesGivenFirst)
{
    auto updates = std::make_shared<FakeUpdates>();
    LibraryServices s;
    s.updates = updates;
    // Without the timer, the explicit tick below is the only one, so the count of exactly 1 holds.
    s.tickTimer = false;
    // Services are accepted only before the shared instance is in use, so no earlier test in this
    // process may have called shared(). The later attempt is refused and leaves the first services
    // in place.
    ASSERT_TRUE(Library::setSharedServices(s));
    Library &a = Library::shared();
    EXPECT_EQ(&a, &Library::shared());
    EXPECT_FALSE(Library::setSharedServices(LibraryServices{}));
    a.tick();
    EXPECT_EQ(updates->calls, 1);
}

// A save killed half way, then a start: the killed writer's temporary files are
// gone and the catalog is the last whole one. The writer and the new start are
// processes of their own, as a crash and a restart are.
namespace {

// Unlike the overload that takes films and roots, this one returns the encoded bytes. The same
// arguments must give the same bytes in every process, since the crash test rebuilds the writer's
// catalog to compare it with the file.
QByteArray catalogOf(int films, const QString &folder)
{
    CollectionData d;
    for (int i = 0; i < films; ++i)
        d.titles.append(filmAt(folder + QStringLiteral("/film %1.mkv").arg(i)));
    return encodeCollection(d);
}

// Lists only the folder itself, so Art and Subs have to be asked for separately. QDir::Hidden is
// needed because the temporary names begin with a dot, and entryList leaves such files out by
// default.
QStringList temporaries(const QString &folder)
{
    QStringList out;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (isAtomicTemporaryName(QFile::encodeName(name)))
            out << name;
    return out;
}

QProcess *startChild(const char *test, const QString &folder, const QString &catalog = {})
{
    auto *child = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARV_CRASH_FOLDER", folder);
    if (!catalog.isEmpty())
        env.insert("TARV_CRASH_CATALOG", catalog);
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    return child;
}

} // namespace

TEST(LibraryCrash, Writer)
{
    const QString folder = qEnvironmentVariable("TARV_CRASH_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs as the child of LibraryCrash.AKilledSaveLeavesNothingBehindAfterARestart";
    // The parent's catalog, made once: encoding it takes a starved machine minutes.
    const QByteArray big = readFile(qEnvironmentVariable("TARV_CRASH_CATALOG"));
    if (big.isEmpty())
        GTEST_SKIP() << "no catalog to write";
    for (;;)
        writeAtomically(folder + "/Library.json", big);
}

TEST(LibraryCrash, Restart)
{
    const QString folder = qEnvironmentVariable("TARV_CRASH_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs as the child of LibraryCrash.AKilledSaveLeavesNothingBehindAfterARestart";
    // The data folder is fixed at first use: this process takes the crashed one's.
    qputenv("TARV_TEST_ROOT", QFile::encodeName(folder));
    Harness h;
    auto lib = h.make();
    // The parent searches the output for this exact wording, so the two must be changed together.
    std::printf("loaded %d films, failed %d\n", int(lib->db().titles.size()), int(lib->failedLoad()));
}

TEST(LibraryCrash, AKilledSaveLeavesNothingBehindAfterARestart)
{
    const QString folder = scratchDir() + "/crashed";
    const QByteArray small = catalogOf(3, folder);
    const QByteArray big = catalogOf(40000, folder);
    const QString bigFile = writeFile(scratchDir() + "/big.json", big);
    QDir().mkpath(folder);
    ASSERT_TRUE(writeAtomically(folder + "/Library.json", small));
    // Leftovers in every folder we write to, the way the writers would leave them.
    writeFile(folder + "/Art/.cover.jpg.tmp-Art001", "half a picture");
    writeFile(folder + "/Subs/.film.srt.tmp-Sub001", "half a subtitle");
    writeFile(folder + "/Art/keep.jpg", "a picture");

    // Kill the writer until it leaves a temporary file behind (it may be between two saves).
    // A child of this sanitized binary takes a starved machine (a parallel suite
    // beside busy loops) half a minute and more to start before its first save:
    // the bounds below only end a child that never gets there.
    for (int attempt = 0; attempt < 20 && temporaries(folder).isEmpty(); ++attempt) {
        std::unique_ptr<QProcess> writer(startChild("LibraryCrash.Writer", folder, bigFile));
        ASSERT_TRUE(writer->waitForStarted(60000));
        ASSERT_TRUE(waitUntil([&] { return !temporaries(folder).isEmpty(); }, 90000))
            << "writer " << writer->state() << ": " << writer->readAll().toStdString();
        QThread::msleep(attempt * 7 % 50);
        writer->kill();
        writer->waitForFinished(10000);
    }
    ASSERT_FALSE(temporaries(folder).isEmpty()) << "the writer was never caught half way";
    const QByteArray before = readFile(folder + "/Library.json");

    std::unique_ptr<QProcess> restart(startChild("LibraryCrash.Restart", folder));
    ASSERT_TRUE(restart->waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(restart->readAll());
    ASSERT_EQ(restart->exitCode(), 0) << out.toStdString();
    ASSERT_TRUE(out.contains("[       OK ] LibraryCrash.Restart")) << out.toStdString();

    EXPECT_EQ(temporaries(folder), QStringList());
    EXPECT_EQ(temporaries(folder + "/Art"), QStringList());
    EXPECT_EQ(temporaries(folder + "/Subs"), QStringList());
    EXPECT_TRUE(QFileInfo::exists(folder + "/Art/keep.jpg"));
    // The catalog is a whole one, the old or the new, and it loaded.
    const QByteArray after = readFile(folder + "/Library.json");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after == small || after == big);
    const int films = after == small ? 3 : 40000;
    EXPECT_TRUE(out.contains(QStringLiteral("loaded %1 films, failed 0").arg(films))) << out.toStdString();
}

// index() answers from a hash: it must follow the catalog through replacement,
// import and removal, and keep naming the first of equal URLs.
TEST(LibraryStore, IndexFollowsTheCatalogThroughEveryChange)
{
    Harness h;
    const auto lib = h.make();
    const Url a = Url::fromPath(QStringLiteral("/m/a.mkv")), b = Url::fromPath(QStringLiteral("/m/b.mkv")),
              c = Url::fromPath(QStringLiteral("/m/c.mkv"));
    EXPECT_EQ(lib->index(a), std::nullopt);
    // The same URL stands at 0 and 2. A hash filled from front to back that overwrote earlier
    // entries would answer 2.
    lib->setDb(catalogOf({filmAt(a.path()), filmAt(b.path()), filmAt(a.path())}));
    EXPECT_EQ(lib->index(a), 0) << "the first of equal URLs";
    EXPECT_EQ(lib->index(b), 1);
    lib->setDb(catalogOf({filmAt(b.path()), filmAt(c.path())}));
    EXPECT_EQ(lib->index(a), std::nullopt);
    EXPECT_EQ(lib->index(c), 1);
    lib->importItems({filmAt(a.path())}, std::nullopt, true);
    EXPECT_EQ(lib->index(a), 2);
    // Removing b from [b, c, a] shifts everything behind it, so c goes from 1 to 0 and a from 2 to
    // 1. Dropping only the removed URL from the hash would leave both of these wrong.
    lib->removeFilm(lib->db().titles[0]);
    EXPECT_EQ(lib->index(b), std::nullopt);
    EXPECT_EQ(lib->index(c), 0);
    EXPECT_EQ(lib->index(a), 1);
}
