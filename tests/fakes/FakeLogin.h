#pragma once
// A loopback HTTPS fake of the drive's web login, reached inside the web engine
// at *.localhost names (Chromium resolves them to 127.0.0.1 itself). Its start
// page sets the cookies a login leaves: one for the parent domain, one for the
// web site alone, a session cookie, an expired one, and, through embedded
// frames, one of the API host and one of the download host's domain. Pages can be
// replaced per path; every request is recorded.
#include "fakes/TestTls.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeLogin {
public:
    struct Request {
        std::string host; // without the port
        std::string path;
        std::string query;
        std::string cookie; // the Cookie header as sent
    };

    // Starts the server and points the drive's host settings at it (test mode).
    FakeLogin();
    ~FakeLogin();

    static constexpr const char *web = "pan.quark.localhost";
    static constexpr const char *api = "drive.quark.localhost";
    static constexpr const char *download = "dl.quark.localhost";
    static constexpr const char *domain = "quark.localhost";
    static constexpr const char *login = "uc.localhost";

    int port() const { return server_->port(); }
    // "https://" + host + ":" + port + path
    std::string url(const std::string &host, const std::string &path) const;
    // The SHA-256 of the server's certificate (for the test-mode pin).
    QByteArray fingerprint() const { return fingerprint_; }

    // Replaces the body of a path of the web site (HTML). "/list" is the start page.
    void setPage(const std::string &path, const std::string &html);
    // A path of the web site that answers 302 to `location` ("PORT" becomes the port).
    void setRedirect(const std::string &path, const std::string &location);
    // While held, the start page does not answer (a load that never ends).
    void holdStartPage(bool hold);

    std::vector<Request> requests();
    bool requested(const std::string &host, const std::string &path);

private:
    TestCert cert_;
    QByteArray fingerprint_;
    std::unique_ptr<FakeServer> server_;
    std::mutex lock_;
    std::condition_variable released_;
    bool hold_ = false;
    bool stopping_ = false;
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::string> redirects_;
    std::vector<Request> requests_;
};
