#include "fakes/FakeCdn.h"

#include "fakes/Pattern.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

QByteArray FakeCdn::Seen::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

FakeCdn::FakeCdn(const TestCert &cert, int64_t size, int threads) : server_(cert, threads), size_(size)
{
    server_.http().Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
    server_.http().set_keep_alive_timeout(2);
    // A content host keeps a connection for many requests (the library's own
    // default of 5 would make every fifth piece open a new connection).
    server_.http().set_keep_alive_max_count(100);
}

FakeCdn::~FakeCdn() { server_.stop(); }

bool FakeCdn::start()
{
    if (!server_.start())
        return false;
    // The library listens with a backlog of 5: a burst of new connections (a
    // job opens 16 or 32 at once) overflows it, the dropped SYNs are sent again
    // only a second later, and the download waits for it. A content host takes
    // such a burst at once, so the listening socket gets a proper backlog.
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            continue;
        int port = -1;
        if (address.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
        else if (address.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
        if (port == server_.port())
            ::listen(fd, 1024);
    }
    return true;
}

void FakeCdn::setContent(QByteArray bytes)
{
    content_ = std::move(bytes);
    size_ = content_.size();
}

void FakeCdn::setScript(Script script)
{
    std::lock_guard guard(lock_);
    script_ = std::move(script);
}

void FakeCdn::setRates(double perConnection, double total)
{
    std::lock_guard guard(lock_);
    perConnection_ = perConnection;
    total_ = total;
}

std::vector<FakeCdn::Seen> FakeCdn::seen() const
{
    std::lock_guard guard(lock_);
    return seen_;
}

int FakeCdn::requests() const
{
    std::lock_guard guard(lock_);
    return int(seen_.size());
}

// Holds each block back until both limits allow it.
void FakeCdn::pace(int port, int64_t bytes, std::chrono::steady_clock::time_point began, int64_t sentSoFar)
{
    using namespace std::chrono;
    double per, total;
    steady_clock::time_point at = steady_clock::now();
    {
        std::lock_guard guard(lock_);
        per = perConnection_;
        total = total_;
        if (total > 0) {
            const auto start = std::max(at, totalNext_);
            totalNext_ = start + duration_cast<steady_clock::duration>(duration<double>(double(bytes) / total));
            at = start;
        }
    }
    if (per > 0) {
        // A token bucket per connection (client port) with a small burst, as a
        // service limits a connection: a short gap between requests on a kept
        // connection is made up, a long one is not.
        std::lock_guard guard(lock_);
        Bucket &bucket = buckets_[port];
        const double now = duration<double>(at.time_since_epoch()).count();
        const double burst = per * 0.05;
        if (bucket.last == 0)
            bucket.tokens = 0, bucket.last = now;
        bucket.tokens = std::min(burst, bucket.tokens + (now - bucket.last) * per);
        bucket.last = now;
        bucket.tokens -= double(bytes);
        if (bucket.tokens < 0) {
            const double wait = -bucket.tokens / per;
            at += duration_cast<steady_clock::duration>(duration<double>(wait));
            bucket.last = now + wait;
            bucket.tokens = 0;
        }
    }
    (void)began;
    (void)sentSoFar;
    std::this_thread::sleep_until(at);
}

void FakeCdn::handle(const httplib::Request &req, httplib::Response &res)
{
    Seen s;
    s.target = QByteArray::fromStdString(req.target);
    s.port = req.remote_port;
    for (const auto &[k, v] : req.headers)
        s.headers.emplace_back(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    s.range = QByteArray::fromStdString(req.get_header_value("Range"));
    if (s.range.startsWith("bytes=")) {
        const QList<QByteArray> parts = s.range.mid(6).split('-');
        bool a = false, b = false;
        if (parts.size() == 2) {
            s.first = parts[0].toLongLong(&a);
            // "bytes=S-": to the end of the file.
            if (parts[1].isEmpty()) {
                s.last = size_ - 1;
                b = true;
            } else {
                s.last = parts[1].toLongLong(&b);
            }
        }
        if (!a || !b)
            s.first = s.last = -1;
    }
    // The answer is ours to shape, byte for byte: keep the library's own range
    // handling out of it (the request object is the server's own, not const).
    const_cast<httplib::Request &>(req).ranges.clear();

    Script script;
    {
        std::lock_guard guard(lock_);
        s.index = int(seen_.size());
        seen_.push_back(s);
        script = script_;
    }
    // Counted from the moment the request arrived until its answer is done.
    const int now = ++inFlight_;
    int seenMax = maxInFlight_;
    while (now > seenMax && !maxInFlight_.compare_exchange_weak(seenMax, now)) {
    }
    struct Leave {
        std::atomic<int> &count;
        bool armed = true;
        ~Leave()
        {
            if (armed)
                --count;
        }
    } leave{inFlight_};
    const Answer a = script ? script(s) : Answer{};

    const int delay = a.headDelayMs >= 0 ? a.headDelayMs : headLatencyMs_.load();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    const int64_t size = size_;
    res.status = a.status;
    if (a.retryAfter)
        res.set_header("Retry-After", a.retryAfter->toStdString());
    if (a.status >= 300 && a.status < 400) {
        res.set_header("Location", a.location.toStdString());
        return;
    }
    int64_t first = 0, length = 0;
    if (a.status == 206 && s.range.isEmpty())
        res.status = 200; // a plain GET gets the whole file
    if (res.status == 206) {
        if (s.first < 0 || s.first > s.last || s.last >= size) {
            res.status = 416;
            return;
        }
        first = s.first;
        length = s.last - s.first + 1;
        const QByteArray range = a.contentRange.value_or(
            "bytes " + QByteArray::number(qint64(s.first)) + '-' + QByteArray::number(qint64(s.last)) + '/'
            + QByteArray::number(qint64(size)));
        if (!range.isEmpty())
            res.set_header("Content-Range", range.toStdString());
    } else if (res.status == 200) {
        length = size;
    } else {
        res.set_content("refused", "text/plain");
        return;
    }

    const auto began = std::chrono::steady_clock::now();
    const int64_t truncate = a.truncateAfter;
    const int stall = a.stallMs;
    leave.armed = false; // the body's releaser leaves instead
    res.set_content_provider(
        size_t(length), "application/octet-stream",
        [this, first, length, truncate, stall, began, port = s.port](size_t offset, size_t, httplib::DataSink &sink) {
            constexpr int64_t block = 64 * 1024;
            char buffer[block];
            const int64_t n = std::min<int64_t>(block, length - int64_t(offset));
            int64_t limit = n;
            if (truncate >= 0)
                limit = std::min<int64_t>(n, truncate - int64_t(offset));
            if (limit <= 0)
                return false; // the connection closes mid-body
            pace(port, limit, began, int64_t(offset) + limit);
            if (stall > 0 && int64_t(offset) == block)
                std::this_thread::sleep_for(std::chrono::milliseconds(stall));
            if (content_.isEmpty())
                fillPattern(buffer, first + int64_t(offset), limit);
            else
                std::memcpy(buffer, content_.constData() + first + int64_t(offset), size_t(limit));
            if (!sink.write(buffer, size_t(limit)))
                return false;
            sent_ += limit;
            return true;
        },
        [this](bool) { --inFlight_; });
}
