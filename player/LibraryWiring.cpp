#include "player/LibraryWiring.h"

#include "cloud/QService.h"
#include "drive/QDrive.h"
#include "online/Online.h"
#include "platform/Resources.h"

#include "player/CloudBridge.h"
#include "drive/QJobs.h"
#include "player/Playback.h"
#include "player/PulseOutput.h"
#include "player/render/MpvFile.h"
#include "player/render/Render.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mpv/client.h>

#include <cstring>

namespace {

// The frame libmpv shows now, as a picture (its "video" screenshot: filters and
// rotation applied, no subtitles or OSD).
QImage screenshot(mpv_handle *mpv)
{
    const char *args[] = {"screenshot-raw", "video", nullptr};
    mpv_node result;
    if (mpv_command_ret(mpv, args, &result) < 0)
        return {};
    QImage image;
    if (result.format == MPV_FORMAT_NODE_MAP) {
        int64_t w = 0, h = 0, stride = 0;
        const char *format = "";
        const mpv_byte_array *data = nullptr;
        for (int i = 0; i < result.u.list->num; ++i) {
            const char *key = result.u.list->keys[i];
            const mpv_node &v = result.u.list->values[i];
            if (!std::strcmp(key, "w") && v.format == MPV_FORMAT_INT64)
                w = v.u.int64;
            else if (!std::strcmp(key, "h") && v.format == MPV_FORMAT_INT64)
                h = v.u.int64;
            else if (!std::strcmp(key, "stride") && v.format == MPV_FORMAT_INT64)
                stride = v.u.int64;
            else if (!std::strcmp(key, "format") && v.format == MPV_FORMAT_STRING)
                format = v.u.string;
            else if (!std::strcmp(key, "data") && v.format == MPV_FORMAT_BYTE_ARRAY)
                data = v.u.ba;
        }
        const bool fits = w > 0 && h > 0 && w <= 16384 && h <= 16384 && stride >= w * 4 && data
                          && int64_t(data->size) >= stride * h;
        if (fits && !std::strcmp(format, "bgr0"))
            image = QImage(static_cast<const uchar *>(data->data), int(w), int(h), int(stride), QImage::Format_RGB32)
                        .copy();
    }
    mpv_free_node_contents(&result);
    return image;
}

double numberOf(mpv_handle *mpv, const char *property)
{
    double value = 0;
    if (mpv_get_property(mpv, property, MPV_FORMAT_DOUBLE, &value) < 0)
        return 0;
    return value;
}

} // namespace

QImage stillFrame(const QByteArray &path)
{
    if (path.isEmpty())
        return {};
    const std::string source = localSource(path.toStdString());
    mpv_handle *mpv = mpv_create();
    if (!mpv)
        return {};
    const char *options[][2] = {
        {"config", "no"}, {"vo", "null"},  {"audio", "no"}, {"sub", "no"},       {"pause", "yes"},
        {"start", "2"},   {"ytdl", "no"},  {"osc", "no"},   {"hr-seek", "yes"}, {"input-default-bindings", "no"},
    };
    for (const auto &option : options)
        mpv_set_option_string(mpv, option[0], option[1]);
    if (mpv_initialize(mpv) < 0) {
        mpv_destroy(mpv);
        return {};
    }
    QImage frame;
    if (awaitFirstPicture(mpv, source)) {
        // A video shorter than 2 s has no frame there (libmpv would show its last
        // one): that is the fallback extractor's case.
        const double length = numberOf(mpv, "duration");
        if (length <= 0 || length >= 2)
            frame = screenshot(mpv);
    }
    mpv_terminate_destroy(mpv);
    return frame;
}

LibraryServices withPlayer(LibraryServices services)
{
    installCloudBridge(QJobs::shared());
    // The drive client installs itself as the download jobs' provider when it is
    // made; made here, a cloud film's job gets fresh download addresses from the
    // drive even before any drive screen has been opened.
    QService::shared();
    // The drive controller, made before any window: the library hands it share
    // links, cloud films to prepare, and its page's comings and goings.
    if (!services.drive)
        services.drive = QDrive::sharedService();
    if (!services.makePlayer) {
        services.makePlayer = [](const Film &film, double delay, double resume,
                                 std::shared_ptr<const DownloadRequest> initial) -> std::shared_ptr<PlaybackControl> {
            std::unique_ptr<Playback> player = Playback::create(film, delay, resume, std::move(initial));
            return std::shared_ptr<PlaybackControl>(std::move(player));
        };
    }
    if (!services.output) {
        // The process-wide reader lives as long as the process; nothing to own.
        services.output = std::shared_ptr<OutputReader>(std::shared_ptr<void>(), &PulseOutput::shared());
    }
    // The online catalog: searches, matches, posters and stills through its
    // guarded fetch.
    if (!services.catalog)
        services.catalog = Online::shared();
    if (!services.frames.still)
        services.frames.still = [](const QByteArray &video) { return stillFrame(video); };
    if (!services.frames.thumbnail) {
        services.frames.thumbnail = [](const QByteArray &video, const QString &image) {
            const QByteArray out = QFile::encodeName(image);
            tarv_thumbnail(video.constData(), out.constData());
        };
    }
    if (!services.testVideo && QCoreApplication::instance()) {
        const QString sync = QDir(resourcesDir()).filePath(QStringLiteral("Sync.mp4"));
        if (QFileInfo(sync).isFile())
            services.testVideo = Url::fromPath(QFileInfo(sync).absoluteFilePath());
    }
    return services;
}
