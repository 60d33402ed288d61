/*
 * Controls the cloud page: user actions such as tab(), open() and parse() stop the running
 * operation, reset the page's fields and start the next one as a coroutine through work(). Fields
 * change through setters that signal only a real change, so the view follows the signals. Network,
 * cookies, passcodes, library and downloads are reached through the functions in seams_, where
 * completed() fills in what the creator left empty. The download registry calls back into the
 * controller through hooks set in the constructor and taken out in the destructor. Seams for the
 * shared instance must be set before the first call of shared().
 */
#include "drive/QDrive.h"

#include "cloud/QBrowser.h"
#include "cloud/QJob.h"
#include "drive/QJobs.h"
#include "cloud/QPasscodes.h"
#include "library/Library.h"
#include "platform/Json.h"

#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <mutex>

namespace {

// The modes that modeFromText() searches and allModes() hands out. A mode left out here would
// still have a text but could not be found from it.
const QVector<QMode> modes = {QMode::share, QMode::drive, QMode::downloads, QMode::login};

} // namespace

// The texts double as keys for modeFromText(), so each mode needs one of its own.
QString modeText(QMode mode)
{
    switch (mode) {
    case QMode::share:
        return QStringLiteral("分享链接");
    case QMode::drive:
        return QStringLiteral("我的网盘");
    case QMode::downloads:
        return QStringLiteral("下载管理");
    case QMode::login:
        return QStringLiteral("登录");
    }
    // Reached only by a value that is none of the cases above; it gives a null string.
    return {};
}

// Compares whole texts exactly: "下载管理" gives QMode::downloads, and the same text with a trailing
// space gives nothing.
std::optional<QMode> modeFromText(const QString &text)
{
    for (QMode m : modes)
        if (modeText(m) == text)
            return m;
    return std::nullopt;
}

const QVector<QMode> &allModes() { return modes; }

// The cast picks the overload for int; without it the call would choose this function again and
// recurse without end.
size_t qHash(QMode mode, size_t seed) { return ::qHash(int(mode), seed); }

// The functions hold a bare pointer to `service`, so it must outlive these seams and their copies.
// Only the five service calls are filled in; the rest stay empty for completed().
QDriveSeams QDriveSeams::over(QService &service)
{
    QDriveSeams s;
    QService *c = &service;
    s.list = [c](QString fid, QStop stop) { return c->list(std::move(fid), std::move(stop)); };
    s.share = [c](QLink link, QString parent, QStop stop) {
        return c->share(std::move(link), std::move(parent), std::move(stop));
    };
    s.save = [c](QItem entry, QLink link, QString parent, QStop stop) {
        return c->save(std::move(entry), std::move(link), std::move(parent), std::move(stop));
    };
    s.request = [c](QString fid, QStop stop) { return c->request(std::move(fid), std::move(stop)); };
    s.authorize = [c](QString cookie) { return c->authorize(std::move(cookie)); };
    return s;
}

QDriveSeams QDriveSeams::completed() const
{
    QDriveSeams s = *this;
    // The shared service is asked for only when one of its five calls is missing. Seams that bring
    // just `list` keep it and take the other four from the live service.
    if (!s.list || !s.share || !s.save || !s.request || !s.authorize) {
        const QDriveSeams live = over(QService::shared());
        if (!s.list)
            s.list = live.list;
        if (!s.share)
            s.share = live.share;
        if (!s.save)
            s.save = live.save;
        if (!s.request)
            s.request = live.request;
        if (!s.authorize)
            s.authorize = live.authorize;
    }
    if (!s.session)
        s.session = [] { return QBrowser::session(); };
    if (!s.webStore)
        s.webStore = [] { return QBrowser::store(); };
    if (!s.remember)
        s.remember = [](const QLink &link) { QPasscodes::remember(link); };
    if (!s.readPasscode)
        s.readPasscode = [](const QString &code) { return QPasscodes::read(code); };
    if (!s.clearPasscodes)
        s.clearPasscodes = [] { QPasscodes::clear(); };
    // Without a registry from the creator the controller gets one of its own, freed with the last
    // holder. shared() puts the common registry in before it gets here.
    if (!s.jobs)
        s.jobs = std::make_shared<QJobs>();
    if (!s.reveal)
        s.reveal = [](const Url &) {};
    // The library is looked up at each call, not while the seams are being completed.
    if (!s.library)
        s.library = []() -> Library & { return Library::shared(); };
    return s;
}

namespace {
// Guards the two variables below, which setSharedSeams() and the first shared() may touch from
// different threads.
std::mutex sharedMutex;
std::optional<QDriveSeams> sharedSeams;
bool sharedMade = false;
} // namespace

QDrive &QDrive::shared()
{
    // The initialiser runs once, even when threads race to it. The controller is never deleted, so
    // its destructor does not run at exit.
    static QDrive *drive = [] {
        QDriveSeams seams;
        {
            // Marking the instance as made and copying the seams is one step under the lock:
            // setSharedSeams() either comes before it and counts, or comes after it and returns
            // false.
            std::lock_guard guard(sharedMutex);
            sharedMade = true;
            if (sharedSeams)
                seams = *sharedSeams;
        }
        // A shared pointer with an empty owner: it points at the registry but counts no holds, so
        // dropping the last copy deletes nothing.
        if (!seams.jobs)
            seams.jobs = std::shared_ptr<QJobs>(std::shared_ptr<void>(), &QJobs::shared());
        return new QDrive(seams);
    }();
    return *drive;
}

// Owns nothing either, for callers that expect a shared pointer.
std::shared_ptr<QDrive> QDrive::sharedService() { return std::shared_ptr<QDrive>(std::shared_ptr<void>(), &shared()); }

bool QDrive::setSharedSeams(QDriveSeams seams)
{
    std::lock_guard guard(sharedMutex);
    if (sharedMade)
        return false;
    sharedSeams = std::move(seams);
    return true;
}

QDrive::QDrive(QDriveSeams seams, QObject *parent)
    : QObject(parent), seams_(seams.completed()), passcodePool_(std::make_unique<QThreadPool>())
{
    // With one thread, passcode work runs in the order it was queued, so a read queued after a
    // write of the same code comes after that write.
    passcodePool_->setMaxThreadCount(1);
    passcodePool_->setExpiryTimeout(2000);
    // The registry's file work runs as operations of this runner and reports in
    // this page's message line.
    QJobs &jobs = *seams_.jobs;
    jobs.setRunner([this](QJobs::Operation operation) { work(std::move(operation)); });
    jobs.setNotice([this](const QString &text) { setNotice(text); });
    if (seams_.pickFolder)
        jobs.setFolderPicker(seams_.pickFolder);
    if (seams_.trash)
        jobs.setTrash(seams_.trash);
    // Forgetting a film leaves a folder alone that another film of the catalog
    // (the same drive file under another name) still plays from.
    jobs.setSharedFolder([this](const QMedia &media, const QString &folder) {
        // Counts the catalog's own-drive films in `folder`, then takes off the one being
        // forgotten. With films A and B there, forgetting A gives 2 - 1 = 1, so the folder is
        // shared; with A alone, 1 - 1 = 0. Should A have left the catalog already, nothing is
        // taken off and B still counts as 1.
        int users = 0;
        bool self = false;
        for (const Film &f : library().db().titles) {
            if (!f.cloud || f.cloud->share)
                continue;
            // The folder is the path up to its last slash: "/d/x/film.mkv" lies in "/d/x".
            const QString file = f.cloud->file().path();
            if (QStringView(file).left(file.lastIndexOf(QLatin1Char('/'))) != folder)
                continue;
            ++users;
            // A flag, not a count: if two films hold equal media, only one is taken off and the
            // other still protects the folder.
            self = self || *f.cloud == media;
        }
        return users - (self ? 1 : 0) > 0;
    });
    jobsWatch_ = connect(&jobs, &QJobs::jobsChanged, this, [this] { notify(&QDrive::jobsChanged); });
}

QDrive::~QDrive()
{
    if (operation_)
        operation_->cancel();
    if (preparation_)
        preparation_->cancel();
    // Lets passcode writes that are already queued finish before the pool goes.
    passcodePool_->waitForDone();
    QObject::disconnect(catalogWatch_);
    QObject::disconnect(jobsWatch_);
    // The registry outlives this controller only when it is shared: it must not
    // call into a controller that is gone.
    seams_.jobs->setRunner({});
    seams_.jobs->setNotice({});
    seams_.jobs->setSharedFolder({});
}

Library &QDrive::library() const { return seams_.library(); }

void QDrive::notify(void (QDrive::*signal)())
{
    (this->*signal)();
    // Follows every field's own signal, so a listener of changed() alone misses none of them.
    emit changed();
}

template <typename T> void QDrive::assign(T &field, T value, void (QDrive::*signal)())
{
    // An equal value emits nothing, which also ends loops between a view and its field. The field
    // is written before the signal, so a slot that reads it back sees the new value.
    if (field == value)
        return;
    field = std::move(value);
    notify(signal);
}

// Fields.

void QDrive::setMode(QMode mode) { assign(mode_, mode, &QDrive::modeChanged); }
void QDrive::setText(QString text) { assign(text_, std::move(text), &QDrive::textChanged); }
void QDrive::setPassword(QString password) { assign(password_, std::move(password), &QDrive::passwordChanged); }
void QDrive::setNotice(QString notice) { assign(notice_, std::move(notice), &QDrive::noticeChanged); }
void QDrive::setSeries(QString series) { assign(series_, std::move(series), &QDrive::seriesChanged); }

void QDrive::setFilter(QString filter)
{
    // A real change of filter also drops the selection. Listeners of filterChanged still see the
    // old selection, because it is cleared after that signal.
    if (filter == filter_)
        return;
    filter_ = std::move(filter);
    notify(&QDrive::filterChanged);
    setSelection({});
    setEditingSeries(false);
}

void QDrive::setSelection(QSet<QString> selection)
{
    assign(selection_, std::move(selection), &QDrive::selectionChanged);
}
void QDrive::setEditingSeries(bool editing) { assign(editingSeries_, editing, &QDrive::editingSeriesChanged); }
void QDrive::setImported(QString imported) { assign(imported_, std::move(imported), &QDrive::importedChanged); }
void QDrive::setBusy(bool busy) { assign(busy_, busy, &QDrive::busyChanged); }
void QDrive::setLoggedIn(bool loggedIn) { assign(loggedIn_, loggedIn, &QDrive::loggedInChanged); }
void QDrive::setRows(QVector<QItem> rows) { assign(rows_, std::move(rows), &QDrive::rowsChanged); }
void QDrive::setPath(QVector<QItem> path) { assign(path_, std::move(path), &QDrive::pathChanged); }
void QDrive::setLink(std::optional<QLink> link) { assign(link_, std::move(link), &QDrive::linkChanged); }
void QDrive::setPending(std::optional<Film> film) { assign(pending_, std::move(film), &QDrive::pendingChanged); }
void QDrive::setPreparing(bool preparing) { assign(preparing_, preparing, &QDrive::preparingChanged); }
void QDrive::setNeedsLogin(bool needsLogin) { assign(needsLogin_, needsLogin, &QDrive::needsLoginChanged); }
void QDrive::setTransferError(QString error)
{
    assign(transferError_, std::move(error), &QDrive::transferErrorChanged);
}

void QDrive::setSigningOut(bool signingOut) { assign(signingOut_, signingOut, &QDrive::signingOutChanged); }

void QDrive::setModeForTesting(QMode mode) { setMode(mode); }
void QDrive::setImportedForTesting(QString imported) { setImported(std::move(imported)); }
void QDrive::setBusyForTesting(bool busy) { setBusy(busy); }
void QDrive::setLoggedInForTesting(bool loggedIn) { setLoggedIn(loggedIn); }
void QDrive::setRowsForTesting(QVector<QItem> rows) { setRows(std::move(rows)); }
void QDrive::setPathForTesting(QVector<QItem> path) { setPath(std::move(path)); }
void QDrive::setLinkForTesting(std::optional<QLink> link) { setLink(std::move(link)); }
void QDrive::setPendingForTesting(std::optional<Film> film) { setPending(std::move(film)); }
void QDrive::setPreparingForTesting(bool preparing) { setPreparing(preparing); }
void QDrive::setNeedsLoginForTesting(bool needsLogin) { setNeedsLogin(needsLogin); }
void QDrive::setTransferErrorForTesting(QString error) { setTransferError(std::move(error)); }

// An empty path stands for the top level, "0"; with the path A, B the parent is the fid of B.
QString QDrive::parent() const { return path_.isEmpty() ? QStringLiteral("0") : path_.last().fid; }

// The runner.

QString QDrive::describe(const std::exception_ptr &error)
{
    // Rethrows to sort the error by type, so `error` must not be null. An empty answer means there
    // is nothing to show, as after a cancellation.
    try {
        std::rethrow_exception(error);
    } catch (const QCancelled &) {
        return {};
    } catch (const QLoginRequired &e) {
        return e.message();
    } catch (const OnlineError &e) {
        return e.message();
    } catch (const JsonError &) {
        return QStringLiteral("网盘的回答无法读取，请稍后重试。");
    } catch (...) {
        return QStringLiteral("操作没有完成，请重试。");
    }
}

void QDrive::cancel()
{
    if (operation_)
        operation_->cancel();
    // The operation may take a while to notice its stop. Raising the number disowns it at once:
    // runWork() compares it before touching the notice or the busy flag.
    ++taskID_;
    setBusy(false);
}

void QDrive::work(Operation operation)
{
    cancel();
    // Since equal values are not signalled, clearing the notice first also lets the same failure
    // be announced again on a second try.
    setNotice(QString());
    setBusy(true);
    // Taken after cancel() has raised it. If this is 5 and newer work makes it 6, the end of
    // operation 5 leaves the busy flag of 6 alone.
    const quint64 id = taskID_;
    QStop stop;
    operation_ = stop;
    // The coroutine starts at once and runs up to its first real wait before this returns; it goes
    // on although the returned task is dropped.
    runWork(std::move(operation), id, stop);
}

QCoro::Task<> QDrive::runWork(Operation operation, quint64 id, QStop stop)
{
    // The controller may be deleted during the wait, so no member may be used after it until
    // `self` has been checked. `operation` is a parameter by value and so lives as long as this
    // coroutine, captures included.
    QPointer<QDrive> self(this);
    std::exception_ptr error;
    try {
        QCoro::Task<> running = operation(stop);
        co_await running;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // An error is shown only for the operation that is still current and was not stopped.
    if (error && taskID_ == id && !stop.cancelled()) {
        const QString message = describe(error);
        if (!message.isEmpty())
            setNotice(message);
    }
    if (taskID_ == id)
        setBusy(false);
}

void QDrive::stopWaiting()
{
    if (preparation_)
        preparation_->cancel();
    preparation_.reset();
    // A number noted by an earlier preparation no longer matches from here on.
    ++preparationSerial_;
    setPending(std::nullopt);
    setPreparing(false);
    setTransferError(QString());
    setNeedsLogin(false);
}

void QDrive::resetSelection()
{
    setFilter(QString());
    // setFilter() returns early when the filter is already empty, so the selection and the editing
    // flag are cleared here as well.
    setSelection({});
    setEditingSeries(false);
    setImported(QString());
}

// Tabs and the page.

void QDrive::tab(QMode mode)
{
    // Stops the running operation first, so it cannot report into the page that is being reset.
    cancel();
    resetSelection();
    setMode(mode);
    setRows({});
    setPath({});
    setLink(std::nullopt);
    setSeries(QString());
    setNotice(QString());
    // Dropping the pending film stops its preparation too: a preparation left
    // running would have no banner to report to.
    stopWaiting();
    // Only the drive tab loads something by itself: the last folder when logged in, otherwise an
    // empty path.
    if (mode == QMode::drive)
        browse(loggedIn_ ? lastFolder_ : QVector<QItem>());
}

void QDrive::openShare()
{
    stopWaiting();
    tab(QMode::share);
    // tab() leaves the typed text and password alone, so a fresh share page clears them itself.
    setText(QString());
    setPassword(QString());
    library().navigate(Library::Destination::cloud);
}

void QDrive::manage()
{
    stopWaiting();
    tab(QMode::downloads);
    library().navigate(Library::Destination::cloud);
}

void QDrive::open(const std::optional<QString> &link)
{
    stopWaiting();
    if (link) {
        setText(*link);
        // parse() reads both fields. A password typed for an earlier link must not be applied to
        // this one.
        setPassword(QString());
        // Set before parse(), which returns with just a notice when the link is bad; the share
        // page is then already there to show it.
        setMode(QMode::share);
        parse();
    } else {
        tab(QMode::drive);
    }
    library().navigate(Library::Destination::cloud);
}

void QDrive::parse()
{
    cancel();
    resetSelection();
    setRows({});
    setPath({});
    setLink(std::nullopt);
    stopWaiting();
    QLink link;
    try {
        // Bad text throws. The old rows and link are gone by then, so the message does not stand
        // beside another share's files.
        link = QLink(text_, password_);
    } catch (const OnlineError &e) {
        setNotice(e.message());
        return;
    }
    // The passcode is looked for in order: in the link as built, among those remembered in this
    // run, then in the store.
    if (!link.password.isEmpty()) {
        parsed(link);
        return;
    }
    const auto remembered = passcodes_.constFind(link.code);
    if (remembered != passcodes_.constEnd()) {
        // A code remembered in this run ends the search, even an empty one.
        link.password = *remembered;
        parsed(link);
        return;
    }
    // The keychain answers over D-Bus: asked on a worker, as an operation of the
    // runner, so the page shows it busy and anything newer supersedes it.
    const QString text = text_;
    // The text goes along as a copy, because the field may be edited while the store is being
    // asked.
    work([this, text, link](QStop stop) { return runParse(text, link, stop); });
}

QCoro::Task<> QDrive::runParse(QString text, QLink link, QStop stop)
{
    QPointer<QDrive> self(this);
    QCoro::Task<std::optional<QString>> reading = readPasscode(link.code);
    const std::optional<QString> stored = co_await reading;
    // After the wait the controller may be gone or newer work may have taken over; in both cases
    // the page is left as it is.
    if (!self || stop.cancelled())
        co_return;
    if (stored && !stored->isEmpty())
        link = QLink(text, *stored); // a failure goes to the notice
    setLink(link);
    setMode(QMode::share);
    // The page stayed usable during the wait, so a filter or selection made meanwhile is cleared
    // again.
    resetSelection();
    setRows({});
    setPath({});
    setSeries(QString());
    // The listing runs inside this operation, under the same stop. Starting it through work()
    // would cancel the very operation it belongs to.
    QCoro::Task<> listing = listShare({}, link, true, false, false, stop);
    co_await listing;
}

void QDrive::parsed(QLink link)
{
    // The way on when the passcode needs no lookup. The link is set before browse() is called for
    // its top level.
    setLink(std::move(link));
    setMode(QMode::share);
    browse({}, true);
}

QCoro::Task<std::optional<QString>> QDrive::readPasscode(QString code)
{
    // The worker gets its own copy of the function and the code, so it never touches the
    // controller from its thread.
    auto read = seams_.readPasscode;
    QFuture<std::optional<QString>> answer =
        QtConcurrent::run(passcodePool_.get(), [read, code] { return read(code); });
    co_return co_await answer;
}

void QDrive::rememberPasscode(const QLink &link)
{
    auto remember = seams_.remember;
    // Nobody waits for the result, and the main thread is not held up by the store.
    passcodePool_->start([remember, link] { remember(link); });
}

// The download registry.

QMap<QString, std::shared_ptr<QJob>> QDrive::jobs() const { return seams_.jobs->jobs(); }

std::shared_ptr<QJob> QDrive::job(const QMedia &media) { return seams_.jobs->job(media); }

std::shared_ptr<QJob> QDrive::start(const QMedia &media, bool playback, std::shared_ptr<const DownloadRequest> initial)
{
    return seams_.jobs->start(media, playback, std::move(initial));
}

bool QDrive::pauseJob(const QString &path) { return seams_.jobs->pause(path); }

void QDrive::forget(const QMedia &media) { seams_.jobs->forget(media); }

void QDrive::exportFile(const QMedia &media) { seams_.jobs->exportFile(media); }

// Goes through its own seam, not the registry, and does nothing when the creator gave none.
void QDrive::reveal(const QMedia &media) { seams_.reveal(media.file()); }

void QDrive::shutdown(int ms) { seams_.jobs->shutdown(std::chrono::milliseconds(ms)); }
