#include "cloud/QStrand.h"

#include "cloud/QClock.h"

QStrand::QStrand() : worker_([this] { run(); }) {}

QStrand::~QStrand() { close(); }

void QStrand::post(std::function<void()> work)
{
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

uint64_t QStrand::every(double period, std::function<void()> work)
{
    uint64_t id;
    {
        std::lock_guard guard(lock_);
        id = ++nextTimer_;
        if (closed_)
            return id;
        timers_[id] = Timer{id, std::chrono::steady_clock::now() + QClock::real(period), period, std::move(work)};
    }
    wake_.notify_one();
    return id;
}

void QStrand::cancel(uint64_t timer)
{
    std::lock_guard guard(lock_);
    timers_.erase(timer);
}

void QStrand::close()
{
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        queue_.clear();
        timers_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable() && !onStrand())
        worker_.join();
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
            wake_.wait(guard);
            continue;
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
