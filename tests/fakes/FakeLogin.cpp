/*
 * Serves a small login site over HTTPS and tells the code under test, through environment
 * variables, which host names to use. Server threads run the constructor's handler, which records
 * the request and reads the pages, the redirects and the hold flag under lock_, the lock the
 * public setters take too. A held start page waits on released_, which holdStartPage and the
 * destructor signal. PORT in stored text is filled in at answer time, because the start page is
 * stored before the server starts.
 */
#include "fakes/FakeLogin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Gives the digest as 32 raw bytes, not hex, taken over the certificate's DER form; a file that
// cannot be opened or parsed gives an empty array.
QByteArray certificateDigest(const QString &pemFile)
{
    QByteArray out;
    FILE *f = std::fopen(QFile::encodeName(pemFile).constData(), "r");
    if (!f)
        return out;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert)
        return out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1)
        out = QByteArray(reinterpret_cast<const char *>(md), int(n));
    X509_free(cert);
    return out;
}

// Turns "drive.quark.localhost:4000" into "drive.quark.localhost"; without a port the header comes
// back whole.
std::string hostOf(const httplib::Request &req)
{
    std::string host = req.get_header_value("Host");
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

} // namespace

FakeLogin::FakeLogin()
{
    static QTemporaryDir certDir;
    cert_ = makeTestCert({web, api, download, domain, "a.uc.localhost", login, "other.localhost", "xquark.localhost"},
                         certDir.path() + QStringLiteral("/login-%1").arg(quintptr(this)));
    fingerprint_ = certificateDigest(cert_.certFile);
    server_ = std::make_unique<FakeServer>(cert_);
    // A host can set cookies only for itself or a parent domain, so these two must answer requests
    // of their own.
    const std::string frames = "<iframe src=\"https://" + std::string(api) + ":PORT/set\"></iframe>"
                             + "<iframe src=\"https://" + std::string(download) + ":PORT/set\"></iframe>";
    pages_["/list"] = "<html><head><title>登录</title></head><body>login " + frames + "</body></html>";

    server_->http().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string host = hostOf(req);
        std::string body;
        {
            std::unique_lock guard(lock_);
            // Recorded before the wait, so a held request already shows in requests(). The query
            // keeps its question mark: "/list?a=1" is stored as "/list" and "?a=1".
            requests_.push_back({host, req.path, req.target.substr(req.path.size()), req.get_header_value("Cookie")});
            if (host == web && req.path == "/list") {
                // The wait gives up the lock, so other requests and the setters go on meanwhile.
                // stopping_ ends it even while the hold is on.
                released_.wait(guard, [this] { return !hold_ || stopping_; });
                res.set_header("Set-Cookie", std::string("dom=1; Domain=") + domain + "; Path=/; Max-Age=3600");
                res.set_header("Set-Cookie", "web=2; Path=/; Max-Age=3600");
                res.set_header("Set-Cookie", std::string("sess=3; Domain=") + domain + "; Path=/");
                res.set_header("Set-Cookie", std::string("old=4; Domain=") + domain
                                                 + "; Path=/; Expires=Thu, 01 Jan 2004 00:00:00 GMT");
            } else if (host == api && req.path == "/set") {
                res.set_header("Set-Cookie", "api=5; Path=/; Max-Age=3600");
            } else if (host == download && req.path == "/set") {
                res.set_header("Set-Cookie", std::string("dlc=6; Domain=") + download + "; Path=/; Max-Age=3600");
            }
            // A redirect wins over a page of the same path, and comes after the cookies, so a
            // redirected start page still sets them.
            if (const auto hop = host == web ? redirects_.find(req.path) : redirects_.end(); hop != redirects_.end()) {
                std::string to = hop->second;
                for (std::string::size_type at; (at = to.find("PORT")) != std::string::npos;)
                    to.replace(at, 4, std::to_string(port()));
                res.status = 302;
                res.set_header("Location", to);
                return;
            }
            const auto page = host == web ? pages_.find(req.path) : pages_.end();
            body = page != pages_.end() ? page->second : "<html><body>" + host + req.path + "</body></html>";
        }
        for (std::string::size_type at; (at = body.find("PORT")) != std::string::npos;)
            body.replace(at, 4, std::to_string(port()));
        res.set_content(body, "text/html; charset=utf-8");
    });
    if (!server_->start())
        qFatal("the login fake cannot start");
    qputenv("TARV_TEST_QUARK_WEB", QByteArray(web) + ':' + QByteArray::number(port()));
    qputenv("TARV_TEST_QUARK_API", api);
    qputenv("TARV_TEST_QUARK_DOWNLOAD", download);
    qputenv("TARV_TEST_QUARK_DOMAIN", domain);
    qputenv("TARV_TEST_QUARK_LOGIN", login);
}

FakeLogin::~FakeLogin()
{
    {
        // Set under the lock so that a handler about to wait cannot miss the wake-up. Waking comes
        // before stop(), or a held handler would still be blocked then.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
}

std::string FakeLogin::url(const std::string &host, const std::string &path) const
{
    return "https://" + host + ":" + std::to_string(port()) + path;
}

// A replaced "/list" still sends its own cookies, but the two frames are gone unless the new HTML
// has them.
void FakeLogin::setPage(const std::string &path, const std::string &html)
{
    std::lock_guard guard(lock_);
    pages_[path] = html;
}

void FakeLogin::setRedirect(const std::string &path, const std::string &location)
{
    std::lock_guard guard(lock_);
    redirects_[path] = location;
}

void FakeLogin::holdStartPage(bool hold)
{
    {
        std::lock_guard guard(lock_);
        hold_ = hold;
    }
    released_.notify_all();
}

std::vector<FakeLogin::Request> FakeLogin::requests()
{
    std::lock_guard guard(lock_);
    return requests_;
}

// Both must match exactly; the path is compared without its query.
bool FakeLogin::requested(const std::string &host, const std::string &path)
{
    std::lock_guard guard(lock_);
    for (const Request &r : requests_)
        if (r.host == host && r.path == path)
            return true;
    return false;
}
