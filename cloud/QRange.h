#pragma once
// The HTTP side of a download job: one transfer thread running a libcurl multi
// handle for the job's ranged piece requests (HTTP/1.1, at most 32 connections
// per host, each transfer on a connection of its own; no multiplexing, since the
// service limits speed per connection). Every answer other than a 206 whose
// Content-Range is exactly the expected one is cancelled at its head; a body
// reaches the job only when it has exactly the piece's length.
#include "cloud/QProvider.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// What the job needs of a transfer session; tests replace it with a scripted one.
class QSession {
public:
    // Takes the body in order, in page-aligned blocks of up to one piece
    // (2 MiB; the last one shorter): `at` is the file offset of the bytes. False stops the
    // transfer (the piece is no longer wanted, or the bytes could not be written).
    using Sink = std::function<bool(int64_t at, const char *data, size_t n)>;
    // Called once per request that was not cancelled, on the session's thread:
    // the status (0 without an answer), the SHA-256 of the body only when a
    // correct answer brought the whole piece through the sink, and the
    // Retry-After seconds when the header was readable.
    using Done = std::function<void(int status, std::optional<QByteArray> digest, std::optional<double> retry)>;

    virtual ~QSession() = default;
    // Starts "Range: bytes=first-last" of a file of `total` bytes. `received`
    // counts the body bytes as they arrive. Returns the task's identifier.
    virtual uint64_t start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                           std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done) = 0;
    // The task ends without calling its `done`.
    virtual void cancel(uint64_t task) = 0;
    // No new tasks; the running ones end normally.
    virtual void finishAndInvalidate() = 0;
    // Tasks not yet ended.
    virtual size_t pending() const = 0;
};

using QSessionFactory = std::function<std::shared_ptr<QSession>()>;

class QRange final : public QSession {
public:
    struct Timeouts {
        double idle = 35;   // engine seconds without a byte
        double whole = 120; // engine seconds for the whole request
    };
    static constexpr long maxPerHost = 32;

    explicit QRange(Timeouts timeouts);
    QRange();
    ~QRange() override; // cancels what runs and joins the transfer thread

    uint64_t start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                   std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done) override;
    void cancel(uint64_t task) override;
    void finishAndInvalidate() override;
    size_t pending() const override;

    // The Content-Range an answer must carry: "bytes S-E/L".
    static QByteArray expectedRange(int64_t first, int64_t last, int64_t total);

    struct Engine;

private:
    std::shared_ptr<Engine> engine_;
};
