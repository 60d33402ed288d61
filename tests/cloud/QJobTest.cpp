/*
 * Drives a download job piece by piece through the scripted Wire and checks which pieces it
 * requests, cancels and stores. The job works on its own strand, so a test starts it, lets the
 * strand settle, reads its state, answers a piece and looks again. The groups cover the opening
 * and seek phases, retries, renewed addresses, throttling, pausing, the cache file and the speed
 * tuner. Waits run on a sped-up or hand-driven engine clock.
 */
#include "cloud/QJob.h"

#include "cloud/QClock.h"
#include "cloud/QCooldown.h"
#include "cloud/JobFakes.h"
#include "library/AppData.h"
#include "library/Catalog.h"
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

namespace {

using Pieces = std::vector<int64_t>;

// An address the job accepts. The headers let a test check that they reach each piece request.
const DownloadRequest kRequest{"https://cdn.quark.cn/file?t=1", {"Cookie: a=b"}};

class QJobTest : public ::testing::Test {
protected:
    // A provider that counts its calls and answers with `answer`.
    QProvider provider()
    {
        return [this](const QMedia &) {
            // Counted before the answer runs, so a test can see a call that is still blocked in
            // it.
            ++calls;
            std::function<DownloadRequest()> f;
            {
                // The function is copied under the lock and called outside it, so an answer that
                // blocks does not stop a test from setting another.
                std::lock_guard g(lock);
                f = answer;
            }
            return f ? f() : kRequest;
        };
    }
    std::unique_ptr<QJob> job(int64_t size)
    {
        return std::make_unique<QJob>(mediaOf(size), provider(), wire.factory());
    }
    // Passing this to start() spares the first provider call, so calls then counts renewals alone.
    static std::shared_ptr<const DownloadRequest> initial() { return std::make_shared<DownloadRequest>(kRequest); }

    // Lets the strand run what is queued, and what that queues in turn (the
    // scripted answers are posted back while the work runs).
    static QJob::State drain(QJob &j)
    {
        // Each state read waits for work already queued on the strand. One read is not enough when
        // that work posts more, hence five in all.
        for (int i = 0; i < 4; ++i)
            j.stateForTesting();
        return j.stateForTesting();
    }
    // The set of pieces in flight once the strand has settled.
    static Pieces active(QJob &j) { return drain(j).active; }

    // Belongs to the fixture, so it outlives the jobs that the tests create as locals.
    Wire wire;
    std::atomic<int> calls{0};
    std::mutex lock;
    std::function<DownloadRequest()> answer;
};

constexpr int64_t MiB2 = QJob::chunk;

} // namespace

TEST_F(QJobTest, PlaybackOpensWithFourThenWidens)
{
    auto j = job(10 * MiB2);
    j->start(true, initial());
    // Playback begins with four requests: the first two pieces and the last two.
    EXPECT_EQ(active(*j), (Pieces{0, 1, 8, 9}));
    // The order matters as well: the very first and the very last piece go out before their
    // neighbours.
    EXPECT_EQ(wire.started(), (Pieces{0, 9, 1, 8}));
    EXPECT_EQ(calls, 0); // the given request was used
    ASSERT_TRUE(wire.answer(0, {}));
    ASSERT_TRUE(wire.answer(1, {}));
    // Two answers free two slots and the window moves on to 2 and 3. The total stays at four
    // because the last piece is still missing.
    EXPECT_EQ(active(*j), (Pieces{2, 3, 8, 9}));
    ASSERT_TRUE(wire.answer(9, {}));
    const auto s = j->stateForTesting();
    EXPECT_FALSE(s.opening);
    EXPECT_EQ(s.limit, 8);
    // With 0, 1 and 9 stored, seven pieces are missing, so seven are in flight although eight are
    // allowed.
    EXPECT_EQ(s.active, (Pieces{2, 3, 4, 5, 6, 7, 8}));
    // Every piece request carries the request's headers and its own range.
    const auto tasks = wire.all();
    // The second request was for piece 9. Its last byte is inclusive, hence the - 1.
    EXPECT_EQ(tasks[0].request.headers, kRequest.headers);
    EXPECT_EQ(tasks[1].first, 9 * MiB2);
    EXPECT_EQ(tasks[1].last, 10 * MiB2 - 1);
    EXPECT_EQ(tasks[1].total, 10 * MiB2);
}

TEST_F(QJobTest, ADownloadUsesItsFullParallelismAtOnce)
{
    auto j = job(10 * MiB2);
    j->start(false, initial());
    // Two of the eight slots go to the end of the file, the other six to the front.
    EXPECT_EQ(active(*j), (Pieces{0, 1, 2, 3, 4, 5, 8, 9}));
    EXPECT_EQ(wire.started(), (Pieces{0, 9, 8, 1, 2, 3, 4, 5}));
}

TEST_F(QJobTest, AWholeDownloadFinishesIntoTheFinalFile)
{
    wire.setScript([](const Wire::Task &) { return Reply{}; });
    // Five full pieces and a sixth of 17 bytes, so the short last piece is covered too.
    const int64_t size = 5 * MiB2 + 17;
    auto j = job(size);
    j->start(false, initial());
    ASSERT_TRUE(eventually([&] { return j->progress().complete(); }));
    const QProgress p = j->progress();
    EXPECT_EQ(p.bytes, size);
    // A complete job counts as paused, but its label says that it is done.
    EXPECT_TRUE(p.paused);
    EXPECT_EQ(p.label(), QStringLiteral("已下载"));
    EXPECT_EQ(readFile(mediaOf(size).file().path()), pattern(0, size));
    EXPECT_EQ(wire.started().size(), 6u); // each piece once
    // A finished job does not start again.
    j->start(false, initial());
    // Starting again must not fetch a file that is already complete.
    EXPECT_FALSE(j->stateForTesting().running);
}

TEST_F(QJobTest, AOnePieceFileIsRequestedOnce)
{
    wire.setScript([](const Wire::Task &) { return Reply{}; });
    auto j = job(1);
    j->start(true, initial());
    ASSERT_TRUE(eventually([&] { return j->progress().complete(); }));
    // The first and the last piece are the same one here, and it must not be requested under both
    // roles.
    EXPECT_EQ(wire.started(), (Pieces{0}));
}

TEST_F(QJobTest, AFarJumpCancelsTheLeastAdvancedRequests)
{
    auto j = job(100 * MiB2);
    j->start(false, initial());
    ASSERT_EQ(active(*j), (Pieces{0, 1, 2, 3, 4, 5, 98, 99}));
    j->prioritize(40);
    const auto s = j->stateForTesting();
    EXPECT_EQ(s.seekTarget, 40);
    // A seek lowers the limit from 8 to 4 until its target arrives, so that the target competes
    // with fewer requests.
    EXPECT_EQ(s.limit, 4);
    // Pieces 0, 98 and 99 stay, and 40 takes the fourth place. Five of the old eight had to go.
    EXPECT_EQ(s.active, (Pieces{0, 40, 98, 99}));
    EXPECT_EQ(wire.cancelledPieces(), (Pieces{1, 2, 3, 4, 5}));
    // A late answer of a cancelled request changes nothing.
    ASSERT_TRUE(wire.answerCancelled(3, {}));
    EXPECT_EQ(j->stateForTesting().active, (Pieces{0, 40, 98, 99}));
    // The late answer carried a correct body, yet no byte of it is counted.
    EXPECT_EQ(j->progress().bytes, 0);
    // The target arrives: the seek phase ends and the window widens from the focus.
    ASSERT_TRUE(wire.answer(40, {}));
    const auto after = j->stateForTesting();
    EXPECT_FALSE(after.seekTarget);
    EXPECT_EQ(after.limit, 8);
    // Three old requests are still open, so the five remaining slots go to the pieces right after
    // 40.
    EXPECT_EQ(after.active, (Pieces{0, 41, 42, 43, 44, 45, 98, 99}));
}

TEST_F(QJobTest, JumpsToPresentOrNearPiecesOnlyMoveTheFocus)
{
    auto j = job(100 * MiB2);
    j->start(false, initial());
    drain(*j);
    ASSERT_TRUE(wire.answer(2, {}));
    ASSERT_TRUE(wire.answer(98, {}));
    // Piece 3 is already in flight, so cancelling others would gain nothing.
    j->prioritize(3); // within the window
    auto s = j->stateForTesting();
    EXPECT_EQ(s.focus, 3);
    EXPECT_FALSE(s.seekTarget);
    EXPECT_TRUE(wire.cancelledPieces().empty());
    // Piece 98 is far away but stored, so there is nothing to wait for and no seek phase begins.
    j->prioritize(98); // far, but present
    s = j->stateForTesting();
    EXPECT_EQ(s.focus, 98);
    EXPECT_FALSE(s.seekTarget);
    EXPECT_TRUE(wire.cancelledPieces().empty());
}

TEST_F(QJobTest, APieceFailsThreeTimesWithGrowingWaitsThenStops)
{
    // The waits of 2, 4 and 8 engine seconds take 0.35 s of real time.
    QClock::setSpeed(40);
    wire.setScript([](const Wire::Task &t) -> std::optional<Reply> {
        // Status 0 stands for a transfer that ended without any HTTP answer.
        if (t.piece() == 5)
            return Reply{0, false, {}};
        return Reply{}; // everything else arrives
    });
    auto j = job(20 * MiB2);
    j->start(false, initial());
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }, 20000));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("下载中断（0），请检查网络和夸克登录后继续。"));
    std::vector<double> at;
    for (const auto &t : wire.all())
        if (t.piece() == 5)
            at.push_back(t.at);
    // The first attempt and three retries. The fourth failure stops the job.
    ASSERT_EQ(at.size(), 4u);
    EXPECT_GE(at[1] - at[0], 2);
    EXPECT_GE(at[2] - at[1], 4);
    EXPECT_GE(at[3] - at[2], 8);
    // The upper bound shows that the third wait is about 8 s and has not grown further, with room
    // left for a slow machine.
    EXPECT_LT(at[3] - at[2], 14);
    const auto s = j->stateForTesting();
    EXPECT_EQ(s.failures.at(5), 4);
    // 8 becomes 4, then 2. The first failure is forgiven.
    EXPECT_EQ(s.slotCount, 2); // halved after the second and the third failure
    EXPECT_TRUE(s.active.empty());
    // One bad piece does not hold up the other 19, which are all stored before the job stops.
    EXPECT_EQ(j->progress().bytes, 19 * MiB2);
}

TEST_F(QJobTest, RefusedAnswersRenewTheRequestTwiceThenStop)
{
    std::atomic<int> refusals{0};
    wire.setScript([&](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() == 0)
            return Reply{403, false, {}};
        return std::nullopt;
    });
    auto j = job(10 * MiB2);
    j->start(false, initial());
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("下载中断（403），请检查网络和夸克登录后继续。"));
    // Refused with the given request, renewed, refused, renewed, refused: the third refusal in a
    // row stops the job after two provider calls.
    EXPECT_EQ(calls, 2);
    // A new address does not need a new session.
    EXPECT_EQ(wire.sessionCount(), 1);
    (void)refusals;
}

TEST_F(QJobTest, AStoredPieceBetweenRefusalsResetsTheCount)
{
    std::atomic<int> seen0{0};
    wire.setScript([&](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() == 0) {
            // Refused, refused, then the piece arrives; afterwards refused again.
            const int n = ++seen0;
            // The third request for piece 0 succeeds, and storing it clears the count of refusals
            // in a row.
            return n == 3 ? Reply{} : Reply{410, false, {}};
        }
        // Piece 9 is refused throughout, so the count can climb again after piece 0 is stored.
        if (t.piece() == 9)
            return Reply{410, false, {}};
        return std::nullopt;
    });
    auto j = job(10 * MiB2);
    j->start(false, initial());
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }));
    // Two renewals before the stored piece, then two more before the stop.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(*j->progress().issue, QStringLiteral("下载中断（410），请检查网络和夸克登录后继续。"));
    // Piece 0 is the one piece that arrived and stays counted after the stop.
    EXPECT_EQ(j->progress().bytes, MiB2);
}

TEST_F(QJobTest, AWrongRangeOrAWholeFileStopsAtOnce)
{
    // 200 means the server ignored the range and 416 that it rejected it. A retry would not help
    // in either case, so the job stops without one.
    for (int status : {200, 416}) {
        SCOPED_TRACE(status);
        Wire w;
        w.setScript([status](const Wire::Task &t) -> std::optional<Reply> {
            if (t.piece() == 1)
                return Reply{status, false, {}};
            return std::nullopt;
        });
        // Each status gets its own file id, so the second round does not reuse the first one's
        // cache. The job is declared after its Wire and therefore goes first.
        QJob j(mediaOf(10 * MiB2, QString::number(status)), provider(), w.factory());
        j.start(false, initial());
        ASSERT_TRUE(eventually([&] { return j.progress().issue.has_value(); }));
        EXPECT_EQ(*j.progress().issue, QStringLiteral("服务器未返回正确的分片范围，请重新选择文件。"));
        EXPECT_TRUE(j.stateForTesting().active.empty());
        // Eight requests were open and one was answered, so seven are cancelled.
        EXPECT_EQ(w.cancelledPieces().size(), 7u);
    }
}

TEST_F(QJobTest, ThrottlingWaitsGrowAndTheFifthStops)
{
    QClock::setSpeed(100);
    // Every first request of a session throttles; the second answer asks for 45 s.
    std::atomic<int> n{0};
    wire.setScript([&](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() != 0)
            return std::nullopt;
        const int k = ++n;
        // The first, fourth and fifth answers name no wait. The second asks for 45 s and gets it.
        // The third asks for 1 s but still waits 60, so a short request from the server does not
        // undo the growth.
        return Reply{k == 3 ? 503 : 429, false, k == 2 ? std::optional<double>(45) : k == 3 ? std::optional<double>(1) : std::nullopt};
    });
    auto j = job(10 * MiB2);
    std::vector<double> waits, seenWaits;
    j->start(false, initial());
    for (int k = 1; k <= 4; ++k) {
        // Each wait lasts at least 0.15 s of real time: long enough to look at it.
        ASSERT_TRUE(eventually([&] { return n == k && j->stateForTesting().waitUntil > 0; }, 20000)) << k;
        // Taken once the wait is set. The script's counter rises a little before the job has
        // handled the answer, so the counter alone would be too early.
        const auto s = j->stateForTesting();
        const double seen = QClock::now();
        // From the moment the throttled request went out (it is answered at once).
        double sent = 0;
        for (const auto &t : wire.all())
            if (t.piece() == 0)
                sent = t.at;
        // The job set its wait between the answer and now; at 100 times real
        // speed a busy machine puts seconds of engine time between the two, so
        // the wait is bounded from both ends rather than compared with a margin.
        waits.push_back(s.waitUntil - sent);
        seenWaits.push_back(s.waitUntil - seen);
        const QProgress p = j->progress();
        ASSERT_TRUE(p.activity);
        EXPECT_TRUE(p.activity->startsWith(QStringLiteral("服务繁忙，")) && p.activity->endsWith(QStringLiteral(" 秒后继续")))
            << p.activity->toStdString();
        EXPECT_EQ(p.label(), *p.activity);
        // The job's wait also closes the shared gate, which holds back other users of it.
        EXPECT_GT(QCooldown::shared().remaining(), 0);
    }
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }, 20000));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("服务持续限流，请稍后再继续。"));
    ASSERT_EQ(waits.size(), 4u);
    // The fifth throttled answer gets no wait: it ends the job with the issue checked above.
    const double expected[] = {15, 45, 60, 120};
    for (int k = 0; k < 4; ++k) {
        EXPECT_GE(waits[k], expected[k] - 0.5) << k << ": measured from the request";
        EXPECT_LE(seenWaits[k], expected[k] + 0.5) << k << ": measured from after the job set it";
    }
    // Each wait was followed by a fresh request from the provider.
    EXPECT_EQ(calls, 4);
}

TEST_F(QJobTest, A503WithoutRetryAfterIsAnOrdinaryFailure)
{
    wire.setScript([](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() == 0)
            return Reply{503, false, {}};
        return std::nullopt;
    });
    auto j = job(10 * MiB2);
    j->start(false, initial());
    const auto s = drain(*j);
    // A 503 counts as throttling when it names a wait, as in the test above. Without one it takes
    // the path of a failed piece, which is retried.
    EXPECT_EQ(s.throttles, 0);
    EXPECT_EQ(s.failures.at(0), 1);
    EXPECT_EQ(s.waitUntil, 0);
}

TEST_F(QJobTest, AStartWhileTheGateIsClosedWaitsThenFetchesAFreshRequest)
{
    QClock::setSpeed(2); // the 3 s wait lasts 1.5 s: the first count shows "3" for half a second
    // Closed before the job exists, as if another transfer had been throttled.
    QCooldown::shared().wait(3);
    auto j = job(10 * MiB2);
    j->start(true, initial());
    drain(*j);
    const QProgress p = j->progress();
    EXPECT_EQ(p.activity, QStringLiteral("服务繁忙，3 秒后继续"));
    EXPECT_TRUE(wire.started().empty());
    ASSERT_TRUE(eventually([&] { return !wire.started().empty(); }));
    // The given request was dropped during the wait, because its address may have aged, and the
    // provider was asked for a new one.
    EXPECT_EQ(calls, 1);
}

TEST_F(QJobTest, ProviderFailuresBecomeTheIssueAndAStartAsksAgain)
{
    {
        std::lock_guard g(lock);
        // An exception of a general type is replaced by a fixed message, so its own text does not
        // reach the user.
        answer = []() -> DownloadRequest { throw std::runtime_error("login required"); };
    }
    auto j = job(10 * MiB2);
    j->start(true);
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("无法取得下载地址，请检查登录或网络。"));
    {
        std::lock_guard g(lock);
        // An OnlineError carries a message meant for the user, which is shown unchanged.
        answer = []() -> DownloadRequest { throw OnlineError(QStringLiteral("未取得可用的夸克下载地址")); };
    }
    j->start(true);
    // The count keeps this from ending on the first issue before the provider has been asked
    // again.
    ASSERT_TRUE(eventually([&] { return calls == 2 && j->progress().issue.has_value(); }));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("未取得可用的夸克下载地址"));
    EXPECT_TRUE(wire.started().empty());
}

TEST_F(QJobTest, AnAddressOutsideTheDriveIsNeverRequested)
{
    // One address lacks encryption, one names a foreign host and one is a bare IP. Each is refused
    // before a request goes out.
    for (const char *url : {"http://cdn.quark.cn/f", "https://cdn.example.com/f", "https://127.0.0.1/f"}) {
        SCOPED_TRACE(url);
        {
            std::lock_guard g(lock);
            answer = [url] { return DownloadRequest{url, {}}; };
        }
        auto j = job(3 * MiB2);
        j->start(false);
        ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }));
        EXPECT_EQ(*j->progress().issue, QStringLiteral("未取得可用的夸克下载地址"));
    }
    EXPECT_TRUE(wire.started().empty());
}

TEST_F(QJobTest, ARequestFetchedAfterAPauseIsIgnored)
{
    // Holds the provider inside its call, so that the pause lands between asking for an address
    // and receiving it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        std::lock_guard g(lock);
        answer = [released] {
            released.wait();
            return kRequest;
        };
    }
    auto j = job(10 * MiB2);
    j->start(true);
    // From here the provider is known to be waiting, so the pause cannot come too early.
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    j->pause();
    release.set_value();
    // The late answer gets time to reach the job. Checking at once could pass before it had any
    // chance to do harm.
    settle(200);
    const auto s = j->stateForTesting();
    EXPECT_FALSE(s.running);
    // The late address is not kept for the next start either.
    EXPECT_FALSE(s.hasRequest);
    EXPECT_TRUE(wire.started().empty());
    EXPECT_EQ(j->progress().label(), QStringLiteral("已暂停"));
}

TEST_F(QJobTest, PauseKeepsPiecesAndANewJobShowsThemAfterItsStart)
{
    const QMedia m = mediaOf(10 * MiB2);
    {
        QJob j(m, provider(), wire.factory());
        j.start(false, initial());
        drain(j);
        ASSERT_TRUE(wire.answer(0, {}));
        ASSERT_TRUE(wire.answer(9, {}));
        j.pause();
        // A pause drops the open requests but keeps the two stored pieces and their bytes.
        EXPECT_FALSE(drain(j).running);
        EXPECT_EQ(j.progress().bytes, 2 * MiB2);
        // A second start continues at once: the bytes are there before any answer.
        j.start(false, initial());
        drain(j);
        EXPECT_EQ(j.progress().bytes, 2 * MiB2);
        EXPECT_FALSE(j.progress().paused);
        // Ten pieces less the two stored leave eight, which fills the eight slots exactly.
        EXPECT_EQ(active(j), (Pieces{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    // The first job ended with its block, so two jobs never have this cache open at once.
    QJob again(m, provider(), wire.factory());
    // Creating a job does not read the cache. The stored pieces are counted once it has started.
    EXPECT_EQ(again.progress().bytes, 0);
    again.start(false, initial());
    ASSERT_TRUE(eventually([&] { return again.progress().bytes == 2 * MiB2; }));
    EXPECT_EQ(active(again), (Pieces{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(QJobTest, AFailedStoreStopsTheJobAndKeepsThePieceAbsent)
{
    auto j = job(10 * MiB2);
    j->start(false, initial());
    // Set before any answer, so the first piece to arrive meets the failure.
    j->failWritesForTesting();
    drain(*j);
    ASSERT_TRUE(wire.answer(3, {}));
    ASSERT_TRUE(eventually([&] { return j->progress().issue.has_value(); }));
    EXPECT_EQ(*j->progress().issue, QStringLiteral("缓存写入失败，请检查磁盘剩余空间"));
    // The bytes arrived but were not stored, so they must not count, or a later start would skip
    // the piece.
    EXPECT_EQ(j->progress().bytes, 0);
}

TEST_F(QJobTest, TheCacheFailingToOpenIsTheIssue)
{
    const QMedia m = mediaOf(MiB2);
    QDir().mkpath(QFileInfo(m.file().path()).path());
    const QString part = QFileInfo(m.file().path()).path() + "/video.part";
    // A symbolic link lies where the cache file belongs. The job must refuse it rather than follow
    // it and write into the file behind it.
    ASSERT_EQ(::symlink("/etc/hostname", QFile::encodeName(part).constData()), 0);
    QJob j(m, provider(), wire.factory());
    j.start(true, initial());
    ASSERT_TRUE(eventually([&] { return j.progress().issue.has_value(); }));
    EXPECT_EQ(*j.progress().issue, QStringLiteral("无法创建缓存"));
}

TEST_F(QJobTest, ReleasingARunningJobCancelsItsRequests)
{
    auto j = job(10 * MiB2);
    j->start(false, initial());
    ASSERT_EQ(active(*j).size(), 8u);
    j.reset();
    // Checked right after the reset: the destructor has to cancel all open requests before it
    // returns.
    EXPECT_EQ(wire.cancelledPieces().size(), 8u);
}

TEST_F(QJobTest, SpeedEstimateAndRenewalNotice)
{
    // Time moves by advance() alone, so each tick covers exactly one second and the rates below
    // are exact.
    QClock::setManual(1000);
    auto j = job(100 * MiB2);
    j->start(false, initial());
    ASSERT_EQ(active(*j).size(), 8u);
    // Bytes arrive on a request in flight; each tick is one engine second later.
    auto feed = [&](int64_t bytes) {
        // The copied task shares its counter with the job, so adding to it looks like bytes
        // arriving.
        wire.all()[0].received->fetch_add(bytes);
        QClock::advance(1);
        j->tickForTesting();
    };
    feed(2000000);
    // A new sample weighs 35 %: 0.35 * 2,000,000 = 700,000.
    EXPECT_NEAR(j->stateForTesting().rate, 700000, 1);
    feed(2000000);
    // 0.65 * 700,000 + 0.35 * 2,000,000 = 1,155,000.
    EXPECT_NEAR(j->stateForTesting().rate, 1155000, 1);
    // A baseline at 10 MB/s, then a minute at 6 MB/s: the connection is renewed.
    for (int i = 0; i < 10; ++i)
        feed(10000000);
    for (int i = 0; i < 12; ++i)
        feed(10000000);
    // A steady 10 MB/s gives no reason to renew.
    EXPECT_EQ(wire.sessionCount(), 1);
    // Stops at the first renewal, since more slow ticks would move the notice towards its end.
    // Sixty ticks are the most it may take.
    for (int i = 0; i < 60 && wire.sessionCount() == 1; ++i)
        feed(6000000);
    EXPECT_EQ(wire.sessionCount(), 2);
    EXPECT_EQ(j->progress().activity, QStringLiteral("正在恢复连接 · 已保留缓存"));
    // Requests in flight stay on the old session: nothing was cancelled, and an
    // answer that comes back on it is stored as usual.
    EXPECT_TRUE(wire.cancelledPieces().empty());
    const int64_t oldPiece = wire.all()[0].piece();
    ASSERT_EQ(wire.all()[0].session, 1);
    ASSERT_TRUE(wire.answer(oldPiece, {}));
    drain(*j);
    EXPECT_EQ(j->progress().bytes, MiB2);
    for (int i = 0; i < 5; ++i)
        feed(6000000);
    // The notice is temporary: five more ticks are enough for it to go.
    EXPECT_FALSE(j->progress().activity);
}

TEST_F(QJobTest, AStoredPreferenceOutsideTheChoicesStaysAtEight)
{
    QClock::setManual(1000);
    // 12 is none of the fixed choices.
    Preferences::store().set(QStringLiteral("quarkParallelism"), 12);
    auto j = job(100 * MiB2);
    j->start(false, initial());
    drain(*j);
    // Forty one-second ticks hold three full 12 s windows, time enough for a climb to show if
    // there were one.
    for (int i = 0; i < 40; ++i) {
        wire.all()[0].received->fetch_add(10000000);
        QClock::advance(1);
        j->tickForTesting();
    }
    EXPECT_EQ(j->stateForTesting().slotCount, 8);
    // The job reads the preference again on a tick, so a change takes effect while it runs.
    Preferences::store().set(QStringLiteral("quarkParallelism"), 32);
    QClock::advance(1);
    j->tickForTesting();
    // The new slots are filled in the same step, with no restart.
    EXPECT_EQ(active(*j).size(), 32u);
}

TEST_F(QJobTest, OnlyTheRequestThatOwnsAPieceWritesItsBytes)
{
    const QMedia m = mediaOf(10 * MiB2);
    auto j = job(10 * MiB2);
    j->start(false, initial());
    drain(*j);
    ASSERT_TRUE(wire.answer(0, {}));
    drain(*j);
    const QString part = QFileInfo(m.file().path()).path() + "/video.part";
    // Reads from the file on disk, so the checks see what was written and not what the job
    // believes.
    auto bytesAt = [&](int64_t at, int n) {
        QFile f(part);
        f.open(QIODevice::ReadOnly);
        f.seek(at);
        return f.read(n);
    };
    // The copies keep the sinks, so a test can call one after its request has ended or been
    // cancelled.
    const auto tasks = wire.all();
    auto taskOf = [&](int64_t piece) {
        for (const auto &t : tasks)
            if (t.piece() == piece)
                return t;
        // Has an empty sink. Calling it throws, so a wrong piece number cannot pass unnoticed.
        return Wire::Task{};
    };
    // The answered request of a stored piece can no longer write over it.
    EXPECT_FALSE(taskOf(0).sink(10, "XXXX", 4));
    // Bytes 10 to 13 still hold the stored content, so the refused write left no trace.
    EXPECT_TRUE(bytesAt(10, 4) == pattern(10, 4));
    // A request in flight writes; once cancelled (by a pause) it cannot.
    EXPECT_TRUE(taskOf(3).sink(3 * MiB2, "ABCD", 4));
    j->pause();
    // The pause takes effect on the strand, so ownership is gone for certain only after this.
    drain(*j);
    EXPECT_FALSE(taskOf(3).sink(3 * MiB2 + 4, "EFGH", 4));
    // The first four bytes stay in the file and the refused four read as zeros. The length is
    // given because the text contains null bytes.
    EXPECT_EQ(bytesAt(3 * MiB2, 8), QByteArray("ABCD\0\0\0\0", 8));
    // The piece still counts as absent: only a digest makes it present.
    EXPECT_EQ(j->progress().bytes, MiB2);
}
