/*
 * Drives an EpisodeList built on a test catalog and checks what its season picker, episode cells
 * and auto-next switch show and do. Films go into the rig's library first, then the list is made
 * for one of them, which sets the season it opens on and the cell it tints. Input goes through
 * real key and mouse events; results are read back from the widgets, the rig's record of played
 * films and the preference store. Catalog edits and preference writes made behind the list's back
 * must reach it too.
 */
#include "app/EpisodeList.h"

#include "library/AppData.h"
#include "platform/PrefStore.h"
#include "tests/app/SheetRig.h"
#include "tests/support/AccessibleTree.h"

#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Reads the labels in the order cells() returns them, so a comparison checks the sorting as well
// as the contents.
QStringList numbers(const EpisodeList &list)
{
    QStringList out;
    for (QToolButton *b : list.cells())
        out << b->text();
    return out;
}

// One show with a watched, a partly watched and an unplayed episode in season 1, and a gap between
// seasons 2 and 5. Declare it before the list made from it: the list is a child of rig.window and
// also held by a unique_ptr, so it must be destroyed first or it would be deleted twice.
struct Series {
    SheetRig rig;
    Film s1e1, s1e2, s1e3, s2e1, s5e4;
    Series()
    {
        s1e1 = rig.episode(QStringLiteral("Show S01E01.mkv"));
        s1e1.watched = true;
        s1e2 = rig.episode(QStringLiteral("Show S01E02.mkv"));
        s1e2.position = 50;
        s1e3 = rig.episode(QStringLiteral("Show S01E03.mkv"));
        s2e1 = rig.episode(QStringLiteral("Show S02E01.mkv"));
        s5e4 = rig.episode(QStringLiteral("Show S05E04.mkv"));
        // Handed over out of order and with an unrelated movie, so sorted seasons and episodes
        // can't come from the input order.
        rig.setFilms({s5e4, s1e3, s2e1, s1e1, s1e2, rig.movie(QStringLiteral("Heat.mkv"))});
    }
    std::unique_ptr<EpisodeList> list(const Film &film)
    {
        auto l = std::make_unique<EpisodeList>(*rig.lib, film, &rig.window);
        l->setFixedWidth(576);
        l->show();
        return l;
    }
};

} // namespace

TEST(EpisodeListView, SeasonsInOrderAndOnlyTheChosenSeasonsEpisodes)
{
    Series s;
    auto list = s.list(s.s1e2);
    auto *picker = list->findChild<QComboBox *>();
    EXPECT_EQ(picker->accessibleName(), QStringLiteral("选集"));
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("第 1 季"));
    EXPECT_EQ(picker->itemText(1), QStringLiteral("第 2 季"));
    EXPECT_EQ(picker->itemText(2), QStringLiteral("第 5 季"));
    EXPECT_EQ(picker->currentText(), QStringLiteral("第 1 季")); // the sheet's film's season
    EXPECT_EQ(numbers(*list), (QStringList{"1", "2", "3"}));
    // A cell is named by what it shows, its file name told as its description.
    for (QToolButton *cell : list->cells()) {
        QAccessibleInterface *said = accessibleOf(cell);
        EXPECT_EQ(said->text(QAccessible::Name), cell->text());
        EXPECT_EQ(said->text(QAccessible::Description), cell->toolTip());
    }
    EXPECT_EQ(accessibleOf(list->cells()[1])->text(QAccessible::Name), QStringLiteral("2"));
    EXPECT_EQ(accessibleOf(list->cells()[1])->text(QAccessible::Description), QStringLiteral("Show S01E02"));

    picker->setFocus();
    // End picks the last entry, index 2, yet season() must give 5: the season's number, not its
    // place in the picker.
    QTest::keyClick(picker, Qt::Key_End);
    EXPECT_EQ(list->season(), 5);
    EXPECT_EQ(numbers(*list), QStringList{"4"});
    EXPECT_EQ(list->cells()[0]->toolTip(), QStringLiteral("Show S05E04"));
}

TEST(EpisodeListView, MarksTintsAndClicks)
{
    Series s;
    auto list = s.list(s.s1e3);
    const QVector<QToolButton *> cells = list->cells();
    ASSERT_EQ(cells.size(), 3);
    // Watched: a check mark; partly watched: a small play symbol; unplayed: none.
    EXPECT_FALSE(cells[0]->icon().isNull());
    EXPECT_FALSE(cells[1]->icon().isNull());
    // Two non-null icons could still be the same picture; differing cache keys show that they are
    // separate icons.
    EXPECT_NE(cells[0]->icon().cacheKey(), cells[1]->icon().cacheKey());
    EXPECT_TRUE(cells[2]->icon().isNull());
    // Only the sheet's own episode has the accent tint.
    EXPECT_EQ(cells[0]->property("tint").toString(), QStringLiteral("secondary"));
    EXPECT_EQ(cells[1]->property("tint").toString(), QStringLiteral("secondary"));
    EXPECT_EQ(cells[2]->property("tint").toString(), QStringLiteral("accent"));
    // The number clear of the border: the 20-point label and room above and below it.
    for (QToolButton *c : cells) {
        EXPECT_GE(c->height(), 20 + 2 * 4);
        EXPECT_GE(c->height() - c->fontMetrics().height(), 8);
    }

    QTest::mouseClick(cells[0], Qt::LeftButton);
    ASSERT_EQ(s.rig.played.size(), 1);
    EXPECT_EQ(s.rig.played[0].url, s.s1e1.url.string());
    EXPECT_EQ(s.rig.played[0].resume, 0); // watched: from the start
}

TEST(EpisodeListView, CatalogChangesRebuildTheCellsAndKeepTheSeason)
{
    Series s;
    auto list = s.list(s.s1e2);
    list->setSeason(2);
    EXPECT_EQ(numbers(*list), QStringList{"1"});
    EXPECT_TRUE(list->cells()[0]->icon().isNull());
    // Cells are fetched again after this edit, since a rebuild may delete the old buttons and
    // leave kept pointers dangling.
    s.rig.lib->edit(s.s2e1.url, [](Film &f) { f.watched = true; });
    EXPECT_EQ(list->season(), 2);
    ASSERT_EQ(list->cells().size(), 1);
    EXPECT_FALSE(list->cells()[0]->icon().isNull());
    EXPECT_EQ(list->findChild<QComboBox *>()->currentText(), QStringLiteral("第 2 季"));
}

TEST(EpisodeListView, TheAutoNextSwitchIsThePreferenceLiveBothWays)
{
    Series s;
    auto list = s.list(s.s1e2);
    auto *autoNext = list->findChild<QCheckBox *>();
    EXPECT_EQ(autoNext->text(), QStringLiteral("自动下一集"));
    EXPECT_TRUE(autoNext->isChecked()); // unset means on
    QTest::mouseClick(autoNext, Qt::LeftButton);
    EXPECT_FALSE(Preferences::autoNext());
    // Written straight to the store, past the check box, to prove that the box follows the
    // preference.
    Preferences::store().set(QStringLiteral("autoNext"), true);
    EXPECT_TRUE(autoNext->isChecked());
}

TEST(EpisodeListView, ManyEpisodesScrollInAtMostAHundredPoints)
{
    SheetRig rig;
    QVector<Film> films;
    // Pads to two digits, so 1 becomes S01E01 and 60 becomes S01E60.
    for (int i = 1; i <= 60; ++i)
        films << rig.episode(QStringLiteral("Long S01E%1.mkv").arg(i, 2, 10, QLatin1Char('0')));
    rig.setFilms(films);
    auto list = std::make_unique<EpisodeList>(*rig.lib, films[0], &rig.window);
    list->setFixedWidth(576);
    list->show();
    ASSERT_TRUE(waitUntil([&] { return list->cells().size() == 60; }));
    auto *scroll = list->findChild<QScrollArea *>();
    EXPECT_LE(scroll->height(), 100);
    ASSERT_TRUE(waitUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
    // Columns at least 67 wide fill the width.
    const int columns = (scroll->viewport()->width() + 8) / (67 + 8);
    // n columns with gaps of 8 need 67n + 8(n - 1), hence the 8 added before dividing by 75: a
    // viewport 576 wide gives 584 / 75, so 7.
    ASSERT_GE(columns, 6);
    // The last cell of the first row shares its top with the first cell; the next one starts a new
    // row.
    EXPECT_EQ(list->cells()[columns - 1]->y(), list->cells()[0]->y());
    EXPECT_GT(list->cells()[columns]->y(), list->cells()[0]->y());

    // Tab walks the cells and the grid scrolls to the one it reaches.
    QToolButton *last = list->cells().last();
    list->cells()[0]->setFocus(Qt::TabFocusReason);
    // 59 steps lead from the first of 60 cells to the last; the focus widget is asked for anew
    // each time because every Tab moves it.
    for (int i = 0; i < 59; ++i)
        QTest::keyClick(list->focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(list->focusWidget(), last);
    const QRect shown(last->mapTo(scroll->viewport(), QPoint()), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << "scrolled to " << scroll->verticalScrollBar()->value();
}
