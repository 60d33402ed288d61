// The library window: the root follows the player, the menu's enablement follows
// playback, sheets follow their Library fields, and the menu's Ctrl+K and Ctrl+U
// win in the search field.
#include "ShellFixture.h"

#include "app/About.h"
#include "app/LibraryPage.h"
#include "app/Sheets.h"
#include "library/Catalog.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>

// Each row gives an action's expected state without and with a player, and the same table is
// checked before, during and after playback. The last check shows that stopping restores the menu.
TEST_F(Shell, MenuEnablementFollowsPlayback)
{
    open({local("A.mp4")});
    struct Row {
        QAction *action;
        bool idle, playing;
    };
    // Filled after open(), because menu() reaches the actions through the window, which does not
    // exist before. The import submenu is represented by its menuAction(), the entry that is
    // enabled or greyed out in the parent menu.
    const QVector<Row> table{
        {menu().about, true, true},        {menu().checkUpdates, true, false}, {menu().openFilm, true, true},
        {menu().importMenu->menuAction(), true, false}, {menu().downloads, true, false},
        {menu().connect, true, true},      {menu().addSub, false, true},       {menu().syncTest, true, true},
    };
    auto check = [&](bool playing) {
        for (const Row &r : table)
            EXPECT_EQ(r.action->isEnabled(), playing ? r.playing : r.idle) << r.action->text().toStdString();
        // Disabling a submenu's entry does not disable the actions in it, and their shortcuts
        // would still fire, so they are checked one by one.
        for (QAction *a : menu().importActions)
            EXPECT_EQ(a->isEnabled(), !playing) << "import shortcuts follow their submenu";
    };
    check(false);
    lib->play(local("A.mp4").url);
    ASSERT_TRUE(lib->player());
    check(true);
    lib->stop();
    check(false);
}

TEST_F(Shell, RootShowsThePlayerAndAFreshWallAfterIt)
{
    open({local("A.mp4"), local("B.mp4")});
    Wall *before = wall();
    ASSERT_TRUE(before);
    // Moves the order away from its default. The check of newest() at the end can then only pass
    // on a wall that was built anew, not on this one brought back.
    before->libraryPage()->setNewest(false);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pellu 晴屿"));

    lib->play(local("A.mp4").url);
    settle(20);
    EXPECT_FALSE(wall());
    ASSERT_TRUE(window->playerScreen());
    EXPECT_TRUE(window->playerScreen()->isVisible());
    EXPECT_EQ(window->windowTitle(), QString()) << "the player root has an empty title";
    // Kept only to compare addresses; the screen it points to may be gone once the next film
    // starts.
    QWidget *first = window->playerScreen();

    // Another film: another player, a fresh screen.
    lib->play(local("B.mp4").url);
    settle(20);
    ASSERT_TRUE(window->playerScreen());
    EXPECT_NE(window->playerScreen(), first);

    // Escape leaves the film; the position is kept, not marked watched.
    players.last()->at = 42;
    players.last()->length = 100;
    QTest::keyClick(window->playerScreen(), Qt::Key_Escape);
    settle(20);
    EXPECT_FALSE(lib->player());
    ASSERT_TRUE(wall());
    EXPECT_TRUE(wall()->newest()) << "a new wall starts in date-added order";
    // index() returns an optional position in `titles`, looked up by URL; the film was in the
    // opened library, so it has a value here.
    const Film &b = lib->db().titles[*lib->index(local("B.mp4").url)];
    EXPECT_EQ(b.position, 42);
    EXPECT_FALSE(b.watched);
}

TEST_F(Shell, SheetsOpenAndCloseWithTheirField)
{
    open({local("A.mp4"), local("B.mp4")});
    // The binding belongs to the wall and lives only as long as it does, so it is used only before
    // play() replaces the wall.
    SheetBinding &detail = wall()->detailSheet();
    lib->setInfo(lib->db().titles[0]);
    ASSERT_TRUE(waitUntil([&] { return detail.dialog() && detail.dialog()->isVisible(); }));
    QDialog *first = detail.dialog();
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);

    // Another film in the field: another sheet.
    lib->setInfo(lib->db().titles[1]);
    // The old dialog may still be visible for a moment, so the wait is for a different pointer and
    // not just for any dialog.
    ASSERT_TRUE(waitUntil([&] { return detail.dialog() && detail.dialog() != first; }));

    // Dismissed by the user: the field is cleared.
    detail.dialog()->reject();
    // Checked without settling: rejecting the sheet must clear the field, and drop the dialog,
    // before reject() returns.
    EXPECT_FALSE(lib->info());
    EXPECT_FALSE(detail.dialog());

    // Cleared by the library: the sheet closes.
    lib->setInfo(lib->db().titles[0]);
    ASSERT_TRUE(waitUntil([&] { return detail.dialog() && detail.dialog()->isVisible(); }));
    // Closing may delete the dialog, and QPointer then turns null instead of dangling. Below,
    // either a deleted dialog or a hidden one counts as closed.
    QPointer<QDialog> open = detail.dialog();
    lib->setInfo(std::nullopt);
    settle(20);
    EXPECT_FALSE(open && open->isVisible());

    // The alert: closing it clears the message; a later message shows it again.
    lib->setMessage(QStringLiteral("没有找到可读取的视频。"));
    ASSERT_TRUE(waitUntil([&] { return wall()->alert().dialog() && wall()->alert().dialog()->isVisible(); }));
    auto *box = qobject_cast<QMessageBox *>(wall()->alert().dialog());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Pellu 晴屿"));
    EXPECT_EQ(box->text(), QStringLiteral("没有找到可读取的视频。"));
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("好"));
    box->buttons()[0]->click();
    settle(20);
    EXPECT_FALSE(lib->message());
    lib->setMessage(QStringLiteral("again"));
    EXPECT_TRUE(waitUntil([&] { return wall()->alert().dialog() && wall()->alert().dialog()->isVisible(); }));

    // The About sheet sits above the root: it opens over the player too.
    wall()->alert().dialog()->reject();
    // Playing removes the wall and its sheets, so the alert is dismissed first, and the About
    // sheet is reached through the window instead.
    lib->play(local("A.mp4").url);
    menu().about->trigger();
    EXPECT_TRUE(waitUntil([&] { return window->aboutSheet().dialog() && window->aboutSheet().dialog()->isVisible(); }));
    window->aboutSheet().dialog()->reject();
    EXPECT_FALSE(lib->about());
}

TEST_F(Shell, CtrlKAndCtrlUWinInTheSearchField)
{
    open({local("A.mp4")});
    QLineEdit *search = wall()->searchField();
    window->activateWindow();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("abc"));
    EXPECT_EQ(lib->query(), QStringLiteral("abc"));
    // Puts the cursor after "a". As line editing, Ctrl+K would delete from there to the end and
    // leave the query "a", so an intact "abc" shows that the menu got the key.
    search->setCursorPosition(1);
    QTest::keyClick(search, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(lib->destination(), Library::Destination::connections);
    EXPECT_EQ(lib->query(), QStringLiteral("abc")) << "the field did not take Ctrl+K as line editing";

    // Ctrl+K has left the library page; go back so that Ctrl+U starts from the search field again.
    // As line editing it would empty the field.
    lib->navigate(Library::Destination::library);
    settle(10);
    search->setFocus();
    QTest::keyClick(search, Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(lib->destination(), Library::Destination::cloud) << "the download list is on the cloud page";
    EXPECT_EQ(lib->query(), QStringLiteral("abc"));
}

TEST_F(Shell, TitleAndSidebarFollowDestinationAndPage)
{
    const QString movies = scratchDir() + QStringLiteral("/Movies");
    QDir().mkpath(movies);
    open({local("A.mp4")}, {folderUrl(movies)});
    // An empty string means that no row is selected, which is what pages without a sidebar entry
    // are expected to show.
    auto highlighted = [&]() -> QString {
        const auto chosen = wall()->sidebar()->selectedItems();
        return chosen.isEmpty() ? QString() : chosen.first()->text();
    };
    EXPECT_EQ(highlighted(), QStringLiteral("首页"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pellu 晴屿"));

    struct Case {
        std::function<void()> go;
        QString title, highlight;
        bool sourceButtons;
    };
    // The cases run in order in one window, each starting from the page the previous one left.
    // Sidebar pages alternate with destinations that have no row, so a highlight that was not
    // cleared or set again shows up.
    const QVector<Case> cases{
        {[&] { wall()->sidebar()->setCurrentRow(2); }, "剧集", "剧集", false},
        {[&] { lib->navigate(Library::Destination::connections); }, "连接服务器", "", false},
        {[&] { wall()->sidebar()->setCurrentRow(3); }, "收藏", "收藏", false},
        {[&] { lib->navigate(Library::Destination::library, folderUrl(movies).string()); }, "Movies", "", true},
        {[&] { lib->navigate(Library::Destination::library, QStringLiteral("file:///gone/")); }, "file:///gone/", "",
         false},
        {[&] { lib->navigate(Library::Destination::cloud); }, "Pellu 晴屿", "", false},
        {[&] { wall()->sidebar()->setCurrentRow(0); }, "Pellu 晴屿", "首页", false},
    };
    // A source page takes its title from the folder, here "Movies", and offers the home and
    // refresh buttons. A source that is not among the roots shows its raw text and no buttons.
    for (const Case &c : cases) {
        c.go();
        settle(10);
        EXPECT_EQ(window->windowTitle(), c.title);
        EXPECT_EQ(highlighted(), c.highlight) << c.title.toStdString();
        EXPECT_EQ(wall()->homeItem()->isVisible(), c.sourceButtons) << c.title.toStdString();
        EXPECT_EQ(wall()->refreshItem()->isVisible(), c.sourceButtons) << c.title.toStdString();
    }
    // Choosing a page from the connection form returns to the library with an empty search.
    lib->setQuery(QStringLiteral("x"));
    // The query is set before leaving, so there is something to clear. Row 1 must then change
    // destination and page and empty both the library's query and the visible field.
    lib->navigate(Library::Destination::connections);
    wall()->sidebar()->setCurrentRow(1);
    EXPECT_EQ(lib->destination(), Library::Destination::library);
    EXPECT_EQ(lib->page(), QStringLiteral("影片"));
    EXPECT_EQ(lib->query(), QString());
    EXPECT_EQ(wall()->searchField()->text(), QString());
}
