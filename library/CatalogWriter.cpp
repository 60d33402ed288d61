/*
 * Hands catalog snapshots to one writer thread through a single slot guarded by one mutex.
 * submit() fills the slot and raises the count; run() empties it, encodes and writes with the lock
 * released, then records the outcome under the lock and wakes wait() and waitAll(). A failure
 * counts as finished too, so waiters wake either way and takeErrors() tells what went wrong.
 */
#include "library/CatalogWriter.h"

#include "library/CatalogJson.h"
#include "platform/Json.h"

#include <utility>

CatalogWriter::CatalogWriter(QString path, WriteFunction write, std::function<void()> finished)
    : path_(std::move(path)), write_(std::move(write)), finished_(std::move(finished))
{
    thread_ = std::thread([this] { run(); });
}

CatalogWriter::~CatalogWriter()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

uint64_t CatalogWriter::submit(CollectionData snapshot)
{
    uint64_t number;
    {
        std::lock_guard lock(mutex_);
        queued_ = std::move(snapshot);
        number = ++submitted_;
    }
    wake_.notify_all();
    return number;
}

void CatalogWriter::wait(uint64_t number)
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finishedUpTo_ >= number; });
}

void CatalogWriter::waitAll()
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finishedUpTo_ >= submitted_; });
}

QStringList CatalogWriter::takeErrors()
{
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, {});
}

void CatalogWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return queued_ || ending_; });
        // The queue is drained before the thread ends, so nothing submitted is lost.
        if (!queued_)
            return;
        // Copies of the catalog share their data with the main thread's catalog
        // until one side changes it, so the snapshot is read here unchanged.
        const CollectionData snapshot = std::move(*queued_);
        queued_.reset();
        // submit() changes slot and count under one lock, so the count read here belongs to the
        // snapshot just taken. If 4 and 5 arrive while 3 is written, only 5 is taken, and
        // finishing it also releases wait(4).
        const uint64_t number = submitted_;
        lock.unlock();

        std::optional<QString> error;
        try {
            const QByteArray bytes = encodeCollection(snapshot);
            QString why;
            if (!write_(path_, bytes, &why))
                error = why;
        } catch (const JsonError &e) {
            error = e.message();
        }

        lock.lock();
        if (error)
            errors_.append(*error);
        finishedUpTo_ = number;
        lock.unlock();
        done_.notify_all();
        finished_();
        lock.lock();
    }
}
