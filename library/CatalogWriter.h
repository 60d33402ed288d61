#pragma once
// Writes the library file on a thread of its own, so that encoding the catalog
// and the fsyncs of the atomic replacement never hold up the main thread.
#include "library/Catalog.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class CatalogWriter {
public:
    // Replaces the file at `path` with `data` whole, or leaves it and says why.
    using WriteFunction = std::function<bool(const QString &path, QByteArrayView data, QString *error)>;

    // `finished` is called on the writer's thread after each write (or failed
    // encoding), outside the writer's lock; it must only hand over to another
    // thread.
    CatalogWriter(QString path, WriteFunction write, std::function<void()> finished);
    // Writes what is still queued, then ends the thread.
    ~CatalogWriter();
    CatalogWriter(const CatalogWriter &) = delete;
    CatalogWriter &operator=(const CatalogWriter &) = delete;

    // Queues a snapshot of the catalog and returns its number (they rise). A
    // snapshot still waiting is dropped in favour of this newer one, so a burst
    // of changes costs one write after the one under way, and an older state is
    // never written after a newer one.
    uint64_t submit(CollectionData snapshot);
    // Blocks until the snapshot numbered `number`, or a newer one, is written or
    // has failed.
    void wait(uint64_t number);
    // Blocks until every snapshot submitted so far is written or has failed.
    void waitAll();
    // The failures' messages since the last call, oldest first.
    QStringList takeErrors();

private:
    void run();

    const QString path_;
    const WriteFunction write_;
    const std::function<void()> finished_;

    std::mutex mutex_;
    std::condition_variable wake_; // a snapshot is queued, or the writer must end
    std::condition_variable done_; // a snapshot is finished
    std::optional<CollectionData> queued_;
    uint64_t submitted_ = 0; // number of the newest snapshot submitted
    uint64_t finishedUpTo_ = 0; // every snapshot up to this number is finished
    QStringList errors_;
    bool ending_ = false;
    std::thread thread_;
};
