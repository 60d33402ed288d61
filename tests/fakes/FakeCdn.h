#pragma once
// A loopback download server speaking what the drive's content host speaks:
// ranged GETs of one file whose bytes are a pure function of the offset
// (fakes/Pattern.h), so files of any size need no disk. A script decides each
// answer, so a test can throttle, refuse, truncate, stall or redirect any
// request; speed limits per connection and in total shape the throughput.
#include "fakes/TestTls.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class FakeCdn {
public:
    // One request as the server saw it.
    struct Seen {
        int index = 0;       // 0 for the first request
        QByteArray target;   // path and query
        QByteArray range;    // the Range header ("" when none)
        int64_t first = -1;  // parsed from a "bytes=S-E" range, else -1
        int64_t last = -1;
        int port = 0;        // the client's port: one per connection
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray &name) const;
    };
    // How to answer it. The default is a correct 206 of the asked range.
    struct Answer {
        int status = 206;                   // 200 sends the whole file
        std::optional<QByteArray> contentRange; // replaces the correct header; "" leaves it out
        std::optional<QByteArray> retryAfter;
        QByteArray location;                // for 3xx
        int64_t truncateAfter = -1;         // close the connection after this many body bytes
        int stallMs = 0;                    // after the first 64 KiB, send nothing for this long
        int headDelayMs = -1;               // replaces the server's head latency

        Answer &withStatus(int s) { return status = s, *this; }
        Answer &withRange(QByteArray r) { return contentRange = std::move(r), *this; }
        Answer &withRetryAfter(QByteArray r) { return retryAfter = std::move(r), *this; }
        Answer &withLocation(QByteArray l) { return location = std::move(l), *this; }
        Answer &withTruncation(int64_t n) { return truncateAfter = n, *this; }
        Answer &withStall(int ms) { return stallMs = ms, *this; }
    };
    using Script = std::function<Answer(const Seen &)>;

    FakeCdn(const TestCert &cert, int64_t size, int threads = 80);
    ~FakeCdn();

    bool start();
    int port() const { return server_.port(); }
    QString connectTo(const QString &host) const { return server_.connectTo(host); }

    void setScript(Script script);
    // Bytes per second per answer and over all answers; 0 lifts the limit.
    void setRates(double perConnection, double total);
    void setHeadLatencyMs(int ms) { headLatencyMs_ = ms; }
    void setSize(int64_t size) { size_ = size; }
    // Serves these bytes instead of the pattern (and sets the size).
    void setContent(QByteArray bytes);
    int64_t size() const { return size_; }

    std::vector<Seen> seen() const;
    int requests() const;
    // Answers being sent right now.
    int inFlight() const { return inFlight_; }
    int maxInFlight() const { return maxInFlight_; }
    int64_t bytesSent() const { return sent_; }

private:
    void handle(const httplib::Request &req, httplib::Response &res);
    void pace(int port, int64_t bytes, std::chrono::steady_clock::time_point began, int64_t sentSoFar);
    struct Bucket {
        double tokens = 0;
        double last = 0;
    };

    FakeServer server_;
    std::atomic<int64_t> size_;
    QByteArray content_; // set before start(); empty: the pattern
    std::atomic<int> headLatencyMs_{0};
    mutable std::mutex lock_;
    Script script_;
    std::vector<Seen> seen_;
    double perConnection_ = 0;
    double total_ = 0;
    std::chrono::steady_clock::time_point totalNext_{};
    std::map<int, Bucket> buckets_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
    std::atomic<int64_t> sent_{0};
};
