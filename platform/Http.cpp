/*
 * Prepares libcurl easy handles with one common set of options and decides which URLs and hosts
 * count as https. Constructing an Easy runs init(), applies the fixed options and then the test
 * route, which is shared by the process and guarded by a mutex. That route is settled once, by
 * setTestRoute() or by the first read of the environment, and later handles copy it. URL checks
 * all go through httpsUrl(), which examines the raw text before libcurl's parser sees it;
 * httpsHost() is the same check with just the host kept.
 */
#include "platform/Http.h"

#include <arpa/inet.h>
#include <QMutex>
#include <QMutexLocker>

#include <mutex>

namespace Http {
namespace {

// Guards both variables below; g_routeSet tells a route that was settled as empty from one not
// looked up yet.
QMutex g_routeLock;
bool g_routeSet = false;
TestRoute g_route;

// Test mode is TARV_TEST_ROOT being set, whatever its value (as for the data folder).
bool inTestMode() { return qEnvironmentVariableIsSet("TARV_TEST_ROOT"); }

TestRoute routeFromEnvironment()
{
    TestRoute r;
    if (!inTestMode())
        return r;
    r.caFile = qEnvironmentVariable("TARV_TEST_CA");
    const QString list = qEnvironmentVariable("TARV_TEST_CONNECT_TO");
    // Spaces around the commas are allowed: "A:443:B:8443, C:443:B:8443" gives two entries without
    // blanks.
    for (const QString &entry : list.split(u',', Qt::SkipEmptyParts))
        r.connectTo << entry.trimmed();
    return r;
}

} // namespace

void init()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished, so none goes on with
    // libcurl half initialised.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setTestRoute(const TestRoute &route)
{
    QMutexLocker lock(&g_routeLock);
    g_route = route;
    // From here on the environment is not consulted. Handles that already exist keep the route
    // they were built with.
    g_routeSet = true;
}

TestRoute testRoute()
{
    QMutexLocker lock(&g_routeLock);
    // The environment is read on first use and the result kept, so later changes to the variables
    // have no effect. The caller gets a copy and needs no lock.
    if (!g_routeSet) {
        g_route = routeFromEnvironment();
        g_routeSet = true;
    }
    return g_route;
}

QString hostSetting(const char *envName, const QString &fallback)
{
    if (!inTestMode())
        return fallback;
    const QString v = qEnvironmentVariable(envName);
    // A variable that is set but empty counts as not set.
    return v.isEmpty() ? fallback : v;
}

Easy::Easy()
{
    init();
    handle_ = curl_easy_init();
    // On failure the handle and both lists stay null, and get() returns null.
    if (!handle_)
        return;
    // Without this libcurl may use SIGALRM to time out name lookups, which does not go together
    // with transfers on several threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Behind a proxy (https_proxy, ALL_PROXY: libcurl reads them) the proxy's
    // own "200 Connection established" would otherwise reach the header
    // callbacks, which read its end as the end of the server's answer.
    curl_easy_setopt(handle_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const TestRoute route = testRoute();
    if (!route.caFile.isEmpty())
        curl_easy_setopt(handle_, CURLOPT_CAINFO, route.caFile.toLocal8Bit().constData());
    for (const QString &entry : route.connectTo)
        connectTo_ = curl_slist_append(connectTo_, entry.toUtf8().constData());
    // libcurl copies option strings, such as the CA path above, but not lists. The list is
    // therefore a member and must live as long as the handle uses it.
    if (connectTo_)
        curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, connectTo_);
}

Easy::~Easy()
{
    // The handle goes first because it still points at both lists. Freeing a null list does
    // nothing.
    if (handle_)
        curl_easy_cleanup(handle_);
    curl_slist_free_all(connectTo_);
    curl_slist_free_all(headers_);
}

void Easy::addHeader(const QByteArray &line)
{
    headers_ = curl_slist_append(headers_, line.constData());
    // The first append changes the head from null to a real node, so the option is set again after
    // each line.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void Easy::watch(curl_write_callback header, curl_write_callback body, curl_xferinfo_callback progress, void *data)
{
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, data);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, data);
    // Progress reporting is off by default, and the progress callback would not be called without
    // this.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, data);
}

void Easy::limit(long connectMs, long totalMs, long stallSeconds)
{
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, totalMs);
    // With limit(10000, 60000, 20) a connection has 10 s to come up, 20 s below one byte a second
    // ends the transfer, and a slow but steady one still ends at 60 s, connecting included.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stallSeconds);
}

QString httpsHost(const QByteArray &url, int *port)
{
    QString host;
    // The port is written just when the URL is accepted; on "" it keeps its old value.
    return httpsUrl(url, &host, port) ? host : QString();
}

std::shared_ptr<CURLU> httpsUrl(const QByteArray &url, QString *hostOut, int *port)
{
    init();
    // libcurl decodes "%XX" in the host it parses, so the raw authority is checked
    // as written: no escapes, no bytes outside ASCII, no user info.
    const int start = url.indexOf("://");
    if (start < 0)
        return {};
    int end = url.size();
    for (char stop : {'/', '?', '#'}) {
        const int at = url.indexOf(stop, start + 3);
        if (at >= 0 && at < end)
            end = at;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // comparison. A backslash is refused as well, because URL readers disagree on whether it ends
    // the host.
    for (char c : url.mid(start + 3, end - start - 3))
        if (static_cast<unsigned char>(c) >= 0x80 || c == '%' || c == '@' || c == '\\')
            return {};
    std::shared_ptr<CURLU> u(curl_url(), curl_url_cleanup);
    if (!u)
        return {};
    QString result;
    // Parse exactly as the transfer will: no guessing of a scheme, no re-encoding.
    if (curl_url_set(u.get(), CURLUPART_URL, url.constData(), 0) == CURLUE_OK) {
        // All start as null, since the short-circuit tests below may skip some of them and
        // curl_free() accepts null.
        char *scheme = nullptr, *user = nullptr, *password = nullptr, *host = nullptr, *portText = nullptr;
        const bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
        const bool hasUser = curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK
            || curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
        if (ok && !hasUser && QByteArray(scheme).toLower() == "https") {
            const QByteArray h(host);
            bool clean = !h.isEmpty();
            // The parsed host is tested again, because it is this form and not the raw text that
            // is returned.
            for (char c : h)
                if (static_cast<unsigned char>(c) >= 0x80 || c == '%')
                    clean = false;
            if (clean) {
                result = QString::fromLatin1(h).toLower();
                if (port) {
                    *port = 443;
                    // Without a flag for default ports libcurl reports an error when the URL names
                    // no port, and 443 stands.
                    if (curl_url_get(u.get(), CURLUPART_PORT, &portText, 0) == CURLUE_OK)
                        *port = QByteArray(portText).toInt();
                }
            }
        }
        curl_free(scheme);
        curl_free(user);
        curl_free(password);
        curl_free(host);
        curl_free(portText);
    }
    // Every rejection after parsing ends here with an empty result, so hostOut is left untouched.
    if (result.isEmpty())
        return {};
    if (hostOut)
        *hostOut = result;
    return u;
}

bool hostUnder(const QString &host, const QString &domain)
{
    const QString h = host.toLower(), d = domain.toLower();
    // The added dot keeps the match on label borders: cdn.example.org is under example.org,
    // notexample.org is not. An empty domain matches nothing.
    return !d.isEmpty() && (h == d || h.endsWith(u'.' + d));
}

bool isIpLiteral(const QString &host)
{
    // Brackets are removed just as a pair. libcurl returns IPv6 hosts with them, so a result of
    // httpsHost() can be passed in directly.
    QString h = host;
    if (h.startsWith(u'[') && h.endsWith(u']'))
        h = h.mid(1, h.size() - 2);
    const QByteArray b = h.toLatin1();
    // The parsed addresses are discarded; what counts is whether parsing succeeds.
    in_addr v4{};
    in6_addr v6{};
    // inet_aton also takes the short and numeric forms ("127.1", "2130706433")
    // that the resolver would accept as addresses.
    return inet_aton(b.constData(), &v4) != 0 || inet_pton(AF_INET6, b.constData(), &v6) == 1;
}

} // namespace Http
