// A cloud film plays through the "pelluquark" protocol while its job downloads
// it from a throttled loopback server: libmpv's reads wait for pieces, a far seek
// moves the download, and the film plays to its true end.
#include "cloud/QClock.h"
#include "cloud/QJob.h"
#include "cloud/QProvider.h"
#include "fakes/FakeCdn.h"
#include "library/AppData.h"
#include "platform/Http.h"
#include "player/CloudBridge.h"
#include "drive/QJobs.h"
#include "player/Fixtures.h"
#include "player/Playback.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace fixtures;

namespace {

// 30 s with a key frame each second and its index at the end, large enough for a
// dozen pieces.
QString bigClip()
{
    return ffmpeg("big.mp4", {"-f", "lavfi", "-i", "testsrc2=size=480x270:rate=24:duration=30",
                              "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-vf", "noise=alls=30:allf=t",
                              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "24",
                              "-b:v", "7M", "-maxrate", "7M", "-bufsize", "2M", "-c:a", "aac", "-shortest"});
}

class QuarkStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert = makeTestCert({QStringLiteral("dl.quark.cn")}, scratchDir());
        bytes = readFile(bigClip());
        ASSERT_GT(bytes.size(), 10 * QJob::chunk);
        cdn = std::make_unique<FakeCdn>(cert, 0);
        cdn->setContent(bytes);
        ASSERT_TRUE(cdn->start());
        Http::setTestRoute({cert.caFile, {cdn->connectTo("dl.quark.cn")}});
        setDefaultProvider([](const QMedia &) { return DownloadRequest{"https://dl.quark.cn/v?t=1", {}}; });
        installCloudBridge(jobs);

        film.url = *Url::parse("pelluquark://" + key("own|big|1") + "/big.mp4");
        film.cloud = QMedia{"big", bytes.size(), "big.mp4", std::nullopt, "0", std::nullopt, std::nullopt};
    }
    void TearDown() override { setPlaybackCloud(nullptr); }

    std::unique_ptr<Playback> makePlayer()
    {
        Playback::overrideOptions({{"ao", "null"}, {"vo", "null"}});
        auto p = Playback::create(film, 0, 0, std::make_shared<DownloadRequest>(DownloadRequest{"https://dl.quark.cn/v?t=0", {}}));
        Playback::overrideOptions({});
        return p;
    }

    QJobs jobs; // the registry the player's jobs come from
    TestCert cert;
    QByteArray bytes;
    std::unique_ptr<FakeCdn> cdn;
    Film film;
};

} // namespace

TEST_F(QuarkStream, PlaysSeeksFarAndReachesTheTrueEnd)
{
    QClock::setSpeed(10); // a throttling wait of 15 s lasts 1.5 s
    cdn->setRates(3000000, 0);
    cdn->setHeadLatencyMs(20);
    std::atomic<int> answered{0};
    // From the middle to the last two pieces (the index is at the file's end) is
    // held back until the seek is asked, so the seek lands in pieces not
    // downloaded yet however fast the machine downloads the rest.
    auto seekAsked = std::make_shared<std::atomic<bool>>(false);
    const int64_t from = bytes.size() / 2, to = bytes.size() - 2 * QJob::chunk;
    cdn->setScript([&answered, seekAsked, from, to](const FakeCdn::Seen &s) {
        for (int i = 0; i < 2000 && !*seekAsked && s.first >= from && s.first < to; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FakeCdn::Answer a;
        if (++answered == 4)
            a = FakeCdn::Answer().withStatus(429).withRetryAfter(QByteArray("1"));
        return a;
    });
    auto p = makePlayer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->job());
    // The player's job is the registry's, which the download list shows.
    EXPECT_EQ(jobs.find(film.cloud->file().path()), p->job());
    EXPECT_EQ(jobs.jobs().size(), 1u);
    std::optional<bool> ended;
    p->setEnded([&](bool whole) { ended = whole; });
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->position() > 0.3; }));
    EXPECT_NEAR(p->duration(), 30, 1);
    // Far ahead, into pieces not downloaded yet.
    const int64_t atSeek = p->job()->progress().bytes;
    *seekAsked = true;
    p->command({"seek", "85", "absolute-percent"});
    ASSERT_TRUE(waitFor([&] { p->update(); return p->position() > 25; }));
    EXPECT_LT(atSeek, bytes.size()) << "the seek was asked while downloading";
    EXPECT_GE(answered, 4) << "a throttling answer came on the way";
    ASSERT_TRUE(p->progress());
    EXPECT_EQ(p->progress()->total, bytes.size());
    p->set("speed", "4");
    ASSERT_TRUE(waitFor([&] { p->update(); return ended.has_value(); }));
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(p->streamFailed());
    EXPECT_GT(p->position(), 28.5);
    p->shutdown();
    p.reset();
    EXPECT_TRUE(fixtures::joined());
}

TEST_F(QuarkStream, ClosingThePlayerWakesABlockedRead)
{
    // Nothing arrives for a minute, or until the test is done: libmpv's first read
    // blocks in the job.
    auto release = std::make_shared<std::atomic<bool>>(false);
    cdn->setScript([release](const FakeCdn::Seen &) {
        for (int i = 0; i < 6000 && !*release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return FakeCdn::Answer();
    });
    auto p = makePlayer();
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] { return cdn->requests() > 0; })) << "the job asks for the film";
    pump(1500); // libmpv's open reaches its first read meanwhile
    QElapsedTimer t;
    t.start();
    p->shutdown();
    p.reset();
    EXPECT_TRUE(fixtures::joined());
    // A read left waiting would hold the core's teardown for the minute; a
    // starved machine takes seconds to tear a core down.
    EXPECT_LT(t.elapsed(), 20000);
    *release = true;
}

TEST_F(QuarkStream, AFailedDownloadEndsTheFilmAsAFailure)
{
    cdn->setScript([](const FakeCdn::Seen &s) {
        FakeCdn::Answer a;
        if (s.first >= 4 * QJob::chunk)
            a.status = 200; // the whole file: the job stops
        return a;
    });
    auto p = makePlayer();
    ASSERT_TRUE(p);
    std::optional<bool> ended;
    p->setEnded([&](bool whole) { ended = whole; });
    p->begin();
    p->set("speed", "8");
    ASSERT_TRUE(waitFor([&] { p->update(); return p->job()->progress().issue.has_value(); }));
    EXPECT_EQ(p->issue(), QStringLiteral("服务器未返回正确的分片范围，请重新选择文件。"));
    ASSERT_TRUE(waitFor([&] { p->update(); return ended.has_value() || p->streamFailed(); }));
    EXPECT_TRUE(p->streamFailed());
    p->shutdown();
    p.reset();
    EXPECT_TRUE(fixtures::joined());
}
