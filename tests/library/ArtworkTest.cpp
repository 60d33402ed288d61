// The artwork pipeline with scripted frame extractors: the order of its sources,
// images decided by content, the frame taken once and cached, the fallback
// extractor, and the two-wide queue off the main thread.
#include "library/Fakes.h"

#include "library/Artwork.h"
#include "support/Images.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace {

QByteArray encoded(int width, const char *format, int height = 0)
{
    QImage image(width, height > 0 ? height : width * 3 / 2, QImage::Format_RGB32);
    image.fill(QColor(width % 256, 90, 160));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}


const Listing listing{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995"), QStringLiteral("movie")};

// Frame extractors that count their calls and answer as told.
struct Frames {
    std::shared_ptr<std::atomic<int>> stills = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> thumbnails = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<QByteArrayList> stillArgs = std::make_shared<QByteArrayList>();
    std::shared_ptr<QByteArrayList> thumbnailArgs = std::make_shared<QByteArrayList>(); // as bytes
    QImage still;              // what the still generator gives
    QByteArray thumbnailBytes; // what the fallback writes (empty: nothing)

    FrameSources sources() const
    {
        FrameSources s;
        s.still = [n = stills, args = stillArgs, image = still](const QByteArray &video) {
            ++*n;
            args->append(video);
            return image;
        };
        s.thumbnail = [n = thumbnails, args = thumbnailArgs, bytes = thumbnailBytes](const QByteArray &in, const QString &out) {
            ++*n;
            *args = QByteArrayList{in, QFile::encodeName(out)};
            if (!bytes.isEmpty())
                writeFile(out, bytes);
        };
        return s;
    }
};

QString videoPath(const QString &name = QStringLiteral("film.mkv")) { return writeFile(scratchDir() + "/" + name, "video"); }

// A file at a path given as bytes (which QFile would decode); returns the path.
QByteArray rawFile(const QByteArray &path, const QByteArray &content)
{
    std::FILE *f = std::fopen(path.constData(), "wb");
    EXPECT_TRUE(f) << path.toStdString();
    if (f) {
        EXPECT_EQ(std::fwrite(content.constData(), 1, size_t(content.size()), f), size_t(content.size()));
        std::fclose(f);
    }
    return path;
}

} // namespace

// Which source wins. Each image has a width of its own: still 400, art 300,
// manual cover 200, poster 100, cached frame 50.
TEST(Artwork, SourcesInOrder)
{
    struct Case {
        const char *name;
        bool wide, withListing;
        QStringList present; // of still, art, manual, poster, cache; "poster-missing": the film names a poster that is gone
        int width;           // 0: none
    };
    const Case cases[] = {
        {"wide: the still", true, true, {"still", "art", "manual", "poster", "cache"}, 400},
        {"wide without a still: the poster of the listing", true, true, {"art", "manual"}, 300},
        {"portrait: the listing's poster, not its still", false, true, {"still", "art", "manual"}, 300},
        {"a match beats a manual cover", false, true, {"art", "manual", "poster"}, 300},
        {"no listing: the still is not used", true, false, {"still", "art", "manual", "poster"}, 200},
        {"own poster", false, false, {"poster", "cache"}, 100},
        {"poster deleted: the cached frame", false, false, {"poster-missing", "cache"}, 50},
        {"a listing without its images", false, true, {"cache"}, 50},
        {"nothing", false, false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(testRoot() + "/Art").removeRecursively();
        QDir().mkpath(testRoot() + "/Art");
        Film film = filmAt(scratchDir() + "/missing-video.mkv");
        if (c.present.contains("still"))
            writeFile(listing.still().path(), encoded(400, "WEBP"));
        if (c.present.contains("art"))
            writeFile(listing.art().path(), encoded(300, "WEBP"));
        if (c.present.contains("manual"))
            writeFile(film.manualCover().path(), encoded(200, "JPEG"));
        if (c.present.contains("poster"))
            film.poster = Url::fromPath(writeFile(scratchDir() + "/film.png", encoded(100, "PNG")));
        if (c.present.contains("poster-missing"))
            film.poster = Url::fromPath(scratchDir() + "/gone.jpg");
        if (c.present.contains("cache"))
            writeFile(film.cache().path(), encoded(50, "JPEG"));
        Frames frames;
        const QImage image = artwork(film, c.withListing ? std::optional(listing) : std::nullopt, c.wide, frames.sources());
        EXPECT_EQ(image.isNull() ? 0 : image.width(), c.width);
        EXPECT_EQ(*frames.stills + *frames.thumbnails, 0) << "no video file: no extraction";
    }
}

// Files are read by what they hold: a poster saved as .webp may be a JPEG, a
// manual cover may be HEIC, and a damaged file is only skipped.
TEST(Artwork, ImagesDecidedByContent)
{
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("webp")) << "the WebP plugin is missing";
    Film film = filmAt(scratchDir() + "/film.mkv");

    writeFile(listing.art().path(), encoded(120, "JPEG"));
    EXPECT_EQ(artwork(film, listing, false, {}).width(), 120);

    writeFile(listing.art().path(), "RIFF\0\0\0\0WEBPVP8 garbage");
    writeFile(film.manualCover().path(), encoded(80, "PNG"));
    EXPECT_EQ(artwork(film, listing, false, {}).width(), 80) << "a damaged poster counts as absent";

    const QByteArray heicBytes = heicFixture(64, 48, 200);
    if (heicBytes.isEmpty())
        GTEST_SKIP() << "no HEVC encoder to make the HEIC fixture";
    writeFile(film.manualCover().path(), heicBytes);
    const QImage fromHeic = artwork(film, std::nullopt, false, {});
    ASSERT_FALSE(fromHeic.isNull());
    EXPECT_EQ(fromHeic.size(), QSize(64, 48));
    EXPECT_GT(qRed(fromHeic.pixel(10, 10)), 150);
    EXPECT_EQ(decodePicture(heicBytes.left(heicBytes.size() / 2)).isNull(), true) << "a cut HEIC does not decode";
}

// The frame is taken once, limited to 640 × 640, and cached as a JPEG.
TEST(Artwork, AFrameIsTakenOnceAndCached)
{
    const Film film = filmAt(videoPath());
    Frames frames;
    frames.still = QImage(1280, 720, QImage::Format_RGB32);
    frames.still.fill(Qt::red);

    const QImage first = artwork(film, std::nullopt, false, frames.sources());
    EXPECT_EQ(first.size(), QSize(640, 360));
    EXPECT_EQ(*frames.stills, 1);
    EXPECT_EQ(*frames.thumbnails, 0);
    const QByteArray cached = readFile(film.cache().path());
    ASSERT_FALSE(cached.isEmpty());
    EXPECT_TRUE(cached.startsWith("\xFF\xD8\xFF")) << "a JPEG file";
    EXPECT_EQ(decodePicture(cached).size(), QSize(640, 360));

    const QImage again = artwork(film, std::nullopt, false, frames.sources());
    EXPECT_EQ(again.size(), QSize(640, 360));
    EXPECT_EQ(*frames.stills, 1) << "later requests are answered from the cache";

    // A tall frame keeps its shape; a small one its size.
    QFile::remove(film.cache().path());
    frames.still = QImage(500, 1000, QImage::Format_RGB32);
    EXPECT_EQ(artwork(film, std::nullopt, false, frames.sources()).size(), QSize(320, 640));
    QFile::remove(film.cache().path());
    frames.still = QImage(160, 90, QImage::Format_RGB32);
    EXPECT_EQ(artwork(film, std::nullopt, false, frames.sources()).size(), QSize(160, 90));
}

// No frame from the still generator: the fallback gets both paths (UTF-8) and
// its file is used from then on; when it writes nothing, every request tries again.
TEST(Artwork, FallbackExtractor)
{
    const Film film = filmAt(videoPath(QStringLiteral("电影 第一部.mkv")));
    Frames frames;
    frames.thumbnailBytes = encoded(480, "JPEG", 270);
    const QImage image = artwork(film, std::nullopt, true, frames.sources());
    EXPECT_EQ(image.size(), QSize(480, 270));
    EXPECT_EQ(*frames.stills, 1);
    ASSERT_EQ(*frames.thumbnails, 1);
    EXPECT_EQ(*frames.thumbnailArgs, (QByteArrayList{film.url.path().toUtf8(), film.cache().path().toUtf8()}));
    EXPECT_TRUE(frames.thumbnailArgs->at(0).endsWith("电影 第一部.mkv"));
    artwork(film, std::nullopt, false, frames.sources());
    EXPECT_EQ(*frames.thumbnails, 1);

    const Film other = filmAt(videoPath(QStringLiteral("broken.mkv")));
    Frames none;
    EXPECT_TRUE(artwork(other, std::nullopt, false, none.sources()).isNull());
    EXPECT_TRUE(artwork(other, std::nullopt, false, none.sources()).isNull());
    EXPECT_EQ(*none.thumbnails, 2) << "tried again at every request";

    // A fallback that leaves a damaged file gives nothing.
    Frames torn;
    torn.thumbnailBytes = encoded(480, "JPEG").left(40);
    EXPECT_TRUE(artwork(other, std::nullopt, false, torn.sources()).isNull());
}

// Names that are not UTF-8 (an old share's GBK or Big5) are read by their bytes:
// the poster beside the video, and the video the frame is taken from.
TEST(Artwork, NamesThatAreNotUtf8AreReadByTheirBytes)
{
    const QByteArray dir = QFile::encodeName(scratchDir());
    Film posted;
    posted.url = Url::fromRawPath(rawFile(dir + "/bad\xff.mkv", "video"));
    posted.poster = Url::fromRawPath(rawFile(dir + "/bad\xff.png", encoded(100, "PNG")));
    Frames frames;
    EXPECT_EQ(artwork(posted, std::nullopt, false, frames.sources()).width(), 100);
    EXPECT_EQ(*frames.stills, 0);

    Film bare;
    bare.url = Url::fromRawPath(rawFile(dir + "/bad\xfe.mkv", "video"));
    frames.still = QImage(160, 90, QImage::Format_RGB32);
    frames.still.fill(Qt::green);
    EXPECT_EQ(artwork(bare, std::nullopt, false, frames.sources()).size(), QSize(160, 90));
    EXPECT_EQ(*frames.stillArgs, QByteArrayList{dir + "/bad\xfe.mkv"});
    EXPECT_EQ(loadPicture(bare.cache().path()).size(), QSize(160, 90)) << "cached like any other frame";
}

TEST(Artwork, CloudFilmsAndLinksAreNeverExtracted)
{
    Frames frames;
    frames.still = QImage(100, 100, QImage::Format_RGB32);
    EXPECT_TRUE(artwork(cloudFilm("a.mkv", "fid"), std::nullopt, false, frames.sources()).isNull());
    Film link;
    link.url = *Url::parse("https://example.com/a.mkv");
    EXPECT_TRUE(artwork(link, std::nullopt, false, frames.sources()).isNull());
    EXPECT_EQ(*frames.stills + *frames.thumbnails, 0);
}

// Requests run on the artwork queue, two at a time, never on the main thread;
// two requests for one film at once both get a picture and leave one whole file.
TEST(Artwork, TheQueueIsTwoWideAndOffTheMainThread)
{
    EXPECT_EQ(artQueue().maxThreadCount(), 2);
    EXPECT_EQ(&artQueue(), &artQueue());

    auto running = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    auto onMain = std::make_shared<std::atomic<int>>(0);
    QThread *const mainThread = QCoreApplication::instance()->thread();
    Harness h;
    LibraryServices s = h.services();
    s.frames.still = [=](const QByteArray &) {
        if (QThread::currentThread() == mainThread)
            ++*onMain;
        const int now = ++*running;
        int seen = *peak;
        while (now > seen && !peak->compare_exchange_weak(seen, now)) {
        }
        // Wait for a second one (a loaded machine starts it late), never for a third.
        for (int i = 0; i < 200 && *running < 2; ++i)
            QThread::msleep(10);
        QThread::msleep(20);
        --*running;
        QImage frame(800, 450, QImage::Format_RGB32);
        frame.fill(Qt::blue);
        return frame;
    };
    Library lib(s);

    const Film same = filmAt(videoPath(QStringLiteral("same.mkv")));
    QVector<QFuture<QImage>> futures{lib.artwork(same, std::nullopt, false), lib.artwork(same, std::nullopt, true)};
    for (int i = 0; i < 4; ++i)
        futures.append(lib.artwork(filmAt(videoPath(QStringLiteral("f%1.mkv").arg(i))), std::nullopt, false));
    for (QFuture<QImage> &f : futures) {
        f.waitForFinished();
        EXPECT_EQ(f.result().size(), QSize(640, 360));
    }
    EXPECT_EQ(*onMain, 0);
    EXPECT_EQ(*peak, 2) << "two at a time, no more";
    EXPECT_EQ(decodePicture(readFile(same.cache().path())).size(), QSize(640, 360)) << "the last write is whole";
    const QStringList leftovers = QDir(testRoot() + "/Art").entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(leftovers.size(), 5) << leftovers.join(", ").toStdString() << ": no temporary files stay";
}
