#include "cloud/QStream.h"

#include "cloud/QJob.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <mutex>
#include <set>

namespace {

// One open stream: the job it reads (held while open) and its position.
// libmpv 0.35 may call the cancel callback after the close callback (its cancel
// hook outlives the stream's close), so the cookie stays alive with the job; and
// since close may drop the job's last hold, and the cookie with it, a cancel
// first finds its cookie among the open ones, under one lock with close.
struct QReader {
    std::shared_ptr<QJob> job;
    QJob::Reader state;
};

std::mutex openLock;
std::set<const QReader *> &openReaders()
{
    static std::set<const QReader *> readers;
    return readers;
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
        openReaders().erase(r);
        job = std::move(r->job);
    }
    // The last hold may end the job here, and the cookie with it: not touched again.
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
    job->keep(reader);
    {
        std::lock_guard guard(openLock);
        openReaders().insert(reader.get());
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
