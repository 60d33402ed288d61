#include "cloud/QRange.h"

#include "cloud/QClock.h"
#include "cloud/QCooldown.h"
#include "platform/Http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Transfer {
    uint64_t id = 0;
    std::unique_ptr<Http::Easy> easy;
    QByteArray range;   // the Content-Range the answer must carry
    int64_t first = 0;  // the file offset of the body
    int64_t length = 0; // the expected body length
    int64_t written = 0;
    EVP_MD_CTX *sha = nullptr;
    QSession::Sink sink;
    int status = 0;
    std::optional<double> retryAfter;
    bool headEnded = false;
    bool overrun = false;
    std::shared_ptr<std::atomic<int64_t>> received;
    QSession::Done done;
    double startedAt = 0;
    double lastActivity = 0;
    // Header lines of the current answer (a redirect's or the final one).
    std::optional<QByteArray> contentRange;
    std::optional<QByteArray> retryHeader;

    Transfer() : sha(EVP_MD_CTX_new()) { EVP_DigestInit_ex(sha, EVP_sha256(), nullptr); }
    ~Transfer() { EVP_MD_CTX_free(sha); }
};

QByteArray trimmed(const char *p, size_t n)
{
    size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t'))
        ++b;
    while (e > b && (p[e - 1] == '\r' || p[e - 1] == '\n' || p[e - 1] == ' ' || p[e - 1] == '\t'))
        --e;
    return QByteArray(p + b, qsizetype(e - b));
}

} // namespace

struct QRange::Engine {
    Timeouts timeouts;
    mutable std::mutex lock;
    // Guarded by lock: commands for the transfer thread and the pending count.
    std::vector<std::unique_ptr<Transfer>> toAdd;
    std::vector<uint64_t> toCancel;
    size_t pendingCount = 0;
    bool invalidated = false;
    bool stopping = false;
    uint64_t nextId = 0;
    CURLM *multi = nullptr;
    std::thread thread;

    // Transfer thread only.
    std::map<uint64_t, std::unique_ptr<Transfer>> running;

    static size_t onHeader(char *p, size_t size, size_t n, void *user);
    static size_t onBody(char *p, size_t size, size_t n, void *user);
    void run();
    void finish(Transfer &t, CURLcode code);
    void remove(uint64_t id);
};

size_t QRange::Engine::onHeader(char *p, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t len = size * n;
    t->lastActivity = QClock::now();
    if (len >= 5 && std::memcmp(p, "HTTP/", 5) == 0) {
        // A new answer head begins (after a 1xx, for instance).
        t->contentRange.reset();
        t->retryHeader.reset();
        t->headEnded = false;
        return len;
    }
    const QByteArray line = trimmed(p, len);
    if (line.isEmpty()) {
        long code = 0;
        curl_easy_getinfo(t->easy->get(), CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return len; // an interim answer; the real one follows
        t->headEnded = true;
        t->status = int(code);
        t->retryAfter = QCooldown::parse(t->retryHeader);
        if (t->status == 206 && t->contentRange && *t->contentRange == t->range)
            return len;
        if (t->status == 206)
            t->status = 416;
        return 0; // cancel at the head: the body is never read
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-range")
            t->contentRange = value;
        else if (name == "retry-after")
            t->retryHeader = value;
    }
    return len;
}

size_t QRange::Engine::onBody(char *p, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t len = size * n;
    t->lastActivity = QClock::now();
    if (!t->headEnded)
        return 0;
    if (t->written + int64_t(len) > t->length) {
        t->overrun = true;
        return 0; // a body longer than the piece is never accepted
    }
    if (!t->sink(t->first + t->written, p, len))
        return 0;
    EVP_DigestUpdate(t->sha, p, len);
    t->written += int64_t(len);
    t->received->fetch_add(int64_t(len), std::memory_order_relaxed);
    return len;
}

void QRange::Engine::finish(Transfer &t, CURLcode code)
{
    if (!t.done)
        return;
    if (code != CURLE_OK || t.status != 206 || t.overrun) {
        // A cancelled head keeps its status; a failure before any answer is 0.
        t.done(t.status, std::nullopt, t.retryAfter);
        return;
    }
    if (t.written == t.length) {
        QByteArray digest(32, '\0');
        unsigned int n = 0;
        EVP_DigestFinal_ex(t.sha, reinterpret_cast<unsigned char *>(digest.data()), &n);
        t.done(206, std::move(digest), t.retryAfter);
    } else {
        t.done(206, std::nullopt, t.retryAfter);
    }
}

void QRange::Engine::remove(uint64_t id)
{
    auto it = running.find(id);
    if (it == running.end())
        return;
    curl_multi_remove_handle(multi, it->second->easy->get());
    running.erase(it);
    std::lock_guard guard(lock);
    --pendingCount;
}

void QRange::Engine::run()
{
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> adds;
        std::vector<uint64_t> cancels;
        bool stop;
        {
            std::lock_guard guard(lock);
            adds.swap(toAdd);
            cancels.swap(toCancel);
            stop = stopping;
        }
        for (auto &t : adds) {
            const uint64_t id = t->id;
            curl_multi_add_handle(multi, t->easy->get());
            running[id] = std::move(t);
        }
        for (uint64_t id : cancels)
            remove(id);
        if (stop) {
            while (!running.empty())
                remove(running.begin()->first);
            return;
        }
        {
            std::lock_guard guard(lock);
            if (invalidated && running.empty() && toAdd.empty())
                return;
        }

        int still = 0;
        curl_multi_perform(multi, &still);
        while (CURLMsg *msg = curl_multi_info_read(multi, &still)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Transfer *t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
            if (!t)
                continue;
            const CURLcode code = msg->data.result;
            const uint64_t id = t->id;
            auto node = running.extract(id);
            curl_multi_remove_handle(multi, node.mapped()->easy->get());
            {
                std::lock_guard guard(lock);
                --pendingCount;
            }
            finish(*node.mapped(), code);
        }

        // Our own time-outs, on the engine clock: idle (no byte) and whole request.
        const double now = QClock::now();
        std::vector<uint64_t> late;
        for (auto &[id, t] : running)
            if (now - t->lastActivity >= timeouts.idle || now - t->startedAt >= timeouts.whole)
                late.push_back(id);
        for (uint64_t id : late) {
            auto node = running.extract(id);
            curl_multi_remove_handle(multi, node.mapped()->easy->get());
            {
                std::lock_guard guard(lock);
                --pendingCount;
            }
            Transfer &t = *node.mapped();
            // A 206 that stalls mid-body keeps its status and brings no body.
            if (t.status != 206)
                t.status = t.headEnded ? t.status : 0;
            finish(t, CURLE_OPERATION_TIMEDOUT);
        }

        const int wait = std::max(1, int(std::min<int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(QClock::real(timeouts.idle / 4)).count())));
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
}

QRange::QRange() : QRange(Timeouts{}) {}

QRange::QRange(Timeouts timeouts) : engine_(std::make_shared<Engine>())
{
    Http::init();
    engine_->timeouts = timeouts;
    engine_->multi = curl_multi_init();
    curl_multi_setopt(engine_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxPerHost);
    curl_multi_setopt(engine_->multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    curl_multi_setopt(engine_->multi, CURLMOPT_MAXCONNECTS, maxPerHost + 4);
    Engine *e = engine_.get();
    engine_->thread = std::thread([e] { e->run(); });
}

QRange::~QRange()
{
    {
        std::lock_guard guard(engine_->lock);
        engine_->stopping = true;
    }
    curl_multi_wakeup(engine_->multi);
    if (engine_->thread.joinable())
        engine_->thread.join();
    engine_->toAdd.clear();
    curl_multi_cleanup(engine_->multi);
}

QByteArray QRange::expectedRange(int64_t first, int64_t last, int64_t total)
{
    return "bytes " + QByteArray::number(qint64(first)) + '-' + QByteArray::number(qint64(last)) + '/'
           + QByteArray::number(qint64(total));
}

uint64_t QRange::start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                       std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done)
{
    auto t = std::make_unique<Transfer>();
    t->first = first;
    t->sink = std::move(sink);
    t->easy = std::make_unique<Http::Easy>();
    t->range = expectedRange(first, last, total);
    t->length = last - first + 1;
    t->received = std::move(received);
    t->done = std::move(done);
    t->startedAt = t->lastActivity = QClock::now();
    CURL *c = t->easy->get();
    const QByteArray url = request.url;
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    for (const QByteArray &line : request.headers)
        t->easy->addHeader(line);
    t->easy->addHeader("Range: bytes=" + QByteArray::number(qint64(first)) + '-' + QByteArray::number(qint64(last)));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    uint64_t id;
    {
        std::lock_guard guard(engine_->lock);
        id = ++engine_->nextId;
        t->id = id;
        if (engine_->invalidated || engine_->stopping)
            return id; // never runs, never reports
        ++engine_->pendingCount;
        engine_->toAdd.push_back(std::move(t));
    }
    curl_multi_wakeup(engine_->multi);
    return id;
}

void QRange::cancel(uint64_t task)
{
    {
        std::lock_guard guard(engine_->lock);
        for (auto it = engine_->toAdd.begin(); it != engine_->toAdd.end(); ++it) {
            if ((*it)->id == task) {
                engine_->toAdd.erase(it);
                --engine_->pendingCount;
                return;
            }
        }
        engine_->toCancel.push_back(task);
    }
    curl_multi_wakeup(engine_->multi);
}

void QRange::finishAndInvalidate()
{
    {
        std::lock_guard guard(engine_->lock);
        engine_->invalidated = true;
    }
    curl_multi_wakeup(engine_->multi);
}

size_t QRange::pending() const
{
    std::lock_guard guard(engine_->lock);
    return engine_->pendingCount;
}
