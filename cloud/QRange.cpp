#include "cloud/QRange.h"

#include "cloud/QClock.h"
#include "cloud/QCooldown.h"
#include "cloud/QPieces.h"
#include "platform/Http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The body is handed to the sink in page-aligned blocks, which the piece cache
// writes straight to the disk, past the page cache: with the per-record writes
// (16 KiB) before, that cost more CPU than TLS and SHA-256 together (0.58 ms
// per MB buffered against 0.15 direct in 512 KiB blocks). A block is half a
// piece: two direct writes per piece. Whole-piece blocks in huge pages saved
// a little of each write's cost, but held 2 MiB resident for every request in
// flight (64 MiB at 32), where half-piece blocks hold half of that.
constexpr size_t kBlock = size_t(QPieces::chunk) / 2;
static_assert(kBlock % 4096 == 0);
constexpr size_t kSpareBlocks = 8;

struct BlockFree {
    void operator()(char *p) const { ::munmap(p, kBlock); }
};
using Block = std::unique_ptr<char, BlockFree>;

Block mapBlock()
{
    // Mapped on its own (page-aligned), so a freed block goes back to the system.
    void *raw = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return raw == MAP_FAILED ? Block() : Block(static_cast<char *>(raw));
}

// While bodies flow on several connections, each socket brings a TLS record
// or so at a time, and a wake-up per record costs a context switch and a pass
// of curl's multi code. After a pass that found sockets ready, the thread
// waits this long for new commands before it looks again, and then serves
// every socket that became ready meanwhile in one pass. A connection whose
// head has not come yet or whose body is near its end is still served at once,
// so neither the first byte nor the next request of a connection waits.
constexpr int kGatherMs = 4;
constexpr int64_t kNearEnd = 64 * 1024;

struct Transfer {
    QRange::Engine *engine = nullptr;
    uint64_t id = 0;
    std::unique_ptr<Http::Easy> easy;
    QByteArray range;   // the Content-Range the answer must carry
    int64_t first = 0;  // the file offset of the body
    int64_t length = 0; // the expected body length
    int64_t written = 0; // body bytes taken (hashed and counted)
    int64_t flushed = 0; // of those, handed to the sink
    Block block;         // taken bytes not yet handed to the sink
    size_t blockSize = 0; // of block
    size_t blockCap = 0;
    EVP_MD_CTX *sha = nullptr;
    QSession::Sink sink;
    int status = 0;
    curl_socket_t socket = CURL_SOCKET_BAD; // the connection's, once curl has named it
    std::optional<double> retryAfter;
    bool headEnded = false;
    bool overrun = false;
    std::shared_ptr<std::atomic<int64_t>> received;
    QSession::Done done;
    double startedAt = 0;
    double lastActivity = 0;
    // Callbacks since the start; the loop turns a change into `lastActivity`,
    // so the callbacks themselves never read the clock.
    uint64_t activity = 0;
    uint64_t activitySeen = 0;
    // Header lines of the current answer (a redirect's or the final one).
    std::optional<QByteArray> contentRange;
    std::optional<QByteArray> retryHeader;

    Transfer() : sha(EVP_MD_CTX_new()) { EVP_DigestInit_ex(sha, EVP_sha256(), nullptr); }
    ~Transfer() { EVP_MD_CTX_free(sha); }

    bool flush()
    {
        if (blockSize == 0)
            return true;
        const bool ok = sink(first + flushed, block.get(), blockSize);
        flushed += int64_t(blockSize);
        blockSize = 0;
        return ok;
    }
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
    CURLSH *share = nullptr; // TLS sessions, so a new connection resumes
    // The transfer thread sleeps in epoll on curl's sockets and on `wake`, and
    // only a socket that is ready costs curl any work (polling every transfer
    // at every wakeup cost about as much as the reading itself).
    int epoll = -1;
    int wake = -1;
    std::thread thread;

    // Transfer thread only.
    std::map<uint64_t, std::unique_ptr<Transfer>> running;
    std::set<curl_socket_t> watched;
    std::optional<std::chrono::steady_clock::time_point> timerDue;
    // Blocks of ended transfers, kept for the next ones: fresh memory of that
    // size would come zeroed from the kernel a page at a time.
    std::vector<Block> spare;

    Block takeBlock();
    void giveBack(Transfer &t);

    static size_t onHeader(char *p, size_t size, size_t n, void *user);
    static size_t onBody(char *p, size_t size, size_t n, void *user);
    static int onSocket(CURL *easy, curl_socket_t s, int what, void *user, void *socketp);
    static int onTimer(CURLM *multi, long ms, void *user);
    void wakeUp();
    void gatherFor(int ms);
    void run();
    void finish(Transfer &t, CURLcode code);
    void remove(uint64_t id);
};

size_t QRange::Engine::onHeader(char *p, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t len = size * n;
    ++t->activity;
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
    ++t->activity;
    if (!t->headEnded)
        return 0;
    if (t->written + int64_t(len) > t->length) {
        t->overrun = true;
        return 0; // a body longer than the piece is never accepted
    }
    // Hashed while the bytes are at hand, so a whole piece is never read again.
    EVP_DigestUpdate(t->sha, p, len);
    t->written += int64_t(len);
    t->received->fetch_add(int64_t(len), std::memory_order_relaxed);
    size_t taken = 0;
    while (taken < len) {
        if (!t->block) {
            t->block = t->engine->takeBlock();
            t->blockCap = kBlock;
            if (!t->block)
                return 0;
        }
        const size_t step = std::min(t->blockCap - t->blockSize, len - taken);
        std::memcpy(t->block.get() + t->blockSize, p + taken, step);
        t->blockSize += step;
        taken += step;
        if (t->blockSize == t->blockCap && !t->flush())
            return 0;
    }
    if (t->written == t->length && !t->flush())
        return 0;
    return len;
}

int QRange::Engine::onSocket(CURL *easy, curl_socket_t s, int what, void *user, void *)
{
    auto *e = static_cast<Engine *>(user);
    Transfer *t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
    if (t && what == CURL_POLL_REMOVE && t->socket == s)
        t->socket = CURL_SOCKET_BAD;
    else if (t && what != CURL_POLL_REMOVE)
        t->socket = s;
    if (what == CURL_POLL_REMOVE) {
        ::epoll_ctl(e->epoll, EPOLL_CTL_DEL, s, nullptr);
        e->watched.erase(s);
        return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    // A socket closed without a removal leaves the set stale either way; the
    // other operation then fits.
    const bool known = e->watched.count(s) != 0;
    if (::epoll_ctl(e->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0)
        ::epoll_ctl(e->epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
    e->watched.insert(s);
    return 0;
}

int QRange::Engine::onTimer(CURLM *, long ms, void *user)
{
    auto *e = static_cast<Engine *>(user);
    if (ms < 0)
        e->timerDue.reset();
    else
        e->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return 0;
}

Block QRange::Engine::takeBlock()
{
    if (!spare.empty()) {
        Block b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    return mapBlock();
}

void QRange::Engine::giveBack(Transfer &t)
{
    // A few, for the next requests; more would only hold memory while the
    // session runs fewer requests than before.
    if (t.block && spare.size() < kSpareBlocks)
        spare.push_back(std::move(t.block));
    t.block.reset();
}

void QRange::Engine::gatherFor(int ms)
{
    // The command eventfd, and the sockets that must not wait.
    pollfd fds[1 + 64];
    nfds_t n = 0;
    fds[n++] = pollfd{wake, POLLIN, 0};
    for (auto &[id, t] : running) {
        if (n == std::size(fds))
            break;
        if (t->socket != CURL_SOCKET_BAD && (!t->headEnded || t->length - t->written <= kNearEnd))
            fds[n++] = pollfd{t->socket, POLLIN, 0};
    }
    ::poll(fds, n, ms);
}

void QRange::Engine::wakeUp()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake, &one, sizeof one);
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
    if (t.written == t.length && t.flushed == t.length) {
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
    giveBack(*it->second);
    running.erase(it);
    std::lock_guard guard(lock);
    --pendingCount;
}

void QRange::Engine::run()
{
    using Steady = std::chrono::steady_clock;
    // The longest sleep: our own time-outs are checked at least this often.
    const int cap = std::max(1, int(std::min<int64_t>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(QClock::real(timeouts.idle / 4)).count())));
    epoll_event events[64];
    bool gather = false; // the last pass found sockets ready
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
            // Set here, on the only thread that touches the share.
            curl_easy_setopt(t->easy->get(), CURLOPT_SHARE, share);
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

        int wait = cap;
        if (timerDue) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timerDue - Steady::now()).count();
            wait = int(std::clamp<int64_t>(left, 0, cap));
        }
        if (gather && running.size() > 1)
            gatherFor(std::min(wait, kGatherMs));
        const int ready = ::epoll_wait(epoll, events, int(std::size(events)), wait);
        int still = 0;
        gather = false;
        for (int k = 0; k < ready; ++k) {
            const int fd = events[k].data.fd;
            if (fd != wake)
                gather = true;
            if (fd == wake) {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(wake, &count, sizeof count);
                continue;
            }
            const uint32_t ev = events[k].events;
            const int mask = ((ev & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0)
                             | ((ev & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(multi, fd, mask, &still);
        }
        if (timerDue && Steady::now() >= *timerDue) {
            timerDue.reset(); // curl sets the next one from inside the call
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
        }

        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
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
            giveBack(*node.mapped());
        }

        // Our own time-outs, on the engine clock: idle (no byte) and whole request.
        const double now = QClock::now();
        std::vector<uint64_t> late;
        for (auto &[id, t] : running) {
            if (t->activity != t->activitySeen) {
                t->activitySeen = t->activity;
                t->lastActivity = now;
            }
            if (now - t->lastActivity >= timeouts.idle || now - t->startedAt >= timeouts.whole)
                late.push_back(id);
        }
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
            giveBack(t);
        }
    }
}

QRange::QRange() : QRange(Timeouts{}) {}

QRange::QRange(Timeouts timeouts) : engine_(std::make_shared<Engine>())
{
    Http::init();
    Engine *e = engine_.get();
    e->timeouts = timeouts;
    e->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    e->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = e->wake;
    ::epoll_ctl(e->epoll, EPOLL_CTL_ADD, e->wake, &ev);
    e->multi = curl_multi_init();
    curl_multi_setopt(e->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxPerHost);
    curl_multi_setopt(e->multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    curl_multi_setopt(e->multi, CURLMOPT_MAXCONNECTS, maxPerHost + 4);
    curl_multi_setopt(e->multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(e->multi, CURLMOPT_SOCKETDATA, e);
    curl_multi_setopt(e->multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    curl_multi_setopt(e->multi, CURLMOPT_TIMERDATA, e);
    // Used by the transfer thread alone, so it needs no lock functions.
    e->share = curl_share_init();
    curl_share_setopt(e->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    e->thread = std::thread([e] { e->run(); });
}

QRange::~QRange()
{
    {
        std::lock_guard guard(engine_->lock);
        engine_->stopping = true;
    }
    engine_->wakeUp();
    if (engine_->thread.joinable())
        engine_->thread.join();
    engine_->toAdd.clear();
    curl_multi_cleanup(engine_->multi);
    curl_share_cleanup(engine_->share);
    ::close(engine_->wake);
    ::close(engine_->epoll);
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
    t->engine = engine_.get();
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
    // TLS 1.3 suites in the order browsers ask for them: AES-128-GCM takes ten
    // rounds per block where AES-256-GCM takes fourteen, and decryption is a
    // large part of what a body costs. The server still has the last word.
    curl_easy_setopt(c, CURLOPT_TLS13_CIPHERS, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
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
    engine_->wakeUp();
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
    engine_->wakeUp();
}

void QRange::finishAndInvalidate()
{
    {
        std::lock_guard guard(engine_->lock);
        engine_->invalidated = true;
    }
    engine_->wakeUp();
}

size_t QRange::pending() const
{
    std::lock_guard guard(engine_->lock);
    return engine_->pendingCount;
}
