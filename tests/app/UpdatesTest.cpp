/*
 * Tests the rules by which Updates decides when to check and what its status line says, with a
 * fake driver in place of any network. Rig supplies the factory and the playing flag; setCan()
 * plays the driver's signal, and the delegate carries the driver's answers back. Work set off by
 * the signal is waited for with waitUntil(), while whenIdle(), check() and the delegate calls are
 * expected to take effect before they return.
 */
#include "app/Updates.h"

#include "support/TestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A driver whose "can check" flag and answers the test sets by hand.
class FakeDriver final : public UpdateDriver {
public:
    int starts = 0, background = 0, user = 0;
    bool can = false;

    void start() override { ++starts; }
    bool canCheck() const override { return can; }
    void checkInBackground() override { ++background; }
    void checkByUser() override { ++user; }

    // The flag is stored before the signal goes out, so a receiver that asks canCheck() sees the
    // new value. Writing can directly changes it without telling anyone.
    void setCan(bool value)
    {
        can = value;
        emit canCheckChanged(value);
    }
    UpdateDelegate *delegate() const { return delegate_; }
};

struct Rig {
    bool playing = false;
    // Read when the factory runs, not when the rig is built, so a test can still set it before the
    // first start() or check().
    bool initialCan = false;
    // Points into the driver that Updates owns; null until the factory has run.
    FakeDriver *driver = nullptr;
    int made = 0;
    std::unique_ptr<Updates> updates;

    explicit Rig(bool testMode = false)
    {
        updates = std::make_unique<Updates>(
            [this] {
                ++made;
                auto d = std::make_unique<FakeDriver>();
                d->can = initialCan;
                driver = d.get();
                return d;
            },
            [this] { return playing; }, testMode);
    }
};

const QString idle = QStringLiteral("启动时检查更新，安装前会先询问你。");
const QString checking = QStringLiteral("正在检查更新…");
const QString upToDate = QStringLiteral("当前已是最新版本");
const QString failed = QStringLiteral("暂时无法检查更新，请稍后重试。");

} // namespace

TEST(Updates, StartsOnceAndRunsTheBackgroundCheckWhenTheFlagIsAlreadyTrue)
{
    Rig rig;
    rig.initialCan = true; // already true when observed: the current value arrives first
    EXPECT_EQ(rig.updates->status(), idle);
    rig.updates->start();
    rig.updates->start();
    ASSERT_NE(rig.driver, nullptr);
    EXPECT_EQ(rig.driver->starts, 1);
    ASSERT_TRUE(waitUntil([&] { return rig.driver->background == 1; }));
    EXPECT_TRUE(rig.updates->available());
    EXPECT_FALSE(rig.updates->pending());
    EXPECT_EQ(rig.updates->status(), checking);
    // Later flag changes and ticks never start a second background check.
    rig.driver->setCan(false);
    // Off and on again gives a fresh change to true, which would start a second check if Updates
    // did not remember the first.
    rig.driver->setCan(true);
    settle();
    rig.updates->whenIdle();
    EXPECT_EQ(rig.driver->background, 1);
    EXPECT_EQ(rig.made, 1);
}

TEST(Updates, AFilmPlayingWhenChecksBecomePossibleDefersTheCheckToTheFirstIdleTick)
{
    Rig rig;
    rig.updates->start();
    rig.playing = true;
    rig.driver->setCan(true);
    // Waits until the change has arrived; otherwise a count of 0 below could just mean that
    // nothing had happened yet.
    ASSERT_TRUE(waitUntil([&] { return rig.updates->available(); }));
    rig.updates->whenIdle(); // the tick while playing
    EXPECT_EQ(rig.driver->background, 0);
    EXPECT_EQ(rig.updates->status(), idle);
    EXPECT_TRUE(rig.updates->pending());
    rig.playing = false;
    rig.updates->whenIdle();
    EXPECT_EQ(rig.driver->background, 1);
    EXPECT_EQ(rig.updates->status(), checking);
}

// After the find the count stands at 1. The refusal arms a new check, the tick during the film
// leaves it armed, and the tick after the film brings the count to 2.
TEST(Updates, ARefusalDuringPlaybackReArmsTheBackgroundCheck)
{
    Rig rig;
    rig.updates->start();
    rig.driver->setCan(true);
    ASSERT_TRUE(waitUntil([&] { return rig.driver->background == 1; }));
    UpdateItem item{20300101, QStringLiteral("0.9.0"), QStringLiteral("https://example.test/r/0.9.0")};
    rig.driver->delegate()->didFindValidUpdate(item);
    EXPECT_EQ(rig.updates->status(), QStringLiteral("发现新版本 0.9.0"));

    rig.playing = true;
    const std::optional<OnlineError> refusal = rig.driver->delegate()->mayProceed(item);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->message(), QStringLiteral("播放结束后再检查更新"));
    EXPECT_TRUE(rig.updates->pending());
    rig.updates->whenIdle();
    EXPECT_EQ(rig.driver->background, 1);
    rig.playing = false;
    // Permission given later does not cancel the armed check; the next tick still runs it.
    EXPECT_FALSE(rig.driver->delegate()->mayProceed(item).has_value());
    rig.updates->whenIdle();
    EXPECT_EQ(rig.driver->background, 2);
}

// The same code 2001 is sent twice: before the background check it leaves the idle text, after it
// the line reads failed. Code 1001 sets the up-to-date text even before that check.
TEST(Updates, AbortAnswersFollowTheCodeAndWhetherTheBackgroundCheckRan)
{
    Rig rig;
    rig.updates->start();
    // Before the background check started, an abort leaves the line alone.
    rig.driver->delegate()->didAbortWithError(2001, QStringLiteral("down"));
    EXPECT_EQ(rig.updates->status(), idle);
    // Code 1001 is "no update", whenever it comes.
    rig.driver->delegate()->didAbortWithError(1001, QString());
    EXPECT_EQ(rig.updates->status(), upToDate);

    rig.driver->setCan(true);
    ASSERT_TRUE(waitUntil([&] { return rig.driver->background == 1; }));
    rig.driver->delegate()->didAbortWithError(2001, QStringLiteral("down"));
    EXPECT_EQ(rig.updates->status(), failed);
    // A user check that finds nothing replaces whatever was there.
    rig.driver->delegate()->didFindValidUpdate({2, QStringLiteral("2.0"), QStringLiteral("https://x.test/")});
    rig.driver->delegate()->didNotFindUpdate();
    EXPECT_EQ(rig.updates->status(), upToDate);
}

TEST(Updates, AUserCheckNeedsTheFlagAndNoFilmPlaying)
{
    Rig rig;
    rig.updates->check(); // makes the driver, but no check can be made yet
    ASSERT_NE(rig.driver, nullptr);
    EXPECT_EQ(rig.driver->user, 0);
    // Set without the signal, so no background check starts and check() can learn of the flag only
    // by asking canCheck().
    rig.driver->can = true;
    rig.playing = true;
    rig.updates->check();
    EXPECT_EQ(rig.driver->user, 0);
    rig.playing = false;
    rig.updates->check();
    EXPECT_EQ(rig.driver->user, 1);
    EXPECT_EQ(rig.updates->status(), idle); // the answers set the line, not the request
    EXPECT_EQ(rig.made, 1);
}

// The factory is not called at all, so rig.driver stays null here and must not be used.
TEST(Updates, TestModeNeverStartsTheDriver)
{
    Rig rig(true);
    rig.updates->start();
    settle();
    EXPECT_FALSE(rig.updates->started());
    EXPECT_EQ(rig.made, 0);
    EXPECT_FALSE(rig.updates->available());
    rig.updates->whenIdle();
    EXPECT_EQ(rig.made, 0);
    // The shared controller of a test process is in test mode too.
    Updates::shared().start();
    // The shared controller outlives a single test, so it is only asked to start and must stay
    // unstarted.
    EXPECT_FALSE(Updates::shared().started());
    EXPECT_FALSE(Updates::shared().available());
}
