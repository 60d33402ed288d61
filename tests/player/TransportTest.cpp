// The player's seeks as the keys and buttons make them: clamped to the film once
// its length is known, not before.
#include "Fixtures.h"

#include <gtest/gtest.h>

using namespace fixtures;

TEST(Transport, SeeksAreClampedToAKnownLength)
{
    auto p = player(film(mp4("six.mp4", 6)));
    ASSERT_TRUE(p);
    p->seek(45);
    EXPECT_EQ(p->position(), 45) << "length not known yet: no clamp";
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->duration() > 5; }));
    p->toggle(); // paused, so the position moves by seeks alone
    p->seek(p->duration() - 0.5);
    p->skip(30);
    EXPECT_EQ(p->position(), p->duration()) << "forward past the end stops at the end";
    p->seek(4);
    p->skip(-30);
    EXPECT_EQ(p->position(), 0) << "back past the start stops at 0";
    p->setControls(false);
    p->skip(1);
    EXPECT_TRUE(p->controls()) << "a seek shows the bars";
    p->shutdown();
    EXPECT_TRUE(fixtures::joined());
}

// libmpv runs a seek on its next turn: a poll right after the command would
// still read the old time and throw the slider back before it jumps forward.
TEST(Transport, APollRightAfterASeekNeverShowsTheOldTime)
{
    auto p = player(film(mp4("twelve.mp4", 12)));
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded() && p->duration() > 11; }));
    p->toggle(); // paused, so the position moves by seeks alone
    QVector<double> shown;
    QObject::connect(p.get(), &Playback::positionChanged, [&](double v) { shown.append(v); });
    for (const double target : {8.0, 2.0, 10.0, 1.0, 6.0}) {
        shown.clear();
        p->seek(target);
        for (int i = 0; i < 40; ++i)
            p->update();
        ASSERT_TRUE(waitFor([&] { p->update(); return std::abs(p->position() - target) < 0.1 && p->get("seeking") == "no"; }));
        for (double v : shown)
            EXPECT_NEAR(v, target, 0.2) << "after a seek to " << target << ", shown: " << [&] { QStringList l; for (double x : shown) l << QString::number(x); return l.join(" ").toStdString(); }();
    }
    p->shutdown();
    EXPECT_TRUE(fixtures::joined());
}
