#pragma once
// One cloud download job: fetches a drive file in 2 MiB pieces over parallel
// ranged requests into its piece cache, adapts its parallelism, waits out
// throttling, renews its download request when the address is refused, and
// serves readers (the stream protocol) while it downloads.
//
// All of the job's own state lives on one strand (a worker thread of its own);
// start, pause and prioritize only post work there. Readers share `have` and the
// progress snapshot with it under one lock and wait on its condition variable.
#include "cloud/QAdaptive.h"
#include "cloud/QPieces.h"
#include "cloud/QProvider.h"
#include "cloud/QRange.h"
#include "library/QMedia.h"

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QStrand;

class QJob : public std::enable_shared_from_this<QJob> {
public:
    static constexpr int64_t chunk = QPieces::chunk;

    // One open stream of the file: where it reads next, and whether libmpv
    // cancelled it. The offset belongs to the stream's own thread.
    struct Reader {
        int64_t offset = 0;
        std::atomic<bool> cancelled{false};
    };

    // Without a provider the job uses defaultProvider(); without a session
    // factory it makes a QRange per transfer session.
    explicit QJob(const QMedia &media, QProvider provider = {}, QSessionFactory sessions = {});
    ~QJob(); // cancels its requests, closes its files
    QJob(const QJob &) = delete;
    QJob &operator=(const QJob &) = delete;

    const QMedia &media() const { return media_; }
    int64_t length() const { return length_; }
    int64_t count() const { return count_; }

    // Any thread; return at once.
    void start(bool playback, std::shared_ptr<const DownloadRequest> initial = {});
    void pause();
    void prioritize(int64_t piece);
    // Pauses and returns once the pause has taken effect: no request of the job is
    // in flight and nothing writes into or renames its files any more. Blocks: never
    // on the main thread.
    void pauseAndWait();
    // The job's download was removed (the film's local copy went to the Trash):
    // it pauses and never starts again, and every read fails from now on, so a
    // stream still open learns at once rather than after its read wait. Any thread.
    void discard();

    // A copy of the last published snapshot. Any thread.
    QProgress progress() const;

    // Blocking read for the stream protocol: waits (up to 90 s, longer while the
    // throttling gate is closed) for the piece holding the reader's offset and
    // never crosses a piece's end. 0 at the end, -1 on failure.
    int64_t read(Reader &reader, char *buffer, int64_t n);
    // Marks the reader cancelled and wakes it.
    void cancel(Reader &reader);
    // A read of this job has failed (not counting cancelled streams).
    bool readFailed() const { return readFailed_; }

    // Strand state for tests, taken on the strand.
    struct State {
        bool running = false;
        std::vector<int64_t> active; // pieces in flight, ascending
        int64_t focus = 0;
        std::optional<int64_t> seekTarget;
        bool opening = false;
        int slotCount = 0;
        int limit = 0;
        int refreshes = 0;
        int throttles = 0;
        double waitUntil = 0;
        std::map<int64_t, int> failures;
        bool hasRequest = false;
        double rate = 0;
        int sessions = 0; // transfer sessions made so far
    };
    State stateForTesting() const;
    // Runs the one-second tick now (tests that drive time by hand).
    void tickForTesting();
    // Makes every later store fail as a full disk would.
    void failWritesForTesting();

private:
    struct Active {
        uint64_t task = 0;
        std::shared_ptr<QSession> session;
        std::shared_ptr<std::atomic<int64_t>> received;
    };

    void doStart(bool playback, std::shared_ptr<const DownloadRequest> initial);
    void stop(std::optional<QString> issue);
    void apply(const DownloadRequest &request);
    void refresh();
    void waitForService(double seconds);
    void publish();
    void startMonitor();
    void tick();
    void schedule();
    void launch(int64_t i, double now);
    void receive(int64_t i, int status, std::optional<QByteArray> digest, std::optional<double> retry, uint64_t serial);
    // Which request may write a piece's bytes: its serial, or 0. Set and cleared
    // under the piece's stripe lock, which every write of the sink holds, so a
    // cancelled or replaced request never writes again once it has been let go.
    void own(int64_t i, uint64_t serial);
    bool writeOwned(int64_t i, uint64_t serial, int64_t at, const char *data, size_t n);
    void throttle(std::optional<double> retry);
    void failPiece(int64_t i, int status);
    void doPrioritize(int64_t p);
    void cancelActive();
    void cancelOne(int64_t i);
    void finish();
    void markHave(int64_t i);
    double received() const;
    int limit() const;
    bool hasPiece(int64_t i) const { return have_[size_t(i)] != 0; }
    std::shared_ptr<QSession> makeSession();
    void dropIdleSessions();

    const QMedia media_;
    const int64_t length_;
    const int64_t count_;
    const QProvider provider_;
    const QSessionFactory sessions_;
    QPieces pieces_;

    // Shared with readers under ready_.
    mutable std::mutex readyLock_;
    std::condition_variable ready_;
    std::vector<uint8_t> have_;
    int64_t haveCount_ = 0;
    QProgress snapshot_;
    std::atomic<int64_t> wanted_{-1}; // a piece a reader waits for (verification order)
    std::atomic<bool> readFailed_{false};
    std::atomic<bool> discarded_{false}; // written under ready_'s lock

    // Shared with the sessions' threads (the sinks).
    std::unique_ptr<std::atomic<uint64_t>[]> owner_;
    std::array<std::mutex, 64> stripes_;
    std::atomic<bool> writeFailed_{false};

    // Strand only.
    int64_t loaded_ = 0;
    int64_t focus_ = 0;
    std::map<int64_t, Active> active_;
    std::optional<DownloadRequest> request_;
    std::map<int64_t, int> failures_;
    bool running_ = false;
    std::optional<QString> issue_;
    uint64_t epoch_ = 0;
    int refreshes_ = 0;
    QAdaptive tuning_;
    bool opening_ = false;
    std::optional<int64_t> seekTarget_;
    std::shared_ptr<QSession> pool_;
    std::vector<std::shared_ptr<QSession>> retired_;
    std::optional<uint64_t> monitor_;
    double lastTick_ = 0;
    double rate_ = 0;
    double lastTotal_ = 0;
    uint64_t nextSerial_ = 0;
    std::map<int64_t, uint64_t> serials_;
    std::map<int64_t, double> retryAt_;
    double waitUntil_ = 0;
    double maintenanceUntil_ = 0;
    int throttles_ = 0;
    int sessionsMade_ = 0;

    // Last, so it is made after the state it runs on and closed first.
    std::shared_ptr<QStrand> strand_;
};
