// Download jobs against the loopback content server, through the real transfer
// session: faults on the wire, expiring addresses, a restart after a kill.
#include "cloud/QJob.h"

#include "cloud/JobFakes.h"
#include "cloud/QClock.h"
#include "fakes/FakeCdn.h"
#include "platform/Http.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace {

constexpr int64_t MiB2 = QJob::chunk;

class QJobCdnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert = makeTestCert({QStringLiteral("cdn.quark.cn"), QStringLiteral("mirror.quark.cn")}, scratchDir());
        cdn = std::make_unique<FakeCdn>(cert, size);
        mirror = std::make_unique<FakeCdn>(cert, size);
        ASSERT_TRUE(cdn->start());
        ASSERT_TRUE(mirror->start());
        Http::setTestRoute({cert.caFile, {cdn->connectTo("cdn.quark.cn"), mirror->connectTo("mirror.quark.cn")}});
    }

    // Hands out a new token at every call.
    QProvider provider()
    {
        return [this](const QMedia &) {
            const int t = ++tokens;
            return DownloadRequest{"https://cdn.quark.cn/video?token=" + QByteArray::number(t),
                                   {"Cookie: session=1", "Accept-Encoding: identity"}};
        };
    }

    std::set<int64_t> requestedPieces(int from = 0) const
    {
        std::set<int64_t> out;
        for (const auto &s : cdn->seen())
            if (s.index >= from && s.first >= 0)
                out.insert(s.first / MiB2);
        return out;
    }

    const int64_t size = 9 * MiB2 + 1;
    TestCert cert;
    std::unique_ptr<FakeCdn> cdn, mirror;
    std::atomic<int> tokens{0};
};

} // namespace

TEST_F(QJobCdnTest, DownloadsThroughTruncatedAndStalledAnswers)
{
    QClock::setSpeed(20); // the 35 s idle limit is 1.75 s
    std::mutex lock;
    std::set<int64_t> faulted;
    cdn->setScript([&](const FakeCdn::Seen &s) {
        std::lock_guard g(lock);
        const int64_t piece = s.first / MiB2;
        FakeCdn::Answer a;
        if ((piece == 2 || piece == 5 || piece == 7) && faulted.insert(piece).second) {
            if (piece == 2)
                a.truncateAfter = 100000;
            else if (piece == 5)
                a.stallMs = 3000;
            else
                a.status = 500;
        }
        return a;
    });
    const QMedia m = mediaOf(size);
    QJob job(m, provider());
    job.start(false);
    ASSERT_TRUE(eventually([&] { return job.progress().complete() || job.progress().issue; }, 30000));
    ASSERT_FALSE(job.progress().issue) << job.progress().issue->toStdString();
    EXPECT_TRUE(readFile(m.file().path()) == pattern(0, size));
    EXPECT_EQ(tokens, 1);
    // The cookie and encoding of the request went out with every piece request.
    for (const auto &s : cdn->seen()) {
        EXPECT_EQ(s.header("Cookie"), QByteArray("session=1"));
        EXPECT_EQ(s.header("Accept-Encoding"), QByteArray("identity"));
    }
}

TEST_F(QJobCdnTest, AnExpiredAddressIsRenewedAndTheDownloadGoesOn)
{
    // The first two addresses serve three requests each, then answer 410; the
    // third lasts. Two renewals in a row are allowed even when no piece arrived
    // in between, so the outcome does not depend on how fast pieces complete.
    std::mutex lock;
    std::map<QByteArray, int> uses;
    cdn->setScript([&](const FakeCdn::Seen &s) {
        std::lock_guard g(lock);
        FakeCdn::Answer a;
        const bool expires = s.target.endsWith("token=1") || s.target.endsWith("token=2");
        if (expires && ++uses[s.target] > 3)
            a.status = 410;
        return a;
    });
    const QMedia m = mediaOf(size);
    QJob job(m, provider());
    job.start(true);
    ASSERT_TRUE(eventually([&] { return job.progress().complete() || job.progress().issue; }, 30000));
    ASSERT_FALSE(job.progress().issue) << job.progress().issue->toStdString();
    EXPECT_EQ(tokens, 3);
    EXPECT_TRUE(readFile(m.file().path()) == pattern(0, size));
}

TEST_F(QJobCdnTest, ARedirectIsNeverFollowed)
{
    QClock::setSpeed(20);
    cdn->setScript([](const FakeCdn::Seen &) {
        return FakeCdn::Answer().withStatus(302).withLocation("https://mirror.quark.cn/video");
    });
    QJob job(mediaOf(size), provider());
    job.start(false);
    ASSERT_TRUE(eventually([&] { return job.progress().issue.has_value(); }, 30000));
    EXPECT_EQ(*job.progress().issue, QStringLiteral("下载中断（302），请检查网络和夸克登录后继续。"));
    EXPECT_EQ(mirror->requests(), 0);
}

TEST_F(QJobCdnTest, ARestartAfterAKillFetchesOnlyWhatIsMissing)
{
    const QMedia m = mediaOf(size);
    // First run: pieces 5 to 8 answer only once that run is gone, however slow
    // the others are on a busy machine.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    cdn->setScript([gone](const FakeCdn::Seen &s) {
        if (s.first >= 5 * MiB2 && s.first < 9 * MiB2) {
            for (int i = 0; i < 3000 && !gone->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return FakeCdn::Answer();
    });
    {
        QJob first(m, provider());
        first.start(false);
        // Pieces 0 to 4 and the last byte: everything that can arrive.
        ASSERT_TRUE(eventually([&] { return first.progress().bytes >= 5 * MiB2 + 1; }, 30000));
        // Gone without a pause or a finish, as a killed program would be.
    }
    gone->store(true);
    // One stored piece is damaged behind the program's back.
    {
        QFile part(QFileInfo(m.file().path()).path() + "/video.part");
        ASSERT_TRUE(part.open(QIODevice::ReadWrite));
        part.seek(3 * MiB2 + 999);
        part.write("!");
    }
    cdn->setScript({});
    const int before = cdn->requests();
    QJob second(m, provider());
    second.start(false);
    ASSERT_TRUE(eventually([&] { return second.progress().complete() || second.progress().issue; }, 30000));
    ASSERT_FALSE(second.progress().issue);
    EXPECT_EQ(requestedPieces(before), (std::set<int64_t>{3, 5, 6, 7, 8}));
    EXPECT_TRUE(readFile(m.file().path()) == pattern(0, size));
}
