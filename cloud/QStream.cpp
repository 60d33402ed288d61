#include "cloud/QStream.h"

#include "cloud/QJob.h"

#include <mpv/client.h>
#include <mpv/stream_cb.h>

namespace {

// One open stream: the job it reads (held while open) and its position.
struct QReader {
    std::shared_ptr<QJob> job;
    QJob::Reader state;
};

int64_t readStream(void *cookie, char *buffer, uint64_t n)
{
    auto *r = static_cast<QReader *>(cookie);
    if (!buffer)
        return -1;
    return r->job->read(r->state, buffer, int64_t(std::min<uint64_t>(n, uint64_t(INT64_MAX))));
}

int64_t seekStream(void *cookie, int64_t position)
{
    auto *r = static_cast<QReader *>(cookie);
    if (position < 0 || position > r->job->length())
        return -1;
    r->state.offset = position;
    r->job->prioritize(position / QJob::chunk);
    return position;
}

int64_t sizeOf(void *cookie) { return static_cast<QReader *>(cookie)->job->length(); }

void closeStream(void *cookie) { delete static_cast<QReader *>(cookie); }

void cancelStream(void *cookie)
{
    auto *r = static_cast<QReader *>(cookie);
    r->job->cancel(r->state);
}

int openStream(void *user, char *, mpv_stream_cb_info *info)
{
    if (!user || !info)
        return MPV_ERROR_LOADING_FAILED;
    std::shared_ptr<QJob> job = static_cast<QJob *>(user)->weak_from_this().lock();
    if (!job)
        return MPV_ERROR_LOADING_FAILED;
    auto *reader = new QReader{std::move(job), {}};
    info->cookie = reader;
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
