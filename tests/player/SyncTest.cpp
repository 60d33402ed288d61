// Latency compensation: cloned lead-in frames plus libmpv's audio delay, checked
// on a video whose frames show their own numbers.
#include "Fixtures.h"

#include "library/Output.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace fixtures;

namespace {

class SyncTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(fixtures::joined()); }
};

std::unique_ptr<Playback> loaded(const QString &path, double delay, double resume = 0)
{
    auto p = player(film(path), delay, resume);
    if (!p)
        return p;
    p->begin();
    if (!waitFor([&] { p->update(); return p->loaded(); }))
        return nullptr;
    return p;
}

// Pauses, lets the picture settle, and compares the frame shown with the
// position the user sees. Returns the frame shown.
int settledFrame(Playback &p)
{
    if (!p.paused())
        p.toggle();
    // Settled: no seek still on its way (while one is, libmpv reports its target
    // and moves to where it lands only once a starved machine gets to it), and the
    // time still over two reads apart.
    double last = -1;
    EXPECT_TRUE(waitFor([&] {
        pump(120);
        const double now = p.number("time-pos");
        const bool still = now == last && p.get("seeking") == "no";
        last = now;
        return still;
    })) << "time-pos " << p.number("time-pos") << ", seeking " << p.get("seeking").toStdString();
    p.update();
    return decodeFrame(grab(p));
}

} // namespace

// The filter, the padding and the audio delay for outputs of several latencies.
TEST_F(SyncTest, Table)
{
    struct Case {
        Output output;
        int fps;
        int frames; // cloned frames, 0: no filter
    };
    const Case cases[] = {
        {Output{1, "48 kHz, 100 ms", 4800, 48000}, 24, 2},
        {Output{0, "index 0, 250 ms", 11025, 44100}, 24, 6},
        {Output{2, "40 ms", 1920, 48000}, 24, 0},
        {Output{2, "50 ms exactly", 2400, 48000}, 24, 0},
        {Output{3, "100 ms at 8 fps", 4800, 48000}, 8, 0},
        {Output{}, 24, 0},
        {Output{4, "no rate", 4800, 0}, 24, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output.name.toStdString());
        const double delay = c.output.seconds();
        auto p = loaded(frameCoded(c.fps, 4), delay);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->delay(), delay);
        const QString vf = p->get("vf");
        if (c.frames > 0) {
            EXPECT_TRUE(vf.contains("tarv")) << vf.toStdString();
            EXPECT_TRUE(vf.contains(QStringLiteral("start=%1").arg(c.frames))) << vf.toStdString();
            EXPECT_DOUBLE_EQ(p->padding(), double(c.frames) / c.fps);
        } else {
            EXPECT_EQ(vf, "");
            EXPECT_EQ(p->padding(), 0);
        }
        EXPECT_NEAR(p->number("audio-delay"), p->padding() - delay, 1e-6);
        EXPECT_NEAR(p->number("sub-delay"), p->padding() + p->subAdjust(), 1e-6);
        p->shutdown();
    }
}

// Files without both an audio and a video track are left alone.
TEST_F(SyncTest, NeedsAudioAndVideo)
{
    const QString videoOnly = ffmpeg("silent.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=2",
                                                    "-c:v", "libx264", "-preset", "ultrafast"});
    for (const QString &path : {audioOnly(), videoOnly}) {
        auto p = loaded(path, 0.3);
        ASSERT_TRUE(p);
        p->sync(0.4);
        EXPECT_EQ(p->delay(), 0.4);
        EXPECT_EQ(p->padding(), 0);
        EXPECT_EQ(p->get("vf"), "");
        EXPECT_EQ(p->number("audio-delay"), 0);
        p->shutdown();
    }
    // Before the load only the delay is kept.
    auto p = player(film(frameCoded(24, 4)), 0);
    p->sync(0.3);
    EXPECT_EQ(p->delay(), 0.3);
    EXPECT_EQ(p->get("vf"), "");
}

// The frame on screen is the one the shown position names, within one frame: at
// the start, after a resume, after a seek, and after the latency changes.
TEST_F(SyncTest, ShownFrameMatchesThePosition)
{
    const QString path = frameCoded();
    const double fps = 24;
    auto check = [&](Playback &p, const char *when) {
        const int frame = settledFrame(p);
        const double shown = std::max(0.0, p.number("time-pos") - p.padding());
        EXPECT_NEAR(frame, shown * fps, 1.01) << when << ": frame " << frame << ", position " << shown
                                              << ", padding " << p.padding();
        // Two reads of libmpv's clock, not one: within half a frame, which still
        // tells a position with the padding taken off from one without (0.25 s).
        EXPECT_NEAR(p.position(), shown, 0.5 / fps) << when;
        return frame;
    };

    auto p = loaded(path, 0.25);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->padding(), 0.25);
    ASSERT_TRUE(waitFor([&] { p->update(); return p->position() > 1.5; }));
    check(*p, "after start");

    p->seek(10);
    EXPECT_TRUE(waitFor([&] { return std::abs(p->number("time-pos") - 10.25) < 0.02; }))
        << "time-pos " << p->number("time-pos") << " frame " << decodeFrame(grab(*p));
    EXPECT_NEAR(check(*p, "after seek"), 240, 1.01);

    p->toggle(); // playing again; a new output with more latency arrives
    pump(500);
    p->update();
    p->sync(0.5);
    EXPECT_DOUBLE_EQ(p->padding(), 0.5);
    pump(300);
    check(*p, "after a new latency");
    p->shutdown();

    auto r = loaded(path, 0.25, 5);
    ASSERT_TRUE(r);
    ASSERT_TRUE(waitFor([&] { r->update(); return r->position() > 5.2; }));
    check(*r, "after resume");
    r->shutdown();
}

// While the cloned lead-in plays the shown position is 0, never negative.
TEST_F(SyncTest, LeadInShowsZero)
{
    auto p = player(film(frameCoded(24, 4)), 0.5);
    p->toggle(); // stay paused at the start
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    pump(300);
    p->update();
    EXPECT_DOUBLE_EQ(p->padding(), 0.5);
    EXPECT_LT(p->number("time-pos"), 0.5);
    EXPECT_NEAR(p->position(), 0, 0.05);
    // A busy machine may not have drawn the first frame yet: wait for a picture.
    int shown = -1;
    waitFor([&] { return (shown = decodeFrame(grab(*p))) >= 0; });
    EXPECT_EQ(shown, 0) << "the lead-in shows the first frame";
    p->shutdown();
}

// A sync that keeps the padding does not seek; one that changes it seeks only
// when the film is past 0 s and seekable.
TEST_F(SyncTest, SeeksOnlyWhenThePaddingChanges)
{
    auto p = loaded(frameCoded(), 0.25);
    ASSERT_TRUE(waitFor([&] { p->update(); return p->position() > 1; }));
    p->setControls(false);
    p->sync(0.25);
    EXPECT_FALSE(p->controls()) << "same padding: no seek (a seek shows the bars)";
    p->sync(0.5);
    EXPECT_TRUE(p->controls()) << "new padding while playing: seek to the same moment";
    p->shutdown();

    auto q = player(film(frameCoded()), 0.25);
    q->toggle();
    q->begin();
    ASSERT_TRUE(waitFor([&] { q->update(); return q->loaded(); }));
    q->setControls(false);
    q->sync(0.5);
    EXPECT_DOUBLE_EQ(q->padding(), 0.5);
    EXPECT_FALSE(q->controls()) << "at 0 s there is nothing to seek";
    q->shutdown();
}
