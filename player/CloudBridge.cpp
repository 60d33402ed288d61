#include "player/CloudBridge.h"

#include "cloud/QJob.h"
#include "cloud/QStream.h"
#include "player/Playback.h"

#include <QMap>

#include <mutex>

namespace {

// Until the drive controller keeps its own registry, the player's bridge keeps
// one job per local file while something holds it, and runs one at a time.
class CloudJobs final : public PlaybackCloud {
public:
    std::shared_ptr<QJob> start(const QMedia &media, bool playback,
                                const std::shared_ptr<const DownloadRequest> &initial) override
    {
        const QString path = media.file().path();
        std::shared_ptr<QJob> job;
        {
            std::lock_guard guard(lock_);
            job = jobs_.value(path).lock();
            if (!job) {
                job = std::make_shared<QJob>(media);
                jobs_.insert(path, job);
            }
            for (auto it = jobs_.begin(); it != jobs_.end();) {
                const std::shared_ptr<QJob> other = it->lock();
                if (!other) {
                    it = jobs_.erase(it);
                    continue;
                }
                if (other != job)
                    other->pause();
                ++it;
            }
        }
        job->start(playback, initial);
        return job;
    }

    bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &job) override
    {
        return ::registerQuark(handle, job);
    }

private:
    std::mutex lock_;
    QMap<QString, std::weak_ptr<QJob>> jobs_;
};

} // namespace

void installCloudBridge()
{
    static CloudJobs jobs;
    setPlaybackCloud(&jobs);
    Playback::setJobReports({
        [](const QJob &job) { return job.progress().issue; },
        [](const QJob &job) { return job.readFailed(); },
        [](const QJob &job) { return job.progress(); },
    });
}
