// The drive controller: preparing a cloud film for play (saving a shared file, the download request, the login it may need).
#include "drive/QDrive.h"

#include "cloud/QHosts.h"
#include "cloud/QJob.h"
#include "drive/QJobs.h"
#include "library/Library.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace {

// Rethrowing is how the type behind an exception_ptr is tested; catching by const reference also
// matches classes derived from E. The pointer must not be null, since rethrowing a null one is
// undefined; runPreparation() asks only once an error is set.
template <class E> bool holds(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isCancelled(const std::exception_ptr &error) { return holds<QCancelled>(error); }
bool isLoginRequired(const std::exception_ptr &error) { return holds<QLoginRequired>(error); }

} // namespace

// One running save of a shared film into the own drive; every preparation of the
// film waits for the same result.
struct QDrive::Transfer {
    QStop stop;
    QPromise<QItem> promise;
    QFuture<QItem> future;
    // The promise is started and its future taken at once, so a preparation can wait on the result
    // while the save is still running.
    Transfer()
    {
        promise.start();
        future = promise.future();
    }
    void succeed(const QItem &item)
    {
        promise.addResult(item);
        promise.finish();
    }
    // The stored exception is rethrown at the `co_await saved` of each resolve() waiting on this
    // transfer.
    void fail(std::exception_ptr error)
    {
        promise.setException(std::move(error));
        promise.finish();
    }
};

// Preparing for play.

bool QDrive::needsRequest(const QMedia &media)
{
    // The order of the tests matters: a shared film must be saved into the own drive first,
    // whatever lies on disk. After that a complete file needs no request, and a registered job
    // needs one only while paused.
    if (media.share)
        return true;
    if (media.complete())
        return false;
    if (const std::shared_ptr<QJob> j = seams_.jobs->find(media.file().path()))
        return j->progress().paused;
    return true;
}

void QDrive::proceed(const Film &given, bool play, bool fromStart, std::shared_ptr<const DownloadRequest> initial)
{
    // A copy: callers may hand a film of the catalog, which playing changes.
    const Film film = given;
    if (!film.cloud)
        return;
    // A request handed in by runPreparation() skips this branch, so a film just prepared goes on
    // to play or download instead of being prepared again.
    if (!initial && needsRequest(*film.cloud)) {
        prepare(film, play, fromStart);
        return;
    }
    Library &lib = library();
    if (play) {
        if (mode_ == QMode::login)
            lib.navigate(Library::Destination::library);
        lib.setQueue({});
        lib.play(film.url, fromStart, std::move(initial));
        return;
    }
    start(*film.cloud, false, std::move(initial));
    setMode(QMode::downloads);
    lib.navigate(Library::Destination::cloud);
}

void QDrive::prepare(const Film &given, bool play, bool fromStart)
{
    const Film film = given; // `given` may be pending(), which stopWaiting() drops
    // stopWaiting(), except that `pending` goes straight to the new film: a film
    // prepared again (a confirmed login, a retry) never reads as no film at all
    // in between, which would take the login tab's page down and make a new one.
    if (preparation_)
        preparation_->cancel();
    preparation_.reset();
    ++preparationSerial_;
    setTransferError(QString());
    setNeedsLogin(false);
    setPending(film);
    playAfterSave_ = play;
    resumeAfterSave_ = fromStart;
    library().setInfo(std::nullopt);
    setPreparing(true);
    QStop stop;
    preparation_ = stop;
    // runPreparation() compares this number after its waits, so a run overtaken by a newer
    // prepare() leaves the newer state alone.
    const quint64 serial = ++preparationSerial_;
    // A QCoro task starts at once and runs to its first suspension inside this call, so the state
    // above has to be set beforehand. Dropping the returned task does not end the coroutine.
    runPreparation(film, play, fromStart, serial, stop);
}

QCoro::Task<> QDrive::runPreparation(Film film, bool play, bool fromStart, quint64 serial, QStop stop)
{
    if (stop.cancelled())
        co_return;
    QPointer<QDrive> self(this);
    std::exception_ptr error;
    Film ready;
    std::optional<DownloadRequest> request;
    try {
        QCoro::Task<Film> resolving = resolve(
            film, [this](QMedia media, QStop saving) { return saveShared(std::move(media), std::move(saving)); },
            stop);
        ready = co_await resolving;
        if (!self)
            co_return;
        if (stop.cancelled())
            throw QCancelled();
        if (!ready.cloud) {
            setPreparing(false);
            co_return;
        }
        // resolve() returns the film without a share, so the answer now depends on the local file
        // and its job, and `fid` names the file in the own drive.
        if (needsRequest(*ready.cloud)) {
            QCoro::Task<DownloadRequest> asking = seams_.request(ready.cloud->fid, stop);
            request = co_await asking;
        }
        if (!self)
            co_return;
        if (stop.cancelled())
            throw QCancelled();
    } catch (...) {
        error = std::current_exception();
    }
    // A cancelled or overtaken run ends silently here. A QCancelled that gets past this line
    // therefore came from resolve() or the save, not from this run's own stop.
    if (!self || stop.cancelled() || serial != preparationSerial_)
        co_return;
    if (error) {
        if (isCancelled(error)) {
            // The film left the library while it was prepared: nothing to report.
            stopWaiting();
            co_return;
        }
        const bool login = isLoginRequired(error);
        setNeedsLogin(login);
        if (login)
            setLoggedIn(false);
        setTransferError(describe(error));
        setPreparing(false);
        co_return;
    }
    // The film may have been removed while the download request was awaited, after resolve() last
    // looked.
    if (!library().index(ready.url)) {
        stopWaiting();
        co_return;
    }
    // An answered request shows that the login works; a film that needed none proves nothing, so
    // the flag stays as it was.
    if (request)
        setLoggedIn(true);
    setPending(std::nullopt);
    setPreparing(false);
    preparation_.reset();
    proceed(ready, play, fromStart, request ? std::make_shared<const DownloadRequest>(*request) : nullptr);
    if (self && !stop.cancelled())
        setPreparing(false);
}

// Returns the film as the catalog holds it now, not as it was passed in. Cancelling `waiting` ends
// only this wait: the save has its own stop and goes on for other preparations.
QCoro::Task<Film> QDrive::resolve(Film film, SaveFunction save, QStop waiting)
{
    QPointer<QDrive> self(this);
    Library &lib = library();
    std::optional<int> at = lib.index(film.url);
    if (!at)
        throw QCancelled();
    const Film current = lib.db().titles[*at];
    if (!current.cloud || !current.cloud->share)
        co_return current;
    const QString id = film.url.string();
    std::shared_ptr<Transfer> transfer = transfers_.value(id);
    if (!transfer) {
        transfer = std::make_shared<Transfer>();
        // Inserted before runSave(), which starts immediately and may finish without suspending;
        // its drop() must find the entry to remove.
        transfers_.insert(id, transfer);
        runSave(transfer, generation_, film, *current.cloud, std::move(save));
    }
    QFuture<QItem> saved = transfer->future;
    co_await saved;
    if (!self || waiting.cancelled())
        throw QCancelled();
    // Looked up again because the catalog can change during the wait, and the old position may
    // then belong to another film or to none.
    at = lib.index(film.url);
    if (!at)
        throw QCancelled();
    const Film after = lib.db().titles[*at];
    if (after.cloud && after.cloud->share)
        throw QCancelled();
    co_return after;
}

QCoro::Task<> QDrive::runSave(std::shared_ptr<Transfer> transfer, int64_t generation, Film film, QMedia media,
                              SaveFunction save)
{
    QPointer<QDrive> self(this);
    const QString id = film.url.string();
    auto drop = [&] {
        // Removes only this run's own entry. If a logout raises the generation from 4 to 5 and the
        // same film is then saved again, the old run, still holding 4, leaves the new transfer in
        // place.
        if (self && generation_ == generation && transfers_.value(id) == transfer)
            transfers_.remove(id);
    };
    QItem entry;
    try {
        QCoro::Task<QItem> saving = save(media, transfer->stop);
        entry = co_await saving;
    } catch (...) {
        drop();
        transfer->fail(std::current_exception());
        co_return;
    }
    // A save may still deliver an item after its stop was cancelled; the item is then ignored and
    // the catalog keeps the share.
    if (!self || transfer->stop.cancelled()) {
        drop();
        transfer->fail(std::make_exception_ptr(QCancelled()));
        co_return;
    }
    if (generation_ != generation) {
        transfer->fail(std::make_exception_ptr(QCancelled()));
        co_return;
    }
    // The saved entry must be a file with an id and exactly the expected size: for a film of 700
    // bytes, an entry of 699 is refused and the catalog stays unchanged.
    if (entry.dir || entry.size != media.size || entry.fid.isEmpty()) {
        drop();
        transfer->fail(std::make_exception_ptr(OnlineError(QStringLiteral("网盘文件信息不匹配，请重试。"))));
        co_return;
    }
    // The catalog is edited before succeed(), because resolve() ignores the delivered item and
    // rereads the film, treating a share still present as a cancellation.
    library().edit(film.url, [&entry](Film &f) {
        if (f.cloud) {
            f.cloud->fid = entry.fid;
            f.cloud->share.reset();
        }
    });
    drop();
    transfer->succeed(entry);
}

QCoro::Task<QItem> QDrive::saveShared(QMedia media, QStop stop)
{
    if (!media.share)
        throw QCancelled();
    const QString code = *media.share;
    QString pass;
    // A code in memory wins, even an empty one; otherwise the stored one is read, and having none
    // gives an empty password.
    if (const auto it = passcodes_.constFind(code); it != passcodes_.constEnd()) {
        pass = *it;
    } else {
        QPointer<QDrive> self(this);
        QCoro::Task<std::optional<QString>> reading = readPasscode(code);
        const std::optional<QString> stored = co_await reading;
        if (!self)
            throw QCancelled();
        pass = stored.value_or(QString());
    }
    const QLink link(QStringLiteral("https://") + QHosts::current().web + QStringLiteral("/s/") + code, pass);
    QItem entry;
    entry.fid = media.fid;
    entry.file_name = media.name;
    entry.size = media.size;
    QCoro::Task<QItem> saving = seams_.save(entry, link, media.parent, stop);
    co_return co_await saving;
}

// The pending film and its play and resume choices are kept, so runVerify() can prepare it again
// once the login is confirmed.
void QDrive::loginForPending()
{
    if (!pending_ || preparing_)
        return;
    cancel();
    setMode(QMode::login);
    setNotice(QString());
    setTransferError(QString());
    setNeedsLogin(false);
    library().navigate(Library::Destination::cloud);
}

void QDrive::retry()
{
    if (pending_) {
        const Film film = *pending_; // prepare() drops the pending film first
        prepare(film, playAfterSave_, resumeAfterSave_);
    }
}

// Clearing the map does not destroy a running transfer: its runSave() holds it too, and still has
// to finish the promise so that waiting preparations wake up.
void QDrive::stopSaves()
{
    for (const std::shared_ptr<Transfer> &t : std::as_const(transfers_))
        t->stop.cancel();
    transfers_.clear();
}
