// How Library.json is written: in the background, saves of one turn as one write,
// never an older state after a newer one, everything on disk once the library
// stops or closes, and failures still told to the user.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

const QString loadFailure = QStringLiteral("片库读取失败，已保留原文件。");

CollectionData decodeFile() { return decodeCollection(readFile(libraryFile())); }

// The writes the library makes, in order, passed on to the real atomic write.
// With `hold` set, a write waits on the writer's thread until release().
class Writes {
public:
    std::function<bool(const QString &, QByteArrayView, QString *)> function()
    {
        return [this](const QString &path, QByteArrayView data, QString *error) {
            std::unique_lock lock(mutex_);
            written_.append(data.toByteArray());
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
            return writeAtomically(path, data, error);
        };
    }
    void hold()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Waits (on the test's thread) until `n` writes have begun.
    bool waitForEntered(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
    }
    QVector<QByteArray> written() const
    {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QVector<QByteArray> written_;
    int entered_ = 0;
    bool hold_ = false;
};

// The catalog with one film whose position is `position`.
CollectionData withPosition(CollectionData db, double position)
{
    db.titles[0].position = position;
    return db;
}

} // namespace

TEST(LibrarySave, SavesAskedForInOneTurnBecomeOneWriteOfTheLastState)
{
    Writes writes;
    Harness h;
    h.writeFile = writes.function();
    auto lib = h.make();
    lib->importFilms({Url::fromPath(scratchDir() + "/a.mkv")});
    ASSERT_EQ(writes.written().size(), 1) << "the import's own save is written before it returns";

    for (int i = 1; i <= 5; ++i) {
        lib->setDb(withPosition(lib->db(), i));
        lib->saveLater();
    }
    EXPECT_EQ(writes.written().size(), 1) << "nothing is written while the turn goes on";

    // Written in the background, without anyone waiting for it.
    ASSERT_TRUE(waitUntil([&] { return writes.written().size() == 2; }));
    lib->flushSaves();
    ASSERT_EQ(writes.written().size(), 2);
    EXPECT_EQ(decodeCollection(writes.written()[1]).titles[0].position, 5);
    EXPECT_EQ(decodeFile(), lib->db());
    EXPECT_FALSE(lib->message());
}

TEST(LibrarySave, WhileAWriteIsUnderWayOnlyTheNewestStateFollowsIt)
{
    Writes writes;
    Harness h;
    h.writeFile = writes.function();
    auto lib = h.make();
    lib->setDb(catalogOf({filmAt(scratchDir() + "/a.mkv")}));

    writes.hold();
    lib->setDb(withPosition(lib->db(), 1));
    lib->saveLater();
    QCoreApplication::processEvents();
    ASSERT_TRUE(writes.waitForEntered(1));

    // Two more states while the first is being written, each in a turn of its own.
    lib->setDb(withPosition(lib->db(), 2));
    lib->saveLater();
    QCoreApplication::processEvents();
    lib->setDb(withPosition(lib->db(), 3));
    lib->saveLater();
    QCoreApplication::processEvents();
    writes.release();
    lib->flushSaves();

    const QVector<QByteArray> written = writes.written();
    ASSERT_EQ(written.size(), 2) << "the state waiting behind the write was replaced, not queued";
    EXPECT_EQ(decodeCollection(written[0]).titles[0].position, 1);
    EXPECT_EQ(decodeCollection(written[1]).titles[0].position, 3);
    EXPECT_EQ(decodeFile().titles[0].position, 3);
}

// A save of the user's own change while a background one waits: the file holds
// the newer state at once, and the waiting one neither writes again nor undoes it.
TEST(LibrarySave, ASaveNowTakesAlongWhatWaitsAndIsNeverUndone)
{
    Writes writes;
    Harness h;
    h.writeFile = writes.function();
    auto lib = h.make();
    lib->setDb(catalogOf({filmAt(scratchDir() + "/a.mkv")}));

    lib->setDb(withPosition(lib->db(), 1));
    lib->saveLater();
    lib->edit(lib->db().titles[0].url, [](Film &f) { f.favorite = true; });
    ASSERT_EQ(writes.written().size(), 1);
    EXPECT_TRUE(decodeFile().titles[0].favorite);
    EXPECT_EQ(decodeFile().titles[0].position, 1);

    settle();
    lib->flushSaves();
    EXPECT_EQ(writes.written().size(), 1);
    EXPECT_EQ(decodeFile(), lib->db());
}

// Whatever waits to be written is on disk when the library stops or goes away,
// without the event loop running again.
namespace {
struct EndCase {
    friend void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::function<void(std::unique_ptr<Library> &)> end;
};
class LibrarySaveEnd : public testing::TestWithParam<EndCase> {};
} // namespace

TEST_P(LibrarySaveEnd, LeavesNothingUnwritten)
{
    Harness h;
    auto lib = h.make();
    // A checkpoint of a film played from outside the catalog: written later.
    auto player = std::make_shared<FakePlayer>(filmAt(scratchDir() + "/played.mkv"));
    player->at = 42;
    lib->setPlayer(player);
    lib->tick();
    ASSERT_EQ(lib->checkpoint(), 42.0);
    ASSERT_FALSE(QFileInfo::exists(libraryFile()));
    const CollectionData expected = lib->db();

    // The player's last state cannot be read any more, so stopping records nothing itself.
    player->isLoaded = false;
    GetParam().end(lib);
    ASSERT_TRUE(QFileInfo::exists(libraryFile()));
    EXPECT_EQ(decodeFile(), expected);
    EXPECT_EQ(decodeFile().titles[0].position, 42);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibrarySaveEnd,
    testing::Values(EndCase{"StopWithPlayer", [](std::unique_ptr<Library> &lib) { lib->stop(false); }},
                    EndCase{"StopWithoutPlayer",
                            [](std::unique_ptr<Library> &lib) {
                                lib->setPlayer(nullptr);
                                lib->stop(false);
                            }},
                    EndCase{"Destroyed", [](std::unique_ptr<Library> &lib) { lib.reset(); }}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A write that fails in the background is told as a failed save always was: its
// reason in message(), the file as it was; the next change tries again.
namespace {
struct FailureCase {
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    bool folderInTheWay; // a folder where the file goes: the rename fails
    bool notANumber;     // a position the file cannot hold: the encoding fails
};
class LibrarySaveFailure : public testing::TestWithParam<FailureCase> {};
} // namespace

TEST_P(LibrarySaveFailure, IsToldAndTheFileStays)
{
    const FailureCase &c = GetParam();
    Harness h;
    auto lib = h.make();
    lib->importFilms({Url::fromPath(scratchDir() + "/a.mkv")});
    const QByteArray good = readFile(libraryFile());
    ASSERT_FALSE(good.isEmpty());
    const QString aside = scratchDir() + "/Library.json.aside";
    if (c.folderInTheWay) {
        ASSERT_TRUE(QFile::rename(libraryFile(), aside));
        writeFile(libraryFile() + "/inside.txt", "keep");
    }

    lib->setDb(withPosition(lib->db(), c.notANumber ? std::nan("") : 7));
    lib->saveLater();
    // Told on the main thread without anyone waiting for the write.
    ASSERT_TRUE(waitUntil([&] { return lib->message().has_value(); }));
    EXPECT_FALSE(lib->message()->isEmpty());
    EXPECT_FALSE(lib->message()->startsWith(loadFailure));
    if (c.folderInTheWay) {
        EXPECT_EQ(readFile(libraryFile() + "/inside.txt"), "keep");
        QDir(libraryFile()).removeRecursively();
        ASSERT_TRUE(QFile::rename(aside, libraryFile()));
    }
    EXPECT_EQ(readFile(libraryFile()), good);

    lib->setMessage(std::nullopt);
    lib->setDb(withPosition(lib->db(), 8));
    lib->saveLater();
    lib->flushSaves();
    EXPECT_FALSE(lib->message());
    EXPECT_EQ(decodeFile().titles[0].position, 8);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySaveFailure,
                         testing::Values(FailureCase{"FolderInTheWay", true, false},
                                         FailureCase{"NotANumber", false, true}),
                         [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// After a failed load no path writes: not a save now, not a save later, not the
// end of the library.
TEST(LibrarySave, AFileThatFailedToLoadIsNeverWritten)
{
    const QByteArray broken = "{\"roots\":[],\"titles\":[";
    writeFile(libraryFile(), broken);
    Writes writes;
    Harness h;
    h.writeFile = writes.function();
    auto lib = h.make();
    ASSERT_TRUE(lib->failedLoad());

    lib->importFilms({Url::fromPath(scratchDir() + "/a.mkv")});
    auto player = std::make_shared<FakePlayer>(filmAt(scratchDir() + "/played.mkv"));
    player->at = 42;
    lib->setPlayer(player);
    lib->tick();
    lib->saveLater();
    settle();
    lib->save();
    lib->flushSaves();
    lib->stop(false);
    lib.reset();

    EXPECT_TRUE(writes.written().isEmpty());
    EXPECT_EQ(readFile(libraryFile()), broken);
}

// A folder's merge is written by the writer's thread: the catalog and the page
// follow at once and the write after them, so a large folder's encoding never
// holds the wall; a library that goes away then still leaves the merge on disk.
TEST(LibrarySave, AMergeIsWrittenBehindTheWallAndReachesTheDisk)
{
    const QString media = scratchDir() + "/media";
    writeFile(media + "/A.mkv", "v");
    writeFile(media + "/sub/B.mkv", "v");
    const Url root = Url::fromPath(media, true);
    Writes writes;
    Harness h;
    h.writeFile = writes.function();
    auto lib = h.make();
    lib->setPage(QStringLiteral("收藏"));

    qsizetype writtenWhenShown = -1;
    QObject::connect(lib.get(), &Library::pageChanged, [&] { writtenWhenShown = writes.written().size(); });
    lib->rescan(root, false);
    ASSERT_TRUE(waitUntil([&] { return lib->page() == QStringLiteral("首页"); }));
    EXPECT_EQ(lib->db().titles.size(), 2);
    EXPECT_EQ(writtenWhenShown, 0) << "the merge was shown only after its write";

    const CollectionData merged = lib->db();
    lib.reset();
    ASSERT_EQ(writes.written().size(), 1) << "one write for the merge";
    EXPECT_EQ(decodeCollection(writes.written()[0]), merged);
    EXPECT_EQ(decodeFile(), merged);
}
