/*
 * Runs an HTTPS server whose catch-all GET handler answers from a table of scripted replies, then
 * from a fallback function, then with a 404. The constructor makes the certificate and starts the
 * server, so route() can hand a live port to Http straight away. Server threads run handle() while
 * the test thread scripts replies and reads counters, so one mutex guards that shared state. It is
 * released during sleeps, the fallback and socket writes, so a slow answer doesn't hold up the
 * others.
 */
#include "fakes/FakeCatalogServer.h"

#include "platform/Http.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

FakeReply jsonReply(const QByteArray &body)
{
    FakeReply r;
    r.body = body;
    return r;
}

FakeReply fakeReply(int status, const QByteArray &body, const std::string &contentType)
{
    FakeReply r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

FakeReply redirectTo(const std::string &location, int status)
{
    FakeReply r;
    r.status = status;
    r.location = location;
    r.contentType = "text/plain";
    r.body = "moved";
    return r;
}

namespace {
// Feeds both the certificate and route(), so a host added here is covered by both.
QStringList allHosts()
{
    return QStringList{FakeHosts::domain(), FakeHosts::catalog(), FakeHosts::subtitles(), FakeHosts::posters(),
                       FakeHosts::suggestions()}
           + FakeHosts::strangers();
}

std::string hostOf(const httplib::Request &req)
{
    std::string h = req.get_header_value("Host");
    // "Subs.strem.test:8443" becomes "subs.strem.test". A bracketed IPv6 literal keeps its port,
    // since its own colons make the cut ambiguous. Counters are keyed by this form, so hostHits()
    // and peakInFlight() need lower-case names without a port.
    const auto colon = h.rfind(':');
    if (colon != std::string::npos && h.find(']') == std::string::npos)
        h = h.substr(0, colon);
    for (char &c : h)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return h;
}
} // namespace

FakeCatalogServer::FakeCatalogServer(const QString &dir, int threads)
    : cert_(makeTestCert(allHosts(), dir)), server_(cert_, threads)
{
    server_.http().Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
    server_.http().set_keep_alive_timeout(2);
    if (!server_.start())
        qFatal("the fake catalog server could not start");
}

void FakeCatalogServer::route() const
{
    QStringList connect;
    for (const QString &h : allHosts())
        connect << server_.connectTo(h);
    Http::setTestRoute({cert_.caFile, connect});
}

void FakeCatalogServer::answer(const QString &target, FakeReply reply)
{
    // The key must equal the request target as sent, query and escapes included. A second answer
    // for the same target replaces the first.
    std::lock_guard lock(mutex_);
    replies_[target.toStdString()] = std::move(reply);
}

void FakeCatalogServer::setFallback(
    std::function<std::optional<FakeReply>(const std::string &host, const std::string &target)> f)
{
    std::lock_guard lock(mutex_);
    fallback_ = std::move(f);
}

void FakeCatalogServer::setLatency(int ms)
{
    std::lock_guard lock(mutex_);
    latencyMs_ = ms;
}

void FakeCatalogServer::handle(const httplib::Request &req, httplib::Response &res)
{
    const std::string host = hostOf(req);
    const std::string target = req.target;
    std::optional<FakeReply> reply;
    int latency = 0;
    // Copied under the lock but called after it is released, so a fallback may itself call hits()
    // or answer() without deadlocking. Several server threads can run it at once.
    std::function<std::optional<FakeReply>(const std::string &, const std::string &)> fallback;
    {
        std::lock_guard lock(mutex_);
        ++hits_[target];
        ++hostHits_[host];
        targets_ << QString::fromStdString(target);
        // Counted before the latency sleep, so waiting requests overlap: three at once give a peak
        // of 3, which stays after the count falls back to 0.
        const int now = ++inFlight_[host];
        if (now > peak_[host])
            peak_[host] = now;
        latency = latencyMs_;
        if (auto it = replies_.find(target); it != replies_.end())
            reply = it->second;
        else
            fallback = fallback_;
    }
    if (!reply && fallback)
        reply = fallback(host, target);
    if (latency > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    if (!reply) {
        reply = FakeReply();
        reply->status = 404;
        reply->contentType = "text/plain";
        reply->body = "not found";
    }

    res.status = reply->status;
    if (!reply->location.empty())
        res.set_header("Location", reply->location);
    // Shared because the callbacks below run after handle() has returned, when its locals are
    // gone.
    auto body = std::make_shared<QByteArray>(reply->body);
    // Without a chunk size the whole body is one piece. With 10 bytes and a chunk of 4, the writes
    // are 4, 4 and 2.
    const size_t chunk = reply->chunk > 0 ? size_t(reply->chunk) : std::max<size_t>(1, size_t(body->size()));
    const int pause = reply->pauseMs;
    auto done = [this, host] {
        std::lock_guard lock(mutex_);
        --inFlight_[host];
    };
    auto write = [this, body, chunk, pause, target](size_t offset, httplib::DataSink &sink) {
        if (pause > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        // Ends the chunked answer, which has no length to tell the library when to stop.
        if (offset >= size_t(body->size())) {
            sink.done();
            return true;
        }
        const size_t n = std::min(chunk, size_t(body->size()) - offset);
        if (!sink.is_writable() || !sink.write(body->constData() + offset, n)) {
            std::lock_guard lock(mutex_);
            // Set only when a piece can't be written, and never cleared by a later complete answer
            // to the same target.
            broken_[target] = true;
            return false;
        }
        std::lock_guard lock(mutex_);
        // Adds up over all requests for the target, counting only pieces whose write succeeded.
        sent_[target] += qint64(n);
        return true;
    };
    // No provider is installed here, so no release callback would lower the in-flight count.
    if (body->isEmpty()) {
        res.set_content("", reply->contentType);
        done();
    } else if (reply->announceLength) {
        res.set_content_provider(
            size_t(body->size()), reply->contentType,
            [write](size_t offset, size_t, httplib::DataSink &sink) { return write(offset, sink); },
            [done](bool success) {
                (void)success;
                done();
            });
    } else {
        res.set_chunked_content_provider(
            reply->contentType, [write](size_t offset, httplib::DataSink &sink) { return write(offset, sink); },
            [done](bool success) {
                (void)success;
                done();
            });
    }
}

int FakeCatalogServer::hits(const QString &target) const
{
    std::lock_guard lock(mutex_);
    auto it = hits_.find(target.toStdString());
    return it == hits_.end() ? 0 : it->second;
}

int FakeCatalogServer::hostHits(const QString &host) const
{
    std::lock_guard lock(mutex_);
    auto it = hostHits_.find(host.toStdString());
    return it == hostHits_.end() ? 0 : it->second;
}

int FakeCatalogServer::totalHits() const
{
    std::lock_guard lock(mutex_);
    // Each request is logged before its reply is looked up, so 404s count too.
    return int(targets_.size());
}

QStringList FakeCatalogServer::targets() const
{
    std::lock_guard lock(mutex_);
    return targets_;
}

int FakeCatalogServer::peakInFlight(const QString &host) const
{
    std::lock_guard lock(mutex_);
    auto it = peak_.find(host.toStdString());
    return it == peak_.end() ? 0 : it->second;
}

qint64 FakeCatalogServer::bytesSent(const QString &target) const
{
    std::lock_guard lock(mutex_);
    auto it = sent_.find(target.toStdString());
    return it == sent_.end() ? 0 : it->second;
}

bool FakeCatalogServer::brokenOff(const QString &target) const
{
    std::lock_guard lock(mutex_);
    auto it = broken_.find(target.toStdString());
    return it != broken_.end() && it->second;
}
