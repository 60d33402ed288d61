// One run through the real transfer engine: a job made without a provider asks
// the drive client (through the fake API) for its download request and fetches
// the film from the fake content host with it.
#include "cloud/QJob.h"
#include "cloud/QService.h"

#include "cloud/CloudFakes.h"
#include "cloud/JobFakes.h"
#include "fakes/FakeCdn.h"
#include "fakes/FakeQuark.h"
#include "fakes/Pattern.h"
#include "platform/Http.h"

#include <gtest/gtest.h>

TEST(DriveEngine, AFilmsRequestFromTheApiFeedsAJobThatDownloadsIt)
{
    FakeQuark quark;
    // Three full chunks and 12345 bytes more, so the film does not end on a chunk boundary and the
    // last piece is a short one.
    const int64_t size = 3 * QJob::chunk + 12345;
    FakeCdn cdn(quark.cert(), size);
    ASSERT_TRUE(cdn.start());
    Http::setTestRoute({quark.cert().caFile,
                        {quark.server().connectTo(FakeQuark::api), quark.server().connectTo(FakeQuark::download),
                         cdn.connectTo(FakeQuark::cdn)}});
    quark.setPuus("fresh");

    // The login goes to the shared client because the job below is given no provider and falls
    // back to that client.
    await(QService::shared().authorize("a=1; __puus=old"));
    const QMedia media = mediaOf(size, QStringLiteral("film-7"));
    QJob job(media); // the default provider: the drive client
    job.start(false);
    // Waiting for an issue as well ends the wait as soon as the job fails, and the next line then
    // prints the reason.
    ASSERT_TRUE(eventually([&] { return job.progress().complete() || job.progress().issue; }, 60000));
    ASSERT_FALSE(job.progress().issue) << job.progress().issue->toStdString();
    EXPECT_TRUE(readFile(media.file().path()) == pattern(0, size));

    ASSERT_EQ(quark.count("file/download"), 1);
    EXPECT_EQ(quark.calls().back().body, R"({"fids":["film-7"]})");
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(cdn.seen().empty());
    // A film of several chunks may take several requests, and the address and headers have to be
    // right on each.
    for (const auto &s : cdn.seen()) {
        EXPECT_EQ(s.target, QByteArray("/file/film-7?sig=s3cret"));
        EXPECT_EQ(s.header("Cookie"), QByteArray("a=1; __puus=fresh")) << "the cookie as the API answer refreshed it";
        EXPECT_EQ(s.header("Accept-Encoding"), QByteArray("identity"));
        EXPECT_EQ(s.header("Referer"), QByteArray("https://pan.quark.test/"));
        EXPECT_EQ(s.header("User-Agent"), QService::ua.toUtf8());
    }
}

TEST(DriveEngine, ARefusedAddressNeverReachesTheContentHost)
{
    FakeQuark quark;
    FakeCdn cdn(quark.cert(), QJob::chunk);
    ASSERT_TRUE(cdn.start());
    // The refused host is routed to the fake content host too. A request sent there by mistake
    // would therefore be counted, which gives the zero at the end its meaning.
    Http::setTestRoute({quark.cert().caFile,
                        {quark.server().connectTo(FakeQuark::api), quark.server().connectTo(FakeQuark::download),
                         cdn.connectTo(FakeQuark::cdn), cdn.connectTo("cdn.evil.test")}});
    quark.setDownloadUrl("https://cdn.evil.test/file/x");
    await(QService::shared().authorize("a=1"));
    QJob job(mediaOf(QJob::chunk, QStringLiteral("film-8")));
    job.start(false);
    // The issue has to come from the address check, since the job's request to the API itself
    // succeeds.
    ASSERT_TRUE(eventually([&] { return job.progress().issue.has_value(); }, 60000));
    EXPECT_EQ(*job.progress().issue, QStringLiteral("未取得可用的夸克下载地址"));
    EXPECT_EQ(cdn.requests(), 0);
}
