#include "cloud/QStream.h"

#include "cloud/QJob.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// One open stream: the job it reads (held while open) and its position.
// libmpv 0.35 may call the cancel callback after the close callback (its cancel
// hook outlives the stream's close), so a cancel first finds its cookie among
// the open ones, under one lock with close, and a closed cookie is never freed
// (a few dozen bytes per stream opened): a freed cookie's address could come
// back as a later stream's, and a late cancel for the old stream would then
// cancel the new one.
struct QReader {
    std::shared_ptr<QJob> job;
    QJob::Reader state;
};

std::mutex openLock;
// Never destroyed, so no job is ended during the process's exit.
std::map<const QReader *, std::shared_ptr<QReader>> &openReaders()
{
    static auto *readers = new std::map<const QReader *, std::shared_ptr<QReader>>;
    return *readers;
}
std::vector<std::shared_ptr<QReader>> &closedReaders()
{
    static auto *readers = new std::vector<std::shared_ptr<QReader>>;
    return *readers;
}

int64_t readStream(void *cookie, char *buffer, uint64_t n)
{
    auto *r = static_cast<QReader *>(cookie);
    if (!buffer || !r->job)
        return -1;
    return r->job->read(r->state, buffer, int64_t(std::min<uint64_t>(n, uint64_t(INT64_MAX))));
}

int64_t seekStream(void *cookie, int64_t position)
{
    auto *r = static_cast<QReader *>(cookie);
    if (!r->job || position < 0 || position > r->job->length())
        return -1;
    r->state.offset = position;
    r->job->prioritize(position / QJob::chunk);
    return position;
}

int64_t sizeOf(void *cookie)
{
    auto *r = static_cast<QReader *>(cookie);
    return r->job ? r->job->length() : -1;
}

void closeStream(void *cookie)
{
    auto *r = static_cast<QReader *>(cookie);
    std::shared_ptr<QJob> job;
    {
        std::lock_guard guard(openLock);
        auto node = openReaders().extract(r);
        job = std::move(r->job);
        if (node)
            closedReaders().push_back(std::move(node.mapped()));
    }
    // The last hold may end the job here.
    job.reset();
}

void cancelStream(void *cookie)
{
    auto *r = static_cast<QReader *>(cookie);
    std::lock_guard guard(openLock);
    if (openReaders().count(r) && r->job)
        r->job->cancel(r->state);
}

int openStream(void *user, char *, mpv_stream_cb_info *info)
{
    if (!user || !info)
        return MPV_ERROR_LOADING_FAILED;
    std::shared_ptr<QJob> job = static_cast<QJob *>(user)->weak_from_this().lock();
    if (!job)
        return MPV_ERROR_LOADING_FAILED;
    auto reader = std::make_shared<QReader>();
    reader->job = job;
    {
        std::lock_guard guard(openLock);
        openReaders().emplace(reader.get(), reader);
    }
    info->cookie = reader.get();
    info->read_fn = &readStream;
    info->seek_fn = &seekStream;
    info->size_fn = &sizeOf;
    info->close_fn = &closeStream;
    info->cancel_fn = &cancelStream;
    return 0;
}

} // namespace

bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &job)
{
    if (!handle || !job)
        return false;
    return mpv_stream_cb_add_ro(handle, "pelluquark", job.get(), &openStream) >= 0;
}
