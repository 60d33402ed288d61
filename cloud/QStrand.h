#pragma once
// A serial executor: one worker thread that runs posted work in order, and
// timers measured in engine seconds (QClock). A download job keeps all its state
// on one strand, so nothing of it needs a lock except what readers share.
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
    bool onStrand() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    struct Timer {
        uint64_t id;
        std::chrono::steady_clock::time_point due;
        double period;
        std::function<void()> work;
    };
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<uint64_t, Timer> timers_;
    uint64_t nextTimer_ = 0;
    bool closed_ = false;
    std::thread worker_;
};
