#pragma once
#include <QString>
#include <QStringList>

#include <httplib.h>

#include <memory>
#include <thread>

// A certificate authority made by the test and one server certificate signed by
// it for the given DNS names (and 127.0.0.1, ::1). Files are PEM, in `dir`.
struct TestCert {
    QString caFile;   // the authority, for Http::TestRoute::caFile / CURLOPT_CAINFO
    QString certFile; // the server's certificate
    QString keyFile;  // the server's private key
};
TestCert makeTestCert(const QStringList &dnsNames, const QString &dir);

// An HTTPS server on 127.0.0.1 with a free port, serving from a pool of
// `threads` workers. Routes are added to `http()` before `start()`. Stops and
// joins in its destructor.
class FakeServer {
public:
    FakeServer(const TestCert &cert, int threads = 8);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    httplib::SSLServer &http() { return *server_; }
    // Binds and starts serving; returns false when it could not bind.
    bool start();
    void stop();
    int port() const { return port_; }

    // A libcurl connect-to entry sending HOST:hostPort to this server.
    QString connectTo(const QString &host, int hostPort = 443) const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};
