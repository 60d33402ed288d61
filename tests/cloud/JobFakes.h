/*
 * Records requests in one mutex-guarded list that the sessions, the script and the test thread
 * share. The factory makes numbered sessions that point back to their Wire, so the Wire must
 * outlive them. Starting a request records it and consults the script. A reply is delivered inside
 * that same start call, otherwise the request stays open until the test answers it. Callbacks run
 * with the lock released, because a finished piece may start the next one.
 */
#pragma once
// A scripted transfer session for download-job tests: every piece request is
// recorded, and a script answers it at once or holds it for the test to answer.
#include "cloud/QClock.h"
#include "cloud/QJob.h"
#include "fakes/Pattern.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>

#include <mutex>
#include <thread>

// The default is a full, correct piece. Any other status, or body = false, sends no bytes and
// reports just the status and the retry value.
struct Reply {
    int status = 206;
    bool body = true; // the correct body (only with 206)
    std::optional<double> retry;
};

class Wire {
public:
    struct Task {
        uint64_t id = 0;
        int session = 0;
        int64_t first = 0, last = 0, total = 0;
        // Integer division: a request starting at 9 * chunk is piece 9.
        int64_t piece() const { return first / QJob::chunk; }
        DownloadRequest request;
        // Shared with the job. Deliveries here leave it alone, so tests add to it by hand to
        // imitate bytes arriving.
        std::shared_ptr<std::atomic<int64_t>> received;
        QSession::Sink sink;
        QSession::Done done;
        bool cancelled = false;
        // Set before the callbacks run, so a request is answered at most once.
        bool ended = false;
        double at = 0; // engine time of the start
    };
    using Script = std::function<std::optional<Reply>(const Task &)>;

    void setScript(Script s)
    {
        // The script later runs under this same non-recursive lock, so it must not call back into
        // the Wire.
        std::lock_guard g(lock);
        script = std::move(s);
    }

    QSessionFactory factory()
    {
        return [this] {
            std::lock_guard g(lock);
            // Numbers start at 1, which leaves 0 for a Task that belongs to no session.
            return std::make_shared<Session>(this, ++sessions);
        };
    }

    // Answers the oldest open request of a piece; false when there is none.
    bool answer(int64_t piece, Reply r)
    {
        // Copied out under the lock and called after it: the callbacks may start a request, which
        // takes the lock and can reallocate the task list.
        QSession::Done done;
        QSession::Sink sink;
        int64_t first = 0, n = 0;
        {
            std::lock_guard g(lock);
            for (Task &t : tasks)
                if (t.piece() == piece && !t.ended && !t.cancelled) {
                    t.ended = true;
                    done = t.done;
                    sink = t.sink;
                    first = t.first;
                    // Both ends are inclusive, so bytes 0 to chunk - 1 make exactly one chunk.
                    n = t.last - t.first + 1;
                    break;
                }
        }
        if (!done)
            return false;
        deliver(sink, done, r, first, n);
        return true;
    }

    // Answers even a cancelled request (a late result).
    bool answerCancelled(int64_t piece, Reply r)
    {
        // Cancelling does not end a request, so a cancelled one can still be answered once here.
        QSession::Done done;
        QSession::Sink sink;
        int64_t first = 0, n = 0;
        {
            std::lock_guard g(lock);
            for (Task &t : tasks)
                if (t.piece() == piece && t.cancelled && !t.ended) {
                    t.ended = true;
                    done = t.done;
                    sink = t.sink;
                    first = t.first;
                    n = t.last - t.first + 1;
                    break;
                }
        }
        if (!done)
            return false;
        deliver(sink, done, r, first, n);
        return true;
    }

    std::vector<Task> all()
    {
        // The copy is a snapshot: later cancels do not show in it, but its received pointers still
        // reach the live counters.
        std::lock_guard g(lock);
        return tasks;
    }
    // Pieces of every request started so far, in order.
    std::vector<int64_t> started()
    {
        std::vector<int64_t> out;
        for (const Task &t : all())
            out.push_back(t.piece());
        return out;
    }
    std::vector<int64_t> cancelledPieces()
    {
        // Listed in order of start, not of cancellation.
        std::vector<int64_t> out;
        for (const Task &t : all())
            if (t.cancelled)
                out.push_back(t.piece());
        return out;
    }
    int sessionCount()
    {
        std::lock_guard g(lock);
        return sessions;
    }

    // Sends the body through the sink in blocks, as a session does, and reports
    // its digest when all of it was taken.
    static void deliver(const QSession::Sink &sink, const QSession::Done &done, const Reply &r, int64_t first, int64_t n)
    {
        if (r.status != 206 || !r.body) {
            done(r.status, std::nullopt, r.retry);
            return;
        }
        // The bytes depend on the offset in the file, so pieces fetched in any order join up to
        // pattern(0, size).
        const QByteArray body = pattern(first, n);
        constexpr int64_t block = 256 * 1024;
        for (int64_t at = 0; at < n; at += block) {
            // The last block is cut to what is left: 600 KiB goes out as 256, 256 and 88. A sink
            // that refuses a block ends the delivery without a digest.
            if (!sink(first + at, body.constData() + at, size_t(std::min(block, n - at)))) {
                done(206, std::nullopt, r.retry);
                return;
            }
        }
        done(206, QCryptographicHash::hash(body, QCryptographicHash::Sha256), r.retry);
    }

private:
    class Session : public QSession {
    public:
        Session(Wire *w, int n) : wire(w), number(n) {}
        uint64_t start(const DownloadRequest &request, int64_t first, int64_t last, int64_t total,
                       std::shared_ptr<std::atomic<int64_t>> received, Sink sink, Done done) override
        {
            Task t;
            std::optional<Reply> reply;
            {
                std::lock_guard g(wire->lock);
                // Filled by position, so the values must follow the order of Task's fields.
                t = Task{++wire->nextId, number, first, last, total, request, received, sink, done, false, false, QClock::now()};
                if (wire->script)
                    reply = wire->script(t);
                t.ended = reply.has_value();
                // Recorded before delivery, so whatever the callbacks start is listed after it.
                wire->tasks.push_back(t);
            }
            // The callbacks can finish before the caller has received the id returned below.
            if (reply)
                deliver(sink, done, *reply, first, last - first + 1);
            return t.id;
        }
        // Marks the request and calls nothing back.
        void cancel(uint64_t task) override
        {
            std::lock_guard g(wire->lock);
            for (Task &t : wire->tasks)
                if (t.id == task)
                    t.cancelled = true;
        }
        // Open requests stay in the list, so tests can answer them on a session that was given up.
        void finishAndInvalidate() override {}
        size_t pending() const override
        {
            std::lock_guard g(wire->lock);
            size_t n = 0;
            for (const Task &t : wire->tasks)
                if (t.session == number && !t.ended && !t.cancelled)
                    ++n;
            return n;
        }
        Wire *wire;
        int number;
    };

    std::mutex lock;
    std::vector<Task> tasks;
    Script script;
    uint64_t nextId = 0;
    int sessions = 0;
};

inline QMedia mediaOf(int64_t size, const QString &fid = QStringLiteral("fid"))
{
    // Equal arguments give equal media, so a test can build the value again to find the same cache
    // file.
    return QMedia{fid, size, QStringLiteral("影片.mkv"), std::nullopt, QStringLiteral("root"), std::nullopt, std::nullopt};
}

