#include "drive/QJobs.h"

QJobs::QJobs(QObject *parent) : QObject(parent) {}

QJobs::~QJobs() { shutdown(); }

void QJobs::setRunner(Runner runner) { runner_ = std::move(runner); }
void QJobs::setNotice(Notice notice) { notice_ = std::move(notice); }
void QJobs::setFolderPicker(FolderPicker picker) { picker_ = std::move(picker); }
void QJobs::setTrash(Trash trash) { trash_ = std::move(trash); }
void QJobs::setMaker(Maker maker) { maker_ = std::move(maker); }

std::shared_ptr<QJob> QJobs::find(const QString &path) const
{
    const auto it = jobs_.find(path);
    return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<QJob> QJobs::job(const QMedia &media)
{
    const QString path = media.file().path();
    if (auto it = jobs_.find(path); it != jobs_.end()) {
        if (!(it->second->progress().complete() && !media.complete()))
            return it->second;
    }
    std::shared_ptr<QJob> made = maker_ ? maker_(media) : std::make_shared<QJob>(media);
    jobs_[path] = made;
    emit jobsChanged();
    return made;
}

std::shared_ptr<QJob> QJobs::start(const QMedia &media, bool playback, std::shared_ptr<const DownloadRequest> initial)
{
    std::shared_ptr<QJob> j = job(media);
    for (const auto &[path, other] : jobs_)
        if (other != j)
            other->pause();
    j->start(playback, std::move(initial));
    return j;
}

bool QJobs::pause(const QString &path)
{
    const std::shared_ptr<QJob> j = find(path);
    if (j)
        j->pause();
    return bool(j);
}

void QJobs::pauseAll()
{
    for (const auto &[path, j] : jobs_)
        j->pause();
}

QCoro::Task<> QJobs::forget(QMedia media)
{
    (void)media;
    co_return;
}

QCoro::Task<> QJobs::exportFile(QMedia media)
{
    (void)media;
    co_return;
}

QCoro::Task<> QJobs::copyOut(QString source, QString folder, QStop stop)
{
    (void)source, (void)folder, (void)stop;
    co_return;
}

void QJobs::shutdown(std::chrono::milliseconds bound)
{
    (void)bound;
    if (shutDown_)
        return;
    shutDown_ = true;
    pauseAll();
    jobs_.clear();
}

void QJobs::show(const QString &text)
{
    if (notice_)
        notice_(text);
    emit noticed(text);
}
