// tarv_thumbnail: a frame at a tenth of the film, 480 px wide, written atomically.
#include "Fixtures.h"

#include "player/render/Render.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace fixtures;

namespace {

QSize imageSize(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    return image.isNull() ? QSize() : image.size();
}

QStringList leftovers(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

void thumbnail(const QString &input, const QString &output)
{
    tarv_thumbnail(input.toUtf8().constData(), output.toUtf8().constData());
}

} // namespace

TEST(Thumbnail, SizesKeepTheAspect)
{
    const struct {
        const char *size;
        QSize expected;
    } cases[] = {{"1920x1080", {480, 270}}, {"1440x1080", {480, 360}}, {"640x480", {480, 360}}};
    for (const auto &c : cases) {
        const QString input = mp4(QString("in-%1.mp4").arg(c.size), 2, c.size);
        const QString out = scratchDir() + "/Art/" + c.size + ".jpg";
        QDir().mkpath(scratchDir() + "/Art");
        thumbnail(input, out);
        EXPECT_EQ(imageSize(out), c.expected) << c.size;
        const QByteArray bytes = readFile(out);
        EXPECT_TRUE(bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9")) << "a whole JPEG";
    }
    EXPECT_EQ(leftovers(scratchDir() + "/Art").size(), 3) << leftovers(scratchDir() + "/Art").join(' ').toStdString();
}

TEST(Thumbnail, NothingWithoutAPicture)
{
    const QString art = scratchDir() + "/Art-none";
    QDir().mkpath(art);
    const struct {
        const char *name;
        QString input;
    } cases[] = {
        {"audio only", audioOnly()},
        {"missing", scratchDir() + "/nothing-here.mp4"},
        {"not a video", writeFile(scratchDir() + "/junk.mp4", QByteArray(5000, 'x'))},
        {"truncated", truncated()},
    };
    for (const auto &c : cases) {
        QElapsedTimer clock;
        clock.start();
        thumbnail(c.input, art + "/out.jpg");
        EXPECT_FALSE(QFileInfo::exists(art + "/out.jpg")) << c.name;
        // Well below the minute the fixtures give a first picture, well above what
        // a starved machine takes to open and give up on the file.
        EXPECT_LT(clock.elapsed(), 20000) << c.name << ": gave up on its end-file event, not the deadline";
    }
    EXPECT_TRUE(leftovers(art).isEmpty()) << leftovers(art).join(' ').toStdString();
}

// A failed attempt leaves an earlier picture as it was.
TEST(Thumbnail, FailureKeepsTheOldPicture)
{
    const QString out = writeFile(scratchDir() + "/Art-keep/keep.jpg", "old picture");
    thumbnail(audioOnly(), out);
    EXPECT_EQ(readFile(out), "old picture");
}

// A write error part way through the picture (here the file-size limit; a full
// disk behaves the same): the screenshot command fails, and the part written is
// neither published nor left behind.
TEST(Thumbnail, FailedWriteIsNotPublished)
{
    const QString input = mp4("big.mp4", 2, "640x360");
    const QString folder = scratchDir() + "/Art-full";
    QDir().mkpath(folder);
    for (const QString name : {"cut.jpg", "cut.png"}) {
        const QString out = folder + "/" + name;
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &before);
        rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit small{1024, limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        thumbnail(input, out);
        setrlimit(RLIMIT_FSIZE, &limit);
        sigaction(SIGXFSZ, &before, nullptr);
        EXPECT_FALSE(QFileInfo::exists(out)) << "a cut picture was published: " << name.toStdString();
        EXPECT_EQ(leftovers(folder), QStringList());
        // With room again the same call writes the whole picture.
        thumbnail(input, out);
        EXPECT_EQ(imageSize(out), QSize(480, 270));
        QFile::remove(out);
    }
}

// Two calls at once (the artwork queue runs two): each gets its own instance; a
// reader polling the shared output never sees a partial file.
TEST(Thumbnail, ConcurrentCallsAndAReader)
{
    const QString a = mp4("a.mp4", 2, "1280x720");
    const QString b = mp4("b.mp4", 2, "640x360");
    QDir().mkpath(scratchDir() + "/Art-both");
    const QString shared = scratchDir() + "/Art-both/shared.jpg";
    std::atomic<bool> running{true};
    std::atomic<int> torn{0}, seen{0};
    std::thread reader([&] {
        while (running) {
            QFile f(shared);
            if (f.open(QIODevice::ReadOnly)) {
                ++seen;
                const QByteArray bytes = f.readAll();
                if (!bytes.startsWith("\xFF\xD8") || !bytes.endsWith("\xFF\xD9"))
                    ++torn; // empty, or cut short
            }
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::thread one([&] { thumbnail(a, shared); });
        std::thread two([&] { thumbnail(b, shared); });
        std::thread three([&] { thumbnail(b, scratchDir() + "/Art-both/other.jpg"); });
        one.join();
        two.join();
        three.join();
    }
    running = false;
    reader.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(imageSize(scratchDir() + "/Art-both/other.jpg"), QSize(480, 270));
    const QSize last = imageSize(shared);
    EXPECT_TRUE(last == QSize(480, 270)) << last.width() << "x" << last.height();
    EXPECT_EQ(leftovers(scratchDir() + "/Art-both").size(), 2) << leftovers(scratchDir() + "/Art-both").join(' ').toStdString();
}

// A relative path stays a file: never read as a URL or as standard input.
TEST(Thumbnail, RelativePathIsAFile)
{
    const QString input = mp4("rel.mp4");
    const QString before = QDir::currentPath();
    QDir::setCurrent(scratchDir());
    thumbnail("rel.mp4", "rel.jpg");
    thumbnail("-", "dash.jpg");
    QDir::setCurrent(before);
    EXPECT_EQ(imageSize(scratchDir() + "/rel.jpg"), QSize(480, 270));
    EXPECT_FALSE(QFileInfo::exists(scratchDir() + "/dash.jpg"));
}
