// The guarded fetch against the loopback fake: the address rule before any
// socket, status and size limits while receiving, redirects followed by hand with
// the rule on every hop, cancellation, time-outs and the per-host connection cap.
#include "online/OnlineSupport.h"

#include "fakes/FakeProxy.h"
#include "platform/Http.h"

#include <curl/curl.h>

namespace {
const QString invalid = QStringLiteral("下载地址无效");
const QString unavailable = QStringLiteral("服务暂时不可用，请稍后重试");

QByteArray bytes(qsizetype n) { return QByteArray(n, 'x'); }
} // namespace

TEST_F(OnlineTest, RefusesAddressesOutsideTheRuleWithoutARequest)
{
    server->answer("/a", jsonReply("{}"));
    const char *refused[] = {
        "http://cinemeta.strem.test/a",       // plain http
        "HTTPS://cinemeta.strem.test/a",      // the scheme as written
        "cinemeta.strem.test/a",              // no scheme
        "https:///a",                         // no host
        "https://strem.test/a",               // the bare shared domain
        "https://evilstrem.test/a",           // a name that only ends like it
        "https://other.example.test/a",       // any other host
        "https://user@cinemeta.strem.test/a", // user info would go out as a login
        "https://user:pw@cinemeta.strem.test/a",
        "https://cinemeta%2Estrem.test/a", // an escape in the host
        "https://127.0.0.1/a",
        "https://cinemeta.strem.test.evil/a",
    };
    for (const char *url : refused)
        EXPECT_EQ(onlineFailure(online.fetch(url)), invalid) << url;
    EXPECT_EQ(server->totalHits(), 0);

    // Hosts compare in lower case; every allowed kind of host is reached.
    EXPECT_EQ(valueOf(online.fetch("https://CINEMETA.strem.test/a")), "{}");
    EXPECT_EQ(valueOf(online.fetch("https://subs.strem.test/a")), "{}");
    EXPECT_EQ(valueOf(online.fetch("https://images.metahub.test/a")), "{}");
    EXPECT_EQ(valueOf(online.fetch("https://sg.imdb.test/a")), "{}");
    EXPECT_EQ(server->hostHits(FakeHosts::catalog()), 1);
    EXPECT_EQ(server->totalHits(), 4);
}

TEST_F(OnlineTest, AcceptsOnlySuccessStatuses)
{
    struct Case {
        int status;
        bool ok;
    } cases[] = {{200, true}, {204, true}, {299, true}, {304, false}, {404, false}, {500, false}};
    for (const Case &c : cases) {
        FakeReply r = jsonReply(c.status == 204 ? QByteArray() : QByteArray("[1]"));
        r.status = c.status;
        const QString target = QStringLiteral("/s%1").arg(c.status);
        server->answer(target, r);
        const QByteArray url = "https://cinemeta.strem.test" + target.toLatin1();
        if (c.ok)
            EXPECT_EQ(valueOf(online.fetch(url)), r.body) << c.status;
        else
            EXPECT_EQ(onlineFailure(online.fetch(url)), unavailable) << c.status;
    }
}

TEST_F(OnlineTest, EnforcesTheSizeLimitWhileReceiving)
{
    const qint64 limit = 1000;
    struct Case {
        const char *target;
        qsizetype size;
        bool announced;
        bool ok;
    } cases[] = {
        {"/exact", 1000, true, true},
        {"/exact-chunked", 1000, false, true},
        {"/over", 1001, true, false},
        {"/over-chunked", 1001, false, false},
    };
    for (const Case &c : cases) {
        FakeReply r = jsonReply(bytes(c.size));
        r.announceLength = c.announced;
        server->answer(c.target, r);
        const QByteArray url = QByteArray("https://cinemeta.strem.test") + c.target;
        if (c.ok)
            EXPECT_EQ(valueOf(online.fetch(url, limit)).size(), c.size) << c.target;
        else
            EXPECT_EQ(onlineFailure(online.fetch(url, limit)), unavailable) << c.target;
    }

    // An announced length over the limit is refused before the body is read: the
    // slow body never finishes going out.
    FakeReply announced = jsonReply(bytes(5000));
    announced.chunk = 100;
    announced.pauseMs = 20;
    server->answer("/announced", announced);
    EXPECT_EQ(onlineFailure(online.fetch("https://cinemeta.strem.test/announced", limit)), unavailable);
    // Without an announced length the transfer stops once it holds more than the limit.
    FakeReply streamed = announced;
    streamed.announceLength = false;
    server->answer("/streamed", streamed);
    EXPECT_EQ(onlineFailure(online.fetch("https://cinemeta.strem.test/streamed", limit)), unavailable);
    ASSERT_TRUE(waitUntil([&] { return server->brokenOff("/announced") && server->brokenOff("/streamed"); }, 5000));
    EXPECT_LT(server->bytesSent("/announced"), 1000);
    EXPECT_LT(server->bytesSent("/streamed"), 2000);
}

TEST_F(OnlineTest, FollowsRedirectsByHandCheckingEveryHop)
{
    server->answer("/end", jsonReply("end"));
    server->answer("/relative", redirectTo("/end", 301));
    server->answer("/absolute", redirectTo("https://images.metahub.test/end", 307));
    server->answer("/scheme-relative", redirectTo("//subs.strem.test/end", 308));
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/relative")), "end");
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/absolute")), "end");
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/scheme-relative")), "end");
    EXPECT_EQ(server->hostHits(FakeHosts::posters()), 1);
    EXPECT_EQ(server->hostHits(FakeHosts::subtitles()), 1);

    // A hop to plain http, to a host outside the rule, to an address or with user
    // info is refused and never made.
    const char *bad[] = {"http://cinemeta.strem.test/end", "https://other.example.test/end", "https://strem.test/end",
                         "https://127.0.0.1/end", "https://u@cinemeta.strem.test/end", "ftp://cinemeta.strem.test/end"};
    int n = 0;
    for (const char *location : bad) {
        const QString target = QStringLiteral("/bad%1").arg(++n);
        server->answer(target, redirectTo(location));
        EXPECT_EQ(onlineFailure(online.fetch("https://cinemeta.strem.test" + target.toLatin1())), invalid) << location;
    }
    EXPECT_EQ(server->hostHits(QStringLiteral("other.example.test")), 0);
    EXPECT_EQ(server->hostHits(FakeHosts::domain()), 0);
    EXPECT_EQ(server->hits("/end"), 3);

    // Five hops are followed; a sixth redirect is an answer outside 2xx.
    for (int i = 1; i <= 6; ++i)
        server->answer(QStringLiteral("/hop%1").arg(i), redirectTo(QStringLiteral("/hop%1").arg(i + 1).toStdString()));
    server->answer("/hop6", jsonReply("six"));
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/hop1")), "six");
    EXPECT_EQ(onlineFailure(online.fetch("https://cinemeta.strem.test/hop0")), QStringLiteral("服务暂时不可用，请稍后重试"))
        << "unknown target: 404";
    server->answer("/hop0", redirectTo("/hop1"));
    EXPECT_EQ(onlineFailure(online.fetch("https://cinemeta.strem.test/hop0")), unavailable);
    EXPECT_EQ(server->hits("/hop6"), 1) << "the sixth hop is never made";
}

TEST_F(OnlineTest, CancellationStopsATransferMidWay)
{
    FakeReply slow = jsonReply(bytes(50 * 100));
    slow.chunk = 100;
    slow.pauseMs = 100;
    server->answer("/slow", slow);
    OnlineCancel cancel;
    QCoro::Task<QByteArray> task = online.fetch("https://cinemeta.strem.test/slow", Online::jsonLimit, cancel);
    ASSERT_TRUE(waitUntil([&] { return server->bytesSent("/slow") > 0; }, 5000));
    cancel.cancel();
    EXPECT_TRUE(endsWith<OnlineCancelled>(std::move(task), 5000));
    ASSERT_TRUE(waitUntil([&] { return server->brokenOff("/slow"); }, 5000));
    EXPECT_LT(server->bytesSent("/slow"), 5000);

    // A token cancelled before the call sends nothing.
    server->answer("/quick", jsonReply("q"));
    OnlineCancel early;
    early.cancel();
    EXPECT_TRUE(endsWith<OnlineCancelled>(online.fetch("https://cinemeta.strem.test/quick", Online::jsonLimit, early)));
    EXPECT_EQ(server->hits("/quick"), 0);

    // An answer that arrives after the caller gave up is dropped all the same.
    server->setLatency(300);
    OnlineCancel late;
    QCoro::Task<QByteArray> waiting = online.fetch("https://cinemeta.strem.test/quick", Online::jsonLimit, late);
    ASSERT_TRUE(waitUntil([&] { return server->hits("/quick") == 1; }, 5000));
    late.cancel();
    EXPECT_TRUE(endsWith<OnlineCancelled>(std::move(waiting)));
}

TEST_F(OnlineTest, TimesOutOnSilenceAndOnTheWholeTransfer)
{
    Online::setTimeoutsForTesting(std::chrono::milliseconds(1000), std::chrono::milliseconds(2500));
    FakeReply silent = jsonReply(bytes(200));
    silent.chunk = 100;
    silent.pauseMs = 4000; // nothing at all for longer than the idle limit
    server->answer("/silent", silent);
    FakeReply dribble = jsonReply(bytes(40));
    dribble.chunk = 1;
    dribble.pauseMs = 200; // always a little, never done in time
    server->answer("/dribble", dribble);
    for (const char *target : {"/silent", "/dribble"}) {
        try {
            (void)valueOf(online.fetch(QByteArray("https://cinemeta.strem.test") + target));
            ADD_FAILURE() << target << " did not time out";
        } catch (const OnlineNetworkError &e) {
            EXPECT_EQ(e.curlCode(), CURLE_OPERATION_TIMEDOUT) << target;
            EXPECT_EQ(e.message(), QStringLiteral("请求超时。"));
        }
    }
}

TEST_F(OnlineTest, AtMostThreeConnectionsPerHostTheRestWait)
{
    server->setLatency(150);
    server->answer("/n", jsonReply("n"));
    std::vector<QCoro::Task<QByteArray>> tasks;
    for (int i = 0; i < 9; ++i)
        tasks.push_back(online.fetch("https://cinemeta.strem.test/n"));
    for (int i = 0; i < 2; ++i)
        tasks.push_back(online.fetch("https://images.metahub.test/n"));
    for (auto &t : tasks)
        EXPECT_EQ(valueOf(std::move(t)), "n");
    EXPECT_EQ(server->peakInFlight(FakeHosts::catalog()), 3);
    EXPECT_EQ(server->peakInFlight(FakeHosts::posters()), 2);
    EXPECT_EQ(server->hits("/n"), 11);
}

TEST_F(OnlineTest, AWaitingRequestGivenUpLeavesTheQueueBeforeItsTurn)
{
    // Three slow answers hold every connection to the host for six seconds.
    FakeReply slow = jsonReply(bytes(60 * 100));
    slow.chunk = 100;
    slow.pauseMs = 100;
    server->answer("/held", slow);
    server->answer("/queued", jsonReply("q"));
    OnlineCancel holding;
    std::vector<QCoro::Task<QByteArray>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(online.fetch("https://cinemeta.strem.test/held", Online::jsonLimit, holding));
    ASSERT_TRUE(waitUntil([&] { return server->hits("/held") == 3; }, 5000));

    std::vector<OnlineCancel> cancels(5);
    std::vector<QCoro::Task<QByteArray>> queued;
    for (const OnlineCancel &c : cancels)
        queued.push_back(online.fetch("https://cinemeta.strem.test/queued", Online::jsonLimit, c));
    for (const OnlineCancel &c : cancels)
        c.cancel();
    // The host's next request moves its queue: the given-up ones end there, while
    // the slow answers still hold the connections.
    OnlineCancel last;
    QCoro::Task<QByteArray> after = online.fetch("https://cinemeta.strem.test/queued", Online::jsonLimit, last);
    for (auto &t : queued)
        EXPECT_TRUE(endsWith<OnlineCancelled>(std::move(t), 5000));
    EXPECT_LT(server->bytesSent("/held"), 3 * 60 * 100) << "they waited for a free connection";
    EXPECT_EQ(server->hits("/queued"), 0);

    holding.cancel();
    for (auto &t : held)
        EXPECT_TRUE(endsWith<OnlineCancelled>(std::move(t)));
    EXPECT_EQ(valueOf(std::move(after)), "q") << "a request still wanted keeps its place";
    EXPECT_EQ(server->hits("/queued"), 1);
}

TEST_F(OnlineTest, AnUntrustedCertificateIsATransportError)
{
    server->answer("/a", jsonReply("{}"));
    Http::TestRoute route = Http::testRoute();
    route.caFile.clear();
    Http::setTestRoute(route);
    EXPECT_TRUE(endsWith<OnlineNetworkError>(online.fetch("https://cinemeta.strem.test/a")));
    EXPECT_EQ(server->hits("/a"), 0);
}

TEST_F(OnlineTest, BehindAProxyFromTheEnvironmentAnswersAndRedirectsAreTheServers)
{
    // The proxy's "200 Connection established" and its headers come first; the
    // status, the announced size and the redirect are the server's.
    server->answer("/end", jsonReply("end"));
    server->answer("/moved", redirectTo("/end", 301));
    server->answer("/large", jsonReply(bytes(2000)));
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    ProxyEnvironment env(proxy.url(), {});
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/end")), "end");
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/moved")), "end");
    EXPECT_EQ(valueOf(online.fetch("https://cinemeta.strem.test/large", 2000)).size(), 2000);
    EXPECT_EQ(server->hits("/end"), 2);
    EXPECT_FALSE(proxy.connects().empty());
    for (const QByteArray &target : proxy.connects())
        EXPECT_TRUE(target.startsWith("127.0.0.1:")) << target.constData() << ": the test's route holds";
}
