/*
 * Runs the update check against a local TLS server, its parser against plain bytes, and then the
 * whole chain up to the prompt. FeedServer answers with the body and status last stored by
 * serve(), so a test sets these before it starts a check. The outcome comes back as a FeedResult
 * with a kind, an item, a code and an error text. DriverRig puts a real FeedDriver under Updates,
 * where a result shows both in the status line and in the calls a recording prompt collects.
 */
#include "app/UpdateFeed.h"

#include "fakes/FakeProxy.h"
#include "fakes/TestTls.h"
#include "platform/Http.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The certificate, the test route and the feed addresses all use this one name; if they differed,
// the request would miss the server or fail the certificate check.
const char *host = "updates.example.test";

// An empty list still gives a well-formed feed whose channel has no items, which counts as no
// update and not as a failure.
QByteArray feed(std::initializer_list<const char *> items)
{
    QByteArray x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Pellu</title>";
    for (const char *i : items)
        x += i;
    return x + "</channel></rss>";
}

const char *item2 = "<item><title>0.2</title><build>20270105</build><version>0.2.0</version>"
                    "<link>https://example.test/releases/0.2.0</link></item>";
// The spaces around the build are deliberate: finding 20270301 also shows that the number is
// trimmed before it is read.
const char *item3 = "<item><build> 20270301 </build><version>0.3.0</version>"
                    "<link>https://example.test/releases/0.3.0</link><description>新功能</description></item>";

// The handlers run on the server's threads while the test changes the answer, so body and status
// are touched only under the mutex.
class FeedServer : public testing::Test {
protected:
    void SetUp() override
    {
        cert = makeTestCert({host}, scratchDir() + "/tls");
        server = std::make_unique<FakeServer>(cert);
        server->http().Get("/feed.xml", [this](const httplib::Request &, httplib::Response &res) {
            ++hits;
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body.toStdString(), "application/rss+xml");
        });
        // No length announced: the cap must hold while the bytes arrive.
        server->http().Get("/endless.xml", [this](const httplib::Request &, httplib::Response &res) {
            ++hits;
            res.set_chunked_content_provider("application/rss+xml", [](size_t, httplib::DataSink &sink) {
                const std::string chunk(64 * 1024, ' ');
                // sink.done() is not called, so the body goes on until the client hangs up and
                // write() reports failure.
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server->http().Get("/slow.xml", [this](const httplib::Request &, httplib::Response &res) {
            ++hits;
            // Far longer than the 300 ms limits of the timeout test, and longer than the 1400 ms
            // it allows for the whole check.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content(feed({item2}).toStdString(), "application/rss+xml");
        });
        ASSERT_TRUE(server->start());
        // The CA file makes the test certificate acceptable to Http, and the two entries lead the
        // host to the fake server, port 80 being named besides the default.
        Http::setTestRoute({cert.caFile, {server->connectTo(host), server->connectTo(host, 80)}});
    }
    // Swaps both values under one lock, so a request cannot get the new body with the old status.
    void serve(const QByteArray &bytes, int code = 200)
    {
        std::lock_guard lock(mutex);
        body = bytes;
        status = code;
    }
    static QString at(const char *path) { return QStringLiteral("https://%1%2").arg(host, path); }

    TestCert cert;
    std::unique_ptr<FakeServer> server;
    std::mutex mutex;
    QByteArray body;
    int status = 200;
    // Atomic because the handlers count before they take the lock, or without taking it.
    std::atomic<int> hits{0};
};

} // namespace

// Both items are above build 20261219 and the higher one comes second, so taking the first newer
// item would give 20270105 and fail.
TEST_F(FeedServer, FindsTheNewestItemAboveOurBuild)
{
    serve(feed({item2, item3}));
    const FeedResult r = checkFeed(at("/feed.xml"), 20261219);
    ASSERT_EQ(r.kind, FeedResult::Kind::found) << r.error.toStdString();
    EXPECT_EQ(r.item, (UpdateItem{20270301, QStringLiteral("0.3.0"), QStringLiteral("https://example.test/releases/0.3.0")}));
}

TEST_F(FeedServer, BehindAProxyFromTheEnvironmentTheFeedIsTheServers)
{
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    ProxyEnvironment env(proxy.url(), {});
    serve(feed({item2, item3}));
    const FeedResult r = checkFeed(at("/feed.xml"), 20261219);
    ASSERT_EQ(r.kind, FeedResult::Kind::found) << r.error.toStdString();
    EXPECT_EQ(r.item.build, 20270301);
    // The body is a valid newer item, so only the 404 can turn this into a failure, even though
    // the proxy itself did its part.
    serve(feed({item3}), 404);
    EXPECT_EQ(checkFeed(at("/feed.xml"), 20261219).kind, FeedResult::Kind::failed) << "the server's status counts";
    // One connection for each of the two checks. The target is the loopback address with the
    // server's port, so the test route was applied before the proxy was asked.
    ASSERT_EQ(proxy.connects().size(), 2u);
    EXPECT_EQ(proxy.connects()[0], "127.0.0.1:" + QByteArray::number(server->port()));
}

TEST_F(FeedServer, NothingNewerOrAnEmptyChannelIsNoUpdate)
{
    serve(feed({item2, item3}));
    EXPECT_EQ(checkFeed(at("/feed.xml"), 20270301).kind, FeedResult::Kind::none); // equal is not newer
    // Against build 1 nearly any item would be newer, so "none" here comes from the empty channel.
    serve(feed({}));
    EXPECT_EQ(checkFeed(at("/feed.xml"), 1).kind, FeedResult::Kind::none);
}

// The feed behind /feed.xml is sound and newer than build 1, so a failure has to come from the
// address, the status or the size and not from the content.
TEST_F(FeedServer, FailuresOfTheTransfer)
{
    struct Case {
        const char *name;
        QString address;
        int status;
        int code;
    } cases[] = {
        {"http is refused before any request", QStringLiteral("http://%1/feed.xml").arg(host), 200, feedRefused},
        {"a server error", at("/feed.xml"), 503, feedUnreachable},
        {"a redirect is not followed", at("/feed.xml"), 302, feedUnreachable},
        {"a body past the cap", at("/endless.xml"), 200, feedUnreachable},
    };
    serve(feed({item2}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve(feed({item2}), c.status);
        const int before = hits;
        // The cap is 256 KiB, or 262144 bytes: four of the 64 KiB chunks from /endless.xml just
        // fill it and the fifth goes past it. The 5000 ms limits leave room for that to happen
        // first.
        const FeedResult r = checkFeed(c.address, 1, FeedLimits{5000, 5000, 256 * 1024});
        EXPECT_EQ(r.kind, FeedResult::Kind::failed);
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.error.isEmpty());
        // Only the refused address must leave the counter alone; the other cases do reach a
        // handler.
        if (c.code == feedRefused) {
            EXPECT_EQ(hits, before);
        }
    }
    // A declared length above the cap fails as well.
    serve(QByteArray(300 * 1024, ' '));
    // 300 KiB is 307200 bytes against a cap of 262144. The text is compared because a body of
    // spaces would fail as a feed too, and only the message tells the size was the reason.
    EXPECT_EQ(checkFeed(at("/feed.xml"), 1, FeedLimits{5000, 5000, 256 * 1024}).error, QStringLiteral("更新源过大。"));
}

TEST_F(FeedServer, ASlowServerTimesOut)
{
    const auto started = std::chrono::steady_clock::now();
    const FeedResult r = checkFeed(at("/slow.xml"), 1, FeedLimits{300, 300, 1 << 20});
    EXPECT_EQ(r.kind, FeedResult::Kind::failed);
    EXPECT_EQ(r.error, QStringLiteral("连接更新源超时。"));
    // The server answers after 1500 ms, so ending before 1400 ms shows that the client gave up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

// Each entry has one defect that must fail the feed as a whole instead of being skipped. The cut
// at 90 bytes falls inside the opening tag of the first item, so a truncated feed must not pass
// for an empty one.
TEST(ReadFeed, MalformedFeedsFail)
{
    struct Case {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"not XML", "{\"version\": \"0.2.0\"}"},
        {"cut short", feed({item2}).left(90)},
        {"another root", "<feed><item><build>3</build><version>1</version><link>https://a.test/</link></item></feed>"},
        {"a DTD", "<!DOCTYPE rss [<!ENTITY v \"9.9\">]><rss><channel><item><build>3</build><version>&v;</version>"
                  "<link>https://a.test/</link></item></channel></rss>"},
        {"no build", feed({"<item><version>1</version><link>https://a.test/</link></item>"})},
        {"a build that is no whole number", feed({"<item><build>2027.1</build><version>1</version><link>https://a.test/</link></item>"})},
        {"a negative build", feed({"<item><build>-5</build><version>1</version><link>https://a.test/</link></item>"})},
        {"a huge build", feed({"<item><build>99999999999999999999</build><version>1</version><link>https://a.test/</link></item>"})},
        {"an empty version", feed({"<item><build>3</build><version> </version><link>https://a.test/</link></item>"})},
        {"a plain http page", feed({"<item><build>3</build><version>1</version><link>http://a.test/</link></item>"})},
        {"a page with user info", feed({"<item><build>3</build><version>1</version><link>https://u:p@a.test/</link></item>"})},
        {"no page", feed({"<item><build>3</build><version>1</version></item>"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Our build is 1, so an entry with build 3 whose defect was tolerated would come back as
        // found; build -5, if accepted, would come back as none.
        const FeedResult r = readFeed(c.bytes, 1);
        EXPECT_EQ(r.kind, FeedResult::Kind::failed);
        EXPECT_EQ(r.code, feedMalformed);
    }
    EXPECT_EQ(readFeed(feed({item2}), 1).kind, FeedResult::Kind::found); // the fixture itself is sound
}

namespace {

// Stands in for the dialogs and keeps each kind of answer apart, so a test can also show that a
// dialog did not appear.
class RecordingPrompt final : public UpdatePrompt {
public:
    std::vector<UpdateItem> founds;
    std::function<void()> confirm;
    int upToDates = 0;
    QStringList failures, refusals;

    void found(const UpdateItem &item, std::function<void()> c) override
    {
        founds.push_back(item);
        // Kept and not run, so the test answers the dialog when it likes, even twice; a later find
        // replaces it.
        confirm = std::move(c);
    }
    void upToDate() override { ++upToDates; }
    void failed(const QString &detail) override { failures << detail; }
    void refused(const QString &message) override { refusals << message; }
};

// The callbacks capture this, so a rig must stay where it was built. updates is declared after the
// prompt, the list and the flag those callbacks use, and is therefore destroyed before them.
struct DriverRig {
    std::shared_ptr<RecordingPrompt> prompt = std::make_shared<RecordingPrompt>();
    QStringList opened;
    bool playing = false;
    std::unique_ptr<Updates> updates;
    // Owned by Updates and null until it calls the factory; valid only as long as updates lives.
    FeedDriver *driver = nullptr;

    explicit DriverRig(const QString &address, FeedLimits limits = {})
    {
        updates = std::make_unique<Updates>(
            [this, address, limits] {
                auto d = std::make_unique<FeedDriver>(address, 20261219, prompt,
                                                      [this](const QString &page) { opened << page; }, limits);
                driver = d.get();
                return d;
            },
            [this] { return playing; }, false);
    }
};

} // namespace

TEST_F(FeedServer, ABackgroundCheckShowsOnlyTheFoundDialogAndItsConfirmAsksTheGate)
{
    serve(feed({item2}));
    DriverRig rig(at("/feed.xml"));
    rig.updates->start();
    ASSERT_TRUE(waitUntil([&] { return rig.prompt->founds.size() == 1; }));
    EXPECT_EQ(rig.updates->status(), QStringLiteral("发现新版本 0.2.0"));
    ASSERT_TRUE(waitUntil([&] { return rig.updates->available(); }));

    rig.playing = true;
    // The gate is asked at the moment of confirming. During a film it refuses with a message,
    // opens no page and leaves a check pending for later.
    rig.prompt->confirm();
    EXPECT_EQ(rig.prompt->refusals, QStringList{QStringLiteral("播放结束后再检查更新")});
    EXPECT_TRUE(rig.opened.isEmpty());
    EXPECT_TRUE(rig.updates->pending());

    rig.playing = false;
    // The same callback works again once the film is over, so a refusal does not use up the found
    // update.
    rig.prompt->confirm();
    EXPECT_EQ(rig.opened, QStringList{QStringLiteral("https://example.test/releases/0.2.0")});
    EXPECT_EQ(rig.prompt->upToDates, 0);
    EXPECT_TRUE(rig.prompt->failures.isEmpty());
}

TEST_F(FeedServer, ABackgroundFailureIsQuietAndAUserCheckSaysWhatItFound)
{
    serve("not a feed");
    DriverRig rig(at("/feed.xml"));
    rig.updates->start();
    ASSERT_TRUE(waitUntil([&] { return rig.updates->status() == QStringLiteral("暂时无法检查更新，请稍后重试。"); }));
    EXPECT_TRUE(rig.prompt->failures.isEmpty());
    // The status line can change before the driver is free, and a check asked for while canCheck()
    // is false would be dropped, so readiness is waited for.
    ASSERT_TRUE(waitUntil([&] { return rig.driver->canCheck(); }));

    rig.updates->check();
    EXPECT_FALSE(rig.driver->canCheck()); // one check at a time
    ASSERT_TRUE(waitUntil([&] { return rig.prompt->failures.size() == 1; }));

    // Swapped only after the failure was reported, so the check before it cannot pick up the empty
    // feed.
    serve(feed({}));
    ASSERT_TRUE(waitUntil([&] { return rig.driver->canCheck(); }));
    rig.updates->check();
    ASSERT_TRUE(waitUntil([&] { return rig.prompt->upToDates == 1; }));
    EXPECT_EQ(rig.updates->status(), QStringLiteral("当前已是最新版本"));
    EXPECT_TRUE(rig.prompt->founds.empty());
}

TEST(FeedDriver, WithoutAnAddressNoCheckIsEverPossible)
{
    // Braces are needed: with parentheses, rig(QString()) would declare a function instead of an
    // object.
    DriverRig rig{QString()};
    rig.updates->start();
    settle(100);
    ASSERT_NE(rig.driver, nullptr);
    EXPECT_FALSE(rig.driver->canCheck());
    EXPECT_FALSE(rig.updates->available());
    // Neither a user check nor an idle tick may get past the missing address. The wait gives a
    // stray check time to show itself before the status is compared with its initial text.
    rig.updates->check();
    rig.updates->whenIdle();
    settle(100);
    EXPECT_EQ(rig.updates->status(), QStringLiteral("启动时检查更新，安装前会先询问你。"));
    EXPECT_TRUE(rig.prompt->failures.isEmpty());
    EXPECT_FALSE(rig.driver->checking());
}
