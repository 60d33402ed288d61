/*
 * Tests the tuner that picks the number of parallel requests from measured speed, and the gate
 * that holds requests back after a throttling answer. The tuner receives its times as arguments,
 * so most of its tests step a plain number and need no clock. It collects 12 s windows, compares a
 * trial with what came before and either keeps or undoes the doubling. The gate tests cover
 * reading the server's wait, sharing one gate and running on the engine clock.
 */
#include "cloud/QAdaptive.h"
#include "cloud/QCooldown.h"

#include "cloud/QClock.h"
#include "library/AppData.h"
#include "platform/PrefStore.h"

#include <gtest/gtest.h>

#include <QJsonValue>

namespace {

// Feeds whole 12 s windows of `speed` bytes per second as twelve 1 s ticks and
// returns what the last tick answered. `now` moves on by the window.
bool window(QAdaptive &a, double &now, double speed, long long backlog = 500)
{
    bool renew = false;
    for (int i = 0; i < 12; ++i) {
        // The time moves first, so each sample is stamped with the end of its second.
        now += 1;
        // The sample stands left of || so that it still runs once renew is true. The other way
        // round, the remaining ticks would be skipped.
        renew = a.sample(speed, 1, now, backlog) || renew;
    }
    return renew;
}

} // namespace

TEST(QAdaptive, InitialModes)
{
    struct Case {
        int given, mode, slotCount;
    };
    // Just 8, 16 and 32 are fixed choices. Anything else, negative values included, becomes mode 0
    // with 8 slots.
    for (const Case c : {Case{0, 0, 8}, Case{12, 0, 8}, Case{64, 0, 8}, Case{-8, 0, 8}, Case{8, 8, 8},
                         Case{16, 16, 16}, Case{32, 32, 32}}) {
        const QAdaptive a(c.given);
        EXPECT_EQ(a.mode, c.mode) << c.given;
        EXPECT_EQ(a.slotCount, c.slotCount) << c.given;
    }
}

TEST(QAdaptive, BackOffHalvesToOneAndHolds)
{
    QAdaptive a(32);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        a.backOff(100, 15);
        seen.push_back(a.slotCount);
    }
    // 32 halves down to 1, and the sixth call stays there instead of reaching 0.
    EXPECT_EQ(seen, (std::vector<int>{16, 8, 4, 2, 1, 1}));
    // The hold is the given wait plus 30 s: 100 + 15 + 30 = 145. Repeated calls at the same time
    // do not add up.
    EXPECT_EQ(a.holdUntil, 145);
    EXPECT_EQ(a.nextTrial, 145);
}

TEST(QAdaptive, StalledTicksAndAShortBacklogNeverCompleteAWindow)
{
    QAdaptive a;
    double now = 1000;
    for (int i = 0; i < 11; ++i)
        a.sample(1e6, 1, ++now, 500);
    // One second short of a full window, so nothing has been decided yet.
    EXPECT_EQ(a.elapsed, 11);
    // A tick 5 s after the previous one clears the window.
    a.sample(1e6, 5, now += 5, 500);
    // The late tick is itself dropped: elapsed is 0, not 5.
    EXPECT_EQ(a.elapsed, 0);
    // Fewer missing pieces than slotCount: nothing is collected, nothing climbs.
    for (int i = 0; i < 40; ++i)
        a.sample(1e7, 1, ++now, 7);
    // Forty ticks would fill three windows, but a backlog of 7 cannot keep 8 slots busy, so their
    // speed says nothing about the slot count.
    EXPECT_EQ(a.slotCount, 8);
    EXPECT_EQ(a.baseline, 0);
}

TEST(QAdaptive, AutomaticCourse)
{
    // Speeds (MB/s) at 8, 16 and 32 slotCount, and where the tuner ends and whether
    // it must wait 120 s before the next try.
    struct Case {
        const char *what;
        double at8, at16, at32;
        int settled;
        bool waits;
    };
    // Worked ratios: 12 over 10 pays (+20 %), 14 over 12 pays (+17 %), 12.5 over 12 does not (+4
    // %). A flat 10.5 at 16 still leads to a try at 32, where 11.5 stands 15 % above the speed at
    // 8 and is kept. 10.6 is not, and the count returns to 8.
    const Case cases[] = {
        {"each doubling pays", 10, 12, 14, 32, false},
        {"16 pays, 32 does not", 10, 12, 12.5, 16, true},
        {"16 flat, 32 jumps straight in and pays", 10, 10.5, 11.5, 32, false},
        {"16 flat, 32 flat: back to 8", 10, 10.5, 10.6, 8, true},
        {"16 worse", 10, 8.9, 0, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QAdaptive a;
        double now = 1000;
        window(a, now, c.at8 * 1e6);
        ASSERT_EQ(a.slotCount, 16);
        // The first window sets the comparison speed and opens a trial. previousSlots holds the
        // count to return to if it fails.
        EXPECT_EQ(a.previousSlots, 8);
        window(a, now, c.at16 * 1e6);
        // The last row never reaches 32, so its third speed is an unused 0.
        if (a.slotCount == 32)
            window(a, now, c.at32 * 1e6);
        EXPECT_EQ(a.slotCount, c.settled);
        // Zero means that no trial is open any more.
        EXPECT_EQ(a.previousSlots, 0);
        if (c.waits)
            EXPECT_EQ(a.nextTrial, now + 120);
    }
}

TEST(QAdaptive, FlatAt16WithoutBacklogFor32FallsBack)
{
    QAdaptive a;
    double now = 0;
    window(a, now, 10e6, 500);
    // The same flat speed leads to a try at 32 in the table above. Here 31 missing pieces cannot
    // fill 32 slots, so the tuner goes back to 8.
    window(a, now, 10.5e6, 31);
    EXPECT_EQ(a.slotCount, 8);
}

TEST(QAdaptive, FixedModeClimbsBackWithoutTrials)
{
    QAdaptive a(16);
    double now = 100;
    // Held for 2 + 30 s from 100.
    a.backOff(now, 2); // 8, held until 132
    EXPECT_EQ(a.slotCount, 8);
    window(a, now, 5e6); // ends at 112: held
    EXPECT_EQ(a.slotCount, 8);
    window(a, now, 5e6); // 124: held
    window(a, now, 5e6); // 136: doubles to the mode, no trial
    EXPECT_EQ(a.slotCount, 16);
    // No trial is open, so there is no earlier count that a slower window could bring back.
    EXPECT_EQ(a.previousSlots, 0);
    window(a, now, 9e6);
    EXPECT_EQ(a.slotCount, 16);
}

TEST(QAdaptive, ASlowMinuteAsksForOneRenewal)
{
    QAdaptive a(8);
    double now = 1000;
    window(a, now, 10e6);
    // The first full window becomes the speed that later ones are measured against.
    EXPECT_EQ(a.baseline, 10e6);
    int renewals = 0;
    // Five windows make 60 s at 60 % of the baseline.
    for (int i = 0; i < 5; ++i)
        renewals += window(a, now, 6e6) ? 1 : 0;
    EXPECT_EQ(renewals, 1);
    // Both times count from the end of the fifth window, so the renewal came on its last tick.
    EXPECT_EQ(a.nextRecovery, now + 180);
    EXPECT_EQ(a.nextTrial, now + 36);
    // The baseline is gone; a new one forms and slowness must last again, and
    // within 180 s nothing is asked even when it does.
    window(a, now, 10e6);
    for (int i = 0; i < 10; ++i)
        renewals += window(a, now, 6e6) ? 1 : 0;
    // One window for the new baseline and ten slow ones make 132 s, still inside the 180 s pause.
    EXPECT_EQ(renewals, 1);
}

TEST(QAdaptive, ChangingThePreferenceDuringAHoldKeepsTheLowerSlots)
{
    QAdaptive a;
    a.backOff(100, 10); // 4 slotCount until 140
    // At 110 the hold until 140 still runs: the new mode is noted, but the slots stay at 4.
    a.configure(16, 110);
    EXPECT_EQ(a.mode, 16);
    EXPECT_EQ(a.slotCount, 4);
    EXPECT_EQ(a.nextTrial, 140);
    // One second past the hold, the same call takes the slots to the mode.
    a.configure(16, 141);
    EXPECT_EQ(a.slotCount, 16);
    // 33 is no valid choice, so this falls back to mode 0 and its 8 slots.
    a.configure(33, 150);
    EXPECT_EQ(a.mode, 0);
    EXPECT_EQ(a.slotCount, 8);
}

TEST(QAdaptive, PreferredReadsTheStore)
{
    // With nothing stored, the answer is 0, the automatic mode.
    EXPECT_EQ(QAdaptive::preferred(), 0);
    Preferences::store().set(QStringLiteral("quarkParallelism"), 16);
    EXPECT_EQ(QAdaptive::preferred(), 16);
}

TEST(QCooldown, Parse)
{
    using namespace std::chrono;
    // A fixed calendar moment: Sun, 06 Nov 1994 08:49:37 GMT.
    const system_clock::time_point now = system_clock::from_time_t(784111777);
    struct Case {
        std::optional<QByteArray> value;
        std::optional<double> seconds;
    };
    // Dates are measured from the fixed moment: 08:50:07 is 30 s after 08:49:37, while 08:40:00 is
    // past and gives 0. A number too large for 64 bits is rejected, but the largest that fits is
    // cut to 600. A trailing space, a day that does not exist and the older date form with a full
    // weekday name give no value.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {QByteArray(""), std::nullopt},
        {QByteArray("120"), 120},
        {QByteArray("+30"), 30},
        {QByteArray("0"), 0},
        {QByteArray("-5"), std::nullopt},
        {QByteArray("soon"), std::nullopt},
        {QByteArray("12 "), std::nullopt},
        {QByteArray("99999999999999999999999"), std::nullopt},
        // Limited: one answer cannot close the gate for years.
        {QByteArray("9223372036854775807"), 600},
        {QByteArray("Sun, 06 Nov 1994 08:50:07 GMT"), 30},
        {QByteArray("Sun, 06 Nov 1994 08:40:00 GMT"), 0},
        {QByteArray("Fri, 01 Jan 9999 00:00:00 GMT"), 600},
        {QByteArray("Sun, 31 Feb 1994 08:50:07 GMT"), std::nullopt},
        {QByteArray("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value->toStdString() : "(absent)");
        EXPECT_EQ(QCooldown::parse(c.value, now), c.seconds);
    }
}

TEST(QCooldown, AnHttpDateBecomesASpanFromTheCalendarNow)
{
    const auto in30 = std::chrono::system_clock::now() + std::chrono::seconds(30);
    const std::time_t t = std::chrono::system_clock::to_time_t(in30);
    char text[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Without a second argument the date is measured from the current time.
    const auto s = QCooldown::parse(QByteArray(text));
    ASSERT_TRUE(s);
    // The text holds whole seconds and time passes before parsing, so the result can fall about a
    // second short.
    EXPECT_NEAR(*s, 30, 1.5);
}

TEST(QCooldown, TheGateIsSharedNeverShortenedAndLimited)
{
    QCooldown &gate = QCooldown::shared();
    // The gate lives as long as the process, so this needs a process in which nothing has closed
    // it before.
    EXPECT_EQ(gate.remaining(), 0);
    gate.wait(60);
    EXPECT_NEAR(gate.remaining(), 60, 1);
    gate.wait(15);
    // The shorter wait would have ended earlier, so the gate keeps its 60 s.
    EXPECT_NEAR(gate.remaining(), 60, 1);
    gate.wait(1e12);
    EXPECT_NEAR(gate.remaining(), QCooldown::limit, 1);
}

TEST(QCooldown, RunsOnTheEngineClock)
{
    QClock::setSpeed(100);
    QCooldown gate;
    gate.wait(30); // 0.3 s of real time
    EXPECT_GT(gate.remaining(), 0);
    EXPECT_LE(gate.remaining(), 30);
    // 0.4 s at speed 100 is 40 engine seconds, past the wait of 30.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gate.remaining(), 0);
}
