#include "player/CloudBridge.h"

#include "cloud/QJob.h"
#include "cloud/QStream.h"
#include "drive/QJobs.h"
#include "player/Playback.h"


namespace {

// The player's side of the registry: the film's job comes from the process's
// download registry (every other job paused), so the player and the download
// list see one job per local file.
class RegistryBridge final : public PlaybackCloud {
public:
    explicit RegistryBridge(QJobs &jobs) : jobs_(jobs) {}

    std::shared_ptr<QJob> start(const QMedia &media, bool playback,
                                const std::shared_ptr<const DownloadRequest> &initial) override
    {
        return jobs_.start(media, playback, initial);
    }

    bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &job) override
    {
        return ::registerQuark(handle, job);
    }

private:
    QJobs &jobs_;
};

} // namespace

void installCloudBridge(QJobs &jobs)
{
    static std::unique_ptr<RegistryBridge> bridge;
    setPlaybackCloud(nullptr);
    bridge = std::make_unique<RegistryBridge>(jobs);
    setPlaybackCloud(bridge.get());
    Playback::setJobReports({
        [](const QJob &job) { return job.progress().issue; },
        [](const QJob &job) { return job.readFailed(); },
        [](const QJob &job) { return job.progress(); },
    });
}
