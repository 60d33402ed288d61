#pragma once
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <memory>

// The one HTTP layer: libcurl handles set up the same safe way for every peer.
// Callers run transfers on worker threads (easy handles) or on a transfer thread
// of their own (multi handles); nothing here touches the GUI thread.
namespace Http {

// Process-wide libcurl initialisation; safe to call from any thread, any number
// of times. Every handle made through `Easy` calls it.
void init();

// Where connections go and which authority is trusted while tests run. Tests set
// it from inside their own process; a running program takes it from the
// environment (TARV_TEST_CA, TARV_TEST_CONNECT_TO as a comma-separated list of
// libcurl connect-to entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT") only in test
// mode. Verification itself is never switched off.
struct TestRoute {
    QString caFile;
    QStringList connectTo;
};
void setTestRoute(const TestRoute &route);
TestRoute testRoute();

// A host name taken from a setting: in test mode the environment variable
// `envName` may replace `fallback`; outside test mode it is never read.
QString hostSetting(const char *envName, const QString &fallback);

// An easy handle with the common options applied: https only (also for any
// redirect the caller may follow by hand), certificate and host verification,
// no signals, no cookies unless the caller sets them, the test route in test
// mode. Redirects are not followed: the 3xx answer is the result. A proxy is
// used only as the environment names one (libcurl reads https_proxy, ALL_PROXY,
// no_proxy); header callbacks see the server's answer alone, never the proxy's
// reply to CONNECT.
class Easy {
public:
    Easy();
    ~Easy();
    Easy(const Easy &) = delete;
    Easy &operator=(const Easy &) = delete;

    CURL *get() const { return handle_; }
    operator CURL *() const { return handle_; }

    // Header lines ("Name: value") sent with the request; kept alive with the handle.
    void addHeader(const QByteArray &line);

    // The callbacks of one transfer, each given `data`: the answer's header lines,
    // its body, and progress (a non-zero return stops the transfer). Null `data`
    // unhooks them, so a handle kept for the next request points at nothing gone.
    void watch(curl_write_callback header, curl_write_callback body, curl_xferinfo_callback progress,
               void *data);
    // Time limits: connecting, the whole transfer, and a stall (under one byte a
    // second for `stallSeconds`).
    void limit(long connectMs, long totalMs, long stallSeconds);

private:
    CURL *handle_ = nullptr;
    curl_slist *connectTo_ = nullptr;
    curl_slist *headers_ = nullptr;
};

// Lower-case host of an https URL as libcurl parses it, or "" when the URL is not
// https, carries user info, or has a host with "%" or non-ASCII characters.
// `port` receives the port (443 when absent) when given.
QString httpsHost(const QByteArray &url, int *port = nullptr);

// The same reading, keeping libcurl's parsed URL: null when httpsHost() would
// give "". Handing this very handle to the transfer (CURLOPT_CURLU) makes the
// host that was checked the host that is reached. `host` and `port` as above.
std::shared_ptr<CURLU> httpsUrl(const QByteArray &url, QString *host = nullptr, int *port = nullptr);

// True when `host` (lower case) is `domain` or ends with "." + domain.
bool hostUnder(const QString &host, const QString &domain);

// True for an IPv4 or IPv6 literal (with or without brackets).
bool isIpLiteral(const QString &host);

} // namespace Http
