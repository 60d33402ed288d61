/*
 * Builds a controller and a library that need each other, and replaces what would reach outside
 * the test. A test fills the fake, acts on the controller or library, calls settle() to let the
 * tasks run, then reads the recorded plays, picks and requests. To hold or distort one step, it
 * passes a tweak that wraps a seam with one of the coroutine helpers before the controller is
 * built. The controller is built first and the library second, and they are torn down in the
 * opposite order.
 */
#pragma once
// A drive controller over the loopback drive fake and a library of its own: the
// drive client is a real QService talking to FakeQuark, the pass codes live in an
// in-memory secret store, the login page's store is scripted, and the library's
// player is a stub that records what it was asked to play.
#include "cloud/CloudFakes.h"
#include "cloud/QJob.h"
#include "cloud/QPasscodes.h"
#include "drive/QDrive.h"
#include "fakes/FakeQuark.h"
#include "library/CatalogJson.h"
#include "library/Fakes.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace driverig {

// Answers a seam that must return a task with a text that is already known. The parameter is taken
// by value so that it lives in the coroutine's own frame.
inline QCoro::Task<QString> give(QString text) { co_return text; }

using ListCall = std::function<QCoro::Task<QVector<QItem>>(QString, QStop)>;
using SaveCall = std::function<QCoro::Task<QItem>(QItem, QLink, QString, QStop)>;

// The drive client's call, once the gate opens.
inline QCoro::Task<QVector<QItem>> gatedList(ListCall list, std::shared_ptr<Gate> gate, QString fid, QStop stop)
{
    // All parameters are values, so the suspended coroutine keeps its own copies even after the
    // lambda that started it has gone. The real call is made after the gate opens, by which time
    // `stop` may already be cancelled.
    QFuture<void> opened = gate->future();
    co_await opened;
    QCoro::Task<QVector<QItem>> listing = list(fid, stop);
    co_return co_await listing;
}
inline QCoro::Task<QItem> gatedSave(SaveCall save, std::shared_ptr<Gate> gate, QItem e, QLink l, QString p, QStop stop)
{
    QFuture<void> opened = gate->future();
    co_await opened;
    QCoro::Task<QItem> saving = save(e, l, p, stop);
    co_return co_await saving;
}
// A save that fails with `message` once the gate opens.
inline QCoro::Task<QItem> failedSave(std::shared_ptr<Gate> gate, QString message)
{
    QFuture<void> opened = gate->future();
    co_await opened;
    // The exception is kept in the task and reaches whoever awaits it, as an error from the real
    // save would.
    throw OnlineError(message);
}
// The real save, its answer one byte off the first time.
inline QCoro::Task<QItem> skewedSave(SaveCall save, int *saves, QItem e, QLink l, QString p, QStop stop)
{
    // The counter belongs to the test and must outlive the saves, because each call is a new
    // coroutine. With a 4096-byte film the first answer says 4097 and the second says 4096.
    QCoro::Task<QItem> saving = save(e, l, p, stop);
    QItem got = co_await saving;
    if (++*saves == 1)
        got.size += 1;
    co_return got;
}

// A login page store whose clear() waits for the test.
class GatedWebStore final : public QWebStore {
public:
    QCoro::Task<QVector<QWebCookie>> cookies() override { co_return jar; }
    QCoro::Task<> clear() override
    {
        // Counted before the wait, while `cleared` is set after it, so a test can tell a clear
        // that has begun from one that has ended.
        ++clears;
        if (gate) {
            QFuture<void> opened = gate->future();
            co_await opened;
        }
        jar.clear();
        cleared = true;
    }
    QVector<QWebCookie> jar = {{QStringLiteral("__puus"), QStringLiteral("p"), QStringLiteral(".quark.test"), {}}};
    // While this is null, clear() runs through without waiting.
    std::shared_ptr<Gate> gate;
    int clears = 0;
    bool cleared = false;
};

class StubPlayer final : public PlaybackControl {
public:
    explicit StubPlayer(Film film) : film_(std::move(film)) {}
    const Film &film() const override { return film_; }
    bool loaded() const override { return false; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    bool paused() const override { return false; }
    void sync(double) override {}
    void shutdown() override {}

private:
    Film film_;
};

// One call to the player factory. `initial` is null when the film was started without a download
// request.
struct Played {
    Url url;
    double resume = 0;
    std::shared_ptr<const DownloadRequest> initial;
};

inline FakeQuark::Entry file(const std::string &fid, const std::string &name, int64_t size, const std::string &token = "t")
{
    return {fid, name, size, false, token};
}
inline FakeQuark::Entry folder(const std::string &fid, const std::string &name)
{
    return {fid, name, 0, true, "t" + fid};
}
// A folder gets size 0 whatever size is passed, including the default of 100.
inline QItem item(const QString &fid, const QString &name, int64_t size = 100, bool dir = false)
{
    QItem i;
    i.fid = fid;
    i.file_name = name;
    i.size = dir ? 0 : size;
    i.dir = dir;
    return i;
}

// Members are built from top to bottom and destroyed in reverse, so `secrets` must stay above
// `service`, which is constructed from it, and both must outlive the controller.
struct Rig {
    Harness h;
    FakeQuark quark;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<GatedWebStore> web = std::make_shared<GatedWebStore>();
    QService service{QSessionStore{"test.session", secrets}};
    QString cookie = QStringLiteral("__puus=p");
    QStringList trashed;
    std::optional<QString> pickAnswer;
    QVector<std::pair<QString, QString>> picks;
    QVector<Played> played;
    std::unique_ptr<QDrive> drive;
    std::unique_ptr<Library> lib;

    explicit Rig(const std::function<void(QDriveSeams &)> &tweak = {}, const CollectionData &start = {})
    {
        // The collection has to be on disk before the library is built at the end of this
        // constructor. An empty start writes no file.
        if (!(start == CollectionData{}))
            writeFile(libraryFile(), encodeCollection(start));
        // Keeps saves that need several polls of the drive's task short.
        service.setPollInterval(10);
        await(service.authorize(cookie));
        QDriveSeams s = QDriveSeams::over(service);
        s.session = [this] { return give(cookie); };
        // Captures the shared pointer itself, so the seam keeps the store alive independently of
        // the rig.
        s.webStore = [w = web]() -> std::shared_ptr<QWebStore> { return w; };
        s.remember = [sec = secrets](const QLink &l) { QPasscodes::remember(l, *sec); };
        s.readPasscode = [sec = secrets](const QString &c) { return QPasscodes::read(c, *sec); };
        s.clearPasscodes = [sec = secrets] { QPasscodes::clear(*sec); };
        s.trash = [this](const QString &path) {
            const QString bin = scratchDir() + QStringLiteral("/Trash/files");
            QDir().mkpath(bin);
            const QString to = bin + u'/' + QFileInfo(path).fileName();
            // rename() does not overwrite: once Trash/files/b.mkv exists, trashing another b.mkv
            // throws.
            if (!QDir().rename(path, to))
                throw OnlineError(QStringLiteral("无法移到回收站"));
            // Runs the append on the application's thread. From another thread the call is queued,
            // so `trashed` changes only once events are processed.
            QMetaObject::invokeMethod(qApp, [this, path] { trashed.append(path); });
            return to;
        };
        // An unset pickAnswer comes back as nullopt, as if no folder had been chosen.
        s.pickFolder = [this](const QString &from, const QString &prompt) {
            picks.append({from, prompt});
            return pickAnswer;
        };
        // `lib` is still null here and is looked up on each call, so the controller must not ask
        // for the library while it is being constructed.
        s.library = [this]() -> Library & { return *lib; };
        // Runs after the defaults are in place, so a tweak can replace a seam or wrap it.
        if (tweak)
            tweak(s);
        drive = std::make_unique<QDrive>(s);
        LibraryServices ls = h.services();
        // An aliasing pointer with an empty owner: it points at the controller without owning it.
        // The unique_ptr stays the sole owner, and the library must be gone before the controller
        // is.
        ls.drive = std::shared_ptr<QDrive>(std::shared_ptr<void>(), drive.get());
        ls.makePlayer = [this](const Film &film, double, double resume,
                               std::shared_ptr<const DownloadRequest> initial) -> std::shared_ptr<PlaybackControl> {
            played.append({film.url, resume, std::move(initial)});
            return std::make_shared<StubPlayer>(film);
        };
        lib = std::make_unique<Library>(ls);
    }
    ~Rig()
    {
        // Let the tasks still under way end before their objects go.
        if (drive) {
            // cancel() ends the listing and stopWaiting() the preparation. The wait is bounded, so
            // a stuck task delays the teardown by a limited time instead of hanging it.
            drive->cancel();
            drive->stopWaiting();
            waitUntil([&] { return !drive->busy(); }, 5000);
            drive->shutdown();
        }
        // Delivers calls still queued, such as the append to `trashed`, while the rig they refer
        // to exists.
        QCoreApplication::processEvents();
        lib.reset();
        drive.reset();
    }

    // Waits until the runner and the preparation are idle.
    bool settle(int ms = 15000)
    {
        // Both conditions are needed, because a preparation can run while the runner is idle.
        // Returns false if either is still active when the time is up.
        return waitUntil([&] { return !drive->busy() && !drive->preparing(); }, ms);
    }
    QString shareText() const { return QStringLiteral("https://") + FakeQuark::web + QStringLiteral("/s/Share01"); }
    // The share opened with its pass code and listed.
    void openShare()
    {
        drive->setText(shareText());
        drive->setPassword(QStringLiteral("pw12"));
        drive->parse();
        // A failed ASSERT leaves this helper but not the calling test, which goes on with whatever
        // was listed.
        ASSERT_TRUE(settle());
        ASSERT_EQ(drive->notice(), QString());
    }
    const Film *film(const Url &url) const
    {
        // The pointer leads into the library's own list, so look the film up again after a change
        // instead of keeping it. It is null once the film has been removed.
        const auto i = lib->index(url);
        return i ? &lib->db().titles[*i] : nullptr;
    }
};

} // namespace driverig
