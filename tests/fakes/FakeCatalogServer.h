#pragma once
// A loopback stand-in for the catalog services, the title suggestions, the
// poster images and the subtitle add-on: one HTTPS server that every one of
// their (test) host names is routed to. Answers are scripted by the exact raw
// request target; it counts hits per target and per host, the most requests a
// host had in flight at once, and how many bytes each answer got out before the
// client broke off. Unknown targets get a 404.
#include "fakes/TestTls.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct FakeReply {
    int status = 200;
    QByteArray body;
    std::string contentType = "application/json";
    std::string location; // a Location header when not empty
    // Sent in pieces of `chunk` bytes with `pauseMs` before each (0: at once).
    int chunk = 0;
    int pauseMs = 0;
    // Without a length the body goes out in chunked encoding.
    bool announceLength = true;
};

FakeReply jsonReply(const QByteArray &body);
FakeReply fakeReply(int status, const QByteArray &body, const std::string &contentType);
FakeReply redirectTo(const std::string &location, int status = 302);

// The test hosts: all catalog services under one domain, the others on their own.
struct FakeHosts {
    static QString domain() { return QStringLiteral("strem.test"); }
    static QString catalog() { return QStringLiteral("cinemeta.strem.test"); }
    static QString subtitles() { return QStringLiteral("subs.strem.test"); }
    static QString posters() { return QStringLiteral("images.metahub.test"); }
    static QString suggestions() { return QStringLiteral("sg.imdb.test"); }
    // Names the certificate also covers, so that only our host rule refuses them.
    static QStringList strangers()
    {
        return {QStringLiteral("evilstrem.test"), QStringLiteral("other.example.test")};
    }
};

class FakeCatalogServer {
public:
    explicit FakeCatalogServer(const QString &dir, int threads = 32);
    // Stops the server before the counters its handlers write go away.
    ~FakeCatalogServer() { server_.stop(); }

    // Points Http's test route (the test's CA, connect-to for every host) here.
    void route() const;
    int port() const { return server_.port(); }

    void answer(const QString &target, FakeReply reply);
    // Consulted for targets without a scripted answer.
    void setFallback(std::function<std::optional<FakeReply>(const std::string &host, const std::string &target)> f);
    // Time every answer waits before it starts.
    void setLatency(int ms);

    int hits(const QString &target) const;
    int hostHits(const QString &host) const;
    int totalHits() const;
    QStringList targets() const;          // raw request targets in order of arrival
    int peakInFlight(const QString &host) const;
    qint64 bytesSent(const QString &target) const; // body bytes written for that target
    bool brokenOff(const QString &target) const;   // the client left before the end of the body

private:
    void handle(const httplib::Request &req, httplib::Response &res);

    TestCert cert_;
    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, FakeReply> replies_;
    std::function<std::optional<FakeReply>(const std::string &, const std::string &)> fallback_;
    int latencyMs_ = 0;
    std::map<std::string, int> hits_;
    std::map<std::string, int> hostHits_;
    std::map<std::string, int> inFlight_;
    std::map<std::string, int> peak_;
    std::map<std::string, qint64> sent_;
    std::map<std::string, bool> broken_;
    QStringList targets_;
};
