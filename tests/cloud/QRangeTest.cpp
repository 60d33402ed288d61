/*
 * Downloads byte ranges with QRange from a local HTTPS content server and checks the status,
 * digest and retry delay that each completion reports. The fixture starts two servers under one
 * certificate and routes a host name to each; a script, a send rate or a head latency then shapes
 * the answers and has to be set before the range is started. Body bytes go to a sink while the
 * digest comes with the completion, and fetch joins the two into one blocking call that yields a
 * body only when a digest came.
 */
#include "cloud/QRange.h"

#include "cloud/QClock.h"
#include "fakes/FakeCdn.h"
#include "fakes/FakeProxy.h"
#include "fakes/Pattern.h"
#include "platform/Http.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <condition_variable>
#include <future>
#include <set>

namespace {

// One piece. The 5000000-byte file has two full pieces and a short one of 805696 bytes, which
// starts at 4194304.
constexpr int64_t MiB2 = 2097152;

struct Result {
    // Stays -1 only when fetch gave up waiting; a transfer that got no HTTP answer reports 0, so
    // the two can be told apart.
    int status = -1;
    std::optional<QByteArray> body;
    std::optional<double> retry;
};

class QRangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The certificate covers both names, so a redirect to the second host would not be stopped
        // by TLS and would show up in that server's request count.
        cert = makeTestCert({QStringLiteral("cdn.quark.cn"), QStringLiteral("other.quark.cn")}, scratchDir());
        cdn = std::make_unique<FakeCdn>(cert, 5000000);
        ASSERT_TRUE(cdn->start());
        other = std::make_unique<FakeCdn>(cert, 5000000);
        ASSERT_TRUE(other->start());
        // Requests keep their ordinary https URLs; the route sends each name to its local server
        // and names the CA file that vouches for the test certificate.
        Http::setTestRoute({cert.caFile, {cdn->connectTo("cdn.quark.cn"), other->connectTo("other.quark.cn")}});
    }

    DownloadRequest request() const { return {"https://cdn.quark.cn/file?t=1", {"Cookie: k=v"}}; }

    // A sink that appends what arrives, checking that it comes in order.
    static QSession::Sink collect(QByteArray &into, int64_t first)
    {
        // The sink gets absolute file offsets. With first at 4194304 and 500 bytes already held,
        // the next block has to come at 4194804; a gap or a repeat fails here. The array is held
        // by reference, so it has to outlive the transfer.
        return [&into, first](int64_t at, const char *data, size_t n) {
            EXPECT_EQ(at, first + into.size());
            into.append(data, qsizetype(n));
            return true;
        };
    }
    static QSession::Sink discard()
    {
        return [](int64_t, const char *, size_t) { return true; };
    }

    // The body as the sink took it, only when the session vouched for it with a
    // digest that matches it.
    Result fetch(QRange &range, int64_t first, int64_t last, int64_t total = 5000000)
    {
        std::promise<Result> done;
        auto received = std::make_shared<std::atomic<int64_t>>(0);
        QByteArray got;
        range.start(request(), first, last, total, received, collect(got, first),
                    [&](int status, std::optional<QByteArray> digest, std::optional<double> retry) {
                        std::optional<QByteArray> body;
                        // The sink may have taken bytes of an answer that then failed. Without a
                        // digest they are dropped, so a body cut after 1000000 bytes comes back as
                        // no body rather than a short one.
                        if (digest) {
                            EXPECT_TRUE(*digest == QCryptographicHash::hash(got, QCryptographicHash::Sha256));
                            body = got;
                        }
                        done.set_value({status, std::move(body), retry});
                    });
        // Taking the future after the start loses nothing: the promise keeps a value that was set
        // earlier.
        auto f = done.get_future();
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return {};
        return f.get();
    }

    TestCert cert;
    std::unique_ptr<FakeCdn> cdn, other;
};

} // namespace

// Each row changes one thing about the answer to bytes 0-2097151 of 5000000. A 206 whose
// Content-Range is absent or not exactly the expected text is reported as 416, while other
// statuses come through as sent. A truncated body keeps its 206 and is recognised only by the
// absent digest.
TEST_F(QRangeTest, OnlyAnExactPartialAnswerBringsItsBody)
{
    using A = FakeCdn::Answer;
    struct Case {
        const char *what;
        A answer;
        int status;
        bool body;
        // Seconds to wait, when the answer gave a usable number: "30" stays 30, "99999999" is cut
        // to 600, and "later" counts as no header at all.
        std::optional<double> retry;
    };
    const Case cases[] = {
        {"correct", A{}, 206, true, {}},
        {"whole file", A().withStatus(200), 200, false, {}},
        {"no Content-Range", A().withRange(QByteArray()), 416, false, {}},
        {"another total", A().withRange(QByteArray("bytes 0-2097151/5000001")), 416, false, {}},
        {"extra space", A().withRange(QByteArray("bytes  0-2097151/5000000")), 416, false, {}},
        {"letter case", A().withRange(QByteArray("Bytes 0-2097151/5000000")), 416, false, {}},
        {"truncated", A().withTruncation(1000000), 206, false, {}},
        {"redirect", A().withStatus(302).withLocation("https://other.quark.cn/file"), 302, false, {}},
        {"forbidden", A().withStatus(403), 403, false, {}},
        {"throttled in seconds", A().withStatus(429).withRetryAfter(QByteArray("30")), 429, false, 30},
        {"throttled, unreadable", A().withStatus(429).withRetryAfter(QByteArray("later")), 429, false, {}},
        {"throttled, far", A().withStatus(503).withRetryAfter(QByteArray("99999999")), 503, false, 600},
        {"unavailable", A().withStatus(503), 503, false, {}},
    };
    // One range serves every row, so a refused or broken answer must not affect the transfer after
    // it.
    QRange range;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cdn->setScript([a = c.answer](const FakeCdn::Seen &) { return a; });
        const Result r = fetch(range, 0, MiB2 - 1);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.has_value(), c.body);
        if (r.body) {
            EXPECT_TRUE(*r.body == pattern(0, MiB2));
        }
        // Compares the optionals themselves, so a delay reported where none is expected fails as
        // well as a wrong one.
        EXPECT_EQ(r.retry, c.retry);
    }
    // The request went out as asked, and the redirect was never followed.
    const auto seen = cdn->seen();
    ASSERT_FALSE(seen.empty());
    // HTTP ranges include their last byte, hence 2097151 for a piece of 2097152 bytes.
    EXPECT_EQ(seen[0].range, QByteArray("bytes=0-2097151"));
    EXPECT_EQ(seen[0].header("Cookie"), QByteArray("k=v"));
    EXPECT_EQ(seen[0].target, QByteArray("/file?t=1"));
    EXPECT_EQ(other->requests(), 0);
}

TEST_F(QRangeTest, APieceReachesTheSinkInLargePageAlignedBlocks)
{
    // The piece cache writes such blocks straight to the disk; a body handed
    // over in TLS-record pieces, or from unaligned memory, would go through
    // the page cache at several times the cost. Two pieces in a row on one
    // session also reuse the blocks.
    QRange range;
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        std::vector<std::pair<int64_t, size_t>> calls;
        std::vector<uintptr_t> where;
        QByteArray got;
        // Starts at the second piece, so an offset counted from the start of the body instead of
        // the file would be noticed.
        range.start(request(), MiB2, 2 * MiB2 - 1, 5000000, std::make_shared<std::atomic<int64_t>>(0),
                    [&](int64_t at, const char *data, size_t n) {
                        calls.emplace_back(at, n);
                        where.push_back(reinterpret_cast<uintptr_t>(data));
                        got.append(data, qsizetype(n));
                        return true;
                    },
                    [&](int, std::optional<QByteArray>, std::optional<double>) { done.set_value(); });
        // The vectors are read only after the completion has set the promise, which puts the
        // sink's writes before the checks below.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Half a piece a block: two direct writes per piece, in order.
        ASSERT_EQ(calls.size(), 2u);
        // The halves are 1048576 bytes each, at 2097152 and 3145728.
        EXPECT_EQ(calls[0], (std::pair<int64_t, size_t>{MiB2, size_t(MiB2 / 2)}));
        EXPECT_EQ(calls[1], (std::pair<int64_t, size_t>{MiB2 + MiB2 / 2, size_t(MiB2 / 2)}));
        EXPECT_EQ(where[0] % 4096, 0u);
        EXPECT_EQ(where[1] % 4096, 0u);
        EXPECT_TRUE(got == pattern(MiB2, MiB2));
    }
}

TEST_F(QRangeTest, AnHttpDateInRetryAfterBecomesSeconds)
{
    // The header carries a point in time, so the expected delay is whatever is left of the 40
    // seconds when the answer is read.
    const auto in40 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(40));
    std::tm tm{};
    gmtime_r(&in40, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cdn->setScript([&](const FakeCdn::Seen &) { return FakeCdn::Answer().withStatus(429).withRetryAfter(QByteArray(text)); });
    QRange range;
    const Result r = fetch(range, 0, 99);
    EXPECT_EQ(r.status, 429);
    ASSERT_TRUE(r.retry);
    // The date has whole seconds only and some time passes before it is read, so the result may
    // lie a little under 40.
    EXPECT_NEAR(*r.retry, 40, 2);
}

TEST_F(QRangeTest, TheLastShortPieceAndNoServerAtAll)
{
    QRange range;
    // The range ends at byte 4999999, so 805696 bytes are expected instead of a full piece.
    const Result last = fetch(range, 2 * MiB2, 5000000 - 1);
    EXPECT_EQ(last.status, 206);
    ASSERT_TRUE(last.body);
    EXPECT_TRUE(*last.body == pattern(2 * MiB2, 5000000 - 2 * MiB2));
    // The same range now finds nothing listening behind the host name. Status 0 means that no HTTP
    // answer came.
    Http::setTestRoute({cert.caFile, {QStringLiteral("cdn.quark.cn:443:127.0.0.1:1")}});
    const Result none = fetch(range, 0, 99);
    EXPECT_EQ(none.status, 0);
    EXPECT_FALSE(none.body);
}

TEST_F(QRangeTest, AStalledBodyEndsAtTheIdleTimeout)
{
    // The head comes at once; then nothing for 4 s, past the 1.5 s idle limit
    // (long enough that a loaded machine still gets the head in time).
    cdn->setScript([](const FakeCdn::Seen &) { return FakeCdn::Answer().withStall(4000); });
    // The first limit is for silence, the second for the whole request. At 60 s the second cannot
    // be what ends this transfer.
    QRange range(QRange::Timeouts{1.5, 60});
    const auto began = std::chrono::steady_clock::now();
    const Result r = fetch(range, 0, MiB2 - 1);
    // The head had arrived, so its status is still reported; the absent body is what marks the
    // failure.
    EXPECT_EQ(r.status, 206);
    EXPECT_FALSE(r.body);
    // Under the 4 s stall, which shows that the limit ended the transfer and not the server going
    // on.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3800));
}

TEST_F(QRangeTest, TheWholeRequestTimeoutRunsOnTheEngineClock)
{
    // Ten engine seconds per real second: a 20 s limit is 2 s, while the server
    // keeps sending slowly (never idle; the whole piece would take 10 s).
    QClock::setSpeed(10);
    // At 200000 bytes a second the 2097152 bytes need about 10.5 s. The bound of 6 s below lies
    // between that and the 2 s limit, with room for a slow machine.
    cdn->setRates(200000, 0);
    QRange range(QRange::Timeouts{35, 20});
    const auto began = std::chrono::steady_clock::now();
    const Result r = fetch(range, 0, MiB2 - 1);
    EXPECT_EQ(r.status, 206);
    EXPECT_FALSE(r.body);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(6000));
}

TEST_F(QRangeTest, ACancelledTaskNeverReports)
{
    cdn->setScript([](const FakeCdn::Seen &) { return FakeCdn::Answer().withStall(1500); });
    QRange range;
    std::atomic<int> reports{0};
    const uint64_t id = range.start(request(), 0, MiB2 - 1, 5000000, std::make_shared<std::atomic<int64_t>>(0),
                                    discard(), [&](int, std::optional<QByteArray>, std::optional<double>) { ++reports; });
    // A task counts as pending as soon as start returns, before the server has seen it.
    EXPECT_EQ(range.pending(), 1u);
    // Cancelling only after the server has the request makes this a transfer in flight and not one
    // still waiting to be sent.
    ASSERT_TRUE(waitUntil([&] { return cdn->requests() == 1; }));
    range.cancel(id);
    ASSERT_TRUE(waitUntil([&] { return range.pending() == 0; }));
    // A late report would come from another thread, so it gets some time to show up before the
    // count is checked.
    settle(300);
    EXPECT_EQ(reports, 0);
}

TEST_F(QRangeTest, ThirtyTwoConnectionsPerHostEachOnItsOwn)
{
    // The first answers wait until 32 requests are in (or 10 s passed), so all
    // of them are in flight at once however slow the machine is.
    std::mutex lock;
    std::condition_variable all;
    int arrived = 0;
    cdn->setScript([&](const FakeCdn::Seen &) {
        std::unique_lock g(lock);
        ++arrived;
        all.notify_all();
        // Waiting releases the lock, so the other requests can enter the script. The eight that
        // follow the first 32 find the condition already true and are answered without a wait.
        all.wait_for(g, std::chrono::seconds(10), [&] { return arrived >= 32; });
        return FakeCdn::Answer{};
    });
    QRange range;
    std::atomic<int> ok{0}, ended{0};
    std::vector<std::shared_ptr<std::atomic<int64_t>>> counters;
    // Sized before the loop, because the sinks keep references to the elements and a growing
    // vector would move them.
    std::vector<QByteArray> bodies(40);
    for (int i = 0; i < 40; ++i) {
        counters.push_back(std::make_shared<std::atomic<int64_t>>(0));
        range.start(request(), i * 100000, i * 100000 + 99999, 5000000, counters.back(), collect(bodies[i], i * 100000),
                    [&, i](int status, std::optional<QByteArray> digest, std::optional<double>) {
                        if (status == 206 && digest && bodies[i] == pattern(i * 100000, 100000))
                            ++ok;
                        // Counted after ok, so once all 40 have ended the number of good ones is
                        // final as well.
                        ++ended;
                    });
    }
    ASSERT_TRUE(waitUntil([&] { return ended == 40; }, 20000));
    EXPECT_EQ(ok, 40);
    // Exactly 32: fewer would mean that requests were held back too early, more that the limit per
    // host did not hold.
    EXPECT_EQ(cdn->maxInFlight(), 32);
    for (const auto &c : counters)
        EXPECT_EQ(c->load(), 100000);
    // The first 32 answers ran at once, each on a connection of its own.
    std::set<int> ports;
    for (const auto &s : cdn->seen())
        if (s.index < 32)
            ports.insert(s.port);
    EXPECT_EQ(ports.size(), 32u);
}

TEST_F(QRangeTest, AnInvalidatedSessionFinishesWhatRunsAndTakesNoMore)
{
    // The delayed head keeps the first request open while the session is invalidated right after
    // the start.
    cdn->setHeadLatencyMs(200);
    QRange range;
    std::atomic<int> status{0};
    range.start(request(), 0, 999, 5000000, std::make_shared<std::atomic<int64_t>>(0), discard(),
                [&](int s, std::optional<QByteArray>, std::optional<double>) { status = s; });
    range.finishAndInvalidate();
    // Zero is the starting value, so this waits for a real status and would run out on a transfer
    // without an answer.
    ASSERT_TRUE(waitUntil([&] { return status != 0; }));
    EXPECT_EQ(status, 206);
    std::atomic<int> late{0};
    range.start(request(), 0, 999, 5000000, std::make_shared<std::atomic<int64_t>>(0), discard(),
                [&](int, std::optional<QByteArray>, std::optional<double>) { ++late; });
    // Twice the head latency, long enough for a request that was sent after all to report.
    settle(400);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(range.pending(), 0u);
}

TEST_F(QRangeTest, BehindAProxyFromTheEnvironmentAPieceArrivesWhole)
{
    // The proxy's own "200 Connection established" and its headers come before
    // the server's answer; only the server's counts.
    for (const char *variable : {"https_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        FakeProxy proxy;
        ASSERT_TRUE(proxy.start());
        const bool https = std::strcmp(variable, "https_proxy") == 0;
        // Each round names the proxy in one variable and passes an empty value for the other, so
        // each variable is tested alone.
        ProxyEnvironment env(https ? proxy.url() : QByteArray(), https ? QByteArray() : proxy.url());
        QRange range;
        const Result r = fetch(range, MiB2, 2 * MiB2 - 1);
        EXPECT_EQ(r.status, 206);
        ASSERT_TRUE(r.body);
        EXPECT_TRUE(*r.body == pattern(MiB2, MiB2));
        // Through the proxy, to the test's server (its route and authority hold).
        const auto asked = proxy.connects();
        ASSERT_EQ(asked.size(), 1u);
        // The proxy is asked for the routed local address and not for cdn.quark.cn, so the test
        // route also holds for the tunnel's target.
        EXPECT_EQ(asked[0], "127.0.0.1:" + QByteArray::number(cdn->port()));
    }
}
