#include "cloud/QStrand.h"

#include "cloud/QClock.h"

QStrand::QStrand() = default;

QStrand::~QStrand() { close(); }

std::thread QStrand::wakeLocked()
{
    if (awake_)
        return {};
    // The previous worker has left run() (it cleared awake_ on its way out), so
    // joining it takes no time; it is joined off the lock by the caller.
    std::thread finished = std::move(worker_);
    awake_ = true;
    worker_ = std::thread([this] { run(); });
    return finished;
}

void QStrand::post(std::function<void()> work)
{
    std::thread finished;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        queue_.push_back(std::move(work));
        finished = wakeLocked();
    }
    wake_.notify_one();
    if (finished.joinable())
        finished.join();
}

uint64_t QStrand::every(double period, std::function<void()> work)
{
    uint64_t id;
    std::thread finished;
    {
        std::lock_guard guard(lock_);
        id = ++nextTimer_;
        if (closed_)
            return id;
        timers_[id] = Timer{id, std::chrono::steady_clock::now() + QClock::real(period), period, std::move(work)};
        finished = wakeLocked();
    }
    wake_.notify_one();
    if (finished.joinable())
        finished.join();
    return id;
}

void QStrand::cancel(uint64_t timer)
{
    std::lock_guard guard(lock_);
    timers_.erase(timer);
}

bool QStrand::onStrand() const
{
    std::lock_guard guard(lock_);
    return awake_ && std::this_thread::get_id() == worker_.get_id();
}

bool QStrand::awakeForTesting() const
{
    std::lock_guard guard(lock_);
    return awake_;
}

void QStrand::close()
{
    std::thread worker;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        queue_.clear();
        timers_.clear();
        if (std::this_thread::get_id() != worker_.get_id())
            worker = std::move(worker_);
    }
    wake_.notify_all();
    if (worker.joinable())
        worker.join();
}

void QStrand::run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        if (closed_)
            return;
        if (!queue_.empty()) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            work();
            work = nullptr; // its captures die off the lock too
            guard.lock();
            continue;
        }
        // The earliest timer.
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (next == timers_.end() || it->second.due < next->second.due)
                next = it;
        if (next == timers_.end()) {
            // Nothing queued and no timer: the worker ends; the next post starts one.
            awake_ = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (next->second.due > now) {
            const auto due = next->second.due; // the timer may go while we wait
            wake_.wait_until(guard, due);
            continue;
        }
        Timer &t = next->second;
        t.due += QClock::real(t.period);
        if (t.due < now) // fell far behind (a long piece of work): beat again from now
            t.due = now + QClock::real(t.period);
        std::function<void()> work = t.work;
        guard.unlock();
        work();
        work = nullptr;
        guard.lock();
    }
}
