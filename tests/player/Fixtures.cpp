/*
 * Makes small test videos with ffmpeg and gives the player tests helpers to open, play and inspect
 * them. The media makers go through ffmpeg(), which keeps its result in the scratch folder and
 * hands the same file out again when the name is repeated. frameCoded() and decodeFrame() are a
 * pair: one paints the frame number into the picture, the other reads it back, for instance from a
 * still or from grab(). The rest sets process-wide state before the tests run: a longer wait for
 * first pictures, and what LeakSanitizer should ignore.
 */
#include "Fixtures.h"

#include "player/render/MpvFile.h"

#include <QDir>
#include <QImage>
#include <gtest/gtest.h>
#include <mpv/client.h>

namespace {
// Thumbnails and stills wait for a first picture about as long as the other
// player waits here do (a starved machine, the sanitizers, a software decoder).
const bool longerFirstPicture = [] {
    // In microseconds, so 60 s. The constant exists only to run this during static initialization,
    // before main() starts the tests.
    setFirstPictureWaitUs(60'000'000);
    return true;
}();
} // namespace

namespace fixtures {

QString ffmpeg(const QString &output, const QStringList &args)
{
    const QString path = QDir(scratchDir()).filePath(output);
    // The name alone decides, not the arguments: asking for "clip.mp4" with 3 s after a 2 s one in
    // the same folder returns the 2 s file. Variants need names of their own.
    if (QFileInfo::exists(path))
        return path;
    QProcess p;
    // Merged so that readAll() below also carries what ffmpeg wrote to its error output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-hide_banner", "-v", "error", "-y"} + args + QStringList{path});
    // False when ffmpeg could not be started, ran longer than 60 s, crashed or returned a non-zero
    // code. The test is then marked as failed, but the caller still gets the path.
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    EXPECT_TRUE(ok) << "ffmpeg failed for " << output.toStdString() << ": " << p.readAll().toStdString();
    return path;
}

QString mp4(const QString &name, double seconds, const QString &size)
{
    const QString d = QString::number(seconds);
    return ffmpeg(name, {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=24:duration=" + d,
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d,
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", "-shortest", "-movflags", "+faststart"});
}

QString mkv()
{
    const QString english = writeFile(scratchDir() + "/en.srt", "1\n00:00:00,000 --> 00:00:02,500\nHello\n");
    const QString chinese = writeFile(scratchDir() + "/zh.srt", "1\n00:00:00,000 --> 00:00:02,500\n你好\n");
    // The three generated inputs are numbers 0 to 2, so the subtitle files are 3 and 4 in the
    // maps. Metadata indexes count per type in the output instead: s:a:1 is the 880 Hz tone from
    // input 2.
    return ffmpeg("tracks.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=30",
                                 "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                                 "-f", "lavfi", "-i", "sine=frequency=880:duration=30",
                                 "-i", english, "-i", chinese,
                                 "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map", "4:s",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                 "-c:a", "aac", "-c:s", "srt",
                                 "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English Commentary",
                                 "-metadata:s:a:1", "language=jpn",
                                 "-metadata:s:s:0", "language=eng", "-metadata:s:s:0", "title=English SDH",
                                 "-metadata:s:s:1", "language=chi", "-metadata:s:s:1", "title=简体中文"});
}

QString audioOnly()
{
    return ffmpeg("sound.mka", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"});
}

QString truncated()
{
    // No faststart here, unlike mp4(): the index is then written after the media data, and the
    // first half of the file lacks it.
    const QString whole = ffmpeg("whole.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=2",
                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    const QByteArray bytes = readFile(whole);
    return writeFile(scratchDir() + "/truncated.mp4", bytes.left(bytes.size() / 2));
}

QString frameCoded(int fps, double seconds)
{
    // Bit i of the frame number N lights block i; chroma neutral.
    const QString geq = "geq=lum='if(mod(floor(N/pow(2,floor(X/32))),2),235,16)':cb=128:cr=128";
    const QString d = QString::number(seconds), r = QString::number(fps);
    // Rate and length are part of the name so that variants don't share a file. Quantizer 0 keeps
    // the blocks sharp enough to decode.
    return ffmpeg("frames-" + r + "-" + d + ".mkv", {"-f", "lavfi", "-i", "color=c=black:size=320x32:rate=" + r + ":duration=" + d,
                                 "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d,
                                 "-vf", geq, "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                                 "-pix_fmt", "yuv420p", "-g", r, "-c:a", "aac", "-shortest"});
}

int decodeFrame(const QImage &image)
{
    if (image.isNull() || image.width() < 320)
        return -1;
    const double scale = image.width() / 320.0;
    const int y = image.height() / 2;
    int n = 0;
    for (int bit = 0; bit < 10; ++bit) {
        // Samples the middle of each block, away from edges blurred by scaling: bit 3 is read at x
        // = 112 in a 320 px picture and at 224 in a 640 px one. An all-black picture decodes as 0,
        // like frame 0.
        const QRgb c = image.pixel(int((bit * 32 + 16) * scale), y);
        const int level = (qRed(c) + qGreen(c) + qBlue(c)) / 3;
        if (level > 160)
            n |= 1 << bit;
        else if (level > 90)
            return -1; // neither black nor white: not one of our frames
    }
    return n;
}

Film film(const QString &path)
{
    Film f;
    f.url = Url::fromPath(QFileInfo(path).absoluteFilePath());
    return f;
}

std::unique_ptr<Playback> player(const Film &film, double delay, double resume, bool picture)
{
    QMap<QString, QString> overrides{{"ao", "null"}};
    if (!picture)
        overrides.insert("vo", "null");
    // The overrides are global, so they are set just around create(). Resetting them to an empty
    // map also drops any that a test had set before calling this.
    Playback::overrideOptions(overrides);
    auto p = Playback::create(film, delay, resume);
    Playback::overrideOptions({});
    return p;
}

QImage grab(Playback &player)
{
    if (!player.handle())
        return {};
    const char *args[] = {"screenshot-raw", "video", nullptr};
    mpv_node result;
    // On an error there is no result to free. After success, every path must reach the free call
    // below, so nothing returns in between.
    if (mpv_command_ret(player.handle(), args, &result) < 0)
        return {};
    QImage image;
    if (result.format == MPV_FORMAT_NODE_MAP) {
        int64_t w = 0, h = 0, stride = 0;
        QByteArray format;
        // Points into the result and is valid only until that is freed. The fields are collected
        // first because the check below needs them together, in whatever order they come.
        const mpv_byte_array *data = nullptr;
        for (int i = 0; i < result.u.list->num; ++i) {
            const char *key = result.u.list->keys[i];
            const mpv_node &v = result.u.list->values[i];
            if (!strcmp(key, "w")) w = v.u.int64;
            else if (!strcmp(key, "h")) h = v.u.int64;
            else if (!strcmp(key, "stride")) stride = v.u.int64;
            else if (!strcmp(key, "format")) format = v.u.string;
            else if (!strcmp(key, "data")) data = v.u.ba;
        }
        if (data && format == "bgr0" && w > 0 && h > 0)
            image = QImage(static_cast<const uchar *>(data->data), int(w), int(h), int(stride), QImage::Format_RGB32).copy();
    }
    mpv_free_node_contents(&result);
    return image;
}

} // namespace fixtures

// Mesa's driver is unloaded at exit and leaves a few allocations behind; keep it
// loaded so LeakSanitizer can name it, and leave its leaks out of the report.
#include <dlfcn.h>
namespace {
// Null where this driver file does not exist, which does no harm because nothing reads the handle.
[[maybe_unused]] void *const pinnedDriver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
}
// LeakSanitizer finds this function by its exact name, so it needs C linkage and must stay outside
// the namespaces.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:swrast_dri.so\n";
}
