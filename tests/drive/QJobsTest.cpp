// The download registry: one job per local file, one running at a time, jobs kept
// paused, forgetting a film's local copy and exporting a finished one.
#include "drive/QJobs.h"

#include "cloud/JobFakes.h"
#include "fakes/FakeCdn.h"
#include "platform/Http.h"
#include "library/AppData.h"
#include "library/Catalog.h"
#include "library/Fakes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <condition_variable>
#include <set>

#include <sys/stat.h>

namespace {

// The sizes below are multiples of a job's piece, so a film of 4 * MiB2 has the pieces 0 to 3 and
// each answered piece adds exactly MiB2 bytes.
constexpr int64_t MiB2 = QJob::chunk;
const DownloadRequest kRequest{"https://cdn.quark.cn/file?t=1", {"Cookie: a=b"}};

std::shared_ptr<const DownloadRequest> initial() { return std::make_shared<DownloadRequest>(kRequest); }

// Holds the next session start of a job, and with it the job's strand, until the
// test opens it.
class Hold {
public:
    // Arming works for a single start: the first pass takes it back. Nothing resets open_, so an
    // instance that has been opened does not hold again.
    void arm()
    {
        std::lock_guard g(lock_);
        armed_ = true;
    }
    void pass()
    {
        // The wait gives the lock back while it sleeps, which is what lets entered and open run
        // meanwhile. The predicate also covers an open that came before the wait began.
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
    // The lock guards the three flags, since pass runs wherever the job starts its requests while
    // the test arms, asks and opens from its own thread.
    std::mutex lock_;
    std::condition_variable wake_;
    bool armed_ = false, entered_ = false, open_ = false;
};

class HeldSession final : public QSession {
public:
    // The hold is borrowed and has to outlive the session. In these tests it belongs to the
    // fixture.
    HeldSession(std::shared_ptr<QSession> inner, Hold *hold) : inner_(std::move(inner)), hold_(hold) {}
    uint64_t start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                   std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done) override
    {
        // The wait comes before the inner start, so a held piece does not appear among the wire's
        // requests yet. Cancelling and the other calls pass straight through.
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

// Linux has one directory per thread of the process here, so their number is the number of
// threads.
int threads() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

class QJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        jobs.setMaker([this](const QMedia &m) {
            std::lock_guard g(lock);
            // The wire belongs to the film's id and not to the job. A later job for the same film
            // adds its requests to the same list, which is why tests note the list's size before a
            // second start.
            auto &w = wires[m.fid];
            if (!w)
                w = std::make_unique<Wire>();
            // Counting the jobs that were made shows whether the registry reused one or asked for
            // another.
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
    // This throws for a film whose job was never made, so it can be used only after the registry
    // has asked for one. The wire stays valid after the lock is released because nothing removes
    // it from the map.
    Wire &wire(const QString &fid)
    {
        std::lock_guard g(lock);
        return *wires.at(fid);
    }
    // Pieces asked of a drive file since request number `from`, still open.
    std::set<int64_t> open(const QString &fid, size_t from = 0)
    {
        std::set<int64_t> out;
        const auto all = wire(fid).all();
        // Requests that ended or were cancelled are left out. The result is a set of piece
        // numbers, so a size of 4 means four different pieces and not four requests for one.
        for (size_t i = from; i < all.size(); ++i)
            if (!all[i].ended && !all[i].cancelled)
                out.insert(all[i].piece());
        return out;
    }
    static QString folderOf(const QMedia &m) { return QFileInfo(m.file().path()).path(); }
    static QString trashed(const QMedia &m)
    {
        // On Linux a trashed folder lies under files by its own name, and a record of the same
        // name lies under info.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files/")
               + QFileInfo(folderOf(m)).fileName();
    }
    // A finished download of `m` (the final file with its exact size).
    static void finished(const QMedia &m) { writeFile(m.file().path(), QByteArray(m.size, 'x')); }

    std::mutex lock;
    std::map<QString, std::unique_ptr<Wire>> wires;
    Hold hold;
    int made = 0;
    // The registry is declared after the lock, the wires and the hold, so it is destroyed before
    // them. The maker and the sessions of its jobs refer to all three.
    QJobs jobs;
    QStringList notices;
};

} // namespace

TEST_F(QJobsTest, StartingBPausesAAndStartingAAgainResumesFromItsKeptPieces)
{
    const QMedia a = mediaOf(4 * MiB2, "a"), b = mediaOf(4 * MiB2, "b");
    const auto ja = jobs.start(a, false, initial());
    // All four pieces have to be on their way before any is answered, since the test names
    // requests by their position.
    ASSERT_TRUE(eventually([&] { return open("a").size() == 4; }));
    ASSERT_TRUE(wire("a").answer(0, {}));
    ASSERT_TRUE(wire("a").answer(1, {}));
    ASSERT_TRUE(eventually([&] { return ja->progress().bytes == 2 * MiB2; }));

    const auto jb = jobs.start(b, false, initial());
    ASSERT_NE(jb, ja);
    ASSERT_TRUE(eventually([&] { return ja->progress().paused && !jb->progress().paused; }));
    EXPECT_TRUE(open("a").empty()); // A's requests were cancelled by its pause
    ASSERT_TRUE(eventually([&] { return open("b").size() == 4; }));

    // The requests from before the pause stay in the list. Looking only from this position on
    // shows what the restart asks for: pieces 0 and 1 are kept, so 2 and 3 remain.
    const size_t before = wire("a").all().size();
    EXPECT_EQ(jobs.start(a, false, initial()), ja); // the same job, not a new one
    ASSERT_TRUE(eventually([&] { return jb->progress().paused && !ja->progress().paused; }));
    ASSERT_TRUE(eventually([&] { return open("a", before).size() == 2; }));
    EXPECT_EQ(open("a", before), (std::set<int64_t>{2, 3})); // the kept pieces are not fetched again
    EXPECT_EQ(ja->progress().bytes, 2 * MiB2);
    EXPECT_EQ(jobs.jobs().size(), 2u);
    // Three starts made two jobs, because the second start of A found the first job again.
    EXPECT_EQ(made, 2);
}

TEST_F(QJobsTest, PlayingAndThenDownloadingAFilmUsesOneJob)
{
    const QMedia m = mediaOf(3 * MiB2, "m");
    const auto played = jobs.start(m, true, initial());
    // The second start brings no request of its own. The registry finds the job by the path of the
    // film's local file, whichever way the film was started.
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
        // A number in the id gives each case a film and a file of its own.
        const QMedia m = mediaOf(MiB2 + 7, QStringLiteral("done") + QString::number(n++));
        // The complete file is there before the job starts, so the job finishes without asking the
        // wire for anything.
        finished(m);
        const auto first = jobs.start(m, false, {});
        ASSERT_TRUE(eventually([&] { return first->progress().complete(); }));
        if (c.removeFile)
            ASSERT_TRUE(QFile::remove(m.file().path()));
        if (c.resizeFile)
            writeFile(m.file().path(), "short");
        // The state of the file is looked at when the job is asked for. If the file is gone or no
        // longer has the film's size, a new job takes the old one's place.
        const auto again = jobs.job(m);
        EXPECT_EQ(again == first, c.sameJob);
        EXPECT_EQ(jobs.find(m.file().path()), again);
        // This fails only for a replaced job that claims to be complete: the new job must not
        // inherit that from the old one.
        EXPECT_FALSE(again->progress().complete() && !c.sameJob);
    }
    // Three films leave three entries, since a replacement uses the same path as its predecessor.
    EXPECT_EQ(jobs.jobs().size(), 3u);
}

TEST_F(QJobsTest, JobsSurviveLogoutPausedAndAPausedPathIsReported)
{
    const QMedia a = mediaOf(4 * MiB2, "a"), b = mediaOf(4 * MiB2, "b");
    const auto ja = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return open("a").size() == 4; }));
    ASSERT_TRUE(wire("a").answer(0, {}));
    // A job that never ran has to get through pauseAll as well and stay registered.
    jobs.job(b); // registered, never started
    jobs.pauseAll();
    ASSERT_TRUE(eventually([&] { return ja->progress().paused && open("a").empty(); }));
    EXPECT_EQ(jobs.jobs().size(), 2u);
    EXPECT_EQ(jobs.find(a.file().path()), ja);

    // Removing a film from the library pauses its job, which stays registered.
    EXPECT_EQ(jobs.start(a, false, initial()), ja);
    ASSERT_TRUE(eventually([&] { return !ja->progress().paused; }));
    // The answer tells whether a job is registered under that path, so the unknown film below
    // gives false. The pause itself takes effect later, hence the wait.
    EXPECT_TRUE(jobs.pause(a.file().path()));
    ASSERT_TRUE(eventually([&] { return ja->progress().paused; }));
    EXPECT_EQ(ja->progress().bytes, MiB2);
    EXPECT_FALSE(jobs.pause(mediaOf(MiB2, "unknown").file().path()));
    EXPECT_EQ(jobs.jobs().size(), 2u);
}

TEST_F(QJobsTest, ForgetDuringADownloadWaitsForThePauseThenMovesTheFolderToTheTrash)
{
    const QMedia m = mediaOf(20 * MiB2, "f");
    const auto j = jobs.start(m, false, initial());
    // Of the 20 pieces at most 8 are open at a time. One answer frees a place, and the launch that
    // fills it is the one the armed hold catches.
    ASSERT_TRUE(eventually([&] { return open("f").size() == 8; }));
    // The answer makes the job launch its next piece, and that launch holds the
    // job's strand: the pause that forget asks for cannot take effect yet.
    hold.arm();
    ASSERT_TRUE(wire("f").answer(0, {}));
    ASSERT_TRUE(eventually([&] { return hold.entered(); }));

    // Both values stay empty until the folder is moved, so they show whether the move happened as
    // well as the state it found.
    std::optional<bool> pausedAtMove;
    std::optional<bool> partAtMove;
    jobs.setTrash([&](const QString &folder) {
        pausedAtMove = j->progress().paused;
        partAtMove = QFile::exists(folder + QStringLiteral("/video.part"));
        return folder;
    });
    // The task is kept and not yet awaited. The job leaves the registry at once, while the move
    // has to wait for the pause.
    QCoro::Task<> forgetting = jobs.forget(m);
    EXPECT_TRUE(jobs.jobs().empty()); // unregistered at once
    // A fixed wait, because the point is that nothing happens: the trash function must not have
    // been called yet.
    settle(300);
    EXPECT_FALSE(pausedAtMove.has_value()); // nothing moves while the job may still write
    // The launch goes on, the pause can take effect, and only then may the folder move. Moved
    // earlier, it could still be written to by the job.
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
    // A second, finished film lies beside the first, so that moving too much would be noticed.
    finished(other);
    const auto j = jobs.start(m, false, initial());
    ASSERT_TRUE(eventually([&] { return open("t").size() == 4; }));
    ASSERT_TRUE(wire("t").answer(1, {}));
    ASSERT_TRUE(eventually([&] { return j->progress().bytes == MiB2; }));

    finish(jobs.forget(m));
    EXPECT_EQ(notices, QStringList{QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。")});
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_TRUE(j->progress().paused);
    EXPECT_FALSE(QFileInfo::exists(folderOf(m)));
    // The partial data and its map have to leave together. With both gone, a later start cannot
    // take a piece for received.
    EXPECT_TRUE(QFileInfo(trashed(m) + QStringLiteral("/video.part")).isFile());
    EXPECT_TRUE(QFileInfo(trashed(m) + QStringLiteral("/video.map")).isFile());
    // The record under info belongs to a proper move to the trash; a plain rename into files would
    // leave it out.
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
    // Piece 1 had arrived before the film was forgotten. It does not count any more and is asked
    // for again with the other three.
    EXPECT_EQ(fresh->progress().bytes, 0);
}

TEST_F(QJobsTest, ForgettingAFilmNeverDownloadedStillConfirms)
{
    finish(jobs.forget(mediaOf(MiB2, "never")));
    EXPECT_EQ(notices, QStringList{QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。")});
    // Forgetting does not make a job just to pause it, and having nothing on disk is no failure.
    EXPECT_EQ(made, 0);
}

TEST_F(QJobsTest, ForgetNeverMovesWhatALinkInPlaceOfTheFolderPointsAt)
{
    const QMedia m = mediaOf(MiB2, "link");
    const QString elsewhere = scratchDir() + QStringLiteral("/precious");
    writeFile(elsewhere + QStringLiteral("/keep.txt"), "mine");
    // Only the parent is created, so that the link can take the place of the film's own folder.
    QDir().mkpath(QFileInfo(folderOf(m)).path());
    ASSERT_TRUE(QFile::link(elsewhere, folderOf(m)));

    finish(jobs.forget(m));
    ASSERT_EQ(notices.size(), 1);
    // The check leaves the wording of the failure open but rules out the confirmation. The link,
    // its target and the trash must all be as before.
    EXPECT_NE(notices[0], QJobs::forgotten());
    EXPECT_FALSE(notices[0].isEmpty());
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/keep.txt")), "mine");
    EXPECT_TRUE(QFileInfo(folderOf(m)).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(trashed(m)));
}

TEST_F(QJobsTest, ATrashFailureShowsItsTextAndTheJobStaysForgotten)
{
    const QMedia m = mediaOf(MiB2, "fail");
    finished(m);
    const auto j = jobs.start(m, false, {});
    // The return type has to be written out: a body that only throws would otherwise give a
    // function returning void.
    jobs.setTrash([](const QString &) -> QString { throw OnlineError(QStringLiteral("回收站不可用")); });
    finish(jobs.forget(m));
    EXPECT_EQ(notices, QStringList{QStringLiteral("回收站不可用")});
    // The job was unregistered before the move was tried, and the failure does not bring it back.
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_TRUE(m.complete()); // nothing moved
}

namespace {

class Export : public QJobsTest {
protected:
    void SetUp() override
    {
        // The base has to be set up first, as this override replaces it and the maker and the
        // notices would be missing.
        QJobsTest::SetUp();
        target = scratchDir() + QStringLiteral("/Movies");
        QDir().mkpath(target);
        // The picker records what it was asked and returns the prepared answer at once. An empty
        // answer stands for a cancelled dialog.
        jobs.setFolderPicker([this](const QString &start, const QString &confirm) -> std::optional<QString> {
            asked << start << confirm;
            return answer;
        });
    }
    QStringList leftovers() const
    {
        // Hidden files are listed too, so a partial copy under a name with a leading dot would be
        // found.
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
    // With this mask a new file made with 0666 gets 0640, the mode checked below. A copy that kept
    // the tighter rights of a temporary file would show.
    const mode_t umask = ::umask(027); // the copy is the user's file, made under their mask
    // The mask belongs to the whole process, so it is restored even when a failed assertion leaves
    // the test early.
    const auto restore = qScopeGuard([umask] { ::umask(umask); });
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        notices.clear();
        const QMedia m = mediaOf(3 * MiB2 + 5, QStringLiteral("e") + QString::number(n++));
        QByteArray content(m.size, '\0');
        // The second term makes neighbouring blocks of 4096 bytes differ: byte 0 is 0, and byte
        // 4096 is 28672 + 1, which leaves 1 in a char. With i * 7 alone each block would be the
        // same, and a copy with swapped blocks would pass.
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
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        } else {
            EXPECT_NE(notices[0], QStringLiteral("已保存到「Movies」。"));
            EXPECT_FALSE(notices[0].isEmpty());
            // A refusal leaves the folder exactly as it was: the foreign file with its own
            // content, or nothing.
            EXPECT_EQ(leftovers(), c.existing ? QStringList{name} : QStringList{});
            if (c.existing)
                EXPECT_EQ(readFile(target + QLatin1Char('/') + name), *c.existing);
        }
    }
    // The list grows by two texts with each question, and the first pair is enough to check the
    // starting folder and the button's text.
    EXPECT_EQ(asked.mid(0, 2), (QStringList{QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                                            QStringLiteral("保存副本")}));
}

TEST_F(Export, CancellingThePickerChangesNothing)
{
    const QMedia m = mediaOf(MiB2, "c");
    finished(m);
    int runs = 0;
    // The runner only counts and runs nothing. Zero shows that the folder is asked for before any
    // operation is handed over.
    jobs.setRunner([&](QJobs::Operation) { ++runs; });
    answer = std::nullopt;
    finish(jobs.exportFile(m));
    // Two texts mean that the picker was asked once.
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(Export, TheCopyRunsAsAnOperationOfTheRunnerAndAStoppedCopyLeavesNothing)
{
    const QMedia m = mediaOf(2 * MiB2, "s");
    finished(m);
    answer = target;
    QStop stop;
    std::vector<QCoro::Task<>> running;
    std::optional<QString> failure;
    // This stands in for the controller: it starts the operation with its own stop and keeps the
    // task, so the test can await the result itself.
    jobs.setRunner([&](QJobs::Operation operation) { running.push_back(operation(stop)); });
    stop.cancel(); // the controller moved on before the copy began
    QCoro::Task<> exporting = jobs.exportFile(m);
    // The operation has been handed over by the time exportFile returns to the test, without the
    // event loop having run.
    ASSERT_EQ(running.size(), 1u);
    try {
        // The cancellation comes out of the operation, to whoever runs it. It gives no notice, and
        // the export itself still ends normally.
        finish(running[0]);
    } catch (const QCancelled &) {
        failure = QStringLiteral("cancelled");
    }
    finish(exporting);
    EXPECT_EQ(failure, QStringLiteral("cancelled"));
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QJobsTest, QuittingPausesEveryJobAndWaitsABoundedTime)
{
    const QMedia a = mediaOf(20 * MiB2, "q");
    // The test keeps its own reference, so the job can still be looked at after the registry has
    // let go of it.
    std::shared_ptr<QJob> held = jobs.start(a, false, initial());
    ASSERT_TRUE(eventually([&] { return open("q").size() == 8; }));
    hold.arm();
    ASSERT_TRUE(wire("q").answer(0, {}));
    ASSERT_TRUE(eventually([&] { return hold.entered(); }));
    // The job's strand is held, so its pause cannot take effect: the quit still
    // goes on once the bound has passed.
    jobs.shutdown(std::chrono::milliseconds(200));
    // The registry is emptied even though the job did not stop in time. The next check shows that
    // it really was the bound that ended the wait.
    EXPECT_TRUE(jobs.jobs().empty());
    EXPECT_FALSE(held->progress().paused);
    // The held start would wait for ever otherwise. Once it is released, the pause asked for by
    // the shutdown still takes effect.
    hold.open();
    ASSERT_TRUE(eventually([&] { return held->progress().paused; }));
    EXPECT_TRUE(open("q").empty());
}

TEST_F(QJobsTest, ARegistryThatGoesAwayLeavesNoJobRunning)
{
    // This registry is separate from the fixture's, so that the test decides when it is destroyed.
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
    const int before = threads();
    std::vector<QMedia> films;
    for (int i = 0; i < 20; ++i)
        films.push_back(mediaOf(4 * MiB2, QStringLiteral("idle") + QString::number(i)));
    for (const QMedia &m : films)
        jobs.job(m);
    // The 20 jobs exist but never ran, so the count may not have grown.
    EXPECT_LE(threads(), before); // registered jobs that never ran

    for (int round = 0; round < 3; ++round)
        for (const QMedia &m : films) {
            // Each start pauses the job before it, so the three rounds make 60 changes from one
            // job to the next. A thread left behind by any of them would add up.
            const auto j = jobs.start(m, false, initial());
            ASSERT_TRUE(eventually([&] { return !j->progress().paused; }));
        }
    jobs.pauseAll();
    for (const QMedia &m : films)
        ASSERT_TRUE(eventually([&] { return jobs.find(m.file().path())->progress().paused; }));
    // Threads may need a moment to end after the pause is reported, so the count is given time to
    // fall.
    EXPECT_TRUE(eventually([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
}

namespace {

// Each open descriptor is a link in this directory. Sockets and pipes point at nothing that exists
// as a file, and the System filter is what keeps such links in the list.
int descriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size()); }

} // namespace

// Through the real transfer session and the loopback content server: a paused
// job keeps its two cache files open (a later start continues without checking
// them again) and nothing else: no thread, no connection, no second descriptor.
TEST(QJobsIdle, APausedJobKeepsOnlyItsCacheFilesOpen)
{
    // Large and slow, so that no stall of a busy machine lets a cycle finish it.
    const int64_t size = 64 * MiB2;
    const TestCert cert = makeTestCert({QStringLiteral("cdn.quark.cn")}, scratchDir());
    FakeCdn cdn(cert, size, 16);
    ASSERT_TRUE(cdn.start());
    // The slow rate keeps the transfer alive until the pause, since a finished job would not show
    // what a paused one holds.
    cdn.setRates(MiB2 / 2, 0);
    // The job asks for the real host name. The route leads it to the loopback server, and the CA
    // file makes the test certificate acceptable for that name.
    Http::setTestRoute({cert.caFile, {cdn.connectTo("cdn.quark.cn")}});
    QJobs jobs;
    // No session factory is given, so the job uses its own transfer session instead of a wire.
    jobs.setMaker([](const QMedia &m) { return std::make_shared<QJob>(m, [](const QMedia &) { return kRequest; }); });

    const auto cycle = [&](const QMedia &m) {
        const auto j = jobs.start(m, false, initial());
        ASSERT_TRUE(eventually([&] { return j->progress().workers > 0 && cdn.inFlight() > 0; }));
        ASSERT_TRUE(jobs.pause(m.file().path()));
        ASSERT_TRUE(eventually([&] { return j->progress().paused; }));
    };
    cycle(mediaOf(size, "warm")); // libcurl and TLS set up what they keep for the process
    // The connections of the warm-up have to be gone before the counts are taken, or the baseline
    // would be too high and hide a leak.
    ASSERT_TRUE(eventually([&] { return cdn.inFlight() == 0; }));
    // The baseline already includes the two files of the warm-up film. The three rounds below use
    // one other film and thus one job, so only two more descriptors are allowed, not six.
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
    // The timer fires once the loop below is running. A quit called before exec would have no
    // effect, and the loop would not end.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec(); // emits aboutToQuit on its way out
    EXPECT_TRUE(jobs.jobs().empty());
    // Both checks come without waiting: the job has to be paused by the time exec returns.
    EXPECT_TRUE(held->progress().paused);
    EXPECT_TRUE(open("quit").empty());
}
