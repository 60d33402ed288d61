#pragma once
// Fakes of the services the library calls, with knobs for the tests: scripted
// answers, gates that hold a call until the test opens them, and call logs.
#include "library/Library.h"
#include "library/AppData.h"
#include "library/Services.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace detail {
inline QCoro::Task<> watch(QCoro::Task<> *task, bool *done, std::exception_ptr *error)
{
    try {
        co_await *task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
} // namespace detail

// Runs the event loop until the task ends and rethrows what it threw. (QCoro 0.8's
// waitFor never returns from a task that throws.) A task still running after
// `ms` fails the test with a std::runtime_error instead of hanging it.
inline void finish(QCoro::Task<> &task, int ms = 10000)
{
    bool done = false;
    std::exception_ptr error;
    QCoro::Task<> watcher = detail::watch(&task, &done, &error);
    if (!waitUntil([&] { return done; }, ms))
        throw std::runtime_error("the task did not finish in time");
    if (error)
        std::rethrow_exception(error);
}
inline void finish(QCoro::Task<> &&task, int ms = 10000) { finish(task, ms); }

// Holds an awaiting coroutine until open() (main thread).
class Gate {
public:
    Gate() { promise_.start(); }
    QFuture<void> future() { return promise_.future(); }
    void open()
    {
        if (!opened_) {
            opened_ = true;
            promise_.finish();
        }
    }
    bool opened() const { return opened_; }

private:
    QPromise<void> promise_;
    bool opened_ = false;
};

class FakeDrive final : public DriveService {
public:
    bool pauseJob(const QString &path) override
    {
        paused.append(path);
        return jobs.contains(path);
    }
    void cancel() override { ++cancels; }
    void stopWaiting() override { ++stops; }

    QSet<QString> jobs;
    QStringList paused;
    int cancels = 0;
    int stops = 0;
};

// One scripted answer of the catalog: what to return or throw, after how long,
// and an optional gate to wait on first.
template <typename T> struct Step {
    T value{};
    std::optional<QString> error; // thrown as OnlineError
    int delayMs = 0;
    std::shared_ptr<Gate> gate;
};

template <typename T> Step<T> answer(T value, std::shared_ptr<Gate> gate = {}, int delayMs = 0)
{
    Step<T> s;
    s.value = std::move(value);
    s.gate = std::move(gate);
    s.delayMs = delayMs;
    return s;
}

template <typename T> Step<T> failure(const QString &message, std::shared_ptr<Gate> gate = {}, int delayMs = 0)
{
    Step<T> s;
    s.error = message;
    s.gate = std::move(gate);
    s.delayMs = delayMs;
    return s;
}

class FakeCatalog final : public CatalogService {
public:
    QCoro::Task<QVector<Listing>> search(QString query, bool series) override
    {
        searches.append({query, series});
        const Step<QVector<Listing>> step = next(searchSteps);
        QCoro::Task<> waiting = wait(step);
        co_await waiting;
        if (step.error)
            throw OnlineError(*step.error);
        co_return step.value;
    }
    std::optional<Listing> best(const QVector<Listing> &listings, const Film &film) override
    {
        ++bestCalls;
        return bestAnswer ? bestAnswer(listings, film) : std::nullopt;
    }
    QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film) override
    {
        crossChecks.append(listings);
        const Step<std::optional<Listing>> step = next(crossSteps);
        QCoro::Task<> waiting = wait(step);
        co_await waiting;
        if (step.error)
            throw OnlineError(*step.error);
        co_return step.value;
    }
    QCoro::Task<> picture(Listing listing, bool wide) override
    {
        pictures.append({listing, wide});
        const Step<bool> step = next(pictureSteps);
        QCoro::Task<> waiting = wait(step);
        co_await waiting;
        if (step.error)
            throw OnlineError(*step.error);
    }

    // Answers in order; once used up, the last one repeats (or a default answer).
    std::deque<Step<QVector<Listing>>> searchSteps;
    std::deque<Step<std::optional<Listing>>> crossSteps;
    std::deque<Step<bool>> pictureSteps;
    std::function<std::optional<Listing>(const QVector<Listing> &, const Film &)> bestAnswer;

    QVector<std::pair<QString, bool>> searches;
    QVector<QVector<Listing>> crossChecks;
    QVector<std::pair<Listing, bool>> pictures;
    int bestCalls = 0;

private:
    template <typename T> static Step<T> next(std::deque<Step<T>> &steps)
    {
        if (steps.empty())
            return {};
        Step<T> s = steps.front();
        if (steps.size() > 1)
            steps.pop_front();
        return s;
    }
    template <typename T> static QCoro::Task<> wait(Step<T> step)
    {
        if (step.gate) {
            QFuture<void> opened = step.gate->future();
            co_await opened;
        }
        if (step.delayMs > 0) {
            QCoro::Task<> sleeping = QCoro::sleepFor(std::chrono::milliseconds(step.delayMs));
            co_await sleeping;
        }
    }
};

class FakeUpdates final : public UpdateService {
public:
    void whenIdle() override { ++calls; }
    int calls = 0;
};

class FakeOutput final : public OutputReader {
public:
    Output current() override { return value; }
    Output value;
};

class FakePicker final : public Picker {
public:
    // Answers at once with the next answer; an empty one (or none left) is a
    // cancelled panel, which drops `done` as the real one does.
    void pick(const PickRequest &request, std::function<void(QVector<Url>)> done) override
    {
        requests.append(request);
        if (hold) {
            held.push_back(std::move(done));
            return;
        }
        if (answers.empty())
            return;
        QVector<Url> a = answers.front();
        answers.pop_front();
        if (!a.isEmpty())
            done(std::move(a));
    }
    std::deque<QVector<Url>> answers;
    QVector<PickRequest> requests;
    // Keeps each panel open: the test answers through `held` later.
    bool hold = false;
    std::vector<std::function<void(QVector<Url>)>> held;
};

class FakePlayer final : public PlaybackControl {
public:
    explicit FakePlayer(Film f) : film_(std::move(f)) {}
    const Film &film() const override { return film_; }
    bool loaded() const override { return isLoaded; }
    double position() const override { return at; }
    double duration() const override { return length; }
    bool paused() const override { return isPaused; }
    void sync(double seconds) override { syncs.append(seconds); }
    void shutdown() override { ++shutdowns; }

    bool isLoaded = true;
    double at = 0;
    double length = 0;
    bool isPaused = false;
    QVector<double> syncs;
    int shutdowns = 0;

private:
    Film film_;
};

// A scan the test controls: each call blocks on the worker until released, and
// answers what the test set (or the real scan of the folder when nothing was set).
class ControlledScan {
public:
    std::optional<QVector<Film>> operator()(const Url &root)
    {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > 0; });
        --released_;
        auto it = answers_.find(root.string());
        if (it == answers_.end())
            return std::nullopt;
        return it->second;
    }
    void answer(const Url &root, std::optional<QVector<Film>> films)
    {
        std::lock_guard lock(mutex_);
        answers_[root.string()] = std::move(films);
    }
    void release(int n = 1)
    {
        std::lock_guard lock(mutex_);
        released_ += n;
        changed_.notify_all();
    }
    int calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<QString, std::optional<QVector<Film>>> answers_;
    int released_ = 0;
    int calls_ = 0;
};

// A library with fakes for every service and a clock the test moves.
struct Harness {
    std::shared_ptr<FakeDrive> drive = std::make_shared<FakeDrive>();
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
    std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    std::shared_ptr<double> clock = std::make_shared<double>(700000000.0);
    std::function<std::optional<QVector<Film>>(const Url &)> scan; // empty: the real scan
    // Replaces the library file (on the writer's thread); empty: the real atomic write.
    std::function<bool(const QString &, QByteArrayView, QString *)> writeFile;

    LibraryServices services() const
    {
        LibraryServices s;
        s.drive = drive;
        s.catalog = catalog;
        s.updates = updates;
        s.output = output;
        s.picker = picker;
        s.clock = [c = clock] { return *c; };
        s.scan = scan;
        s.writeFile = writeFile;
        s.tickTimer = false;
        return s;
    }
    std::unique_ptr<Library> make() const { return std::make_unique<Library>(services()); }
};

// Paths and records for fixtures.
inline QString libraryFile() { return testRoot() + QStringLiteral("/Library.json"); }

inline Url folderUrl(const QString &path) { return Url::fromPath(path, true); }

inline Film filmAt(const QString &path, std::optional<Url> source = std::nullopt)
{
    Film f;
    f.url = Url::fromPath(path);
    f.source = std::move(source);
    return f;
}

inline Film cloudFilm(const QString &name, const QString &fid, std::optional<QString> show = std::nullopt,
                      std::optional<int64_t> number = std::nullopt)
{
    Film f;
    f.url = *Url::parse(QStringLiteral("pelluquark://") + key(fid) + QLatin1Char('/') + percentEncodePath(name));
    f.source = Url::parse(QStringLiteral("pelluquark://folder/"));
    QMedia m;
    m.fid = fid;
    m.size = 1000;
    m.name = name;
    m.parent = QStringLiteral("folder");
    m.show = std::move(show);
    m.number = number;
    f.cloud = m;
    return f;
}

// A catalog for a fixture (designated initialisers would leave members unnamed).
inline CollectionData catalogOf(QVector<Film> titles, QVector<Url> roots = {},
                                std::optional<std::set<Url>> excluded = std::nullopt)
{
    CollectionData data;
    data.titles = std::move(titles);
    data.roots = std::move(roots);
    data.excluded = std::move(excluded);
    return data;
}

inline QVector<QString> ids(const QVector<Film> &films)
{
    QVector<QString> out;
    for (const Film &f : films)
        out.append(f.id());
    return out;
}
