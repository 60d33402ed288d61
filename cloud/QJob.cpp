#include "cloud/QJob.h"

#include "cloud/QClock.h"
#include "cloud/QCooldown.h"
#include "cloud/QStrand.h"
#include "library/Catalog.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

namespace {

const QString kNoAddress = QStringLiteral("无法取得下载地址，请检查登录或网络。");

QString interrupted(int status)
{
    return QStringLiteral("下载中断（") + QString::number(status) + QStringLiteral("），请检查网络和夸克登录后继续。");
}

constexpr double kReadDeadline = 90;

} // namespace

// The piece count rounds up: with 2 MiB pieces a 5 MiB file has (5 MiB - 1) / 2 MiB + 1 = 3, and a
// 4 MiB file has 2. A size of 0 or less gives no pieces, yet owner_ still gets one element.
QJob::QJob(const QMedia &media, QProvider provider, QSessionFactory sessions)
    : media_(media), length_(media.size), count_(media.size > 0 ? (media.size - 1) / chunk + 1 : 0),
      provider_(provider ? std::move(provider) : defaultProvider()),
      sessions_(sessions ? std::move(sessions) : QSessionFactory([] { return std::make_shared<QRange>(); })),
      pieces_(media), have_(size_t(count_), 0),
      owner_(std::make_unique<std::atomic<uint64_t>[]>(size_t(std::max<int64_t>(count_, 1)))),
      tuning_(QAdaptive::preferred()),
      strand_(std::make_shared<QStrand>())
{
    snapshot_ = QProgress{0, length_, 0, 0, std::nullopt, true, std::nullopt};
}

QJob::~QJob()
{
    // The order matters: the strand closes before the maps it works on are torn down, clearing the
    // owner makes a sink refuse further bytes, and the sessions are joined while pieces_ and the
    // stripe locks still exist.
    strand_->close();
    for (auto &[i, a] : active_) {
        own(i, 0);
        a.session->cancel(a.task);
    }
    active_.clear();
    pool_.reset();
    retired_.clear(); // each session joins its transfer thread
}

// ---------------------------------------------------------------------------
// Public side

void QJob::start(bool playback, std::shared_ptr<const DownloadRequest> initial)
{
    strand_->post([this, playback, initial] { doStart(playback, initial); });
}

void QJob::pause()
{
    strand_->post([this] {
        if (running_)
            stop(std::nullopt);
    });
}

void QJob::pauseAndWait()
{
    // Work dropped by a closed strand breaks the promise, which ends the wait too.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> settled = done->get_future();
    strand_->post([this, done] {
        if (running_)
            stop(std::nullopt);
        done->set_value();
    });
    settled.wait();
}

void QJob::discard()
{
    {
        std::lock_guard guard(readyLock_);
        discarded_ = true;
        ready_.notify_all();
    }
    pause();
}

void QJob::prioritize(int64_t piece)
{
    strand_->post([this, piece] { doPrioritize(piece); });
}

QProgress QJob::progress() const
{
    std::lock_guard guard(readyLock_);
    return snapshot_;
}

int64_t QJob::read(Reader &reader, char *buffer, int64_t n)
{
    const int64_t o = reader.offset;
    if (o >= length_ || n <= 0)
        return 0;
    std::unique_lock guard(readyLock_);
    if (discarded_) {
        readFailed_ = true;
        return -1;
    }
    const int64_t c = o / chunk;
    if (!hasPiece(c) && !snapshot_.complete())
        prioritize(c);
    double deadline = QClock::now() + kReadDeadline;
    bool paused = snapshot_.paused;
    for (;;) {
        if (hasPiece(c))
            break;
        // A focus asked of a paused job is dropped: ask again once it runs, so a
        // job started within the deadline serves this read.
        if (paused && !snapshot_.paused)
            prioritize(c);
        paused = snapshot_.paused;
        if (snapshot_.complete() || reader.cancelled || snapshot_.issue || discarded_)
            break;
        const double now = QClock::now();
        const double gate = QCooldown::shared().remaining();
        if (gate > 0)
            deadline = std::max(deadline, now + gate + kReadDeadline);
        if (now >= deadline) {
            readFailed_ = true;
            return -1;
        }
        wanted_ = c;
        ready_.wait_for(guard, QClock::real(deadline - now));
    }
    if (discarded_ || (!hasPiece(c) && !snapshot_.complete())) {
        if (!reader.cancelled)
            readFailed_ = true;
        return -1;
    }
    guard.unlock();
    if (reader.cancelled)
        return -1;
    const int64_t take = std::min(n, pieces_.pieceLength(c) - o % chunk);
    const int64_t got = pieces_.read(buffer, take, o);
    if (got < 1) {
        readFailed_ = true;
        return -1;
    }
    reader.offset += got;
    return got;
}

void QJob::cancel(Reader &reader)
{
    // Setting the flag under the lock keeps it from falling between a reader's test and its wait,
    // where the wake-up would be lost.
    std::lock_guard guard(readyLock_);
    reader.cancelled = true;
    ready_.notify_all();
}

QJob::State QJob::stateForTesting() const
{
    std::promise<State> done;
    strand_->post([&] {
        State s;
        s.running = running_;
        for (const auto &[i, a] : active_)
            s.active.push_back(i);
        s.focus = focus_;
        s.seekTarget = seekTarget_;
        s.opening = opening_;
        s.slotCount = tuning_.slotCount;
        s.limit = limit();
        s.refreshes = refreshes_;
        s.throttles = throttles_;
        s.waitUntil = waitUntil_;
        s.failures = failures_;
        s.hasRequest = request_.has_value();
        s.rate = rate_;
        s.sessions = sessionsMade_;
        done.set_value(std::move(s));
    });
    return done.get_future().get();
}

void QJob::tickForTesting()
{
    std::promise<void> done;
    strand_->post([&] {
        tick();
        done.set_value();
    });
    done.get_future().get();
}

void QJob::failWritesForTesting()
{
    strand_->post([this] { pieces_.failWritesForTesting(true); });
}

// ---------------------------------------------------------------------------
// Life: start, stop, requests, waits

void QJob::doStart(bool playback, std::shared_ptr<const DownloadRequest> initial)
{
    // A discarded job's files lie in the Trash now: nothing writes there again.
    if (running_ || pieces_.finished() || discarded_)
        return;
    opening_ = playback;
    seekTarget_.reset();
    running_ = true;
    ++epoch_;
    issue_.reset();
    failures_.clear();
    retryAt_.clear();
    refreshes_ = 0;
    throttles_ = 0;
    waitUntil_ = 0;
    maintenanceUntil_ = 0;
    rate_ = 0;
    writeFailed_ = false;
    tuning_ = QAdaptive(QAdaptive::preferred());
    publish();

    try {
        pieces_.prepare(
            focus_, [this] { return wanted_.load(); }, [this](int64_t i) { markHave(i); });
    } catch (const OnlineError &e) {
        stop(e.message());
        return;
    } catch (const std::exception &e) {
        stop(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (pieces_.finished()) {
        loaded_ = length_;
        running_ = false;
        publish();
        return;
    }
    if (haveCount_ == count_) {
        finish();
        return;
    }
    startMonitor();
    if (!initial)
        refresh();
    else if (QCooldown::shared().remaining() <= 0)
        apply(*initial);
    else
        refresh(); // the gate is closed: this turns into a wait
}

void QJob::stop(std::optional<QString> issue)
{
    running_ = false;
    issue_ = std::move(issue);
    // Makes a provider answer still on its way fail the epoch test in refresh().
    ++epoch_;
    request_.reset();
    if (monitor_) {
        strand_->cancel(*monitor_);
        monitor_.reset();
    }
    cancelActive();
    if (pool_) {
        pool_->finishAndInvalidate();
        retired_.push_back(std::move(pool_));
        pool_.reset();
    }
    // Every request was cancelled above, so no session has anything left to
    // deliver: let go of them now (each joins its transfer thread and closes its
    // connections). A stopped job has no tick that would drop them later, and a
    // paused job must cost no thread.
    retired_.clear();
    // Comes after the sessions are gone, when none of their threads can still be writing.
    pieces_.rest();
    publish();
}

void QJob::apply(const DownloadRequest &request)
{
    // The address is checked before any request goes out.
    if (!usableDownload(request.url)) {
        stop(QStringLiteral("未取得可用的夸克下载地址"));
        return;
    }
    request_ = request;
    schedule();
}

void QJob::refresh()
{
    const double gate = QCooldown::shared().remaining();
    if (gate > 0) {
        waitForService(gate);
        return;
    }
    // The thread below keeps this number; a stop, a wait or another refresh raises epoch_ and so
    // voids its answer.
    const uint64_t epoch = ++epoch_;
    request_.reset();
    cancelActive();
    tuning_.resetWindow();
    publish();
    // The provider may block; it runs on a thread of its own and hands its result
    // to the strand, which drops it when the epoch has moved on (or the job is gone).
    std::thread([strand = strand_, self = this, provider = provider_, media = media_, epoch] {
        std::optional<DownloadRequest> request;
        // Stays in use when the provider yields no request and no description of its own.
        QString message = kNoAddress;
        try {
            request = provider(media);
        } catch (const OnlineError &e) {
            if (e.errorDescription() && !e.errorDescription()->isEmpty())
                message = *e.errorDescription();
        } catch (...) {
        }
        strand->post([self, request, message, epoch] {
            if (self->epoch_ != epoch)
                return;
            if (request)
                self->apply(*request);
            else
                self->stop(message);
        });
    }).detach();
}

void QJob::waitForService(double seconds)
{
    // With the request gone schedule() does nothing, so the job idles until tick() finds the wait
    // over and calls refresh().
    ++epoch_;
    request_.reset();
    cancelActive();
    const double now = QClock::now();
    waitUntil_ = now + seconds;
    tuning_.backOff(now, seconds);
    rate_ = 0;
    publish();
}

void QJob::publish()
{
    std::optional<QString> activity;
    if (running_) {
        const double now = QClock::now();
        // The longer of the job's own wait and the shared gate is shown, rounded up: 0.2 s left
        // reads as 1.
        const double wait = std::max(waitUntil_ - now, QCooldown::shared().remaining());
        if (wait > 0)
            activity = QStringLiteral("服务繁忙，") + QString::number(qint64(std::ceil(wait))) + QStringLiteral(" 秒后继续");
        else if (now < maintenanceUntil_)
            activity = QStringLiteral("正在恢复连接 · 已保留缓存");
    }
    std::lock_guard guard(readyLock_);
    snapshot_ = QProgress{loaded_, length_, int(active_.size()), rate_, issue_, !running_, activity};
    ready_.notify_all();
}

void QJob::startMonitor()
{
    lastTick_ = QClock::now();
    // Cached pieces are in the total from the outset, so the first tick does not take them for
    // speed.
    lastTotal_ = received();
    rate_ = 0;
    if (monitor_)
        strand_->cancel(*monitor_);
    monitor_ = strand_->every(1, [this] { tick(); });
}

void QJob::tick()
{
    if (!running_)
        return;
    const double now = QClock::now();
    const double dt = now - lastTick_;
    const double total = received();
    const double delta = std::max(total - lastTotal_, 0.0);
    lastTick_ = now;
    lastTotal_ = total;
    // A moving average that damps jumps: from 1000 bytes/s, a tick of 1 s with 2000 new bytes
    // gives 700 + 650 = 1350.
    if (dt > 0)
        rate_ = 0.35 * delta / dt + 0.65 * rate_;
    dropIdleSessions();

    if (waitUntil_ > 0) {
        // Both must have passed, since another job may have closed the shared gate for longer in
        // the meantime.
        if (now >= waitUntil_ && QCooldown::shared().remaining() <= 0) {
            waitUntil_ = 0;
            refresh();
        } else {
            publish();
        }
        return;
    }
    if (!request_) {
        publish();
        return;
    }
    const int preferred = QAdaptive::preferred();
    if (preferred != tuning_.mode)
        tuning_.configure(preferred, now);
    if (!opening_ && !seekTarget_ && tuning_.sample(delta, dt, now, count_ - haveCount_)) {
        // Renew the connection: requests in flight end on the old session and are
        // accepted as usual; new ones go to a fresh one.
        if (pool_) {
            pool_->finishAndInvalidate();
            retired_.push_back(std::move(pool_));
        }
        pool_ = makeSession();
        maintenanceUntil_ = now + 5;
    }
    // Calling schedule() from the tick is also what relaunches a failed piece once its retry time
    // has passed. It publishes by itself.
    if (int(active_.size()) < limit())
        schedule();
    else
        publish();
}

// ---------------------------------------------------------------------------
// Pieces: scheduling, reception, focus

int QJob::limit() const
{
    // While opening or seeking at most 4 requests run, even with 8 slots, so fewer pieces compete
    // with the wanted ones.
    return opening_ || seekTarget_ ? std::min(tuning_.slotCount, 4) : tuning_.slotCount;
}

double QJob::received() const
{
    // Bytes in flight count as well, so the total drops when a request is given up; the code that
    // does so sets lastTotal_ anew.
    double total = double(loaded_);
    for (const auto &[i, a] : active_)
        total += double(std::max<int64_t>(a.received->load(std::memory_order_relaxed), 0));
    return total;
}

std::shared_ptr<QSession> QJob::makeSession()
{
    ++sessionsMade_;
    return sessions_();
}

void QJob::dropIdleSessions()
{
    std::erase_if(retired_, [](const std::shared_ptr<QSession> &s) { return s->pending() == 0; });
}

void QJob::schedule()
{
    if (!running_ || !request_)
        return;
    if (haveCount_ == count_) {
        finish();
        return;
    }
    if (seekTarget_ && hasPiece(*seekTarget_)) {
        seekTarget_.reset();
        tuning_.resetWindow();
    }
    // Opening ends once the first two pieces and the last are present; min() turns piece 1 into
    // piece 0 for a one-piece file.
    if (opening_ && hasPiece(0) && hasPiece(count_ - 1) && hasPiece(std::min<int64_t>(1, count_ - 1))) {
        opening_ = false;
        tuning_.resetWindow();
    }
    if (!pool_)
        pool_ = makeSession();
    const double now = QClock::now();
    // launch() ignores pieces that are out of range, present or in flight, so these calls may
    // overlap: with one piece, count_ - 2 is -1 and falls away.
    launch(focus_, now);
    launch(0, now);
    launch(count_ - 1, now);
    if (opening_)
        launch(1, now);
    launch(count_ - 2, now);
    // HTTP/1.1 has no request priorities: the focus goes first and that is all.
    for (int64_t i = focus_; i < count_ && int(active_.size()) < limit(); ++i)
        launch(i, now);
    // Slots left over after the end of the file go to the pieces before the focus, such as those a
    // seek skipped.
    for (int64_t j = 0; j < focus_ && int(active_.size()) < limit(); ++j)
        launch(j, now);
    publish();
}

void QJob::launch(int64_t i, double now)
{
    if (i < 0 || i >= count_ || int(active_.size()) >= limit() || hasPiece(i) || active_.count(i))
        return;
    if (const auto r = retryAt_.find(i); r != retryAt_.end() && r->second > now)
        return;
    retryAt_.erase(i);
    // Tells this attempt from earlier ones at the same piece. Serial and owner are set before
    // start(), because the sink may be called at once on another thread.
    const uint64_t serial = ++nextSerial_;
    serials_[i] = serial;
    const int64_t first = i * chunk;
    // The last piece may be short: in a 5 MiB file piece 2 starts at 4 MiB and asks for 1 MiB. The
    // range passed below includes its last byte.
    const int64_t n = std::min(length_ - first, chunk);
    auto counter = std::make_shared<std::atomic<int64_t>>(0);
    own(i, serial);
    // The sink runs on the session's thread while the job lives: the job lets go
    // of every piece (own(i, 0)) and joins its sessions before it is destroyed.
    const uint64_t task = pool_->start(
        *request_, first, first + n - 1, length_, counter,
        [self = this, i, serial](int64_t at, const char *data, size_t size) {
            return self->writeOwned(i, serial, at, data, size);
        },
        [strand = strand_, self = this, i, serial](int status, std::optional<QByteArray> digest, std::optional<double> retry) {
            strand->post([self, i, serial, status, digest = std::move(digest), retry] {
                self->receive(i, status, digest, retry, serial);
            });
        });
    // The result is posted to the strand this code runs on, so receive() cannot look for the entry
    // before it is stored.
    active_[i] = Active{task, pool_, std::move(counter)};
}

void QJob::own(int64_t i, uint64_t serial)
{
    // The 64 locks are shared out by remainder, so pieces 3 and 67 use the same one. Taking it
    // waits out a write in progress.
    std::lock_guard guard(stripes_[size_t(i) % stripes_.size()]);
    owner_[size_t(i)].store(serial);
}

bool QJob::writeOwned(int64_t i, uint64_t serial, int64_t at, const char *data, size_t n)
{
    std::lock_guard guard(stripes_[size_t(i) % stripes_.size()]);
    if (owner_[size_t(i)].load() != serial)
        return false;
    if (!pieces_.writeAt(at, data, int64_t(n))) {
        // Only a flag is raised on the session's thread; receive() reads it on the strand and
        // stops the job.
        writeFailed_ = true;
        return false;
    }
    return true;
}

void QJob::markHave(int64_t i)
{
    {
        std::lock_guard guard(readyLock_);
        // A piece reported twice must add neither to haveCount_ nor to loaded_.
        if (have_[size_t(i)])
            return;
        have_[size_t(i)] = 1;
        ++haveCount_;
        ready_.notify_all();
    }
    loaded_ += pieces_.pieceLength(i);
}

void QJob::receive(int64_t i, int status, std::optional<QByteArray> digest, std::optional<double> retry, uint64_t serial)
{
    if (!running_)
        return;
    // A late result of a cancelled or replaced request finds no serial or a newer one and is
    // dropped.
    const auto s = serials_.find(i);
    if (s == serials_.end() || s->second != serial)
        return;
    if (active_.erase(i) == 0)
        return;
    serials_.erase(i);
    own(i, 0);

    // Tested before digest and status, so a failed write is reported as such and not retried like
    // a network error.
    if (writeFailed_) {
        stop(QStringLiteral("缓存写入失败，请检查磁盘剩余空间"));
        return;
    }
    if (digest) {
        // The bytes are in the part file already; the digest makes them count.
        if (!pieces_.storeDigest(i, *digest)) {
            stop(QStringLiteral("缓存写入失败，请检查磁盘剩余空间"));
            return;
        }
        markHave(i);
        // A stored piece clears the refresh count, while throttles_ keeps counting until the next
        // start.
        refreshes_ = 0;
        failures_.erase(i);
        schedule();
        return;
    }
    switch (status) {
    case 401:
    case 403:
    case 410:
    case 412:
        // Two refusals in a row each fetch a new address; the third stops the job. refresh()
        // cancels the other requests, so several refusals at once count as one.
        if (refreshes_ <= 1) {
            ++refreshes_;
            refresh();
        } else {
            ++failures_[i];
            stop(interrupted(status));
        }
        return;
    // A ranged request expects 206: 200 means the range was ignored and 416 that it was rejected,
    // so the same request is not repeated.
    case 200:
    case 416:
        stop(QStringLiteral("服务器未返回正确的分片范围，请重新选择文件。"));
        return;
    case 429:
        throttle(retry);
        return;
    case 503:
        if (retry) {
            throttle(retry);
            return;
        }
        break;
    default:
        break;
    }
    failPiece(i, status);
}

void QJob::throttle(std::optional<double> retry)
{
    const int n = ++throttles_;
    // The waits grow as 15, 30, 60 and 120 s, and a longer one asked for by the server wins: 45 on
    // the first answer gives 45. The fifth answer still closes the shared gate for the other jobs,
    // but this one stops.
    const double base = n == 1 ? 15 : n == 2 ? 30 : n == 3 ? 60 : 120;
    const double wait = std::max(base, retry.value_or(0));
    QCooldown::shared().wait(wait);
    if (n < 5)
        waitForService(wait);
    else
        stop(QStringLiteral("服务持续限流，请稍后再继续。"));
}

void QJob::failPiece(int64_t i, int status)
{
    // Failures 1, 2 and 3 of a piece delay it by 2, 4 and 8 s, the fourth stops the job. From the
    // second on the parallelism backs off too.
    const int f = ++failures_[i];
    if (f > 3) {
        stop(interrupted(status));
        return;
    }
    const double now = QClock::now();
    const double wait = std::pow(2.0, f);
    retryAt_[i] = now + wait;
    if (f >= 2)
        tuning_.backOff(now, wait);
    lastTotal_ = received();
    schedule();
}

void QJob::doPrioritize(int64_t p)
{
    if (p < 0 || p >= count_ || !running_)
        return;
    const int64_t d = std::abs(focus_ - p);
    const int window = limit();
    focus_ = p;
    if (d > window && !opening_)
        seekTarget_ = hasPiece(p) ? std::nullopt : std::optional<int64_t>(p);
    const int l = limit();
    const double now = QClock::now();
    const auto retry = retryAt_.find(p);
    const bool waiting = retry != retryAt_.end() && retry->second > now;
    if (!hasPiece(p) && !active_.count(p) && int(active_.size()) >= l && !waiting) {
        // The transfer threads keep moving the counters: each is read once, and
        // the sort orders those copies (a sort over values that change under it
        // may run past the list's ends).
        std::vector<std::pair<int64_t, int64_t>> candidates; // (bytes received, piece)
        for (const auto &[i, a] : active_)
            if (i != 0 && i != count_ - 2 && i != count_ - 1 && !(i >= p && i <= p + l - 1))
                candidates.emplace_back(a.received->load(std::memory_order_relaxed), i);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        const size_t k = size_t(std::max<int64_t>(int64_t(active_.size()) - l + 1, std::min(tuning_.slotCount, 4)));
        for (size_t j = 0; j < candidates.size() && j < k; ++j)
            cancelOne(candidates[j].second);
        if (int(active_.size()) >= l && !active_.empty())
            cancelOne(active_.begin()->first);
        lastTotal_ = received();
    }
    if (d > window)
        tuning_.resetWindow();
    schedule();
}

void QJob::cancelOne(int64_t i)
{
    const auto a = active_.find(i);
    if (a == active_.end())
        return;
    // Ownership goes first: from here on the sink refuses this request's bytes, however soon the
    // session acts on the cancel.
    own(i, 0);
    a->second.session->cancel(a->second.task);
    active_.erase(a);
    serials_.erase(i);
}

void QJob::cancelActive()
{
    for (auto &[i, a] : active_) {
        own(i, 0);
        a.session->cancel(a.task);
    }
    active_.clear();
    serials_.clear();
    // Without the partial bytes just given up, the old baseline would hide new progress from the
    // next tick.
    lastTotal_ = double(loaded_);
}

void QJob::finish()
{
    if (!pieces_.finish()) {
        stop(QStringLiteral("完成文件写入失败，请检查磁盘空间"));
        return;
    }
    // A stop without an issue also ends the monitor and lets go of the sessions.
    stop(std::nullopt);
}
