#pragma once
// The piece cache of one drive file: "video.part" holds the bytes at their final
// offsets, "video.map" one raw SHA-256 digest per 2 MiB piece (32 zero bytes or
// a slot past the map's end: absent). Both live in the folder of QMedia::file();
// when every piece is present the part file is renamed to the final name.
//
// Opening, storing and finishing run on the owning job's strand. `read` may be
// called from any thread: the descriptor is replaced only under an exclusive
// lock, so a reader never reads through a descriptor that is being swapped.
#include "library/QMedia.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>

class QPieces {
public:
    static constexpr int64_t chunk = 2097152;
    // Writes whose offset, length and buffer are multiples of this bypass the
    // page cache where the file system allows it.
    static constexpr int64_t kDirectAlign = 4096;
    // Direct writes stop for good once they take more than kDirectBusy percent
    // of a window of kDirectWindowUs: the disk is then better left to writeback.
    static constexpr int64_t kDirectWindowUs = 2000000;
    static constexpr int64_t kDirectBusy = 80;

    explicit QPieces(const QMedia &media);
    ~QPieces();
    QPieces(const QPieces &) = delete;
    QPieces &operator=(const QPieces &) = delete;

    int64_t length() const { return length_; }
    int64_t count() const { return count_; }
    int64_t pieceLength(int64_t i) const;
    const QString &folder() const { return folder_; }
    QString partPath() const;
    QString mapPath() const;

    // Opens (creating what is missing) and verifies the cache once; does nothing
    // when already prepared. `verified(i)` is called for every present piece as
    // soon as it is checked, so readers can be served before the whole file is
    // verified. The order is `first`, then piece 0, then ascending, except that
    // before each step a piece returned by `wanted()` (>= 0: a reader waits for
    // it) is checked next. Throws OnlineError with the user's message.
    void prepare(int64_t first, const std::function<int64_t()> &wanted,
                 const std::function<void(int64_t)> &verified);

    // Data first, then its digest. False when either write falls short.
    bool store(int64_t i, const QByteArray &data);
    // The two halves of a store for data that arrives in parts: bytes at their
    // file offset (any thread), then, once the whole piece is written, its digest
    // (the owner's strand). False when a write falls short.
    bool writeAt(int64_t at, const char *data, int64_t n);
    bool storeDigest(int64_t i, const QByteArray &digest);

    // Closes the second descriptor of direct writes while the job does not run; the
    // next prepare() opens it again. The part and map files stay open.
    void rest();

    // Syncs, checks the length, renames the part file to the final name, syncs
    // the folder, removes the map. False (cache unchanged) when any step fails.
    bool finish();

    // A positioned read through the current descriptor; -1 on failure. Any thread.
    int64_t read(char *buffer, int64_t n, int64_t at) const;

    bool prepared() const { return prepared_; }
    bool finished() const { return finished_; }

    // Forces the next store to fail as a full disk would (tests).
    void failWritesForTesting(bool fail) { failWrites_ = fail; }

private:
    void closeFiles();
    void openDirect(); // with fdLock_ held exclusively

    const QMedia media_;
    const int64_t length_;
    const int64_t count_;
    const QString folder_;
    const QString final_;

    mutable std::shared_mutex fdLock_; // exclusive while fd_ is replaced
    int fd_ = -1;
    int map_ = -1;
    int direct_ = -1; // "video.part" opened with O_DIRECT, or -1
    std::atomic<bool> directOk_{true};
    std::atomic<int64_t> directWindow_{0}; // start of the current window (steady µs)
    std::atomic<int64_t> directWaited_{0}; // µs spent in direct writes in it
    bool prepared_ = false;
    bool finished_ = false;
    std::atomic<bool> failWrites_{false};
};
