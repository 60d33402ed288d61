#include "drive/QDrive.h"

#include "cloud/QBrowser.h"
#include "cloud/QHosts.h"
#include "cloud/QJob.h"
#include "drive/QJobs.h"
#include "cloud/QPasscodes.h"
#include "library/AppData.h"
#include "library/Library.h"
#include "platform/Json.h"
#include "platform/NaturalOrder.h"
#include "platform/Regex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <unistd.h>
#include <mutex>

namespace {

const QVector<QMode> modes = {QMode::share, QMode::drive, QMode::downloads, QMode::login};

// What an operation's failure shows: the drive client's and the library's
// messages as they are, nothing for a cancellation, one sentence otherwise.
QString describe(const std::exception_ptr &error)
{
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

// A share folder's entries. A listing that ended with only a part of the folder
// gives that part, and its message in `cut`.
QCoro::Task<QVector<QItem>> shareEntries(const QDriveSeams &seams, QLink link, QString parent, QStop stop, QString *cut)
{
    QCoro::Task<QVector<QItem>> listing = seams.share(std::move(link), std::move(parent), std::move(stop));
    try {
        co_return co_await listing;
    } catch (const QPartialListing &partial) {
        *cut = partial.message();
        co_return partial.items();
    }
}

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

// The last path component of a drive file name (names come from the peer).
QString lastComponent(const QString &name)
{
    QString n = name;
    while (n.endsWith(u'/'))
        n.chop(1);
    const qsizetype slash = n.lastIndexOf(u'/');
    return slash < 0 ? n : n.mid(slash + 1);
}

} // namespace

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
    return {};
}

std::optional<QMode> modeFromText(const QString &text)
{
    for (QMode m : modes)
        if (modeText(m) == text)
            return m;
    return std::nullopt;
}

const QVector<QMode> &allModes() { return modes; }

size_t qHash(QMode mode, size_t seed) { return ::qHash(int(mode), seed); }

// One running save of a shared film into the own drive; every preparation of the
// film waits for the same result.
struct QDrive::Transfer {
    QStop stop;
    QPromise<QItem> promise;
    QFuture<QItem> future;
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
    void fail(std::exception_ptr error)
    {
        promise.setException(std::move(error));
        promise.finish();
    }
};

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
    if (!s.jobs)
        s.jobs = std::make_shared<QJobs>();
    if (!s.reveal)
        s.reveal = [](const Url &) {};
    if (!s.library)
        s.library = []() -> Library & { return Library::shared(); };
    return s;
}

namespace {
std::mutex sharedMutex;
std::optional<QDriveSeams> sharedSeams;
bool sharedMade = false;
} // namespace

QDrive &QDrive::shared()
{
    static QDrive *drive = [] {
        QDriveSeams seams;
        {
            std::lock_guard guard(sharedMutex);
            sharedMade = true;
            if (sharedSeams)
                seams = *sharedSeams;
        }
        if (!seams.jobs)
            seams.jobs = std::shared_ptr<QJobs>(std::shared_ptr<void>(), &QJobs::shared());
        return new QDrive(seams);
    }();
    return *drive;
}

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
        int users = 0;
        bool self = false;
        for (const Film &f : library().db().titles) {
            if (!f.cloud || f.cloud->share)
                continue;
            const QString file = f.cloud->file().path();
            if (QStringView(file).left(file.lastIndexOf(QLatin1Char('/'))) != folder)
                continue;
            ++users;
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
    emit changed();
}

template <typename T> void QDrive::assign(T &field, T value, void (QDrive::*signal)())
{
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

QString QDrive::parent() const { return path_.isEmpty() ? QStringLiteral("0") : path_.last().fid; }

// The runner.

void QDrive::cancel()
{
    if (operation_)
        operation_->cancel();
    ++taskID_;
    setBusy(false);
}

void QDrive::work(Operation operation)
{
    cancel();
    setNotice(QString());
    setBusy(true);
    const quint64 id = taskID_;
    QStop stop;
    operation_ = stop;
    runWork(std::move(operation), id, stop);
}

QCoro::Task<> QDrive::runWork(Operation operation, quint64 id, QStop stop)
{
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
    ++preparationSerial_;
    setPending(std::nullopt);
    setPreparing(false);
    setTransferError(QString());
    setNeedsLogin(false);
}

void QDrive::resetSelection()
{
    setFilter(QString());
    setSelection({});
    setEditingSeries(false);
    setImported(QString());
}

// Tabs and the page.

void QDrive::tab(QMode mode)
{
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
    if (mode == QMode::drive)
        browse(loggedIn_ ? lastFolder_ : QVector<QItem>());
}

void QDrive::openShare()
{
    stopWaiting();
    tab(QMode::share);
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
        setPassword(QString());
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
        link = QLink(text_, password_);
    } catch (const OnlineError &e) {
        setNotice(e.message());
        return;
    }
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
    work([this, text, link](QStop stop) { return runParse(text, link, stop); });
}

QCoro::Task<> QDrive::runParse(QString text, QLink link, QStop stop)
{
    QPointer<QDrive> self(this);
    QCoro::Task<std::optional<QString>> reading = readPasscode(link.code);
    const std::optional<QString> stored = co_await reading;
    if (!self || stop.cancelled())
        co_return;
    if (stored && !stored->isEmpty())
        link = QLink(text, *stored); // a failure goes to the notice
    setLink(link);
    setMode(QMode::share);
    resetSelection();
    setRows({});
    setPath({});
    setSeries(QString());
    QCoro::Task<> listing = listShare({}, link, true, false, false, stop);
    co_await listing;
}

void QDrive::parsed(QLink link)
{
    setLink(std::move(link));
    setMode(QMode::share);
    browse({}, true);
}

QCoro::Task<std::optional<QString>> QDrive::readPasscode(QString code)
{
    auto read = seams_.readPasscode;
    QFuture<std::optional<QString>> answer =
        QtConcurrent::run(passcodePool_.get(), [read, code] { return read(code); });
    co_return co_await answer;
}

void QDrive::rememberPasscode(const QLink &link)
{
    auto remember = seams_.remember;
    passcodePool_->start([remember, link] { remember(link); });
}

// Browsing.

QVector<QItem> QDrive::ordered(QVector<QItem> entries)
{
    struct Keyed {
        bool dir;
        QCollatorSortKey key;
        qsizetype at;
    };
    // Collation keys are the cost: a large folder makes them in parts on the
    // global pool (the sort itself runs on the caller's thread, never in that pool).
    constexpr qsizetype part = 2048;
    std::vector<qsizetype> starts;
    for (qsizetype i = 0; i < entries.size(); i += part)
        starts.push_back(i);
    // Read only through a const reference: a non-const [] from several threads
    // would detach the shared list under their feet.
    const QVector<QItem> &all = entries;
    auto make = [&all](qsizetype from) {
        std::vector<Keyed> out;
        const qsizetype to = std::min(from + part, all.size());
        out.reserve(size_t(to - from));
        for (qsizetype i = from; i < to; ++i)
            out.push_back({all[i].dir, naturalSortKey(all[i].file_name), i});
        return out;
    };
    std::vector<std::vector<Keyed>> parts;
    if (starts.size() > 1 && !QThreadPool::globalInstance()->contains(QThread::currentThread()))
        parts = QtConcurrent::blockingMapped<std::vector<std::vector<Keyed>>>(starts, make);
    else
        for (qsizetype from : starts)
            parts.push_back(make(from));
    std::vector<Keyed> keys;
    keys.reserve(size_t(entries.size()));
    for (std::vector<Keyed> &p : parts)
        for (Keyed &k : p)
            keys.push_back(std::move(k));
    std::stable_sort(keys.begin(), keys.end(), [](const Keyed &a, const Keyed &b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.key.compare(b.key) < 0;
    });
    QVector<QItem> out;
    out.reserve(entries.size());
    for (const Keyed &k : keys)
        out.append(std::move(entries[k.at]));
    return out;
}

// A large folder (100,000 entries) takes long to collate: sorted on a worker.
QCoro::Task<QVector<QItem>> QDrive::sortedOffThread(QVector<QItem> entries)
{
    if (entries.size() < 2000)
        co_return ordered(std::move(entries));
    // A pool of its own: the collation keys are made on the global pool.
    static QThreadPool sorter;
    QFuture<QVector<QItem>> sorting = QtConcurrent::run(&sorter, [entries = std::move(entries)]() mutable {
        return ordered(std::move(entries));
    });
    co_return co_await sorting;
}

void QDrive::browse(QVector<QItem> folders, bool descend, bool selectFolder, bool asSeries)
{
    const bool shared = mode_ == QMode::share;
    if (shared && !link_)
        return;
    resetSelection();
    setRows({});
    setPath(folders);
    setSeries(QString());
    if (shared) {
        const QLink link = *link_;
        work([this, folders, link, descend, selectFolder, asSeries](QStop stop) {
            return listShare(folders, link, descend, selectFolder, asSeries, stop);
        });
    } else {
        work([this, folders, selectFolder, asSeries](QStop stop) {
            return listOwn(folders, selectFolder, asSeries, stop);
        });
    }
}

QCoro::Task<> QDrive::listShare(QVector<QItem> folders, QLink link, bool descend, bool selectFolder, bool asSeries,
                                QStop stop)
{
    QPointer<QDrive> self(this);
    const QString top = folders.isEmpty() ? QStringLiteral("0") : folders.last().fid;
    // A folder listed only in part shows what was listed, and says so.
    QString cut;
    QCoro::Task<QVector<QItem>> first = shareEntries(seams_, link, top, stop, &cut);
    QVector<QItem> entries = co_await first;
    while (self && descend && cut.isEmpty() && entries.size() == 1 && entries.first().dir && folders.size() <= 5) {
        folders.append(entries.first());
        QCoro::Task<QVector<QItem>> next = shareEntries(seams_, link, folders.last().fid, stop, &cut);
        entries = co_await next;
    }
    if (!self || stop.cancelled())
        co_return;
    QCoro::Task<QVector<QItem>> sorting = sortedOffThread(std::move(entries));
    QVector<QItem> rows = co_await sorting;
    if (!self || stop.cancelled())
        co_return;
    passcodes_.insert(link.code, link.password);
    setPath(folders);
    setRows(std::move(rows));
    listed(selectFolder, asSeries);
    if (!cut.isEmpty())
        setNotice(cut);
}

QCoro::Task<> QDrive::listOwn(QVector<QItem> folders, bool selectFolder, bool asSeries, QStop stop)
{
    QPointer<QDrive> self(this);
    const QString top = folders.isEmpty() ? QStringLiteral("0") : folders.last().fid;
    QVector<QItem> entries;
    try {
        QCoro::Task<QVector<QItem>> listing = seams_.list(top, stop);
        entries = co_await listing;
    } catch (const QLoginRequired &) {
        if (self && !stop.cancelled()) {
            setLoggedIn(false);
            setMode(QMode::login);
        }
        throw;
    }
    if (!self)
        co_return;
    setLoggedIn(true);
    if (stop.cancelled())
        co_return;
    QCoro::Task<QVector<QItem>> sorting = sortedOffThread(std::move(entries));
    QVector<QItem> rows = co_await sorting;
    if (!self || stop.cancelled())
        co_return;
    lastFolder_ = folders;
    setPath(folders);
    setRows(std::move(rows));
    listed(selectFolder, asSeries);
}

void QDrive::listed(bool selectFolder, bool asSeries)
{
    const QVector<QItem> v = videos();
    if (v.size() > 1)
        setSeries(suggestedTitle());
    if (selectFolder) {
        QSet<QString> all;
        for (const QItem &e : v)
            all.insert(e.fid);
        setSelection(all);
        setEditingSeries(asSeries && !all.isEmpty());
        if (all.isEmpty())
            setNotice(QStringLiteral("当前文件夹没有视频，请打开子文件夹。"));
    }
}

QString QDrive::suggestedTitle() const
{
    const QVector<QItem> v = videos();
    if (!v.isEmpty()) {
        if (const std::optional<Episode> part = film(v.first()).part())
            return part->show;
    }
    static const Regex season(QStringLiteral("(?i)^(?:season *|s|第)\\d+季?$|^\\d+[-—~至]\\d+$"));
    for (qsizetype i = path_.size() - 1; i >= 0; --i) {
        if (!season.contains(path_[i].file_name))
            return path_[i].file_name;
    }
    return {};
}

// Login and logout.

void QDrive::verifyLogin()
{
    work([this](QStop stop) { return runVerify(stop); });
}

QCoro::Task<> QDrive::runVerify(QStop stop)
{
    QPointer<QDrive> self(this);
    QCoro::Task<QString> harvesting = seams_.session();
    const QString cookie = co_await harvesting;
    if (!self)
        co_return;
    if (cookie.isEmpty())
        throw OnlineError(QStringLiteral("请在夸克页面完成登录后再点确认。"));
    QCoro::Task<> authorizing = seams_.authorize(cookie);
    co_await authorizing;
    if (!self)
        co_return;
    if (!pending_) {
        QCoro::Task<QVector<QItem>> listing = seams_.list(QStringLiteral("0"), stop);
        QVector<QItem> entries = co_await listing;
        if (!self || stop.cancelled())
            co_return;
        QCoro::Task<QVector<QItem>> sorting = sortedOffThread(std::move(entries));
        QVector<QItem> rows = co_await sorting;
        if (!self || stop.cancelled())
            co_return;
        resetSelection();
        lastFolder_.clear();
        setLoggedIn(true);
        setMode(QMode::drive);
        setRows(std::move(rows));
        setPath({});
        setLink(std::nullopt);
        setSeries(suggestedTitle());
        co_return;
    }
    if (stop.cancelled())
        co_return;
    // A copy: prepare() first drops the pending film it is handed.
    const Film film = *pending_;
    prepare(film, playAfterSave_, resumeAfterSave_);
}

void QDrive::logout()
{
    cancel();
    stopWaiting();
    ++generation_;
    for (const std::shared_ptr<Transfer> &t : std::as_const(transfers_))
        t->stop.cancel();
    transfers_.clear();
    seams_.jobs->pauseAll();
    resetSelection();
    lastFolder_.clear();
    auto clear = seams_.clearPasscodes;
    QFuture<void> cleared = QtConcurrent::run(passcodePool_.get(), [clear] { clear(); });
    setRows({});
    setPath({});
    passcodes_.clear();
    setText(QString());
    setPassword(QString());
    setPending(std::nullopt);
    setLink(std::nullopt);
    setLoggedIn(false);
    // Before the tab changes: the login tab must not offer a page whose storage
    // is about to be removed under it.
    const quint64 serial = ++logoutSerial_;
    setSigningOut(true);
    setMode(QMode::login);
    work([this, cleared, serial](QStop) { return runLogout(cleared, serial); });
}

QCoro::Task<> QDrive::runLogout(QFuture<void> cleared, quint64 serial)
{
    QPointer<QDrive> self(this);
    std::exception_ptr error;
    try {
        QCoro::Task<> dropping = seams_.authorize(QString());
        co_await dropping;
        if (!self)
            co_return;
        if (std::shared_ptr<QWebStore> store = seams_.webStore()) {
            QCoro::Task<> clearing = store->clear();
            co_await clearing;
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await cleared;
    if (!self)
        co_return;
    if (serial == logoutSerial_)
        setSigningOut(false);
    // Said whether or not a newer operation took the runner since, like the
    // outcome it reports: the notice comes once nothing of the login is left (the
    // web data and the pass codes are gone), or says what was left behind.
    if (!error) {
        setNotice(QStringLiteral("已退出。已下载的影片仍保存在本机。"));
        co_return;
    }
    const QString message = describe(error);
    if (!message.isEmpty())
        setNotice(message);
}

// Cloud films.

Url QDrive::streamUrl(const QString &prefix, const QItem &entry)
{
    const QString digest = key(prefix + u'|' + entry.fid + u'|' + QString::number(entry.size));
    const Url host = *Url::parse(QStringLiteral("pelluquark://") + digest + u'/');
    return host.appending(lastComponent(entry.file_name));
}

Url QDrive::folderUrl(const QString &prefix, const QString &parent)
{
    return *Url::parse(QStringLiteral("pelluquark://folder-") + key(prefix + parent) + u'/');
}

void QDrive::indexCatalog() const
{
    Library &lib = library();
    if (!catalogWatch_)
        catalogWatch_ = connect(&lib, &Library::dbChanged, this, [this] { indexed_ = false; });
    if (indexed_)
        return;
    byUrl_.clear();
    byFile_.clear();
    const QVector<Film> &titles = std::as_const(lib).db().titles;
    byUrl_.reserve(titles.size());
    for (int i = 0; i < titles.size(); ++i) {
        const Film &f = titles[i];
        if (!byUrl_.contains(f.url.string()))
            byUrl_.insert(f.url.string(), i);
        if (f.cloud && !f.cloud->share) {
            const QPair<QString, int64_t> k(f.cloud->fid, f.cloud->size);
            if (!byFile_.contains(k))
                byFile_.insert(k, i);
        }
    }
    indexed_ = true;
    indexedCount_ = titles.size();
}

Film QDrive::film(const QItem &entry) const
{
    QMedia m;
    m.fid = entry.fid;
    m.size = entry.size;
    m.name = entry.file_name;
    if (mode_ == QMode::share && link_)
        m.share = link_->code;
    m.parent = parent();
    const QString prefix = m.share.value_or(QStringLiteral("own"));

    Film f;
    f.url = streamUrl(prefix, entry);
    // Every row of a folder has the same folder URL: made once.
    if (folderKey_ != prefix + u'|' + m.parent) {
        folderKey_ = prefix + u'|' + m.parent;
        folderUrl_ = folderUrl(prefix, m.parent);
    }
    f.source = folderUrl_;
    f.added = dateNow();
    f.cloud = m;

    const QVector<Film> &titles = std::as_const(library()).db().titles;
    auto matches = [&](int i) {
        if (i < 0 || i >= titles.size())
            return false;
        const Film &c = titles[i];
        if (c.url == f.url)
            return true;
        return !m.share && c.cloud && !c.cloud->share && c.cloud->fid == m.fid && c.cloud->size == m.size;
    };
    // The index follows the catalog's change signal; a change that came without
    // one (a film appended by a playback checkpoint) is caught by the count and by
    // checking what the index points at.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (indexedCount_ != titles.size())
            indexed_ = false;
        indexCatalog();
        int found = -1;
        if (const auto it = byUrl_.constFind(f.url.string()); it != byUrl_.constEnd())
            found = *it;
        if (!m.share) {
            if (const auto it = byFile_.constFind({m.fid, m.size}); it != byFile_.constEnd())
                found = found < 0 ? *it : std::min(found, *it);
        }
        if (found < 0)
            return f;
        if (matches(found))
            return titles[found];
        indexed_ = false;
    }
    return f;
}

QVector<QItem> QDrive::videos() const
{
    QVector<QItem> out;
    for (const QItem &e : rows_)
        if (e.video())
            out.append(e);
    return out;
}

QVector<QItem> QDrive::visibleRows() const
{
    if (filter_.isEmpty())
        return rows_;
    QVector<QItem> out;
    for (const QItem &e : rows_)
        if (e.file_name.contains(filter_, Qt::CaseInsensitive))
            out.append(e);
    return out;
}

QVector<QItem> QDrive::chosen() const
{
    QVector<QItem> out;
    for (const QItem &e : visibleRows())
        if (e.video() && selection_.contains(e.fid))
            out.append(e);
    return out;
}

void QDrive::toggleAll()
{
    QSet<QString> visible;
    for (const QItem &e : visibleRows())
        if (e.video())
            visible.insert(e.fid);
    setSelection(selection_ == visible ? QSet<QString>() : visible);
    setEditingSeries(false);
    setImported(QString());
}

void QDrive::toggle(const QItem &entry)
{
    if (!entry.video())
        return;
    QSet<QString> s = selection_;
    if (!s.remove(entry.fid))
        s.insert(entry.fid);
    setSelection(s);
    if (selection_.isEmpty())
        setEditingSeries(false);
    setImported(QString());
}

void QDrive::applySeries()
{
    const QString title = series_.trimmed();
    const QVector<QItem> c = chosen();
    if (c.isEmpty() || title.isEmpty())
        return;
    if (mode_ == QMode::share && link_)
        rememberPasscode(*link_);
    QVector<Film> films;
    for (const QItem &e : c)
        films.append(film(e));
    library().importItems(films, title, false);
    setSelection({});
    setEditingSeries(false);
    setImported(QStringLiteral("已加入「") + title + QStringLiteral("」 · ") + QString::number(c.size())
                + QStringLiteral(" 集"));
}

void QDrive::importMovies(const QVector<QItem> &entries)
{
    Library &lib = library();
    QVector<Film> fresh;
    for (const QItem &e : entries) {
        if (!e.video())
            continue;
        Film f = film(e);
        if (!lib.index(f.url))
            fresh.append(std::move(f));
    }
    if (!fresh.isEmpty()) {
        if (mode_ == QMode::share && link_)
            rememberPasscode(*link_);
        lib.importItems(fresh, std::nullopt, true);
    }
    setSelection({});
    setEditingSeries(false);
    setImported(fresh.isEmpty() ? QStringLiteral("所选影片已在片库")
                                : QStringLiteral("已加入片库 · ") + QString::number(fresh.size())
                                      + QStringLiteral(" 部影片"));
}

void QDrive::importOne(const QItem &entry) { importMovies({entry}); }

void QDrive::select(const QItem &entry, bool play)
{
    if (mode_ == QMode::share && link_)
        rememberPasscode(*link_);
    const Film f = film(entry);
    Library &lib = library();
    if (!lib.index(f.url))
        lib.importItems({f}, std::nullopt, true);
    proceed(f, play, false);
}

// Preparing for play.

bool QDrive::needsRequest(const QMedia &media)
{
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
    const quint64 serial = ++preparationSerial_;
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
    if (!library().index(ready.url)) {
        stopWaiting();
        co_return;
    }
    if (request)
        setLoggedIn(true);
    setPending(std::nullopt);
    setPreparing(false);
    preparation_.reset();
    proceed(ready, play, fromStart, request ? std::make_shared<const DownloadRequest>(*request) : nullptr);
    if (self && !stop.cancelled())
        setPreparing(false);
}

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
        transfers_.insert(id, transfer);
        runSave(transfer, generation_, film, *current.cloud, std::move(save));
    }
    QFuture<QItem> saved = transfer->future;
    co_await saved;
    if (!self || waiting.cancelled())
        throw QCancelled();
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
    if (!self || transfer->stop.cancelled()) {
        drop();
        transfer->fail(std::make_exception_ptr(QCancelled()));
        co_return;
    }
    if (generation_ != generation) {
        transfer->fail(std::make_exception_ptr(QCancelled()));
        co_return;
    }
    if (entry.dir || entry.size != media.size || entry.fid.isEmpty()) {
        drop();
        transfer->fail(std::make_exception_ptr(OnlineError(QStringLiteral("网盘文件信息不匹配，请重试。"))));
        co_return;
    }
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

void QDrive::reveal(const QMedia &media) { seams_.reveal(media.file()); }

void QDrive::shutdown(int ms) { seams_.jobs->shutdown(std::chrono::milliseconds(ms)); }
