/*
 * Finds and decodes the picture shown for a film. artwork() tries stored pictures in a fixed order
 * and, when none can be read, has extract() take a frame from the local video and leave it in the
 * film's cache for the next call. Files go through loadPicture(), which reads the bytes, and
 * decodePicture(), which chooses libheif or Qt by content. A null QImage stands for failure, so a
 * missing, oversized or damaged file just passes the turn to the next source. Library::artwork()
 * runs all this on artQueue().
 */
#include "library/Artwork.h"

#include "library/AppData.h"
#include "library/Library.h"
#include "platform/AtomicFile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <libheif/heif.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No picture of ours comes near this; a larger file is not read into memory.
constexpr qint64 pictureFileLimit = 64 * 1024 * 1024;
// Qt's own default allocation limit (256 MB) in 32-bit pixels.
constexpr int64_t picturePixelLimit = 64 * 1024 * 1024;

// Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
// then spread its sign over the higher bits. The bytes 00 00 00 18 give 24.
uint32_t bigEndian32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// The caller guarantees four readable bytes at `p`; brands are not null-terminated.
bool hevcBrand(const char *p)
{
    static const char *const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx"};
    for (const char *b : brands)
        if (std::memcmp(p, b, 4) == 0)
            return true;
    return false;
}

} // namespace

// Looks for an HEVC brand in the leading "ftyp" box: size at 0, "ftyp" at 4, major brand at 8,
// minor version at 12, compatible brands from 16. A box of 24 bytes thus has two compatible
// brands, at 16 and 20.
bool isHeic(QByteArrayView bytes)
{
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0)
        return false;
    // The box must lie wholly within the data, which keeps the loop below from reading past the
    // end.
    const uint32_t boxSize = bigEndian32(bytes.data());
    if (boxSize < 16 || boxSize > uint32_t(bytes.size()))
        return false;
    if (hevcBrand(bytes.data() + 8))
        return true;
    for (uint32_t at = 16; at + 4 <= boxSize; at += 4)
        if (hevcBrand(bytes.data() + at))
            return true;
    return false;
}

// Decodes only the primary image. The context reads `bytes` in place, so the caller's buffer must
// stay alive until this returns; the smart pointers release image, handle and context in that
// order on every exit.
QImage decodeHeic(QByteArrayView bytes)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context)
        return {};
    heif_error error =
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), size_t(bytes.size()), nullptr);
    if (error.code != heif_error_Ok)
        return {};
    heif_image_handle *rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    if (error.code != heif_error_Ok || !rawHandle)
        return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
    // Held in 64 bits so the product cannot overflow. The limit is 67,108,864 pixels: 8192 x 8192
    // just passes, and it is checked before decoding allocates the pixels.
    const int64_t width = heif_image_handle_get_width(handle.get());
    const int64_t height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0 || width * height > picturePixelLimit)
        return {};
    heif_image *rawImage = nullptr;
    error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    if (error.code != heif_error_Ok || !rawImage)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // Measured on the decoded plane rather than the handle, since these numbers decide how much
    // memory QImage reads.
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // Four bytes per pixel, as requested from the decoder; rows may be longer through padding,
    // which is why the stride is handed to QImage.
    if (!pixels || w <= 0 || h <= 0 || stride < w * 4)
        return {};
    // Copied out: the plane belongs to the libheif image released below.
    return QImage(pixels, w, h, stride, QImage::Format_RGBA8888).copy();
}

namespace {

// Shrinks but never enlarges, and keeps the proportions: a frame twice the limit wide and exactly
// the limit high comes out at the limit by half of it.
QImage limited(const QImage &frame)
{
    if (frame.width() <= frameLimit && frame.height() <= frameLimit)
        return frame;
    return frame.scaled(frameLimit, frameLimit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage fromFile(const std::optional<Url> &url)
{
    if (!url || !url->isFile())
        return {};
    return loadPicture(url->rawPath());
}

// The frame 2 s into a local video, once: cached as JPEG beside the other art.
QImage extract(const Film &film, const FrameSources &frames)
{
    const QByteArray video = film.url.rawPath();
    const QString cache = film.cache().path();
    QDir().mkpath(QFileInfo(cache).absolutePath());

    // Two ways to get a frame: `still` hands back an image, which is encoded here, while
    // `thumbnail` is given the cache path and its result is read from there.
    QImage frame = frames.still ? frames.still(video) : QImage();
    if (!frame.isNull()) {
        frame = limited(frame);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        // A failed encoding or write only means the frame is taken again next time.
        if (writer.write(frame))
            writeAtomically(cache, jpeg);
        return frame;
    }
    // What the call returns is not looked at; whether the cache now holds a readable picture
    // decides.
    if (frames.thumbnail)
        frames.thumbnail(video, cache);
    return loadPicture(cache);
}

} // namespace

QThreadPool &artQueue()
{
    static QThreadPool *const queue = [] {
        auto *pool = new QThreadPool; // never destroyed: its threads may outlive main
        // Also bounds memory: a picture at the pixel limit takes 256 MB at four bytes per pixel,
        // and at most two are decoded here at once.
        pool->setMaxThreadCount(2);
        pool->setThreadPriority(QThread::LowPriority);
        return pool;
    }();
    return *queue;
}

QImage decodePicture(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    if (isHeic(bytes))
        return decodeHeic(bytes);
    // QBuffer works on a QByteArray, so the view is copied.
    QByteArray data = bytes.toByteArray();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The format comes from the content, not from a name, and the auto-transform turns photos
    // upright by their stored orientation.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

QImage loadPicture(const QString &path) { return loadPicture(QFile::encodeName(path)); }

// O_NONBLOCK matters for a pipe: without it, open() would wait for a writer before fstat() could
// refuse the file.
QImage loadPicture(const QByteArray &path)
{
    // Opened by its bytes (QFile would decode them, and a name that is not UTF-8
    // would name no file); a folder or a pipe is no picture.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st;
    QByteArray bytes;
    // When the file is refused, `bytes` stays empty and decodePicture() answers with a null image.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= pictureFileLimit) {
        bytes.resize(qsizetype(st.st_size));
        qsizetype have = 0;
        // The file may change while it is read: up to its size then, no further.
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, size_t(bytes.size() - have));
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error: what arrived so far is still offered to the decoder,
            // and the truncate below drops the unfilled tail.
            if (n <= 0)
                break;
            have += n;
        }
        bytes.truncate(have);
    }
    ::close(fd);
    return decodePicture(bytes);
}

// Order of preference: the listing's still (only when `wide`), its art, the manual cover, the
// film's poster, the cached frame, then a new frame. A wide request without a readable still falls
// back to the same art as a narrow one.
QImage artwork(const Film &film, const std::optional<Listing> &listing, bool wide, const FrameSources &frames)
{
    if (wide && listing)
        if (QImage still = loadPicture(listing->still().path()); !still.isNull())
            return still;
    if (listing)
        if (QImage art = loadPicture(listing->art().path()); !art.isNull())
            return art;
    if (QImage manual = loadPicture(film.manualCover().path()); !manual.isNull())
        return manual;
    if (QImage poster = fromFile(film.poster); !poster.isNull())
        return poster;
    if (QImage cached = loadPicture(film.cache().path()); !cached.isNull())
        return cached;
    // Cloud films and links have no file to take a frame from.
    struct stat st;
    // stat() follows links, so a symbolic link to a regular video file counts as one.
    if (!film.url.isFile() || ::stat(film.url.rawPath().constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return extract(film, frames);
}

// The job holds its own copies, the frame sources included, and not `this`, so it does not touch
// the Library from the worker thread. The leading :: picks the free function; without it the name
// would find this method.
QFuture<QImage> Library::artwork(Film film, std::optional<Listing> listing, bool wide) const
{
    return QtConcurrent::run(&artQueue(), [film = std::move(film), listing = std::move(listing), wide,
                                           frames = services_.frames] { return ::artwork(film, listing, wide, frames); });
}
