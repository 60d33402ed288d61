// The download registry: one job per local file, one running at a time, jobs kept
// paused, forgetting a film's local copy and exporting a finished one.
#include "drive/QJobs.h"

#include "cloud/JobFakes.h"
#include "drive/DriveRig.h"
#include "fakes/FakeCdn.h"
#include "platform/Http.h"
#include "library/AppData.h"
#include "library/Catalog.h"
#include "library/Fakes.h"
#include "platform/AtomicFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <condition_variable>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// One piece of a download. The tests give film sizes in pieces, so a film of 4 * MiB2 has the
// pieces 0 to 3.
constexpr int64_t MiB2 = QJob::chunk;
// Serves both as the request a start is given and as the one a job gets when it asks for one, so
// the tests do not depend on which of the two was used.
const DownloadRequest kRequest{"https://cdn.quark.cn/file?t=1", {"Cookie: a=b"}};

std::shared_ptr<const DownloadRequest> initial() { return std::make_shared<DownloadRequest>(kRequest); }

// Holds the next session start of a job, and with it the job's strand, until the
// test opens it.
class Hold {
public:
    // Arms the hold for a single pass. Until then sessions start without delay, which lets a test
    // bring its job to a known state first.
    void arm()
    {
        std::lock_guard g(lock_);
        armed_ = true;
    }
    // Blocks the calling thread if the hold is armed. It disarms itself first, so just one start
    // is held even when more follow. The wait gives up the lock, so `entered` and `open` can still
    // be called from the test. `open_` is not reset: once opened, the hold stops nobody again.
    void pass()
    {
        std::unique_lock g(lock_);
        if (!armed_)
            return;
        armed_ = false;
        entered_ = true;
        wake_.notify_all();
        wake_.wait(g, [this] { return open_; });
    }
    bool entered()
    {
        std::lock_guard g(lock_);
        return entered_;
    }
    void open()
    {
        std::lock_guard g(lock_);
        open_ = true;
        wake_.notify_all();
    }

private:
    // Guards all three flags, which are shared between the job's strand and the test's thread.
    std::mutex lock_;
    std::condition_variable wake_;
    bool armed_ = false, entered_ = false, open_ = false;
};

// Holds every export's copy after its first step (on the copying thread) until
// the test opens it.
class CopyGate {
public:
    // The returned step captures `this`, so the gate has to outlive the copies that use it.
    // `first` is an optional action run once for each temporary, on the copying thread, before
    // that copy is held.
    QJobs::CopyStep step(std::function<void(const QString &temporary)> first = {})
    {
        return [this, first](const QString &temporary, int64_t) {
            std::unique_lock g(lock_);
            // A copy reports many steps under one temporary name. Only the first is new to the
            // set; the later ones return here and are not held.
            if (!seen_.insert(temporary).second)
                return;
            temporaries_.push_back(temporary);
            if (first) {
                // The action runs without the lock, so it can take its time over files while the
                // test calls `held`. The copy is already counted by then: `held` may return 1
                // before the action has ended.
                g.unlock();
                first(temporary);
                g.lock();
            }
            wake_.notify_all();
            // If the gate was opened beforehand this returns at once. A test can thus use the
            // action alone, without stopping the copy.
            wake_.wait(g, [this] { return open_; });
        };
    }
    int held()
    {
        std::lock_guard g(lock_);
        return int(temporaries_.size());
    }
    QStringList temporaries()
    {
        std::lock_guard g(lock_);
        return temporaries_;
    }
    void open()
    {
        std::lock_guard g(lock_);
        open_ = true;
        wake_.notify_all();
    }
    ~CopyGate() { open(); }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::set<QString> seen_;
    QStringList temporaries_;
    bool open_ = false;
};

// A film's file of `size` bytes that differs at every position of a piece.
QByteArray contentOf(int64_t size)
{
    // The factor 7 makes the bytes vary within a run of 256, and the second term shifts every
    // block of 4096 by one: byte 0 is 0 and byte 4096 is 28672 + 1, which is 1 modulo 256. Without
    // the shift all blocks would be alike, and a block copied to the wrong place would go
    // unnoticed.
    QByteArray content(size, '\0');
    for (int64_t i = 0; i < size; ++i)
        content[i] = char(i * 7 + i / 4096);
    return content;
}

// Sets a file's times to an hour before this process started.
void backdate(const QString &path)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(processStartTime()) - 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // The last flag sets the times of a link itself and not those of its target, which the sweep
    // test needs for its link entry. An ASSERT in a helper leaves only the helper, so the calling
    // test goes on after a failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0) << path.toStdString();
}

// Passes everything through to the inner session, except that each start first goes through the
// hold. The hold is not owned and has to outlive the session.
class HeldSession final : public QSession {
public:
    HeldSession(std::shared_ptr<QSession> inner, Hold *hold) : inner_(std::move(inner)), hold_(hold) {}
    uint64_t start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                   std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done) override
    {
        // Held before the inner session hears of it, so the wire shows no new request. As the job
        // calls this from its strand, the job can do nothing else in the meantime, not even pause.
        hold_->pass();
        return inner_->start(request, first, last, total, std::move(received), std::move(sink), std::move(done));
    }
    void cancel(uint64_t task) override { inner_->cancel(task); }
    void finishAndInvalidate() override { inner_->finishAndInvalidate(); }
    size_t pending() const override { return inner_->pending(); }

private:
    std::shared_ptr<QSession> inner_;
    Hold *hold_;
};

// On Linux this folder has one entry for each thread of the process.
int threads() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// The registry under test, with jobs that talk to in-memory wires in place of the network. The
// maker keeps one wire for each drive file, so a test can answer its pieces by hand and see what
// was requested or cancelled.
class QJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A wire is made once per drive file and reused when a second job is made for it. Requests
        // of both jobs then stand in one list, and tests note its length to tell the old from the
        // new.
        jobs.setMaker([this](const QMedia &m) {
            std::lock_guard g(lock);
            auto &w = wires[m.fid];
            if (!w)
                w = std::make_unique<Wire>();
            ++made;
            QSessionFactory sessions = [this, f = w->factory()] { return std::make_shared<HeldSession>(f(), &hold); };
            return std::make_shared<QJob>(m, [](const QMedia &) { return kRequest; }, sessions);
        });
        connect();
    }
    void connect()
    {
        QObject::connect(&jobs, &QJobs::noticed, [this](const QString &t) { notices << t; });
    }
    Wire &wire(const QString &fid)
    {
        // A job for the file must have been made before: `at` throws for an unknown one. The
        // reference stays good after the lock is released, because the map holds the wire by
        // pointer.
        std::lock_guard g(lock);
        return *wires.at(fid);
    }
    // Pieces asked of a drive file since request number `from`, still open.
    std::set<int64_t> open(const QString &fid, size_t from = 0)
    {
        // `from` cuts off the requests of an earlier run. If four were made before a pause,
        // `open(fid, 4)` looks only at those of the later run. Being a set, the result counts a
        // piece once even if it was requested twice.
        std::set<int64_t> out;
        const auto all = wire(fid).all();
        for (size_t i = from; i < all.size(); ++i)
            if (!all[i].ended && !all[i].cancelled)
                out.insert(all[i].piece());
        return out;
    }
    // Each drive file has a download folder of its own, and this folder is what `forget` moves.
    static QString folderOf(const QMedia &m) { return QFileInfo(m.file().path()).path(); }
    static QString trashed(const QMedia &m)
    {
        // The place in the user's trash under the folder's own name, which fits as long as the
        // trash has no earlier entry of that name.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files/")
               + QFileInfo(folderOf(m)).fileName();
    }
    // A finished download of `m` (the final file with its exact size).
    static void finished(const QMedia &m) { writeFile(m.file().path(), QByteArray(m.size, 'x')); }

    // Declared before `jobs` and so destroyed after it: the maker and the sessions refer to the
    // lock, the wires and the hold for as long as the registry lives.
    std::mutex lock;
    std::map<QString, std::unique_ptr<Wire>> wires;
    Hold hold;
    int made = 0;
    QJobs jobs;
    QStringList notices;
};

} // namespace

TEST_F(QJobsTest, StartingBPausesAAndStartingAAgainResumesFromItsKeptPieces)
{
    // With four pieces each, both films have all their requests open at once. Pieces 0 and 1 of A
    // are answered, so 2 * MiB2 bytes are kept when B's start pauses it.
    const QMedia a = mediaOf(4 * MiB2, "a"), b = mediaOf(4 * MiB2, "b");
    const auto ja = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return open("a").size() == 4; }));
    ASSERT_TRUE(wire("a").answer(0, {}));
    ASSERT_TRUE(wire("a").answer(1, {}));
    ASSERT_TRUE(eventually([&] { return ja->progress().bytes == 2 * MiB2; }));

    const auto jb = jobs.start(b, false, initial());
    ASSERT_NE(jb, ja);
    ASSERT_TRUE(eventually([&] { return ja->progress().paused && !jb->progress().paused; }));
    EXPECT_TRUE(open("a").empty()); // A's requests were cancelled by its pause
    ASSERT_TRUE(eventually([&] { return open("b").size() == 4; }));

    // Taken while A is paused, so every request from this index on belongs to its second run,
    // which should ask for pieces 2 and 3 alone.
    const size_t before = wire("a").all().size();
    EXPECT_EQ(jobs.start(a, false, initial()), ja); // the same job, not a new one
    ASSERT_TRUE(eventually([&] { return jb->progress().paused && !ja->progress().paused; }));
    ASSERT_TRUE(eventually([&] { return open("a", before).size() == 2; }));
    EXPECT_EQ(open("a", before), (std::set<int64_t>{2, 3})); // the kept pieces are not fetched again
    EXPECT_EQ(ja->progress().bytes, 2 * MiB2);
    EXPECT_EQ(jobs.jobs().size(), 2u);
    // Two films and three starts, but just two jobs made: the third start found A's job in the
    // registry.
    EXPECT_EQ(made, 2);
}

TEST_F(QJobsTest, PlayingAndThenDownloadingAFilmUsesOneJob)
{
    const QMedia m = mediaOf(3 * MiB2, "m");
    const auto played = jobs.start(m, true, initial());
    // This start differs in its flag and brings no request. Neither matters to the lookup, which
    // goes by the film's local file.
    const auto downloaded = jobs.start(m, false, {});
    EXPECT_EQ(played, downloaded);
    ASSERT_EQ(jobs.jobs().size(), 1u);
    EXPECT_EQ(jobs.jobs().firstKey(), m.file().path());
    EXPECT_EQ(jobs.find(m.file().path()), played);
    EXPECT_EQ(jobs.job(m), played);
}

TEST_F(QJobsTest, AFinishedJobIsKeptWhileItsFileIsThereAndReplacedWhenItIsGone)
{
    struct Case {
        const char *name;
        bool removeFile;
        bool resizeFile;
        bool sameJob;
    };
    const Case cases[] = {
        {"file present", false, false, true},
        {"file deleted", true, false, false},
        {"file of another size", false, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives every case a file of its own, so one case's job cannot be found by the
        // next.
        const QMedia m = mediaOf(MiB2 + 7, QStringLiteral("done") + QString::number(n++));
        finished(m);
        // The finished file is already there, so the job completes without a request to begin
        // with.
        const auto first = jobs.start(m, false, {});
        ASSERT_TRUE(eventually([&] { return first->progress().complete(); }));
        if (c.removeFile)
            ASSERT_TRUE(QFile::remove(m.file().path()));
        if (c.resizeFile)
            writeFile(m.file().path(), "short");
        // The job is still marked complete from before, so the registry has to look at the file
        // again to notice that it is gone or has another size.
        const auto again = jobs.job(m);
        EXPECT_EQ(again == first, c.sameJob);
        EXPECT_EQ(jobs.find(m.file().path()), again);
        // A replacement must not start out complete. For the case that keeps its job the condition
        // is false from the start.
        EXPECT_FALSE(again->progress().complete() && !c.sameJob);
    }
    // Three films, three entries: a replacement takes the old job's place under the same path.
    EXPECT_EQ(jobs.jobs().size(), 3u);
}

TEST_F(QJobsTest, JobsSurviveLogoutPausedAndAPausedPathIsReported)
{
    const QMedia a = mediaOf(4 * MiB2, "a"), b = mediaOf(4 * MiB2, "b");
    const auto ja = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return open("a").size() == 4; }));
    ASSERT_TRUE(wire("a").answer(0, {}));
    jobs.job(b); // registered, never started
    jobs.pauseAll();
    ASSERT_TRUE(eventually([&] { return ja->progress().paused && open("a").empty(); }));
    EXPECT_EQ(jobs.jobs().size(), 2u);
    EXPECT_EQ(jobs.find(a.file().path()), ja);

    // Removing a film from the library pauses its job, which stays registered.
    EXPECT_EQ(jobs.start(a, false, initial()), ja);
    // The wait matters: a pause requested before the start had taken effect would prove nothing
    // about a running job.
    ASSERT_TRUE(eventually([&] { return !ja->progress().paused; }));
    EXPECT_TRUE(jobs.pause(a.file().path()));
    ASSERT_TRUE(eventually([&] { return ja->progress().paused; }));
    // The one piece answered at the beginning has survived two pauses and a restart.
    EXPECT_EQ(ja->progress().bytes, MiB2);
    // The result tells whether a job is registered under the path, not whether it was running.
    EXPECT_FALSE(jobs.pause(mediaOf(MiB2, "unknown").file().path()));
    EXPECT_EQ(jobs.jobs().size(), 2u);
}

TEST_F(QJobsTest, ForgetDuringADownloadWaitsForThePauseThenMovesTheFolderToTheTrash)
{
    // Eight requests are open at a time, so a film of 20 pieces still has some waiting. An answer
    // then makes the job launch another, and that launch is what the hold catches. With eight
    // pieces or fewer there would be none left to launch.
    const QMedia m = mediaOf(20 * MiB2, "f");
    const auto j = jobs.start(m, false, initial());
    ASSERT_TRUE(eventually([&] { return open("f").size() == 8; }));
    // The answer makes the job launch its next piece, and that launch holds the
    // job's strand: the pause that forget asks for cannot take effect yet.
    hold.arm();
    ASSERT_TRUE(wire("f").answer(0, {}));
    ASSERT_TRUE(eventually([&] { return hold.entered(); }));

    std::optional<bool> pausedAtMove;
    std::optional<bool> partAtMove;
    // Stands in for the trash and moves nothing. It records what is true at the moment of the
    // move: whether the job had paused and whether its partial file was still in the folder.
    jobs.setTrash([&](const QString &folder) {
        pausedAtMove = j->progress().paused;
        partAtMove = QFile::exists(folder + QStringLiteral("/video.part"));
        return folder;
    });
    // The task starts running when it is called and goes on up to its first wait, so the check on
    // the next line needs no event loop.
    QCoro::Task<> forgetting = jobs.forget(m);
    EXPECT_TRUE(jobs.jobs().empty()); // unregistered at once
    // Long enough for a move that did not wait for the pause to show itself.
    settle(300);
    EXPECT_FALSE(pausedAtMove.has_value()); // nothing moves while the job may still write
    hold.open();
    finish(forgetting);
    ASSERT_TRUE(pausedAtMove.has_value());
    EXPECT_TRUE(*pausedAtMove); // the folder moved only after the job had stopped
    EXPECT_TRUE(*partAtMove);
    EXPECT_TRUE(open("f").empty());
    EXPECT_EQ(notices, QStringList{QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。")});
}

TEST_F(QJobsTest, ForgetMovesExactlyTheFilmsFolderToTheTrashAndALaterStartBeginsAgain)
{
    const QMedia m = mediaOf(4 * MiB2, "t");
    const QMedia other = mediaOf(4 * MiB2, "o");
    finished(other);
    const auto j = jobs.start(m, false, initial());
    ASSERT_TRUE(eventually([&] { return open("t").size() == 4; }));
    // Answers a piece so that there is something on disk to move: the partial file and the map of
    // its pieces.
    ASSERT_TRUE(wire("t").answer(1, {}));
    ASSERT_TRUE(eventually([&] { return j->progress().bytes == MiB2; }));

    finish(jobs.forget(m));
    EXPECT_EQ(notices, QStringList{QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。")});
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_TRUE(j->progress().paused);
    EXPECT_FALSE(QFileInfo::exists(folderOf(m)));
    EXPECT_TRUE(QFileInfo(trashed(m) + QStringLiteral("/video.part")).isFile());
    EXPECT_TRUE(QFileInfo(trashed(m) + QStringLiteral("/video.map")).isFile());
    // The desktop's trash keeps a .trashinfo file for every entry, from which file managers know
    // where to restore it. Without it the folder would be stranded there.
    EXPECT_TRUE(QFileInfo(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/info/")
                          + QFileInfo(folderOf(m)).fileName() + QStringLiteral(".trashinfo"))
                    .isFile());
    EXPECT_TRUE(other.complete()); // the neighbour's download is untouched

    // The film can be downloaded again, from its first byte, by a new job.
    const size_t before = wire("t").all().size();
    const auto fresh = jobs.start(m, false, initial());
    EXPECT_NE(fresh, j);
    ASSERT_TRUE(eventually([&] { return open("t", before).size() == 4; }));
    EXPECT_EQ(open("t", before), (std::set<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(fresh->progress().bytes, 0);
}

TEST_F(QJobsTest, ForgettingAFilmNeverDownloadedStillConfirms)
{
    // There is neither a job nor a folder. `forget` treats this as done rather than as a failure,
    // and makes no job just to forget it.
    finish(jobs.forget(mediaOf(MiB2, "never")));
    EXPECT_EQ(notices, QStringList{QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。")});
    EXPECT_EQ(made, 0);
}

TEST_F(QJobsTest, ForgetNeverMovesWhatALinkInPlaceOfTheFolderPointsAt)
{
    const QMedia m = mediaOf(MiB2, "link");
    const QString elsewhere = scratchDir() + QStringLiteral("/precious");
    writeFile(elsewhere + QStringLiteral("/keep.txt"), "mine");
    // Creates only the parent, because the link has to take the name of the film's folder itself.
    QDir().mkpath(QFileInfo(folderOf(m)).path());
    ASSERT_TRUE(QFile::link(elsewhere, folderOf(m)));

    finish(jobs.forget(m));
    ASSERT_EQ(notices.size(), 1);
    // The test asks for some other text than the confirmation, without fixing its wording.
    EXPECT_NE(notices[0], QJobs::forgotten());
    EXPECT_FALSE(notices[0].isEmpty());
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/keep.txt")), "mine");
    // The link is left in place too, so neither it nor what it points at has been moved.
    EXPECT_TRUE(QFileInfo(folderOf(m)).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(trashed(m)));
}

TEST_F(QJobsTest, ATrashFailureShowsItsTextAndTheJobStaysForgotten)
{
    const QMedia m = mediaOf(MiB2, "fail");
    finished(m);
    const auto j = jobs.start(m, false, {});
    // The error's own text becomes the notice. The job was unregistered before the move was tried,
    // and the failure does not bring it back.
    jobs.setTrash([](const QString &) -> QString { throw OnlineError(QStringLiteral("回收站不可用")); });
    finish(jobs.forget(m));
    EXPECT_EQ(notices, QStringList{QStringLiteral("回收站不可用")});
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_TRUE(m.complete()); // nothing moved
}

namespace {

// Adds a target folder and a folder picker that answers at once with `answer`. An empty `answer`
// stands for a cancelled picker.
class Export : public QJobsTest {
protected:
    void SetUp() override
    {
        // First the base fixture, which installs the maker and listens for notices.
        QJobsTest::SetUp();
        target = scratchDir() + QStringLiteral("/Movies");
        QDir().mkpath(target);
        jobs.setFolderPicker([this](const QString &start, const QString &confirm,
                                    std::function<void(std::optional<QString>)> done) {
            // Each call adds two entries, the start folder and then the button's text, so the
            // entry at index 1 is the first call's button.
            asked << start << confirm;
            done(answer);
        });
    }
    QStringList leftovers() const
    {
        // Hidden files are included because a copy's temporary starts with a dot. Folders are not
        // listed.
        return QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString target;
    std::optional<QString> answer;
    QStringList asked;
};

} // namespace

TEST_F(Export, CopiesTheFinishedFileAndRefusesAnExistingNameOrAnUnfinishedDownload)
{
    struct Case {
        const char *name;
        bool download;
        std::optional<QByteArray> existing; // a file of the same name in the folder
        bool saved;
    };
    const Case cases[] = {
        {"a finished download", true, std::nullopt, true},
        {"an existing name", true, QByteArray("theirs"), false},
        {"no finished file", false, std::nullopt, false},
    };
    const mode_t umask = ::umask(027); // the copy is the user's file, made under their mask
    // The mask belongs to the whole process, so it has to be put back even when an ASSERT leaves
    // the test early.
    const auto restore = qScopeGuard([umask] { ::umask(umask); });
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty folder, so whatever is found afterwards comes from that
        // case.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        notices.clear();
        const QMedia m = mediaOf(3 * MiB2 + 5, QStringLiteral("e") + QString::number(n++));
        QByteArray content(m.size, '\0');
        for (int64_t i = 0; i < m.size; ++i)
            content[i] = char(i * 7 + i / 4096);
        if (c.download)
            writeFile(m.file().path(), content);
        const QString name = QFileInfo(m.file().path()).fileName();
        if (c.existing)
            writeFile(target + QLatin1Char('/') + name, *c.existing);
        answer = target;

        finish(jobs.exportFile(m));
        ASSERT_EQ(notices.size(), 1);
        if (c.saved) {
            EXPECT_EQ(notices[0], QStringLiteral("已保存到「Movies」。"));
            EXPECT_EQ(readFile(target + QLatin1Char('/') + name), content);
            EXPECT_EQ(leftovers(), QStringList{name});
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(target + QLatin1Char('/') + name).constData(), &st), 0);
            // A new file's 0666 without the bits of 027 gives 0640. A copy that kept the private
            // mode usual for temporaries, 0600, would fail here.
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        } else {
            EXPECT_NE(notices[0], QStringLiteral("已保存到「Movies」。"));
            EXPECT_FALSE(notices[0].isEmpty());
            // A refused export leaves the folder as it was: the other file if there was one, and
            // no temporary.
            EXPECT_EQ(leftovers(), c.existing ? QStringList{name} : QStringList{});
            if (c.existing)
                EXPECT_EQ(readFile(target + QLatin1Char('/') + name), *c.existing);
        }
    }
    EXPECT_EQ(asked.value(1), QStringLiteral("保存副本"));
}

TEST_F(Export, CancellingThePickerChangesNothing)
{
    const QMedia m = mediaOf(MiB2, "c");
    finished(m);
    int runs = 0;
    // Counts operations in place of running them. A cancelled picker must end the export before it
    // gets to the runner.
    jobs.setRunner([&](QJobs::Operation) { ++runs; });
    answer = std::nullopt;
    finish(jobs.exportFile(m));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(Export, TheCopyRunsAsAnOperationOfTheRunnerAndOutlivesTheRunnersStop)
{
    const QMedia m = mediaOf(2 * MiB2, "s");
    const QByteArray content = contentOf(m.size);
    writeFile(m.file().path(), content);
    answer = target;
    QStop stop;
    std::vector<QCoro::Task<>> running;
    // Starts the operation at once and keeps its task, so the test can wait for its end. The stop
    // it is given has already been cancelled, and the copy must finish all the same.
    jobs.setRunner([&](QJobs::Operation operation) { running.push_back(operation(stop)); });
    stop.cancel(); // the controller moved on before the copy began
    QCoro::Task<> exporting = jobs.exportFile(m);
    ASSERT_EQ(running.size(), 1u);
    // A normal end matters because a failure here would be shown by the runner as well, next to
    // the export's own notice.
    finish(running[0]); // ends normally: the export reports for itself
    finish(exporting);
    EXPECT_EQ(notices, QStringList{QStringLiteral("已保存到「Movies」。")});
    const QString name = QFileInfo(m.file().path()).fileName();
    EXPECT_EQ(readFile(target + QLatin1Char('/') + name), content);
    EXPECT_EQ(leftovers(), QStringList{name});
}

TEST_F(Export, TheFolderPanelStartsInDownloadsOrElseInTheHomeFolder)
{
    const QByteArray home = qgetenv("HOME");
    // The environment is shared by the whole process, so the real home folder is put back however
    // the test ends.
    const auto restore = qScopeGuard([home] { qputenv("HOME", home); });
    const QString fake = scratchDir() + QStringLiteral("/home");
    QDir().mkpath(fake);
    qputenv("HOME", QFile::encodeName(fake));
    const QMedia m = mediaOf(MiB2, "p");
    answer = std::nullopt;
    // The first export depends on this: only with no Downloads folder does the picker fall back to
    // the home folder.
    ASSERT_FALSE(QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
    finish(jobs.exportFile(m)); // no Downloads folder
    ASSERT_TRUE(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
    finish(jobs.exportFile(m));
    // Two exports with two entries each: the first starts in the home folder, the second in the
    // Downloads folder created in between.
    EXPECT_EQ(asked, (QStringList{fake, QStringLiteral("保存副本"), fake + QStringLiteral("/Downloads"), QStringLiteral("保存副本")}));
}

TEST_F(Export, ANameThatAppearsWhileTheCopyRunsIsNeverReplaced)
{
    const QMedia m = mediaOf(3 * MiB2 + 5, "appear");
    writeFile(m.file().path(), contentOf(m.size));
    const QString name = QFileInfo(m.file().path()).fileName();
    // The name is free when the export begins and taken before it ends. A check at the beginning
    // is not enough; the last step, which gives the copy its name, has to refuse an existing file
    // too.
    const QString final = target + QLatin1Char('/') + name;
    CopyGate gate;
    jobs.setCopyStepForTesting(gate.step([&](const QString &) { writeFile(final, "theirs"); }));
    answer = target;
    gate.open(); // the name appears at the first step, then the copy goes on
    finish(jobs.exportFile(m));
    // Shows that the action ran, so the file really appeared during the copy.
    EXPECT_EQ(gate.held(), 1);
    EXPECT_EQ(readFile(final), "theirs");
    // One file is left, the other's. The finished copy's temporary has been removed.
    EXPECT_EQ(leftovers(), QStringList{name});
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], QStringLiteral("“Movies”中已有名为“") + name + QStringLiteral("”的项目，未保存副本。"));
}

TEST_F(Export, QuittingDuringACopyRemovesItsTemporaryWithinTheBound)
{
    const QMedia m = mediaOf(3 * MiB2 + 5, "quitcopy");
    writeFile(m.file().path(), contentOf(m.size));
    CopyGate gate;
    jobs.setCopyStepForTesting(gate.step());
    answer = target;
    // The task is kept, as the export is still under way when the registry shuts down and has to
    // be waited for at the end.
    QCoro::Task<> exporting = jobs.exportFile(m);
    ASSERT_TRUE(waitUntil([&] { return gate.held() == 1; }));
    ASSERT_EQ(leftovers().size(), 1); // the temporary, half written
    // The copy is held where no stop reaches it: the quit waits its bound, then
    // takes the temporary away itself.
    jobs.shutdown(std::chrono::milliseconds(100));
    EXPECT_EQ(leftovers(), QStringList());
    // The copy now goes on in a registry that has shut down. It must neither bring its temporary
    // back nor put a file under the final name.
    gate.open();
    finish(exporting);
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_TRUE(notices.isEmpty()); // quitting shows nothing
}

TEST_F(Export, AnExportFirstRemovesTheFoldersStaleTemporariesAndNothingElse)
{
    struct Entry {
        const char *name;
        enum { file, folder, link } kind;
        bool old;
        bool removed;
    };
    // To be removed, an entry must meet every condition: a regular file, older than this process,
    // with a hidden name that ends in ".tmp-" and exactly six letters or digits. The first two
    // rows meet them all, and each later row fails at least one.
    const Entry entries[] = {
        {".影片.mkv.tmp-Ab12Cd", Entry::file, true, true},       // a killed export of this film
        {".另一部.mp4.tmp-XYZ789", Entry::file, true, true},     // of another film
        {".影片.mkv.tmp-Fresh1", Entry::file, false, false},     // newer than the process: may be at work
        {".影片.mkv.tmp-Ab12C", Entry::file, true, false},       // five letters
        {".影片.mkv.tmp-Ab_2Cd", Entry::file, true, false},      // not a letter or digit
        {"影片.mkv.tmp-Ab12Cd", Entry::file, true, false},       // not hidden
        {".影片.mkv.tmp-Ab12Cd.part", Entry::file, true, false}, // more after the six
        {".影片.mkv.tmp-Dir123", Entry::folder, true, false},
        {".影片.mkv.tmp-Lnk123", Entry::link, true, false},
        {"notes.txt", Entry::file, true, false},
    };
    const QString outside = scratchDir() + QStringLiteral("/elsewhere.txt");
    writeFile(outside, "linked");
    for (const Entry &e : entries) {
        const QString path = target + QLatin1Char('/') + QString::fromUtf8(e.name);
        if (e.kind == Entry::file)
            writeFile(path, "left over");
        else if (e.kind == Entry::folder)
            QDir().mkpath(path);
        else
            ASSERT_TRUE(QFile::link(outside, path));
        // After the entry is created, since creating it sets its times to now.
        if (e.old)
            backdate(path);
    }
    // A name that would qualify, one level down: the sweep covers the chosen folder only and does
    // not descend.
    writeFile(target + QStringLiteral("/sub/.影片.mkv.tmp-Sub123"), "below");
    backdate(target + QStringLiteral("/sub/.影片.mkv.tmp-Sub123"));

    const QMedia m = mediaOf(MiB2 + 3, "sweep");
    const QByteArray content = contentOf(m.size);
    writeFile(m.file().path(), content);
    answer = target;
    finish(jobs.exportFile(m));
    ASSERT_EQ(notices, QStringList{QStringLiteral("已保存到「Movies」。")});
    EXPECT_EQ(readFile(target + QStringLiteral("/影片.mkv")), content);
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        const QFileInfo info(target + QLatin1Char('/') + QString::fromUtf8(e.name));
        // `exists` follows a link and reports on its target, so a link whose target had gone would
        // look removed. The second check makes sure that the link itself is gone.
        EXPECT_EQ(!info.exists() && !info.isSymLink(), e.removed);
    }
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/sub/.影片.mkv.tmp-Sub123")));
    // The sweep must not reach through the link to the file it points at.
    EXPECT_EQ(readFile(outside), "linked");
}

// Runs in a child process: exports a film into TARV_EXPORT_TARGET and holds the
// copy after its first step until it is killed.
TEST(ExportChild, CopiesUntilKilled)
{
    // The parent sets this variable for its child. In an ordinary run it is empty and the test
    // skips itself; otherwise the loop at the end would hang the whole suite.
    const QString target = qEnvironmentVariable("TARV_EXPORT_TARGET");
    if (target.isEmpty())
        GTEST_SKIP() << "runs as the child of ExportKilled.ACopyKilledMidwayLeavesNothingUnderTheName";
    // The data folder is fixed at first use: this process takes the parent's.
    qputenv("TARV_TEST_ROOT", qgetenv("TARV_EXPORT_DATA"));
    QJobs jobs;
    jobs.setFolderPicker([target](const QString &, const QString &, std::function<void(std::optional<QString>)> done) {
        done(target);
    });
    CopyGate gate;
    jobs.setCopyStepForTesting(gate.step([](const QString &) {
        // Printed from inside the copy's first step, so by the time the parent reads it the
        // temporary has some content.
        std::printf("copying\n");
        // Output into a pipe is held in a buffer, and a killed process loses what is still in it.
        // Without the flush the parent would never see the line.
        std::fflush(stdout);
    }));
    QCoro::Task<> exporting = jobs.exportFile(mediaOf(3 * MiB2 + 5, "killed"));
    ASSERT_TRUE(waitUntil([&] { return gate.held() == 1; }, 60000));
    // The copy must stay half done: returning from the test would open the gate and let it finish.
    for (;;) // until the parent kills this process
        QThread::sleep(1);
}

TEST(ExportKilled, ACopyKilledMidwayLeavesNothingUnderTheName)
{
    const QMedia m = mediaOf(3 * MiB2 + 5, "killed");
    const QByteArray content = contentOf(m.size);
    // The child finds this file through the data folder passed to it below, so the source has to
    // be complete before the child starts.
    writeFile(m.file().path(), content);
    const QString target = scratchDir() + QStringLiteral("/Movies");
    QDir().mkpath(target);
    const QString name = QFileInfo(m.file().path()).fileName();
    const auto entries = [&] { return QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); };

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARV_EXPORT_TARGET"), target);
    env.insert(QStringLiteral("TARV_EXPORT_DATA"), testRoot());
    child.setProcessEnvironment(env);
    // Brings the child's error output into `out` too, so a failure shows why the child did not get
    // to the copy.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ExportChild.CopiesUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(20000));
    QByteArray out;
    // Also stops when the child has exited, so a child that fails early is reported at once and
    // not after the full minute.
    const bool copying = waitUntil(
        [&] {
            out += child.readAll();
            return out.contains("copying\n") || child.state() == QProcess::NotRunning;
        },
        60000);
    child.kill(); // SIGKILL: nothing of the child runs after it
    // Waits until the child is really gone, so nothing can change in the folder while it is
    // examined.
    child.waitForFinished(20000);
    // `copying` is also true for a child that merely exited, so the line itself is checked again.
    ASSERT_TRUE(copying && out.contains("copying\n")) << out.toStdString();

    EXPECT_FALSE(QFileInfo::exists(target + QLatin1Char('/') + name)); // nothing half written under the name
    const QStringList left = entries();
    ASSERT_EQ(left.size(), 1) << left.join(u' ').toStdString();
    EXPECT_TRUE(isAtomicTemporaryName(QFile::encodeName(left[0])));
    // Some bytes were written, so the child was killed during the copy and not before it.
    EXPECT_GT(QFileInfo(target + QLatin1Char('/') + left[0]).size(), 0);

    // A later export into the folder, in a later process, takes the leftover away.
    backdate(target + QLatin1Char('/') + left[0]);
    // The child ran after this process had begun, so without the older times set above its
    // leftover would count as one that may still be in use, and the export would leave it alone.
    QJobs jobs;
    QStringList notices;
    QObject::connect(&jobs, &QJobs::noticed, [&](const QString &t) { notices << t; });
    jobs.setFolderPicker([target](const QString &, const QString &, std::function<void(std::optional<QString>)> done) {
        done(target);
    });
    finish(jobs.exportFile(m));
    EXPECT_EQ(notices, QStringList{QStringLiteral("已保存到「Movies」。")});
    EXPECT_EQ(entries(), QStringList{name});
    EXPECT_EQ(readFile(target + QLatin1Char('/') + name), content);
}

TEST_F(QJobsTest, QuittingPausesEveryJobAndWaitsABoundedTime)
{
    // More pieces than the eight requests open at a time, so that the answer below makes the job
    // launch another and run into the hold.
    const QMedia a = mediaOf(20 * MiB2, "q");
    std::shared_ptr<QJob> held = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return open("q").size() == 8; }));
    hold.arm();
    ASSERT_TRUE(wire("q").answer(0, {}));
    ASSERT_TRUE(eventually([&] { return hold.entered(); }));
    // The job's strand is held, so its pause cannot take effect: the quit still
    // goes on once the bound has passed.
    jobs.shutdown(std::chrono::milliseconds(200));
    // The registry lets go of its jobs even though one has not paused yet. `held` keeps that job
    // alive for the checks that follow.
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_FALSE(held->progress().paused);
    // The pause asked for during the shutdown was waiting behind the held launch. Once that is
    // released, it takes effect and cancels the open requests.
    hold.open();
    ASSERT_TRUE(eventually([&] { return held->progress().paused; }));
    EXPECT_TRUE(open("q").empty());
}

TEST_F(QJobsTest, ARegistryThatGoesAwayLeavesNoJobRunning)
{
    // A registry apart from the fixture's, so the test can destroy it. Its wires are still kept in
    // the fixture, and `open` goes on working after the registry is gone.
    auto registry = std::make_unique<QJobs>();
    registry->setMaker([this](const QMedia &m) {
        auto &w = wires[m.fid];
        w = std::make_unique<Wire>();
        return std::make_shared<QJob>(m, [](const QMedia &) { return kRequest; }, w->factory());
    });
    const QMedia a = mediaOf(8 * MiB2, "gone");
    const std::shared_ptr<QJob> held = registry->start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return !held->progress().paused && open("gone").size() == 8; }));
    registry.reset();
    // Paused before the registry was gone, not some time later.
    EXPECT_TRUE(held->progress().paused);
    EXPECT_TRUE(open("gone").empty());
}

TEST_F(QJobsTest, AJobThatDoesNotRunCostsNoThread)
{
    // Taken before any job exists. The checks use "at most" because threads left from earlier work
    // may end in the meantime.
    const int before = threads();
    std::vector<QMedia> films;
    for (int i = 0; i < 20; ++i)
        films.push_back(mediaOf(4 * MiB2, QStringLiteral("idle") + QString::number(i)));
    for (const QMedia &m : films)
        jobs.job(m);
    EXPECT_LE(threads(), before); // registered jobs that never ran

    // Each start pauses the film before it, so this makes 60 starts of 20 jobs. One thread left
    // behind by each would stand out clearly against the count taken at the beginning.
    for (int round = 0; round < 3; ++round)
        for (const QMedia &m : films) {
            const auto j = jobs.start(m, false, initial());
            ASSERT_TRUE(eventually([&] { return !j->progress().paused; }));
        }
    jobs.pauseAll();
    for (const QMedia &m : films)
        ASSERT_TRUE(eventually([&] { return jobs.find(m.file().path())->progress().paused; }));
    // A job's thread may end a little after its pause is reported, so the count is given time to
    // fall.
    EXPECT_TRUE(eventually([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
}

namespace {

// The entries are links to open files, and those of sockets or pipes lead to no path on disk; the
// System filter makes the listing include them. Reading the folder opens a descriptor of its own,
// which affects every count alike.
int descriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size()); }

} // namespace

// Through the real transfer session and the loopback content server: a paused
// job keeps its two cache files open (a later start continues without checking
// them again) and nothing else: no thread, no connection, no second descriptor.
TEST(QJobsIdle, APausedJobKeepsOnlyItsCacheFilesOpen)
{
    // Large and slow, so that no stall of a busy machine lets a cycle finish it.
    const int64_t size = 64 * MiB2;
    // The certificate is for the host in the request, so the session can check it as usual
    // although the connection goes to the loopback server.
    const TestCert cert = makeTestCert({QStringLiteral("cdn.quark.cn")}, scratchDir());
    FakeCdn cdn(cert, size, 16);
    ASSERT_TRUE(cdn.start());
    cdn.setRates(MiB2 / 2, 0);
    Http::setTestRoute({cert.caFile, {cdn.connectTo("cdn.quark.cn")}});
    QJobs jobs;
    // No session factory is passed, so these jobs use the real transfer session.
    jobs.setMaker([](const QMedia &m) { return std::make_shared<QJob>(m, [](const QMedia &) { return kRequest; }); });

    // Starts a film and pauses it, but only once a worker is running and the server has a request
    // in progress. Pausing earlier could miss the thread and the connection that are to be given
    // back.
    const auto cycle = [&](const QMedia &m) {
        const auto j = jobs.start(m, false, initial());
        ASSERT_TRUE(eventually([&] { return j->progress().workers > 0 && cdn.inFlight() > 0; }));
        ASSERT_TRUE(jobs.pause(m.file().path()));
        ASSERT_TRUE(eventually([&] { return j->progress().paused; }));
    };
    cycle(mediaOf(size, "warm")); // libcurl and TLS set up what they keep for the process
    ASSERT_TRUE(eventually([&] { return cdn.inFlight() == 0; }));
    // The starting point includes the two cache files of the "warm" job. The three cycles below
    // are all for one film and so for one job, which may add its own two files and no more,
    // whatever the number of cycles.
    const int fds = descriptors(), count = threads();
    for (int i = 0; i < 3; ++i)
        cycle(mediaOf(size, "cold"));
    EXPECT_TRUE(eventually([&] { return descriptors() <= fds + 2 && threads() <= count; }))
        << descriptors() << " descriptors (" << fds << " + 2 expected), " << threads() << " threads (" << count << ")";
}

TEST_F(QJobsTest, TheApplicationsQuitShutsTheRegistryDown)
{
    const QMedia a = mediaOf(8 * MiB2, "quit");
    const std::shared_ptr<QJob> held = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return !held->progress().paused && open("quit").size() == 8; }));
    // Posted as a timer because a quit requested before the event loop runs has no effect.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec(); // emits aboutToQuit on its way out
    EXPECT_TRUE(jobs.jobs().empty());
    // No waiting here: the shutdown has to reach the pause while the application is still
    // quitting, as no event loop runs afterwards.
    EXPECT_TRUE(held->progress().paused);
    EXPECT_TRUE(open("quit").empty());
}

TEST_F(QJobsTest, ForgettingAFilmThatPlaysFromItsDownloadFailsItsStreamAtOnce)
{
    const QMedia m = mediaOf(4 * MiB2, "playing");
    const auto j = jobs.start(m, true, initial());
    ASSERT_TRUE(eventually([&] { return open("playing").size() == 4; }));
    ASSERT_TRUE(wire("playing").answer(0, {}));
    ASSERT_TRUE(eventually([&] { return j->progress().bytes == MiB2; }));
    std::vector<char> buffer(4096);
    // A new reader starts at offset 0, inside the piece just answered, so this read returns at
    // once with all 4096 bytes.
    QJob::Reader present;
    ASSERT_EQ(j->read(present, buffer.data(), 4096), 4096);

    // A stream waits for the second piece, which the forgotten job will never fetch.
    QJob::Reader waiting;
    // The first byte of piece 1, which was requested but not answered, so the read has to wait.
    waiting.offset = MiB2;
    std::atomic<int64_t> got{0};
    std::atomic<bool> returned{false};
    std::vector<char> other(4096);
    std::thread reader([&] {
        // The result is stored before the flag, so whoever sees `returned` also sees the value in
        // `got`.
        got = j->read(waiting, other.data(), 4096);
        returned = true;
    });
    // A thread that is still joinable when its object is destroyed ends the process. The guard
    // joins it on every way out, and wakes a read that is still waiting first, since the join
    // would hang otherwise.
    const auto join = qScopeGuard([&] {
        if (!returned)
            j->cancel(waiting); // only when the check below has failed
        reader.join();
    });
    settle(100);
    // The read has to be waiting at this point, or its failure below would say nothing about
    // `forget`.
    ASSERT_FALSE(returned);

    finish(jobs.forget(m));
    EXPECT_EQ(notices, QStringList{QJobs::forgotten()});
    EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the stream still waits for its piece";
    EXPECT_EQ(got, -1);
    // Piece 0 had been read without trouble before. After `forget` the job refuses every read,
    // whether or not it once had the bytes.
    EXPECT_EQ(j->read(present, buffer.data(), 4096), -1); // what was there is gone too
    EXPECT_TRUE(j->readFailed());
    EXPECT_FALSE(j->progress().issue); // the player ends with its own failure text
    // Nothing writes into the trashed folder again.
    const size_t before = wire("playing").all().size();
    // Anyone who still holds the job could call this. It must stay paused and send nothing,
    // because its folder is in the trash now.
    j->start(true, initial());
    settle(100);
    EXPECT_TRUE(j->progress().paused);
    EXPECT_EQ(wire("playing").all().size(), before);
}

TEST(DriveExports, EveryCopyEndsWholeWithItsNoticeWhateverTheControllerDoesMeanwhile)
{
    using driverig::Rig;
    struct Case {
        const char *name;
        std::function<void(Rig &, const QMedia &second)> meanwhile;
        int exports;
    };
    // Each case does something that gives the controller other work or another page while a copy
    // is held. `exports` is the number of copies, and so of notices, expected by the end.
    const Case cases[] = {
        {"a second export", [](Rig &r, const QMedia &second) { r.drive->exportFile(second); }, 2},
        {"返回片库", [](Rig &r, const QMedia &) { r.lib->navigate(Library::Destination::library); }, 1},
        {"a tab", [](Rig &r, const QMedia &) { r.drive->tab(QMode::share); }, 1},
        {"a sidebar page",
         [](Rig &r, const QMedia &) { r.lib->navigate(Library::Destination::library, QStringLiteral("电影")); }, 1},
        {"下载管理…", [](Rig &r, const QMedia &) { r.drive->manage(); }, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = scratchDir() + QStringLiteral("/case") + QString::number(n) + QStringLiteral("/Movies");
        QDir().mkpath(target);
        // Eight chunks and a few bytes more, so the copy does not end on a chunk boundary. The two
        // films differ in size and so in content, and a mix-up between their copies would show.
        const QMedia first{QStringLiteral("x") + QString::number(n), 2 * MiB2 * 4 + 9, QStringLiteral("甲.mkv"),
                           std::nullopt, QStringLiteral("0"), std::nullopt, std::nullopt};
        const QMedia second{QStringLiteral("y") + QString::number(n), 2 * MiB2 * 4 + 11, QStringLiteral("乙.mkv"),
                            std::nullopt, QStringLiteral("0"), std::nullopt, std::nullopt};
        ++n;
        const QByteArray content = contentOf(first.size), other = contentOf(second.size);
        writeFile(first.file().path(), content);
        writeFile(second.file().path(), other);

        Rig r;
        QStringList notices;
        QObject::connect(&r.drive->registry(), &QJobs::noticed, [&](const QString &t) { notices << t; });
        CopyGate gate;
        r.drive->registry().setCopyStepForTesting(gate.step());
        r.pickAnswer = target;
        r.lib->navigate(Library::Destination::cloud);
        r.drive->exportFile(first);
        // The first copy has begun and is held, so what follows surely happens during it.
        ASSERT_TRUE(waitUntil([&] { return gate.held() == 1; }));
        EXPECT_TRUE(r.drive->busy());
        c.meanwhile(r, second);
        // For a second export this waits until both copies are held side by side. In the other
        // cases the count is already right.
        ASSERT_TRUE(waitUntil([&] { return gate.held() == c.exports; }));
        gate.open();
        ASSERT_TRUE(waitUntil([&] { return notices.size() == c.exports; })) << notices.join(u'|').toStdString();
        // Leaves time for a notice too many, or for a late change to the one shown.
        settle(50);
        EXPECT_EQ(notices, QStringList(c.exports, QStringLiteral("已保存到「Movies」。")));
        // The export's notice has to appear in the controller even where the action in between
        // moved to another page.
        EXPECT_EQ(r.drive->notice(), QStringLiteral("已保存到「Movies」。"));
        EXPECT_EQ(readFile(target + QStringLiteral("/甲.mkv")), content);
        if (c.exports == 2)
            EXPECT_EQ(readFile(target + QStringLiteral("/乙.mkv")), other);
        // As many files as exports, hidden ones included, so no temporary is left.
        EXPECT_EQ(QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(), c.exports);
    }
}

TEST(DriveJobs, TwoFilmsOfOneDriveFileShareOneJobAndForgettingOneKeepsTheOthersFile)
{
    driverig::Rig r;
    r.drive->setModeForTesting(QMode::drive);
    // Two films of one drive file under two names, as a listing that repeats the
    // file once made them.
    const Film one = r.drive->film(driverig::item(QStringLiteral("dup"), QStringLiteral("甲.mkv"), 3 * MiB2));
    Film two = one;
    // Same host, which is the identity of the drive file, but another path. The library therefore
    // takes them for two films, while both stand for one file on the drive.
    two.url = *Url::parse(QStringLiteral("pelluquark://") + one.url.host() + QStringLiteral("/second.mkv"));
    two.cloud->name = QStringLiteral("乙.mkv");
    ASSERT_NE(two.url, one.url);
    r.lib->importItems({one, two}, std::nullopt, true);
    QVector<Film> films;
    for (const Film &f : r.lib->db().titles)
        if (f.cloud && f.cloud->fid == QStringLiteral("dup"))
            films.append(f);
    ASSERT_EQ(films.size(), 2);
    const QMedia a = *films[0].cloud, b = *films[1].cloud;
    const QString folder = QFileInfo(a.file().path()).path();
    // The file name follows the film's name and the folder follows the drive file: two paths in
    // one folder. A registry that went by the path alone would let two jobs write there.
    ASSERT_NE(a.file().path(), b.file().path());
    ASSERT_EQ(QFileInfo(b.file().path()).path(), folder);

    const std::shared_ptr<QJob> ja = r.drive->job(a);
    EXPECT_EQ(r.drive->job(b), ja) << "one job per download folder";
    EXPECT_EQ(r.drive->jobs().value(a.file().path()), ja);
    EXPECT_EQ(r.drive->jobs().value(b.file().path()), ja); // each film's row finds it
    // Finished under the first film's name, the job serves the other film too.
    writeFile(a.file().path(), QByteArray(a.size, 'x'));
    // The finished file has the first film's name, so looking just for the second film's path
    // would find nothing and replace the job.
    EXPECT_EQ(r.drive->job(b), ja);

    // Forgetting the second film leaves the file the first plays from.
    finish(r.drive->registry().forget(b));
    // Forgetting the second film drops its path from the registry, but the folder and the job
    // stay, because a film in the library still uses them.
    EXPECT_TRUE(a.complete());
    EXPECT_TRUE(r.trashed.isEmpty());
    EXPECT_EQ(r.drive->jobs().value(a.file().path()), ja);
    EXPECT_FALSE(r.drive->jobs().contains(b.file().path()));
    EXPECT_EQ(r.drive->notice(), QStringLiteral("片库中另一部影片仍在使用这份本机下载，未移至回收站。"));

    // Once the first is the folder's only film, forgetting it moves the folder.
    r.lib->removeFilm(films[1]);
    // The first film is still in the library when it is forgotten. The folder may go because no
    // other film uses it, not because this one was removed.
    ASSERT_TRUE(r.lib->index(films[0].url));
    finish(r.drive->registry().forget(a));
    EXPECT_TRUE(waitUntil([&] { return r.trashed == QStringList{folder}; }));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(r.drive->jobs().isEmpty());
    EXPECT_EQ(r.drive->notice(), QJobs::forgotten());
}
