// The default output as the sound server reports it, and the real pulse output
// of libmpv. These need a PulseAudio (or PipeWire-pulse) server with a default
// sink, as ./dev test starts one (a null sink).
#include "Fixtures.h"

#include "player/PulseOutput.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

using namespace fixtures;

namespace {

QString pactl(const QStringList &args)
{
    QProcess p;
    p.start("pactl", args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(PulseOutput, ReadsTheDefaultSink)
{
    const QString sink = pactl({"get-default-sink"});
    ASSERT_FALSE(sink.isEmpty()) << "no sound server: these tests need PulseAudio (or PipeWire-pulse) with a default sink, e.g. a null sink";
    uint32_t index = UINT32_MAX;
    for (const QString &line : pactl({"list", "short", "sinks"}).split('\n')) {
        const QStringList fields = line.split('\t');
        if (fields.size() > 1 && fields[1] == sink)
            index = fields[0].toUInt();
    }
    ASSERT_NE(index, UINT32_MAX);

    const Output out = PulseOutput::shared().current();
    EXPECT_EQ(out.id, index + 1) << "index + 1, so a sink of index 0 is not read as no device";
    EXPECT_NE(out.name, Output().name);
    EXPECT_FALSE(out.name.isEmpty());
    EXPECT_GT(out.rate, 7999);
    // Everything the server reports is already timed by libmpv's pulse output.
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(out.seconds(), 0);
    EXPECT_EQ(PulseOutput::shared().current(), out) << "a second read on the same connection";
}

TEST(PulseOutput, NoServerGivesTheDefaultQuickly)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    PulseOutput reader;
    QElapsedTimer clock;
    clock.start();
    const Output out = reader.current();
    const qint64 first = clock.elapsed();
    const Output again = reader.current();
    if (saved.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved);
    EXPECT_EQ(out, Output());
    EXPECT_EQ(again, Output());
    EXPECT_EQ(out.label(), "暂无输出设备  ·  立体声  ·  流延迟 0 ms");
    EXPECT_LT(first, 1500);
    EXPECT_LT(clock.elapsed(), 2000) << "no retry storm on the main thread";
}

// "pulse" is a real libmpv output name: a misspelt one would play silently on
// libmpv's fallback without complaint.
TEST(PulseOutput, LibmpvPlaysThroughPulse)
{
    Playback::overrideOptions({{"vo", "null"}});
    auto p = Playback::create(film(mp4()), 0, 0);
    Playback::overrideOptions({});
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->position() > 0.3; }));
    EXPECT_EQ(p->get("current-ao"), "pulse");
    p->shutdown();
    EXPECT_TRUE(fixtures::joined());
}
