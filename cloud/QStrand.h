#pragma once
// A serial executor: one worker thread that runs posted work in order, and
// timers measured in engine seconds (QClock). A download job keeps all its state
// on one strand, so nothing of it needs a lock except what readers share.
//
// The worker exists only while there is something to do: it is started by the
// first post (or timer) and ends once the queue is empty and no timer is left, so
// the many paused jobs a registry keeps cost no thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class QStrand {
public:
    QStrand();
    ~QStrand(); // closes
    QStrand(const QStrand &) = delete;
    QStrand &operator=(const QStrand &) = delete;

    // Any thread. Work posted after close() is dropped.
    void post(std::function<void()> work);
    // Runs `work` every `period` engine seconds, the first time one period from
    // now, on fixed beats (no drift). Returns a handle for cancel().
    uint64_t every(double period, std::function<void()> work);
    void cancel(uint64_t timer);

    // Runs nothing more, drops what is queued and joins the worker. Must not be
    // called from the strand itself.
    void close();
    bool onStrand() const;
    // Whether a worker thread exists now (tests).
    bool awakeForTesting() const;

private:
    struct Timer {
        uint64_t id;
        std::chrono::steady_clock::time_point due;
        double period;
        std::function<void()> work;
    };
    void run();
    // With lock_ held: a worker runs or is started. Returns the finished worker
    // to join (off the lock).
    std::thread wakeLocked();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<uint64_t, Timer> timers_;
    uint64_t nextTimer_ = 0;
    bool closed_ = false;
    bool awake_ = false; // a worker runs (or is about to)
    std::thread worker_;
};
