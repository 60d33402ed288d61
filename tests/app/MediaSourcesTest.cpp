/*
 * Drives the media sources tab over a library whose folder scan is replaced by one the test holds
 * and releases. Each test builds a Rig, acts through the buttons and menus of a folder's row, and
 * then waits until the library and the widgets agree. While a scan is held, the tests look at the
 * state in between: spinner, offline line and disabled actions. An answer has to be set before the
 * scan is released, because a scan without one counts as an unreadable folder.
 */
#include "app/MediaSources.h"

#include "library/Fakes.h"

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTextLayout>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// The order of the members matters: the window, and the tab it owns as a child, are destroyed
// before the library the tab refers to, and the library before the scan it calls. Lambdas capture
// this, so a Rig must stay where it was built.
struct Rig {
    Harness h;
    ControlledScan scan;
    std::unique_ptr<Library> lib;
    QWidget window; // the settings window
    MediaSources *tab = nullptr;
    QVector<Url> revealed;
    Url movies, shows, nested;

    explicit Rig(bool withRoots = true)
    {
        const QString base = scratchDir();
        writeFile(base + "/Movies/a.mkv");
        writeFile(base + "/Movies/Kids/b.mkv");
        writeFile(base + "/Shows/s01e01.mkv");
        movies = folderUrl(base + "/Movies");
        shows = folderUrl(base + "/Shows");
        nested = folderUrl(base + "/Movies/Kids");
        // Set before make(), so that the library is built with the controlled scan.
        h.scan = [this](const Url &root) { return scan(root); };
        lib = h.make();
        if (withRoots) {
            Film a = filmAt(base + "/Movies/a.mkv", movies);
            // The file lies under both Movies and Movies/Kids but is recorded for the nested root.
            // That overlap is what the removal test needs: when Kids goes, Movies still holds the
            // film.
            Film b = filmAt(base + "/Movies/Kids/b.mkv", nested);
            lib->setDb(catalogOf({a, b}, {movies, shows, nested}));
        }
        tab = new MediaSources(*lib, &window);
        tab->setRevealer([this](const Url &root) { revealed << root; });
        window.resize(520, 500);
        // No layout manages the tab, so it needs its own size as well as the window's.
        tab->resize(520, 500);
        window.show();
    }
    // Rows carry their folder's URL as object name. Null means that the folder has no row, which
    // tests use to see rows come and go.
    QWidget *row(const Url &root) { return tab->findChild<QWidget *>(root.string()); }
    // The row must exist, as it is used unchecked. A hidden button is found too, so a test can ask
    // whether it is visible.
    QToolButton *tool(const Url &root, const QString &name)
    {
        for (QToolButton *b : row(root)->findChildren<QToolButton *>())
            if (b->accessibleName() == name)
                return b;
        return nullptr;
    }
    // The text must match exactly, including the … at the end of 移除来源…, and the row must have its
    // menu button.
    QAction *item(const Url &root, const QString &text)
    {
        QMenu *menu = tool(root, QStringLiteral("管理来源"))->menu();
        for (QAction *a : menu->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // A child that is missing counts as not visible, the same as a hidden one.
    bool visible(const Url &root, const char *name)
    {
        QWidget *w = row(root)->findChild<QWidget *>(QString::fromLatin1(name));
        return w && w->isVisible();
    }
};

} // namespace

TEST(MediaSourcesTab, NoRootsShowThePlaceholderUntilAFolderIsAdded)
{
    Rig rig(false);
    auto *body = rig.tab->findChild<QStackedWidget *>();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("noSources"));
    QStringList texts;
    for (QLabel *l : body->currentWidget()->findChildren<QLabel *>())
        texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("还没有媒体来源")));
    EXPECT_TRUE(texts.contains(QStringLiteral("添加本地文件夹或已挂载的共享目录。")));

    // "添加文件夹…" asks for folders; the chosen one is scanned and listed.
    rig.h.picker->answers.push_back({rig.shows});
    // Set before the click that may start the scan; the result is held until release() below.
    rig.scan.answer(rig.shows, QVector<Film>{filmAt(scratchDir() + "/Shows/s01e01.mkv", rig.shows)});
    for (QPushButton *b : rig.tab->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("添加文件夹…"))
            QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_EQ(rig.h.picker->requests.size(), 1);
    EXPECT_TRUE(rig.h.picker->requests[0].folders);
    EXPECT_TRUE(rig.h.picker->requests[0].multiple);
    rig.scan.release();
    ASSERT_TRUE(waitUntil([&] { return rig.row(rig.shows) != nullptr; }));
    EXPECT_NE(body->currentWidget()->objectName(), QStringLiteral("noSources"));
}

TEST(MediaSourcesTab, RowsFollowScanningAndOfflineLive)
{
    Rig rig;
    ASSERT_NE(rig.row(rig.movies), nullptr);
    EXPECT_TRUE(rig.tool(rig.movies, QStringLiteral("重新扫描"))->isVisible());
    EXPECT_FALSE(rig.visible(rig.movies, "scanning"));
    EXPECT_FALSE(rig.visible(rig.movies, "offlineNote"));

    // A background scan that cannot read the folder: spinner while it runs (no
    // offline line even for a folder already marked), then the offline line.
    QTest::mouseClick(rig.tool(rig.movies, QStringLiteral("重新扫描")), Qt::LeftButton);
    // The click only asks for the scan. Waiting for the call makes sure that it is running, and
    // held, when the row is examined.
    ASSERT_TRUE(waitUntil([&] { return rig.scan.calls() == 1; }));
    EXPECT_TRUE(rig.visible(rig.movies, "scanning"));
    EXPECT_FALSE(rig.tool(rig.movies, QStringLiteral("重新扫描"))->isVisible());
    // Removal is blocked per folder: the row being scanned refuses it while the others still allow
    // it.
    EXPECT_FALSE(rig.item(rig.movies, QStringLiteral("移除来源…"))->isEnabled());
    EXPECT_TRUE(rig.item(rig.shows, QStringLiteral("移除来源…"))->isEnabled());
    rig.scan.release(); // no answer set: unreadable
    ASSERT_TRUE(waitUntil([&] { return rig.lib->offline().contains(rig.movies); }));
    EXPECT_TRUE(rig.visible(rig.movies, "offlineNote"));
    EXPECT_FALSE(rig.visible(rig.movies, "scanning"));

    // Started on the library and not with the button, so the row has to follow the library's state
    // whoever began the scan.
    rig.lib->rescan(rig.movies, true);
    ASSERT_TRUE(waitUntil([&] { return rig.scan.calls() == 2; }));
    EXPECT_FALSE(rig.visible(rig.movies, "offlineNote")); // hidden during the scan
    rig.scan.answer(rig.movies, QVector<Film>{filmAt(scratchDir() + "/Movies/a.mkv", rig.movies)});
    rig.scan.release();
    ASSERT_TRUE(waitUntil([&] { return !rig.lib->offline().contains(rig.movies); }));
    EXPECT_FALSE(rig.visible(rig.movies, "offlineNote"));
    EXPECT_TRUE(rig.item(rig.movies, QStringLiteral("移除来源…"))->isEnabled());
}

TEST(MediaSourcesTab, RemovalAlertCancelsOrRemovesAndIsHeldWhileTheFolderScans)
{
    Rig rig;
    // A copy of the whole catalog, so the comparison after cancelling covers every part of it and
    // not just the roots.
    const CollectionData before = rig.lib->db();
    rig.item(rig.nested, QStringLiteral("移除来源…"))->trigger();
    QMessageBox *alert = rig.tab->removalAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), QStringLiteral("移除媒体来源？"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("将停止扫描「Kids」，并从片库移除仅属于该来源的影片及观看记录。磁盘上的文件会保留。"));
    EXPECT_TRUE(rig.tab->removing().has_value());

    // Cancel: nothing changes.
    QTest::keyClick(alert, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !rig.tab->removing().has_value(); }));
    EXPECT_EQ(rig.lib->db(), before);

    // A background scan of that folder starts while the alert is open: 移除
    // is held until the scan ends, then removes.
    rig.item(rig.nested, QStringLiteral("移除来源…"))->trigger();
    // Fetched again, since the alert that was cancelled need not be the one now open.
    alert = rig.tab->removalAlert();
    ASSERT_NE(alert, nullptr);
    QPushButton *remove = nullptr;
    for (QAbstractButton *b : alert->buttons())
        if (b->text() == QStringLiteral("移除"))
            remove = static_cast<QPushButton *>(b);
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(remove->isEnabled());
    rig.lib->rescan(rig.nested, true);
    ASSERT_TRUE(waitUntil([&] { return rig.scan.calls() == 1; }));
    EXPECT_FALSE(remove->isEnabled());
    // The scan returns the same film, so whatever changes in the catalog afterwards comes from the
    // removal.
    rig.scan.answer(rig.nested, QVector<Film>{filmAt(scratchDir() + "/Movies/Kids/b.mkv", rig.nested)});
    rig.scan.release();
    ASSERT_TRUE(waitUntil([&] { return remove->isEnabled(); }));
    remove->click();
    ASSERT_TRUE(waitUntil([&] { return !rig.lib->db().roots.contains(rig.nested); }));
    // The nested folder's film moves to the root that holds it.
    ASSERT_EQ(rig.lib->db().titles.size(), 2);
    // Index 1 is b, the second film of the Rig's catalog. It survives the removal of Kids and only
    // its source changes.
    EXPECT_EQ(rig.lib->db().titles[1].source, std::optional<Url>(rig.movies));
    EXPECT_FALSE(rig.tab->removing().has_value());
    ASSERT_TRUE(waitUntil([&] { return rig.row(rig.nested) == nullptr; }));
}

TEST(MediaSourcesTab, ViewingSwitchesToTheFolderPageAndClosesTheWindowUnlessAFilmPlays)
{
    Rig rig;
    // An old search would filter the folder's page, so viewing a folder has to clear it.
    rig.lib->setQuery(QStringLiteral("old search"));
    rig.lib->setPlayer(std::make_shared<FakePlayer>(filmAt(scratchDir() + "/Movies/a.mkv")));
    EXPECT_FALSE(rig.item(rig.shows, QStringLiteral("查看影片"))->isEnabled());
    rig.lib->setPlayer(nullptr);
    // Looked up again after the player is cleared, so the check holds even if the menu was
    // rebuilt.
    QAction *view = rig.item(rig.shows, QStringLiteral("查看影片"));
    ASSERT_TRUE(view->isEnabled());
    view->trigger();
    EXPECT_EQ(rig.lib->page(), std::optional<QString>(rig.shows.string()));
    EXPECT_TRUE(rig.lib->query().isEmpty());
    EXPECT_EQ(rig.lib->destination(), Library::Destination::library);
    EXPECT_FALSE(rig.window.isVisible());

    rig.item(rig.shows, QStringLiteral("在文件管理器中显示"))->trigger();
    // The revealer set by the Rig only records the folder, so no file manager opens during the
    // test.
    EXPECT_EQ(rig.revealed, QVector<Url>{rig.shows});
}

// The alert's text has no spaces; wrapped in a narrow column its last line held a
// single character. Every line now holds a good part of the text.
TEST(MediaSourcesTab, TheRemovalAlertIsWideEnoughForItsText)
{
    Rig rig;
    rig.item(rig.nested, QStringLiteral("移除来源…"))->trigger();
    QMessageBox *alert = rig.tab->removalAlert();
    ASSERT_NE(alert, nullptr);
    // The label gets its final width only once the alert is laid out and shown; measuring earlier
    // would test the wrong width.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // This is the object name Qt itself gives the label inside a message box. The check below
    // stops the test if a Qt version names it differently.
    auto *detail = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(waitUntil([&] { return detail->width() > 0; }));
    // Lay the text out as the label wraps it (anywhere between CJK characters).
    QTextLayout layout(detail->text(), detail->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QVector<int> lengths;
    // createLine() returns an invalid line when the text is used up, which ends the loop. Each
    // line needs its width before the next is created, because the width decides how much text it
    // takes.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(detail->contentsRect().width());
        lengths.append(line.textLength());
    }
    layout.endLayout();
    ASSERT_FALSE(lengths.isEmpty());
    EXPECT_LE(lengths.size(), 3) << "width " << detail->width() << " min " << detail->minimumWidth() << " box " << alert->width();
    // The text has 43 characters. Ignoring punctuation rules, 20 to a line would leave 20, 20 and
    // 3, which fails here, while 18 to a line leaves 18, 18 and 7, which passes.
    EXPECT_GE(lengths.last(), 6) << "the last line of " << lengths.size() << " holds " << lengths.last();
    // Kept as a picture to look at; the result of saving it is not checked.
    alert->grab().save(QStringLiteral(TARV_BUILD_DIR) + "/removal-alert.png");
}
