/*
 * Sends HTTPS requests to a local fake server to pin down what a client handle accepts and
 * refuses. A fixture test first sets a route, made of a CA file and host mappings, and only then
 * calls get(), which makes a new handle for each request. The route is not tied to any object, so
 * each of these tests sets its own. The last two tests need no server and check how URLs and host
 * names are read.
 */
#include "platform/Http.h"

#include "fakes/TestTls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// libcurl may deliver a body in several pieces, so they are appended. Returning any other count
// than the one received would make the transfer fail.
size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

struct Answer {
    CURLcode code;
    long status;
    std::string body;
};

Answer get(const char *url)
{
    Http::Easy h;
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(h);
    // Stays 0 when no response arrived, so a refused connection cannot look like an HTTP status.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return {code, status, body};
}

class HttpTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The certificate covers this one name only, which the host verification test relies on.
        cert = makeTestCert({"catalog.example.test"}, scratchDir() + "/tls");
        server = std::make_unique<FakeServer>(cert);
        server->http().Get("/hello", [](const httplib::Request &, httplib::Response &res) { res.set_content("hi", "text/plain"); });
        server->http().Get("/away", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("https://catalog.example.test/hello"); });
        // A fatal failure here makes the test body be skipped, so no request runs without a
        // server.
        ASSERT_TRUE(server->start());
    }
    TestCert cert;
    std::unique_ptr<FakeServer> server;
};

} // namespace

TEST_F(HttpTest, ReachesTheFakeThroughTheTestRoute)
{
    Http::setTestRoute({cert.caFile, {server->connectTo("catalog.example.test")}});
    const Answer a = get("https://catalog.example.test/hello");
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hi");
}

// Each half changes one thing in the setup that works above: first the CA file, then the host
// name.
TEST_F(HttpTest, RefusesAServerTheAuthorityDidNotSign)
{
    // The system's own authorities do not know the test's certificate.
    Http::setTestRoute({QString(), {server->connectTo("catalog.example.test")}});
    EXPECT_NE(get("https://catalog.example.test/hello").code, CURLE_OK);
    // Nor does a certificate for another name pass host verification.
    Http::setTestRoute({cert.caFile, {server->connectTo("other.example.test")}});
    EXPECT_NE(get("https://other.example.test/hello").code, CURLE_OK);
}

TEST_F(HttpTest, NeverSpeaksPlainHttpAndNeverFollowsRedirects)
{
    // Port 80 is mapped as well, so a plain request would have somewhere to go. The exact error
    // code shows that the scheme itself was refused.
    Http::setTestRoute({cert.caFile, {server->connectTo("catalog.example.test"), server->connectTo("catalog.example.test", 80)}});
    EXPECT_EQ(get("http://catalog.example.test/hello").code, CURLE_UNSUPPORTED_PROTOCOL);
    const Answer a = get("https://catalog.example.test/away");
    EXPECT_EQ(a.code, CURLE_OK);
    // Had the redirect been followed, the status would be 200 from /hello.
    EXPECT_EQ(a.status, 302);
}

// Anything but a plain https URL gives an empty host. "ex%61mple.com" is refused although %61
// decodes to "a".
TEST(HttpHost, ReadsTheHostAsLibcurlDoes)
{
    struct Case {
        const char *url;
        const char *host;
    } cases[] = {
        {"https://Example.COM/a", "example.com"},
        {"https://example.com:8443/a", "example.com"},
        {"http://example.com/a", ""},
        {"https://user@example.com/a", ""},
        {"https://user:pw@example.com/a", ""},
        {"https://ex%61mple.com/a", ""},
        {"https://例子.com/a", ""},
        {"ftp://example.com/a", ""},
        {"example.com/a", ""},
        {"https://127.0.0.1/a", "127.0.0.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Http::httpsHost(c.url), QString::fromUtf8(c.host)) << c.url;
    int port = 0;
    Http::httpsHost("https://example.com:8443/a", &port);
    EXPECT_EQ(port, 8443);
}

TEST(HttpHost, DomainsAndAddresses)
{
    EXPECT_TRUE(Http::hostUnder("a.b.quark.cn", "quark.cn"));
    EXPECT_TRUE(Http::hostUnder("quark.cn", "quark.cn"));
    // A plain suffix test would accept this one; the match must begin at a dot or cover the whole
    // host.
    EXPECT_FALSE(Http::hostUnder("evilquark.cn", "quark.cn"));
    EXPECT_FALSE(Http::hostUnder("quark.cn.evil.com", "quark.cn"));
    // Short and numeric forms count too: 2130706433 is 127 * 16777216 + 1, which is 127.0.0.1.
    for (const char *ip : {"127.0.0.1", "127.1", "2130706433", "::1", "[::1]", "10.0.0.8"})
        EXPECT_TRUE(Http::isIpLiteral(QString::fromLatin1(ip))) << ip;
    for (const char *name : {"example.com", "quark.cn", "1.example"})
        EXPECT_FALSE(Http::isIpLiteral(QString::fromLatin1(name))) << name;
}
