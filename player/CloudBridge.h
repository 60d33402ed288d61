#pragma once
// The two calls the player makes into the cloud side for a film whose download is
// not complete: the drive controller's start of the film's download job, and the
// registration of the "pelluquark" stream protocol on the player's libmpv handle.
// installCloudBridge() puts the transfer engine behind these; without it a
// stand-in refuses both, so such a film fails to start cleanly (no player).
#include "library/QMedia.h"

#include <memory>

struct mpv_handle;
class QJob;             // one download job of the transfer engine
class QJobs;            // the registry of download jobs
struct DownloadRequest; // a prepared download request, handed on unchanged

class PlaybackCloud {
public:
    virtual ~PlaybackCloud() = default;
    // The job that downloads `media`, started (every other job paused). Null when
    // there is none to be had.
    virtual std::shared_ptr<QJob> start(const QMedia &media, bool playback,
                                        const std::shared_ptr<const DownloadRequest> &initial) = 0;
    // Serves the "pelluquark" URLs of `handle` from `job`. False leaves the handle
    // without the protocol.
    virtual bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &job) = 0;
};

// The bridge in use (main thread). Null restores the stand-in.
PlaybackCloud &playbackCloud();
void setPlaybackCloud(PlaybackCloud *bridge);

// Puts the transfer engine behind the bridge: the film's job from the download
// registry `jobs` (one per local file, one running at a time), the "pelluquark"
// protocol, and the job's issue, failed reads and progress as the player's
// reports. The program hands it the process's registry (QJobs::shared()).
void installCloudBridge(QJobs &jobs);
