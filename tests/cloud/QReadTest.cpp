// The blocking read the stream protocol serves libmpv with.
#include "cloud/QJob.h"

#include "cloud/JobFakes.h"
#include "cloud/QCooldown.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// The job's own piece size, so piece n of a file starts at n * MiB2 in every offset below.
constexpr int64_t MiB2 = QJob::chunk;
const DownloadRequest kRequest{"https://cdn.quark.cn/f", {}};

// Jobs here talk to a Wire instead of the network. A request waits there until wire.answer names
// its piece, or gets its reply from the script, where nullopt leaves it waiting.
class QReadTest : public ::testing::Test {
protected:
    std::shared_ptr<QJob> job(int64_t size)
    {
        return std::make_shared<QJob>(mediaOf(size), [](const QMedia &) { return kRequest; }, wire.factory());
    }
    static std::shared_ptr<const DownloadRequest> initial() { return std::make_shared<DownloadRequest>(kRequest); }
    // Called after start, pause and answers so that the work they hand to the job has been done
    // before the test goes on. The state returned is not looked at.
    static void drain(QJob &j)
    {
        for (int i = 0; i < 5; ++i)
            j.stateForTesting();
    }
    // A read on a thread of its own, as libmpv's stream thread would make it.
    static std::future<std::pair<int64_t, QByteArray>> readLater(QJob &j, QJob::Reader &r, int64_t n)
    {
        // The job and the reader are captured by reference and must outlive the future. A future
        // from std::async waits for its thread when destroyed, so a read that nothing wakes would
        // also hold up the end of the test.
        return std::async(std::launch::async, [&j, &r, n] {
            QByteArray b(qsizetype(n), '\0');
            const int64_t got = j.read(r, b.data(), n);
            // A failed read returns -1, which is no length for an array, so the bytes come back
            // empty and the first value of the pair tells of the failure.
            b.resize(qsizetype(std::max<int64_t>(got, 0)));
            return std::make_pair(got, b);
        });
    }
    Wire wire;
};

} // namespace

TEST_F(QReadTest, ReadsStopAtPieceEndsAndAtTheEndOfTheFile)
{
    auto j = job(3 * MiB2);
    j->start(false, initial());
    drain(*j);
    ASSERT_TRUE(wire.answer(0, {}));
    drain(*j);
    QJob::Reader r;
    r.offset = MiB2 - 100;
    QByteArray b(1048576, '\0');
    // The reader stands 100 bytes before the end of piece 0. The megabyte asked for is cut to
    // those 100 bytes instead of waiting for piece 1, which is not answered in this test.
    EXPECT_EQ(j->read(r, b.data(), 1048576), 100);
    EXPECT_TRUE(b.left(100) == pattern(MiB2 - 100, 100));
    EXPECT_EQ(r.offset, MiB2);
    // Piece 1 has not arrived, yet a read of no bytes returns at once.
    EXPECT_EQ(j->read(r, b.data(), 0), 0);
    // At the end of the file the result is 0 too; -1 is left for failures.
    r.offset = 3 * MiB2;
    EXPECT_EQ(j->read(r, b.data(), 10), 0);
}

TEST_F(QReadTest, AWaitingReadIsServedWhenItsPieceArrivesAndMovesTheFocus)
{
    auto j = job(20 * MiB2);
    j->start(false, initial());
    drain(*j);
    QJob::Reader r;
    // Seven bytes into piece 15, so the read has to bring bytes 31457287 to 31457336.
    r.offset = 15 * MiB2 + 7;
    auto f = readLater(*j, r, 50);
    ASSERT_TRUE(eventually([&] { return j->stateForTesting().focus == 15; }));
    EXPECT_EQ(j->stateForTesting().seekTarget, 15);
    // The focus has moved, but without an answer for piece 15 the read must still be blocked.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Tried again and again, because the request for piece 15 may not have gone out yet when the
    // focus has moved.
    ASSERT_TRUE(eventually([&] { return wire.answer(15, {}); }));
    const auto [got, bytes] = f.get();
    EXPECT_EQ(got, 50);
    EXPECT_TRUE(bytes == pattern(15 * MiB2 + 7, 50));
    EXPECT_FALSE(j->readFailed());
}

TEST_F(QReadTest, AJobWithAnIssueFailsAWaitingReadAtOnce)
{
    wire.setScript([](const Wire::Task &t) -> std::optional<Reply> {
        // Status 200 is not the partial answer a piece needs, and the job records it as an issue.
        // The reader waits for piece 10, so it fails because of the job's state and not because of
        // its own piece.
        if (t.piece() == 4)
            return Reply{200, false, {}};
        return std::nullopt;
    });
    auto j = job(20 * MiB2);
    j->start(false, initial());
    drain(*j);
    QJob::Reader r;
    r.offset = 10 * MiB2;
    auto f = readLater(*j, r, 10);
    // Far below the 90 s deadline, so the read can't have ended by waiting it out.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get().first, -1);
    EXPECT_TRUE(j->progress().issue);
    EXPECT_TRUE(j->readFailed());
}

TEST_F(QReadTest, APausedJobMakesAReadWaitUntilItsDeadline)
{
    QClock::setSpeed(100); // the 90 s deadline is 0.9 s
    auto j = job(20 * MiB2);
    j->start(false, initial());
    drain(*j);
    j->pause();
    drain(*j);
    QJob::Reader late;
    late.offset = 12 * MiB2;
    const auto began = std::chrono::steady_clock::now();
    auto f = readLater(*j, late, 10);
    EXPECT_EQ(f.get().first, -1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(850));
    // Started again within the deadline, the job serves the read. At the engine's
    // own speed: a starved machine can take longer than 0.9 s to restart the job.
    QClock::setSpeed(1);
    QJob::Reader r;
    r.offset = 13 * MiB2;
    auto g = readLater(*j, r, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    j->start(false, initial());
    ASSERT_TRUE(eventually([&] { return wire.answer(13, {}); }));
    EXPECT_EQ(g.get().first, 10);
}

TEST_F(QReadTest, AClosedGateLengthensTheDeadline)
{
    QClock::setSpeed(100);
    auto j = job(20 * MiB2);
    j->start(false, initial());
    drain(*j);
    // The gate is closed for 60 engine seconds, which are added to the usual 90: 150 at a speed of
    // 100 is 1.5 s. A lower bound of 1450 ms therefore rules out the plain deadline of 0.9 s.
    QCooldown::shared().wait(60);
    QJob::Reader r;
    // The last byte of piece 18, for which no answer is given.
    r.offset = 19 * MiB2 - 1;
    const auto began = std::chrono::steady_clock::now();
    auto f = readLater(*j, r, 10);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get().first, -1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1450));
}

TEST_F(QReadTest, CancelWakesABlockedReadAtOnce)
{
    auto j = job(20 * MiB2);
    j->start(false, initial());
    drain(*j);
    QJob::Reader r;
    r.offset = 11 * MiB2;
    auto f = readLater(*j, r, 10);
    // Gives the thread time to block in read, so that cancel has something to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto began = std::chrono::steady_clock::now();
    j->cancel(r);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(f.get().first, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    EXPECT_FALSE(j->readFailed()) << "a cancelled stream is not a failed one";
    QByteArray b(10, '\0');
    // The cancellation stays with the reader: a later read through it fails as well.
    EXPECT_EQ(j->read(r, b.data(), 10), -1);
}

TEST_F(QReadTest, AFinishedFileIsReadWithoutAMapAcrossTheRename)
{
    wire.setScript([](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() == 1)
            return std::nullopt; // held until the test lets it through
        return Reply{};
    });
    // Three pieces, the last of only five bytes.
    const int64_t size = 2 * MiB2 + 5;
    auto j = job(size);
    j->start(false, initial());
    drain(*j);
    QJob::Reader r;
    QByteArray b(20, '\0');
    // Piece 0 is read while piece 1 is still held, so this read takes place before the file is
    // finished and the ones further down after it.
    ASSERT_EQ(j->read(r, b.data(), 20), 20);
    ASSERT_TRUE(wire.answer(1, {}));
    ASSERT_TRUE(eventually([&] { return j->progress().complete(); }));
    // The name used during the download must be gone once the job is complete, while the reader
    // opened before that goes on working.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(mediaOf(size).file().path()).path() + "/video.part"));
    r.offset = 2 * MiB2;
    // Twenty bytes are asked for, but the last piece has only five.
    ASSERT_EQ(j->read(r, b.data(), 20), 5);
    EXPECT_TRUE(b.left(5) == pattern(2 * MiB2, 5));
    // A new job of the finished file serves it read-only at once.
    auto again = job(size);
    again->start(true);
    ASSERT_TRUE(eventually([&] { return again->progress().complete(); }));
    QJob::Reader q;
    q.offset = MiB2 - 3;
    // Three bytes before the end of piece 0: the rule that a read stops at the end of a piece
    // holds for a finished file too.
    ASSERT_EQ(again->read(q, b.data(), 20), 3);
    EXPECT_TRUE(b.left(3) == pattern(MiB2 - 3, 3));
}

TEST_F(QReadTest, VerificationAfterARestartServesAWaitingReaderEarly)
{
    // A cache of many pieces: a reader waiting for one near the end is served
    // before verification has gone through the whole file.
    const int64_t size = 40 * MiB2;
    // The last piece is held, so the 39 received are exactly the ones before it
    // (pieces arrive in no fixed order: without the hold the reader's own piece
    // could be the one missing, and nothing would ever serve it).
    wire.setScript([](const Wire::Task &t) -> std::optional<Reply> {
        if (t.piece() == 39)
            return std::nullopt;
        return Reply{};
    });
    {
        auto first = job(size);
        first->start(false, initial());
        // 78 MiB through the sanitized engine: minutes on a starved machine.
        ASSERT_TRUE(eventually([&] { return first->progress().bytes >= 39 * MiB2; }, 180000));
        first->pause();
        drain(*first);
    }
    wire.setScript([](const Wire::Task &) -> std::optional<Reply> { return std::nullopt; });
    auto j = job(size);
    QJob::Reader r;
    r.offset = 38 * MiB2;
    auto f = readLater(*j, r, 10);
    j->start(true, initial());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(100)), std::future_status::ready);
    EXPECT_EQ(f.get().first, 10);
}
