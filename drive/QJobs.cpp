#include "drive/QJobs.h"

#include "library/AppData.h"
#include "library/Catalog.h"
#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString kTrashFailed = QStringLiteral("无法将本机下载移至回收站，请检查下载文件夹的权限后重试。");
const QString kNotFinished = QStringLiteral("这部影片尚未下载完成，无法保存副本。");
const QString kCopyFailed = QStringLiteral("无法保存副本，请检查目标文件夹的权限和磁盘空间。");
const QString kFolderShared = QStringLiteral("片库中另一部影片仍在使用这份本机下载，未移至回收站。");

// The download folder of a local file: the part of the path before its name.
QString folderOfPath(const QString &path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }

// Forgetting and exporting wait for files and disks; they never run on the main
// thread, and never take the threads the library's scans or artwork need.
QThreadPool &filePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives as long as the process
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(5000);
        return p;
    }();
    return *pool;
}

QByteArray bytes(const QString &path) { return QFile::encodeName(path); }

QString trashFiles() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files/"); }

// Qt moves a folder on another disk into that disk's own trash (".Trash-<uid>" or
// ".Trash/<uid>" at its top); anywhere else is not a trash.
bool inTrash(const QString &moved)
{
    if (moved.startsWith(trashFiles()))
        return true;
    const QString uid = QString::number(::getuid());
    return moved.contains(QStringLiteral("/.Trash-") + uid + QStringLiteral("/files/"))
           || moved.contains(QStringLiteral("/.Trash/") + uid + QStringLiteral("/files/"));
}

QString moveToTrash(const QString &folder)
{
    // QFile::moveToTrash gives up when the home trash does not exist yet.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    QDir().mkpath(base + QStringLiteral("/files"));
    QDir().mkpath(base + QStringLiteral("/info"));
    QString moved;
    struct stat st;
    // Qt reports no reason; the result is checked: the folder left its place and
    // what it became lies in a Trash.
    if (!QFile::moveToTrash(folder, &moved) || !inTrash(QDir::cleanPath(moved))
        || ::lstat(bytes(moved).constData(), &st) != 0 || ::lstat(bytes(folder).constData(), &st) == 0)
        throw OnlineError(kTrashFailed);
    return moved;
}

// The folder of the record's own download (appData/Quark/<key>), when the local
// file really sits in it; none for anything else.
std::optional<QString> ownFolder(const QMedia &media)
{
    const QString expected = appData().path() + QStringLiteral("Quark/")
                             + key(media.fid + QLatin1Char('|') + QString::number(media.size));
    const QString folder = QFileInfo(media.file().path()).path();
    if (folder != expected)
        return std::nullopt;
    return folder;
}

// Off the main thread: waits until the job has let go of its files, then moves
// the folder. None on success.
std::optional<QString> release(std::shared_ptr<QJob> job, QMedia media, QJobs::Trash trash)
{
    if (job) {
        job->pauseAndWait();
        job.reset(); // the last holder closes the job's files here, off the main thread
    }
    const std::optional<QString> folder = ownFolder(media);
    if (!folder)
        return kTrashFailed;
    struct stat st;
    if (::lstat(bytes(*folder).constData(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt; // never downloaded: nothing to move
        return kTrashFailed;
    }
    if (!S_ISDIR(st.st_mode)) // a link or a file in its place is not ours to move
        return kTrashFailed;
    try {
        trash ? trash(*folder) : moveToTrash(*folder);
    } catch (const OnlineError &e) {
        return e.message().isEmpty() ? kTrashFailed : e.message();
    } catch (...) {
        return kTrashFailed;
    }
    return std::nullopt;
}

int renameNoReplace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // A file system without renameat2: a hard link fails on an existing name too.
    if (::link(from, to) != 0)
        return -1;
    ::unlink(from);
    return 0;
}

// The process's file mode mask, read without changing it: umask() would set it
// for every thread for a moment, and a file made meanwhile would be world-writable.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
    return 022;
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// One export under way, shared by its copying thread and the registry. The lock
// orders the temporary's removal by a quit against the copy's own rename.
struct QJobs::Copy {
    QStop stop; // the export's own: only quitting cancels it
    std::mutex lock;
    std::condition_variable ended;
    QByteArray temporary; // while it exists under its name
    bool abandoned = false; // the quit removed the temporary: never rename it
    bool finished = false;
};

namespace {

QByteArray exportName(const QString &folder, const QString &name)
{
    return bytes(folder + QStringLiteral("/.") + name + QStringLiteral(".tmp-XXXXXX"));
}

// Copies `source` into `folder` under `name`, all or nothing: a temporary beside
// the target, synced, then renamed without replacing; the folder synced last.
void copyInto(const QString &source, const QString &folder, const QString &name, int64_t size,
              const std::shared_ptr<QJobs::Copy> &copy, const QJobs::CopyStep &stepped)
{
    const auto finished = qScopeGuard([&copy] {
        std::lock_guard guard(copy->lock);
        copy->finished = true;
        copy->ended.notify_all();
    });
    const QStop &stop = copy->stop;
    if (stop.cancelled())
        throw QCancelled();
    // Exports killed with the process earlier left their temporaries here, and
    // nothing else ever would remove them: a copy that started before this
    // process cannot be at work any more.
    removeStaleTemporaries(folder, processStartTime());
    const QString target = folder + QLatin1Char('/') + name;
    struct stat st;
    if (::lstat(bytes(target).constData(), &st) == 0)
        throw OnlineError(QStringLiteral("“") + QFileInfo(folder).fileName() + QStringLiteral("”中已有名为“") + name
                          + QStringLiteral("”的项目，未保存副本。"));
    Fd in;
    in.fd = ::open(bytes(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != size)
        throw OnlineError(kNotFinished);
    Fd dir;
    dir.fd = ::open(bytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        throw OnlineError(kCopyFailed);
    QByteArray temp = exportName(folder, name);
    Fd out;
    {
        std::lock_guard guard(copy->lock);
        if (copy->abandoned)
            throw QCancelled();
        out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (out.fd < 0)
            throw OnlineError(kCopyFailed);
        copy->temporary = temp;
    }
    const auto cleanup = qScopeGuard([&] {
        std::lock_guard guard(copy->lock);
        if (!copy->temporary.isEmpty() && !copy->abandoned)
            ::unlink(temp.constData());
        copy->temporary.clear();
    });
    ::fchmod(out.fd, 0666 & ~currentUmask()); // mkostemp makes 0600; a copy for the user reads as theirs

    constexpr int64_t step = 8 << 20; // a cancel is seen within one step
    int64_t done = 0;
    bool plain = false;
    QByteArray buffer;
    while (done < size) {
        if (stop.cancelled())
            throw QCancelled();
        const size_t want = size_t(std::min(step, size - done));
        ssize_t n = -1;
        if (!plain) {
            loff_t from = done, to = done;
            n = ::copy_file_range(in.fd, &from, out.fd, &to, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                buffer.resize(1 << 20);
            }
        }
        if (plain) {
            const ssize_t r = ::pread(in.fd, buffer.data(), size_t(std::min<int64_t>(buffer.size(), size - done)), done);
            n = r;
            for (ssize_t w = 0; r > 0 && w < r;) {
                const ssize_t k = ::pwrite(out.fd, buffer.constData() + w, size_t(r - w), done + w);
                if (k < 0 && errno == EINTR)
                    continue;
                if (k <= 0) {
                    n = -1;
                    break;
                }
                w += k;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // an error, or the file shrank under us
            throw OnlineError(n == 0 ? kNotFinished : kCopyFailed);
        done += n;
        if (stepped)
            stepped(QFile::decodeName(temp), done);
    }
    if (::fsync(out.fd) != 0)
        throw OnlineError(kCopyFailed);
    {
        std::lock_guard guard(copy->lock);
        if (stop.cancelled() || copy->abandoned)
            throw QCancelled();
        if (renameNoReplace(temp.constData(), bytes(target).constData()) != 0) {
            if (errno == EEXIST)
                throw OnlineError(QStringLiteral("“") + QFileInfo(folder).fileName() + QStringLiteral("”中已有名为“")
                                  + name + QStringLiteral("”的项目，未保存副本。"));
            throw OnlineError(kCopyFailed);
        }
        copy->temporary.clear();
    }
    if (::fsync(dir.fd) != 0)
        throw OnlineError(kCopyFailed);
}

} // namespace

QJobs &QJobs::shared()
{
    static QJobs *jobs = new QJobs; // lives as long as the process; shut down at quit
    return *jobs;
}

QJobs::QJobs(QObject *parent) : QObject(parent)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
}

QJobs::~QJobs() { shutdown(); }

void QJobs::setRunner(Runner runner) { runner_ = std::move(runner); }
void QJobs::setNotice(Notice notice) { notice_ = std::move(notice); }
void QJobs::setFolderPicker(FolderPicker picker) { picker_ = std::move(picker); }
void QJobs::setTrash(Trash trash) { trash_ = std::move(trash); }
void QJobs::setMaker(Maker maker) { maker_ = std::move(maker); }
void QJobs::setSharedFolder(SharedFolder shared) { sharedFolder_ = std::move(shared); }
void QJobs::setCopyStepForTesting(CopyStep step) { step_ = std::move(step); }

std::shared_ptr<QJob> QJobs::find(const QString &path) const { return jobs_.value(path); }

std::shared_ptr<QJob> QJobs::job(const QMedia &media)
{
    const QString path = media.file().path();
    // The folder is named after the drive file alone: a film of the same file
    // under another name downloads into it too, so it takes the folder's job.
    std::shared_ptr<QJob> known = jobs_.value(path);
    if (!known)
        for (auto it = jobs_.cbegin(); it != jobs_.cend(); ++it)
            if (folderOfPath(it.key()) == folderOfPath(path)) {
                known = it.value();
                break;
            }
    if (known) {
        // A finished job whose file is gone (or has another size) would only
        // report the old completion: a fresh job downloads it again.
        if (!(known->progress().complete() && !known->media().complete())) {
            if (!jobs_.contains(path)) {
                jobs_.insert(path, known);
                emit jobsChanged();
            }
            return known;
        }
        if (running_ == known)
            running_.reset();
    }
    std::shared_ptr<QJob> made = maker_ ? maker_(media) : std::make_shared<QJob>(media);
    // Every film listed with the job it replaces takes the new one.
    if (known)
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (it.value() == known)
                it.value() = made;
    jobs_.insert(path, made);
    emit jobsChanged();
    return made;
}

std::shared_ptr<QJob> QJobs::start(const QMedia &media, bool playback, std::shared_ptr<const DownloadRequest> initial)
{
    std::shared_ptr<QJob> j = job(media);
    // Every job but the one started last was asked to pause when another took
    // its place (or has never run), so only that one needs asking again: a start
    // costs the same with 200 registered jobs as with two.
    if (running_ && running_ != j)
        running_->pause();
    running_ = j;
    j->start(playback, std::move(initial));
    return j;
}

bool QJobs::pause(const QString &path)
{
    const std::shared_ptr<QJob> j = find(path);
    if (!j)
        return false;
    j->pause();
    if (running_ == j)
        running_.reset();
    return true;
}

void QJobs::pauseAll()
{
    for (const std::shared_ptr<QJob> &j : std::as_const(jobs_))
        j->pause();
    running_.reset();
}

QCoro::Task<> QJobs::forget(QMedia media)
{
    const QPointer<QJobs> self(this);
    const QString path = media.file().path();
    std::shared_ptr<QJob> job = jobs_.take(path);
    // Another film of the catalog plays from the same folder: its file and its
    // job stay; only this film's entry goes.
    if (sharedFolder_ && sharedFolder_(media, folderOfPath(path))) {
        if (job)
            emit jobsChanged();
        show(kFolderShared);
        co_return;
    }
    // No film is left for the folder: entries of films gone from the catalog
    // that share the job go with it.
    if (job)
        for (auto it = jobs_.begin(); it != jobs_.end();)
            it = it.value() == job ? jobs_.erase(it) : std::next(it);
    if (job) {
        if (running_ == job)
            running_.reset();
        // A stream still reading it would wait for pieces that never come.
        job->discard();
        emit jobsChanged();
    }
    auto moved = QtConcurrent::run(&filePool(), release, std::move(job), media, trash_);
    const std::optional<QString> failure = co_await moved;
    if (self)
        self->show(failure.value_or(forgotten()));
}

QCoro::Task<> QJobs::exportFile(QMedia media)
{
    const QPointer<QJobs> self(this);
    QString start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // A panel asked to start in a folder that does not exist opens in the
    // program's working folder.
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    std::optional<QString> folder;
    if (picker_) {
        auto chosen = std::make_shared<QPromise<std::optional<QString>>>();
        chosen->start();
        QFuture<std::optional<QString>> answer = chosen->future();
        picker_(start, confirmExport(), [chosen](std::optional<QString> picked) {
            chosen->addResult(std::move(picked));
            chosen->finish();
        });
        folder = co_await answer;
    }
    if (!self || !folder || folder->isEmpty() || self->shutDown_)
        co_return;
    auto copy = std::make_shared<Copy>();
    copies_.push_back(copy);
    // The runner owns the operation's life; the returned task ends with it.
    auto ended = std::make_shared<QPromise<void>>();
    ended->start();
    QFuture<void> finished = ended->future();
    // The runner's stop is not the copy's: a newer operation, a tab or a page
    // left must not throw away a copy the user asked for.
    Operation operation = [self, media, folder = *folder, copy, step = step_, ended](QStop) -> QCoro::Task<> {
        return copyOperation(self, media, folder, copy, step, ended);
    };
    if (runner_)
        runner_(std::move(operation));
    else
        runAlone(std::move(operation));
    co_await finished;
}

QCoro::Task<> QJobs::copyOperation(QPointer<QJobs> self, QMedia media, QString folder, std::shared_ptr<Copy> copy,
                                   CopyStep step, std::shared_ptr<QPromise<void>> ended)
{
    const auto end = qScopeGuard([ended] { ended->finish(); });
    const QString source = media.file().path();
    const QString name = QFileInfo(source).fileName();
    QString failure;
    bool stopped = false;
    try {
        if (!media.complete())
            throw OnlineError(kNotFinished);
        auto copied = QtConcurrent::run(&filePool(), copyInto, source, folder, name, media.size, copy, step);
        co_await copied; // rethrows the worker's OnlineError or QCancelled
    } catch (const QCancelled &) {
        stopped = true;
    } catch (const OnlineError &e) {
        failure = e.message().isEmpty() ? kCopyFailed : e.message();
    } catch (...) {
        failure = kCopyFailed;
    }
    if (!self)
        co_return;
    std::erase(self->copies_, copy);
    if (stopped) // only quitting stops an export
        co_return;
    // Shown when the copy ends, even when another operation has started since.
    self->show(failure.isEmpty() ? saved(QFileInfo(folder).fileName()) : failure);
}

QCoro::Task<> QJobs::runAlone(Operation operation)
{
    const QPointer<QJobs> self(this);
    try {
        QCoro::Task<> running = operation(QStop());
        co_await running;
    } catch (const OnlineError &e) {
        if (self)
            self->show(e.message());
    } catch (const QCancelled &) {
    }
}

void QJobs::shutdown(std::chrono::milliseconds bound)
{
    if (shutDown_)
        return;
    shutDown_ = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Exports stop first: each removes its own temporary when it sees the stop.
    const std::vector<std::shared_ptr<Copy>> copies = std::move(copies_);
    copies_.clear();
    for (const std::shared_ptr<Copy> &c : copies)
        c->stop.cancel();
    const auto endCopies = qScopeGuard([&copies, deadline] {
        for (const std::shared_ptr<Copy> &c : copies) {
            std::unique_lock guard(c->lock);
            if (c->ended.wait_until(guard, deadline, [&] { return c->finished; }))
                continue;
            // Stuck in a slow write: its temporary goes now, and it never renames.
            c->abandoned = true;
            if (!c->temporary.isEmpty())
                ::unlink(c->temporary.constData());
            c->temporary.clear();
        }
    });
    std::vector<std::shared_ptr<QJob>> held;
    for (const std::shared_ptr<QJob> &j : std::as_const(jobs_))
        if (std::find(held.begin(), held.end(), j) == held.end()) {
            j->pause();
            held.push_back(j);
        }
    jobs_.clear();
    running_.reset();
    if (held.empty())
        return;
    // Each job's pause takes effect on its own strand and its release joins its
    // threads; all of it on a helper so a job stuck in a slow disk write delays
    // the quit by `bound` at most.
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    };
    auto wait = std::make_shared<Wait>();
    std::thread helper([held = std::move(held), wait]() mutable {
        for (const std::shared_ptr<QJob> &j : held)
            j->pauseAndWait();
        held.clear();
        std::lock_guard guard(wait->lock);
        wait->finished = true;
        wait->done.notify_all();
    });
    std::unique_lock guard(wait->lock);
    if (wait->done.wait_until(guard, deadline, [&] { return wait->finished; })) {
        guard.unlock();
        helper.join();
    } else {
        helper.detach(); // the process is ending; it must not wait for this
    }
}

void QJobs::show(const QString &text)
{
    if (notice_)
        notice_(text);
    emit noticed(text);
}
