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
    EXPECT_TRUE(Playback::joinTeardowns());
}
