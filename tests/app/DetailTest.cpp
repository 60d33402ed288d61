/*
 * Drives the film detail sheet through real widgets: each test fills a SheetRig's library, opens a
 * Detail on one film and checks labels, buttons, accessible states and sizes against what the
 * library holds. Input goes in as clicks, key presses, triggered menu actions and direct library
 * changes; results are read back from the widgets, the library, its saved file or the rig's list
 * of played requests. The rig must be declared before the sheet, since the sheet is given the
 * rig's library and window. Checks on focus, episode cells or images first wait for those to
 * settle.
 */
#include "app/Detail.h"

#include "app/Art.h"

#include "app/EpisodeList.h"
#include "online/ui/MatchPanel.h"
#include "tests/app/SheetRig.h"
#include "tests/support/AccessibleTree.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Builds the sheet on the rig's own library and window and shows it without blocking, as open()
// returns at once where exec() would run a nested event loop. The film is passed separately from
// the catalog, so a test may open one that the library does not hold. The caller owns the sheet
// and has to drop it before the rig goes.
std::unique_ptr<Detail> openDetail(SheetRig &rig, const Film &film)
{
    auto d = std::make_unique<Detail>(*rig.lib, film, &rig.window);
    d->open();
    return d;
}

// Texts of the poster button's menu in menu order, leaving out hidden actions, so an entry that
// exists but does not apply to the film counts as absent.
QStringList menuItems(Detail &d)
{
    QStringList out;
    for (QAction *a : buttonNamed<QPushButton>(&d, QStringLiteral("海报"))->menu()->actions())
        if (a->isVisible())
            out << a->text();
    return out;
}

// Finds an action by its exact text whether or not it is visible, unlike menuItems. Callers
// trigger the result without checking it, so the text has to be one the menu holds.
QAction *menuItem(Detail &d, const QString &text)
{
    for (QAction *a : buttonNamed<QPushButton>(&d, QStringLiteral("海报"))->menu()->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

} // namespace

TEST(DetailSheet, LabelsHeightsAndTheStartOverButtonPerKindOfFilm)
{
    // Watched outranks a stored position: the last row has position 30 but still offers to play
    // again and has no start-over button. Only an unwatched film with a position above zero, such
    // as 120, gets both the continue label and the start-over button.
    struct Case {
        const char *name;
        bool episode;
        bool watched;
        double position;
        const char *play;
        bool startOver;
    } cases[] = {
        {"Heat.mkv", false, true, 0, "重新播放", false},
        {"Heat.mkv", false, false, 0, "播放", false},
        {"Heat.mkv", false, false, 120, "继续播放", true},
        {"Show S01E02.mkv", true, false, 30, "继续播放", true},
        {"Show S01E02.mkv", true, true, 30, "重新播放", false},
    };
    for (const Case &c : cases) {
        // The std::string in the middle makes the joining legal, as two char pointers cannot be
        // added. The trace names the row, for example "Heat.mkv 播放", when a check inside the loop
        // fails.
        SCOPED_TRACE(c.name + std::string(" ") + c.play);
        // A new rig for each row keeps one row's catalog out of the next. It is declared ahead of
        // the sheet and so destroyed after it.
        SheetRig rig;
        Film f = c.episode ? rig.episode(QString::fromUtf8(c.name)) : rig.movie(QString::fromUtf8(c.name));
        f.watched = c.watched;
        f.position = c.position;
        rig.setFilms({f});
        auto d = openDetail(rig, f);
        EXPECT_EQ(d->windowModality(), Qt::WindowModal);
        EXPECT_EQ(d->width(), 620);
        // The artwork is 576 wide in the 620 wide sheet, and 50 lower for an episode (166 against
        // 216).
        EXPECT_EQ(d->findChild<QWidget *>(QStringLiteral("detailArt"))->size(), QSize(576, c.episode ? 166 : 216));
        auto *play = d->findChild<QPushButton *>(QStringLiteral("play"));
        EXPECT_EQ(play->text(), QString::fromUtf8(c.play));
        EXPECT_TRUE(play->isDefault());
        // The button is looked up and compared with null, so the sheet must not create it at all
        // when it does not apply; a hidden one would still have to be missed by the lookup.
        EXPECT_EQ(buttonNamed(d.get(), QStringLiteral("从头播放")) != nullptr, c.startOver);
        EXPECT_EQ(d->findChild<EpisodeList *>() != nullptr, c.episode);
        EXPECT_EQ(buttonNamed(d.get(), QStringLiteral("修改剧集名称…")) != nullptr, c.episode);
        if (c.episode) {
            EXPECT_EQ(labelNamed(d.get(), QStringLiteral("episodeLabel"))->text(), QStringLiteral("第 1 季 · 第 2 集"));
            QLabel *fileName = labelNamed(d.get(), QStringLiteral("fileName"));
            // The tooltip carries the file name without its extension: "Show S01E02.mkv" gives
            // "Show S01E02".
            EXPECT_EQ(fileName->toolTip(), QStringLiteral("Show S01E02"));
            // Beside the grey season label, in the same grey.
            EXPECT_EQ(fileName->palette().color(QPalette::WindowText),
                      labelNamed(d.get(), QStringLiteral("episodeLabel"))->palette().color(QPalette::WindowText));
            // Rules out both labels matching merely because they use the sheet's ordinary text
            // colour.
            EXPECT_NE(fileName->palette().color(QPalette::WindowText), d->palette().color(QPalette::WindowText));
        }
        EXPECT_EQ(labelNamed(d.get(), QStringLiteral("detailTitle"))->text(), f.catalogTitle());
        // No match: no catalog line and no "取消在线匹配".
        EXPECT_FALSE(labelNamed(d.get(), QStringLiteral("catalogLine"))->isVisible());
        EXPECT_EQ(menuItems(*d), (QStringList{QStringLiteral("在线匹配…"), QStringLiteral("选择本地图片…")}));
    }
}

// Extension, source and audio output joined by one separator. "Heat.mkv" from the Movies source
// gives MKV, then Movies, then the output text, which has narrower separators of its own.
TEST(DetailSheet, TheTechnicalLine)
{
    SheetRig rig;
    const QString out = QStringLiteral("Tarv-Null  ·  立体声  ·  流延迟 100 ms");
    const QString sep = QStringLiteral("   ·   ");
    Film local = rig.movie(QStringLiteral("Heat.mkv"));
    Film bare = filmAt(scratchDir() + "/elsewhere/Clip");
    Film cloud = cloudFilm(QStringLiteral("云.mp4"), QStringLiteral("fid1"));
    rig.setFilms({local, bare, cloud});
    // The sheet is a temporary that lives until the end of this statement, so the label is read
    // while its owner still exists. Keeping the label pointer for a later line would leave it
    // dangling.
    EXPECT_EQ(labelNamed(openDetail(rig, local).get(), QStringLiteral("techLine"))->text(),
              QStringLiteral("MKV") + sep + QStringLiteral("Movies") + sep + out);
    // No extension: the line starts with the separator; no source: "直接打开".
    EXPECT_EQ(labelNamed(openDetail(rig, bare).get(), QStringLiteral("techLine"))->text(),
              sep + QStringLiteral("直接打开") + sep + out);
    // A cloud film says so whatever its source folder.
    EXPECT_EQ(labelNamed(openDetail(rig, cloud).get(), QStringLiteral("techLine"))->text(),
              QStringLiteral("MP4") + sep + QStringLiteral("夸克网盘") + sep + out);
}

// Follows one match through its life: added to the open sheet, replaced, cancelled from the menu,
// and gone from the saved file.
TEST(DetailSheet, TheMatchLineAndCancellingTheMatch)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    rig.setFilms({f});
    auto d = openDetail(rig, f);
    QLabel *line = labelNamed(d.get(), QStringLiteral("catalogLine"));

    // A match stored while the sheet is open shows at once, separators kept
    // without a release year.
    CollectionData db = rig.lib->db();
    // The map of matches is optional, so it is assigned whole here; only after that may the insert
    // further down go through the arrow. Changes to this copy reach the sheet only through setDb.
    db.matches = QMap<QString, Listing>{{f.catalogKey(), Listing{QStringLiteral("tt0113277"), QStringLiteral("Heat"), std::nullopt, QStringLiteral("movie")}}};
    rig.lib->setDb(db);
    EXPECT_TRUE(line->isVisible());
    // The missing year leaves its two separators with nothing between them, hence four spaces in a
    // row.
    EXPECT_EQ(line->text(), QStringLiteral("Heat  ·    ·  Cinemeta"));
    // Inserting under the same key replaces the earlier listing. The open-ended "1995–" is shown
    // as plain 1995.
    db.matches->insert(f.catalogKey(), Listing{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995–"), QStringLiteral("movie")});
    rig.lib->setDb(db);
    EXPECT_EQ(line->text(), QStringLiteral("Heat  ·  1995  ·  Cinemeta"));
    EXPECT_TRUE(menuItems(*d).contains(QStringLiteral("取消在线匹配")));

    menuItem(*d, QStringLiteral("取消在线匹配"))->trigger();
    EXPECT_FALSE(line->isVisible());
    EXPECT_FALSE(menuItems(*d).contains(QStringLiteral("取消在线匹配")));
    // Cancelling also records the film's key as attempted, besides removing the match.
    EXPECT_TRUE(rig.lib->attempted().contains(f.catalogKey()));
    // The arrow on the next line needs a value in the optional, so a missing map has to end the
    // test here. Cancelling the last match leaves an empty map, not an absent one.
    ASSERT_TRUE(rig.lib->db().matches.has_value());
    EXPECT_FALSE(rig.lib->db().matches->contains(f.catalogKey()));
    // Saved: the file no longer holds the match.
    EXPECT_FALSE(readFile(libraryFile()).contains("tt0113277"));
    // Shows that the match is missing from a file that still holds the catalog, not from an empty
    // or unreadable one.
    EXPECT_TRUE(readFile(libraryFile()).contains("Heat.mkv"));
}

// The library is the source of the heart's state: presses, accessible toggles and edits made
// elsewhere all have to end in the same flag, and the button follows it.
TEST(DetailSheet, TheHeartInvertsTheCatalogEntryAndSaves)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    Film stranger = rig.movie(QStringLiteral("Gone.mkv"));
    rig.setFilms({f});
    auto d = openDetail(rig, f);
    auto *heart = d->findChild<QToolButton *>(QStringLiteral("favorite"));
    // What assistive technology hears: a checkable button whose checked state is
    // the favourite flag, before and after each press.
    QAccessibleInterface *said = accessibleOf(heart);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->role(), QAccessible::CheckBox) << "Qt's role for a checkable button";
    EXPECT_EQ(said->text(QAccessible::Name), QStringLiteral("个人收藏"));
    EXPECT_TRUE(said->state().checkable);
    EXPECT_FALSE(said->state().checked);
    EXPECT_FALSE(heart->property("filled").toBool());
    QTest::mouseClick(heart, Qt::LeftButton);
    EXPECT_TRUE(rig.lib->db().titles[0].favorite);
    EXPECT_TRUE(heart->property("filled").toBool());
    EXPECT_TRUE(said->state().checked);
    // The catalog holds a single film, so finding this text in the file can only mean that film's
    // flag. The search also depends on the JSON being written without a space after the colon.
    EXPECT_TRUE(readFile(libraryFile()).contains("\"favorite\":true"));
    QTest::mouseClick(heart, Qt::LeftButton);
    EXPECT_FALSE(rig.lib->db().titles[0].favorite);
    EXPECT_FALSE(said->state().checked);
    EXPECT_FALSE(readFile(libraryFile()).contains("\"favorite\":true"));

    // Toggled the way assistive technology does it, without a click.
    QAccessibleActionInterface *actions = said->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(rig.lib->db().titles[0].favorite);
    EXPECT_TRUE(said->state().checked);
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(rig.lib->db().titles[0].favorite);
    EXPECT_FALSE(said->state().checked);

    // A favourite changed elsewhere (the card's menu) shows at once.
    rig.lib->edit(f.url, [](Film &film) { film.favorite = true; });
    EXPECT_TRUE(said->state().checked);
    // f is still the copy made before the edit, so a checked heart on this second sheet has to
    // come from the library and not from the film passed in.
    auto again = openDetail(rig, f);
    EXPECT_TRUE(accessibleOf(again->findChild<QToolButton *>(QStringLiteral("favorite")))->state().checked);

    // A film that is not in the catalog: nothing changes, and the button says so.
    auto other = openDetail(rig, stranger);
    // Taken after the sheet is open, so the comparison below covers the effect of the click alone.
    const CollectionData before = rig.lib->db();
    auto *strangerHeart = other->findChild<QToolButton *>(QStringLiteral("favorite"));
    QTest::mouseClick(strangerHeart, Qt::LeftButton);
    EXPECT_EQ(rig.lib->db(), before);
    EXPECT_FALSE(strangerHeart->property("filled").toBool());
    EXPECT_FALSE(accessibleOf(strangerHeart)->state().checked);
}

// The names a screen reader reads, and the sheet's height, for a film and for an
// episode (a few episodes, and so many that the grid scrolls).
TEST(DetailSheet, EveryShownNodeIsNamedAndTheSheetFitsItsContent)
{
    struct Case {
        const char *what;
        int episodes; // 0: a film
    } cases[] = {{"a film", 0}, {"an episode", 3}, {"an episode of a long season", 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SheetRig rig;
        QVector<Film> films;
        if (c.episodes == 0) {
            Film f = rig.movie(QStringLiteral("Heat.mkv"));
            f.position = 100;
            films << f;
        }
        for (int i = 1; i <= c.episodes; ++i) {
            // The number is padded to two digits, so i = 2 gives "Show S01E02.mkv". The first
            // episode is marked watched and the second part-played, which puts cells in different
            // states into the grid.
            Film e = rig.episode(QStringLiteral("Show S01E%1.mkv").arg(i, 2, 10, QLatin1Char('0')));
            e.watched = i == 1;
            e.position = i == 2 ? 40 : 0;
            films << e;
        }
        rig.setFilms(films);
        CollectionData db = rig.lib->db();
        db.matches = QMap<QString, Listing>{
            {films[0].catalogKey(), Listing{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995"), QStringLiteral("movie")}}};
        rig.lib->setDb(db);
        // With episodes this opens index 1, the part-played second one; a film is alone in the
        // list and sits at index 0. The match stored above belongs to films[0].
        auto d = openDetail(rig, films[films.size() > 1 ? 1 : 0]);
        ASSERT_TRUE(waitUntil([&] { return d->isVisible(); }));
        // A film's sheet has no episode list. Where there is one, the emptiness check must come
        // before last(), which may not be called on an empty list.
        if (auto *list = d->findChild<EpisodeList *>()) {
            ASSERT_TRUE(waitUntil([&] { return !list->cells().isEmpty() && list->cells().last()->isVisible(); }));
        }
        // Of the three cases only the 60 episode season passes this threshold, and its grid must
        // really scroll before the sheet is measured.
        if (c.episodes > 20) {
            ASSERT_TRUE(waitUntil([&] { return d->findChild<QScrollArea *>()->verticalScrollBar()->isVisible(); }));
        }
        EXPECT_EQ(unnamedReport(d.get()), "");

        // As high as its content, once the episode grid has found its columns:
        // 22 below the buttons, 17 between the rows.
        auto *play = d->findChild<QPushButton *>(QStringLiteral("play"));
        QLabel *tech = labelNamed(d.get(), QStringLiteral("techLine"));
        auto *grid = d->findChild<QScrollArea *>();
        // QRect::bottom() is y + height - 1, so one is added to get the true lower edge. A button
        // at y 500 with height 32 has bottom 531 and edge 532; a sheet 554 high then leaves 22.
        const auto below = [&] { return d->height() - (play->geometry().bottom() + 1); };
        // The point just under the grid is mapped into the sheet's coordinates because the grid
        // need not be a direct child. Without a grid the expected 17 is returned, so the wait then
        // depends on the lower margin alone.
        const auto gap = [&] { return grid ? tech->y() - grid->mapTo(d.get(), QPoint(0, grid->height())).y() : 17; };
        // Both distances are tested in the same poll, since the layout may pass through sizes
        // where only one of them is right.
        EXPECT_TRUE(waitUntil([&] { return below() == 22 && gap() == 17; }))
            << below() << " below the buttons, " << gap() << " between the episode grid and the technical line";
        // For a person to look at.
        d->grab().save(QStringLiteral(TARV_BUILD_DIR "/detail-%1.png").arg(c.episodes));
    }
}

namespace {

// The accessible names met by Tab from the sheet's first focusable control,
// once round.
QStringList tabRound(QDialog &d)
{
    // Each pass notes the focused widget's name, then sends Tab to it. The i > 0 test keeps the
    // starting widget from ending the round at once, and the limit of 200 ends a round that never
    // gets back to it. A full round leaves focus where it began, which callers rely on; with
    // nothing focused the list is empty.
    QStringList out;
    QWidget *first = d.focusWidget();
    for (int i = 0; i < 200; ++i) {
        QWidget *at = d.focusWidget();
        if (!at || (i > 0 && at == first))
            break;
        QAccessibleInterface *said = accessibleOf(at);
        out << (said ? said->text(QAccessible::Name) : QStringLiteral("?"));
        QTest::keyClick(at, Qt::Key_Tab);
    }
    return out;
}

} // namespace

// Covers the whole keyboard path: the same reading order before and after the catalog changes, and
// Return or Enter acting on the focused control while the sheet also has a default button.
TEST(DetailSheet, TabReadsTheSheetInOrderAndReturnPressesTheFocusedButton)
{
    SheetRig rig;
    Film e1 = rig.episode(QStringLiteral("Show S01E01.mkv")), e2 = rig.episode(QStringLiteral("Show S01E02.mkv")),
         e3 = rig.episode(QStringLiteral("Show S01E03.mkv"));
    e2.position = 30;
    rig.setFilms({e1, e2, e3});
    auto d = openDetail(rig, e2);
    ASSERT_TRUE(waitUntil([&] { return d->isVisible(); }));
    auto *list = d->findChild<EpisodeList *>();
    // The size is checked first so that last() is not called on an empty list, and all three cells
    // must be visible, as Tab skips hidden widgets.
    ASSERT_TRUE(waitUntil([&] { return list->cells().size() == 3 && list->cells().last()->isVisible(); }));
    // Focus is only dependable in an active window, so this comes before the first setFocus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
    auto *heart = d->findChild<QToolButton *>(QStringLiteral("favorite"));
    heart->setFocus(Qt::TabFocusReason);
    // The season picker reads as its season (its label "选集" is its buddy).
    const QStringList reading{QStringLiteral("个人收藏"), QStringLiteral("修改剧集名称…"), QStringLiteral("第 1 季"),
                              QStringLiteral("自动下一集"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                              QStringLiteral("继续播放"), QStringLiteral("从头播放"), QStringLiteral("海报"),
                              QStringLiteral("关闭")};
    EXPECT_EQ(tabRound(*d), reading);

    // Return on the focused heart presses the heart, not the default play button;
    // the episode cells made again for the change keep their place in the order.
    ASSERT_EQ(d->focusWidget(), heart);
    d->grab().save(QStringLiteral(TARV_BUILD_DIR "/detail-focus-heart.png")); // for a person to look at
    QTest::keyClick(heart, Qt::Key_Return);
    // The film is looked up by its URL, and the flag is read from the library, not from e2, which
    // is a copy that the press cannot change.
    EXPECT_TRUE(rig.lib->db().titles.at(*rig.lib->index(e2.url)).favorite);
    EXPECT_TRUE(accessibleOf(heart)->state().checked);
    EXPECT_TRUE(rig.played.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return list->cells().last()->isVisible(); }));
    EXPECT_EQ(tabRound(*d), reading);
    // Enter on the keypad too.
    QTest::keyClick(heart, Qt::Key_Enter, Qt::KeypadModifier);
    // The second press turns the flag back off, so the keypad's Enter is shown to act once and on
    // the same button.
    EXPECT_FALSE(rig.lib->db().titles.at(*rig.lib->index(e2.url)).favorite);
    EXPECT_TRUE(rig.played.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return list->cells().last()->isVisible(); }));

    // Return on a focused episode plays that episode.
    QToolButton *third = list->cells()[2];
    third->setFocus(Qt::TabFocusReason);
    d->grab().save(QStringLiteral(TARV_BUILD_DIR "/detail-focus.png")); // for a person to look at
    QTest::keyClick(third, Qt::Key_Return);
    // Stops the test if nothing was played, as the next line indexes the list.
    ASSERT_EQ(rig.played.size(), 1);
    EXPECT_EQ(rig.played[0].url, e3.url.string());
}

// The sheet has a default play button, so a Return that slipped past the focused button would show
// up as an entry in the played list.
TEST(DetailSheet, ReturnOnTheFocusedCloseButtonClosesWithoutPlaying)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    rig.setFilms({f});
    auto d = openDetail(rig, f);
    QSignalSpy rejected(d.get(), &QDialog::rejected);
    QAbstractButton *close = buttonNamed(d.get(), QStringLiteral("关闭"));
    close->setFocus(Qt::TabFocusReason);
    QTest::keyClick(close, Qt::Key_Return);
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_TRUE(rig.played.isEmpty());
}

// Two ways to play the same film, which is stored at 600: the default button resumes there, while
// starting over asks for 0 and empties the queue. Escape is checked last, on a sheet of its own.
TEST(DetailSheet, PlayingFromTheSheet)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    f.position = 600;
    rig.setFilms({f});
    // Sets the library's info to this film beforehand, so that finding it empty after playing
    // proves the sheet cleared it.
    rig.lib->setInfo(f);
    {
        auto d = openDetail(rig, f);
        QTest::keyClick(d.get(), Qt::Key_Return); // the default button plays
        ASSERT_EQ(rig.played.size(), 1);
        EXPECT_EQ(rig.played[0].url, f.url.string());
        EXPECT_EQ(rig.played[0].resume, 600);
        EXPECT_FALSE(rig.lib->info().has_value());
    }
    // Gives the start-over press a queue to empty; without an entry the check below would pass
    // whatever the button did.
    rig.lib->setQueue({rig.movie(QStringLiteral("Next.mkv")).url});
    auto d = openDetail(rig, f);
    QTest::mouseClick(buttonNamed(d.get(), QStringLiteral("从头播放")), Qt::LeftButton);
    ASSERT_EQ(rig.played.size(), 2);
    EXPECT_EQ(rig.played[1].resume, 0);
    EXPECT_TRUE(rig.lib->queue().isEmpty());

    auto closing = openDetail(rig, f);
    QSignalSpy rejected(closing.get(), &QDialog::rejected);
    QTest::keyClick(closing.get(), Qt::Key_Escape);
    EXPECT_EQ(rejected.count(), 1);
}

// The click clears the library's info straight away, while the series draft is still absent on
// return and appears only once events have run.
TEST(DetailSheet, RenameClearsTheSheetFirstAndSetsTheDraftOneTurnLater)
{
    SheetRig rig;
    Film e1 = rig.episode(QStringLiteral("Show S01E01.mkv")), e2 = rig.episode(QStringLiteral("Show S01E02.mkv"));
    // Stored in reverse on purpose: the draft has to list e1 before e2, so its order cannot simply
    // be the catalog's.
    rig.setFilms({e2, e1});
    rig.lib->setInfo(e2);
    auto d = openDetail(rig, e2);
    QTest::mouseClick(buttonNamed(d.get(), QStringLiteral("修改剧集名称…")), Qt::LeftButton);
    EXPECT_FALSE(rig.lib->info().has_value());
    EXPECT_FALSE(rig.lib->seriesDraft().has_value());
    ASSERT_TRUE(waitUntil([&] { return rig.lib->seriesDraft().has_value(); }));
    EXPECT_EQ(ids(rig.lib->seriesDraft()->items), ids({e1, e2}));
    EXPECT_EQ(rig.lib->seriesDraft()->title, e2.catalogTitle());
}

// The panel is a window-modal child of the sheet, opened on the same film. Rejecting it must end
// only the matching state and leave the sheet open beneath.
TEST(DetailSheet, TheMatchPanelStacksOnTopAndTheSheetStays)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    rig.setFilms({f});
    auto d = openDetail(rig, f);
    menuItem(*d, QStringLiteral("在线匹配…"))->trigger();
    EXPECT_TRUE(d->matching());
    MatchPanel *panel = d->matchPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->parentWidget(), d.get());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->film(), f);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    panel->reject();
    EXPECT_FALSE(d->matching());
    EXPECT_TRUE(d->isVisible());
}

// The poster is placed at the listing's own cache path before the sheet is made, so the artwork
// can be filled from disk.
TEST(DetailSheet, AMatchedFilmShowsItsCatalogPosterFirst)
{
    SheetRig rig;
    Film f = rig.movie(QStringLiteral("Heat.mkv"));
    const Listing heat{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995"), QStringLiteral("movie")};
    // The catalog poster is already in the cache; the wide still cannot be fetched.
    QImage poster(300, 450, QImage::Format_RGB32);
    poster.fill(QColor(200, 30, 30));
    // QImage::save does not create folders, so the cache folder has to exist first.
    QDir().mkpath(QFileInfo(heat.art().path()).absolutePath());
    ASSERT_TRUE(poster.save(heat.art().path(), "PNG"));
    CollectionData db = catalogOf({f}, {rig.movies});
    db.matches = QMap<QString, Listing>{{f.catalogKey(), heat}};
    rig.lib->setDb(db);
    auto d = std::make_unique<Detail>(*rig.lib, f, &rig.window);
    d->open();
    auto *art = d->findChild<Art *>();
    ASSERT_NE(art, nullptr);
    // The picture may arrive after open() returns, so wait for it before sampling; an empty image
    // has no centre pixel to read.
    ASSERT_TRUE(waitUntil([&] { return !art->image().isNull(); }));
    const QImage shown = art->image();
    // The poster is one flat colour saved without loss as PNG, so red stays 200 at the centre
    // whatever size the picture is shown at.
    EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)).red(), 200);
}
