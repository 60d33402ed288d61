/*
 * Drives the drive panel's folder browser through its real widgets and checks what the rows, the
 * labels and the library say afterwards. The fixture builds a QuarkPanel over the rig's `q` and
 * `lib`; a test fills `own` or `shared` with the contents of folders by their id, opens the drive
 * or a share, then acts by mouse, key, button or accessible action. Results are read from `q`,
 * from the row model and from widgets found by object name. Folder listings arrive later, so a
 * test that navigates waits until `q` is no longer busy before it reads rows. The last two tests
 * reach the painted row controls through accessibility and the keyboard.
 */
#include "app/FileRows.h"
#include "app/FolderBrowser.h"
#include "app/QuarkPanel.h"
#include "DriveRig.h"

#include <QImage>
#include <QMenu>
#include <QScrollArea>

namespace {

// The accessors below go through `panel` on each call, so none of them may be used before show()
// has built it. A second show() would replace the panel and leave widget pointers taken earlier
// dangling.
class DriveBrowser : public DriveRig {
protected:
    void TearDown() override
    {
        // The panel was built on references to `*q` and `*lib`, so it is destroyed before the
        // rig's own teardown runs.
        panel.reset();
        DriveRig::TearDown();
    }
    void show()
    {
        panel = std::make_unique<QuarkPanel>(*q, *lib);
        panel->resize(960, 680);
        panel->show();
    }
    FolderBrowser *browser() const { return panel->browser(); }
    FileRowList *list() const { return browser()->list(); }
    FileRowModel &rows() const { return list()->rows(); }
    // Gives an empty string when the title is hidden, so comparing with a title checks both that
    // it is visible and what it says.
    QString placeholder() const
    {
        QLabel *l = named<QLabel>(browser(), QStringLiteral("placeholderTitle"));
        return shown(l) ? l->text() : QString();
    }
    // As placeholder(), for a label of any name: an expected empty string holds for a hidden label
    // as well as for a blank one.
    QString text(const QString &name) const
    {
        QLabel *l = named<QLabel>(browser(), name);
        return shown(l) ? l->text() : QString();
    }
    QWidget *widget(const QString &name) const { return named<QWidget>(browser(), name); }
    QAbstractButton *control(const QString &name) const { return named(browser(), name); }
    // The row number holds only until the next filter, refresh or navigation, so tests keep the
    // fid and ask again. An fid that is not listed gives -1.
    int rowOf(const QString &fid) const { return rows().row(fid); }
    // Clicks a painted control of a row (waits for the row to be laid out).
    void click(const QString &fid, QRect FileRowLayout::*part, bool twice = false)
    {
        const int r = rowOf(fid);
        // A failed assertion leaves only this helper, not the calling test, which goes on to its
        // next line.
        ASSERT_GE(r, 0) << fid.toStdString();
        list()->scrollTo(rows().index(r));
        ASSERT_TRUE(waitUntil([&] { return list()->visualRect(rows().index(r)).isValid(); }));
        // Read after the scroll, because the rectangle must match where the row now stands in the
        // viewport. `part` picks the control, as in &FileRowLayout::check. A control the row does
        // not offer has an empty rectangle, so the next line fails instead of clicking somewhere
        // else.
        const QRect rect = list()->rowLayout(r).*part;
        ASSERT_FALSE(rect.isEmpty());
        if (twice)
            QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
        else
            QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // A point of a video row that no control takes (between the texts and the buttons).
    QPoint emptyPart(const QString &fid) const
    {
        // The point is 2 pixels left of the name's right edge and 4 below the detail line. There
        // is no scrolling or waiting here, so the row must be listed and laid out already; a test
        // clicks one of its controls first.
        const FileRowLayout l = list()->rowLayout(rowOf(fid));
        return QPoint(l.name.right() - 2, l.detail.bottom() + 4);
    }

    std::unique_ptr<QuarkPanel> panel;
};

// One folder, three videos and a subtitle. Tests count on this order and these numbers: mid(1) is
// the four files without the folder, mid(1, 2) the two episodes, and "select all" takes 3 of the 5
// rows.
const QVector<QItem> mixed = {
    folderItem(QStringLiteral("d1"), QStringLiteral("Season 1")),
    fileItem(QStringLiteral("v1"), QStringLiteral("Show.S01E01.mkv")),
    fileItem(QStringLiteral("v2"), QStringLiteral("Show.S01E02.mkv")),
    fileItem(QStringLiteral("v3"), QStringLiteral("Bonus.mp4")),
    fileItem(QStringLiteral("s1"), QStringLiteral("Show.S01E01.srt"), 4000),
};

} // namespace

// The placeholder's title is the first rule that holds.
TEST_F(DriveBrowser, PlaceholderTitlesInRuleOrder)
{
    show();
    struct Case {
        bool busy;
        const char *notice;
        const char *filter;
        bool shareWithoutLink;
        const char *title;
    };
    // Each case drops the uppermost condition still true and leaves the lower ones standing, so a
    // title shows only if its rule is asked before those below it. The first case has all four
    // conditions and must say it is reading; the last has none.
    const Case cases[] = {
        {true, "出错了", "x", true, "正在读取…"},
        {false, "出错了", "x", true, "请刷新重试"},
        {false, "", "x", true, "没有匹配的文件"},
        {false, "", "", true, "粘贴分享链接"},
        {false, "", "", false, "文件夹为空"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        q->setModeForTesting(c.shareWithoutLink ? QMode::share : QMode::drive);
        q->setRowsForTesting({});
        q->setFilter(QString::fromUtf8(c.filter));
        q->setNoticeForTesting(QString::fromUtf8(c.notice));
        q->setBusyForTesting(c.busy);
        EXPECT_EQ(placeholder(), QString::fromUtf8(c.title));
        // No rows are set in any case, so the placeholder must stand in the list's place and not
        // beside it.
        EXPECT_FALSE(shown(list()));
    }
    // A share opened, an empty folder: "文件夹为空" in the share tab too.
    q->setBusyForTesting(false);
    q->setNoticeForTesting(QString());
    q->setFilter(QString());
    q->setModeForTesting(QMode::share);
    // Same tab as in the fourth case, but now with a link: the request to paste one depends on the
    // missing link, not on the tab alone.
    q->setLinkForTesting(QLink::of(QStringLiteral("abc"), QString()));
    EXPECT_EQ(placeholder(), QStringLiteral("文件夹为空"));
}

TEST_F(DriveBrowser, ToolbarEnablementWithoutAShareAtTheRootAndWhileBusy)
{
    // The panel is shown before anything is opened, so the later checks also prove that it follows
    // changes of `q` and does not just read them once.
    show();
    // Share tab, nothing opened: root, back and refresh disabled; search works.
    QAbstractButton *back = control(QStringLiteral("back"));
    QAbstractButton *root = control(QStringLiteral("root"));
    QAbstractButton *refresh = control(QStringLiteral("refresh"));
    auto *search = named<QLineEdit>(browser(), QStringLiteral("search"));
    EXPECT_EQ(root->text(), QStringLiteral("分享内容"));
    EXPECT_FALSE(root->isEnabled());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_TRUE(search->isEnabled());
    EXPECT_EQ(back->toolTip(), QStringLiteral("返回上一级"));
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("刷新"));
    // Typing must reach `q` as its filter. The list is empty and no link is open, so the title
    // also changes from the request for a link to "no match", since the filter's rule comes first.
    QTest::keyClicks(search, QStringLiteral("abc"));
    EXPECT_EQ(q->filter(), QStringLiteral("abc"));
    EXPECT_EQ(placeholder(), QStringLiteral("没有匹配的文件"));
    EXPECT_EQ(text(QStringLiteral("footNote")), QStringLiteral("首次播放或下载时自动转存到「Pellu 晴屿」。"));

    // Own drive at its root: back disabled, refresh and root enabled.
    own.insert(QStringLiteral("d1"), {fileItem(QStringLiteral("v9"), QStringLiteral("a.mkv"))});
    // Opening the drive swaps the root's name and the foot note, and empties the search field: the
    // "abc" typed in the share tab must not narrow the new listing.
    openOwn(mixed);
    EXPECT_EQ(root->text(), QStringLiteral("我的网盘"));
    EXPECT_EQ(text(QStringLiteral("footNote")), QStringLiteral("导入只保存影片信息和海报，播放时再缓存。"));
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_TRUE(root->isEnabled());

    // Busy: back, refresh and the path bar are disabled, the search field and
    // its text are not; the list does not react.
    q->setPathForTesting({folderItem(QStringLiteral("d1"), QStringLiteral("Season 1"))});
    // A path one folder deep is set only to enable the back button; at the root it is disabled
    // anyway, and the busy check below would prove nothing for it.
    EXPECT_TRUE(back->isEnabled());
    q->setBusyForTesting(true);
    EXPECT_FALSE(back->isEnabled());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_FALSE(root->isEnabled());
    EXPECT_TRUE(search->isEnabled());
    EXPECT_FALSE(list()->isEnabled());
    q->setBusyForTesting(false);
    EXPECT_TRUE(list()->isEnabled());
}

TEST_F(DriveBrowser, WhilePreparingTheBarTheSeriesButtonAndTheListDoNotReact)
{
    // Here the drive is opened before the panel exists, so the panel has to take up the present
    // state when it is built.
    openOwn(mixed);
    show();
    q->setSelection({QStringLiteral("v1"), QStringLiteral("v2")});
    q->setEditingSeries(true);
    q->setSeries(QStringLiteral("Show"));
    // Selection, open series row and a name are all in place, so the button is enabled first. Only
    // then does its being disabled below come from the preparation.
    EXPECT_TRUE(control(QStringLiteral("importSeries"))->isEnabled());
    q->setPreparingForTesting(true);
    EXPECT_FALSE(widget(QStringLiteral("videoBar"))->isEnabled());
    EXPECT_FALSE(control(QStringLiteral("importSeries"))->isEnabled());
    EXPECT_FALSE(list()->isEnabled());
    // Preparing blocks less than being busy does: importing and the list stop, but the text
    // fields, refresh and the root button go on working.
    EXPECT_TRUE(named<QLineEdit>(browser(), QStringLiteral("seriesTitle"))->isEnabled());
    EXPECT_TRUE(named<QLineEdit>(browser(), QStringLiteral("search"))->isEnabled());
    EXPECT_TRUE(control(QStringLiteral("refresh"))->isEnabled());
    EXPECT_TRUE(control(QStringLiteral("root"))->isEnabled());
}

TEST_F(DriveBrowser, ALoneShareFolderIsEnteredAndBackListsTheRoot)
{
    // mid(1) leaves out the folder's own entry, so "d1" lists the four files and does not contain
    // itself.
    shared.insert(QStringLiteral("d1"), mixed.mid(1));
    openShare({folderItem(QStringLiteral("d1"), QStringLiteral("合集 & <b>新</b>"))});
    show();
    // Nothing was clicked: opening a share whose root holds just one folder has already entered
    // that folder.
    ASSERT_EQ(q->path().size(), 1);
    QAbstractButton *crumb = named(browser(), QStringLiteral("crumb:d1"));
    ASSERT_NE(crumb, nullptr);
    // The name needs two different escapes. In a button's text a single & marks a shortcut key, so
    // it is doubled; a tool tip may be taken for rich text, so there &, < and > become entities
    // and the tags appear as typed.
    EXPECT_EQ(crumb->text(), QStringLiteral("合集 && <b>新</b>"));
    EXPECT_EQ(crumb->toolTip(), QStringLiteral("合集 &amp; &lt;b&gt;新&lt;/b&gt;"));
    EXPECT_EQ(rows().rowCount(), 4);

    control(QStringLiteral("back"))->click();
    ASSERT_TRUE(waitUntil([&] { return !q->busy(); }));
    EXPECT_TRUE(q->path().isEmpty());
    ASSERT_EQ(rows().rowCount(), 1); // the lone folder as a row, not entered again
    EXPECT_EQ(rows().kind(0), FileRowModel::Kind::folder);
    EXPECT_FALSE(shown(named(browser(), QStringLiteral("crumb:d1"))));

    // Entering it by its row, then its crumb lists exactly that folder again.
    click(QStringLiteral("d1"), &FileRowLayout::main);
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->path().size() == 1; }));
    EXPECT_EQ(rows().rowCount(), 4);
    // Clicking the crumb of the folder already open leaves path and rows as they were, so only the
    // count of listings shows that a request was made. The waits ask for exactly one more each
    // time: before + 1 for the crumb, before + 2 for the root.
    const int before = lists;
    named(browser(), QStringLiteral("crumb:d1"))->click();
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && lists == before + 1; }));
    EXPECT_EQ(listed.last(), QStringLiteral("d1"));
    EXPECT_EQ(q->path().size(), 1);
    // The root button lists the share's root.
    control(QStringLiteral("root"))->click();
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && lists == before + 2; }));
    // "0" is the id under which the root folder is listed.
    EXPECT_EQ(listed.last(), QStringLiteral("0"));
}

TEST_F(DriveBrowser, SelectingWithCheckboxesAndSelectAll)
{
    openShare(mixed);
    show();
    EXPECT_TRUE(shown(widget(QStringLiteral("videoSection"))));
    QAbstractButton *all = control(QStringLiteral("selectAll"));
    EXPECT_EQ(all->text(), QStringLiteral("全选视频"));
    EXPECT_EQ(text(QStringLiteral("hint")), QStringLiteral("可多选影片，也可将选中的视频合为一部剧"));
    // The starting point for the checks below: with nothing selected, a video not yet in the
    // library offers its own import button.
    EXPECT_TRUE(rows().offersImport(rowOf(QStringLiteral("v1"))));

    click(QStringLiteral("v2"), &FileRowLayout::check);
    EXPECT_EQ(q->selection(), QSet<QString>{QStringLiteral("v2")});
    EXPECT_TRUE(rows().ticked(rowOf(QStringLiteral("v2"))));
    EXPECT_EQ(text(QStringLiteral("selectedCount")), QStringLiteral("已选 1 项"));
    EXPECT_TRUE(shown(control(QStringLiteral("importMovies"))));
    EXPECT_TRUE(shown(control(QStringLiteral("makeSeries"))));
    EXPECT_TRUE(text(QStringLiteral("hint")).isEmpty());
    // Any selection takes the rows' import buttons away.
    for (const char *fid : {"v1", "v2", "v3"})
        EXPECT_FALSE(rows().offersImport(rowOf(QString::fromLatin1(fid)))) << fid;
    // The model's answer and the painted layout are checked apart: the model no longer offers the
    // import, and the row's layout leaves no rectangle to click for it.
    EXPECT_TRUE(list()->rowLayout(rowOf(QStringLiteral("v1"))).import.isEmpty());

    // One video is already ticked, so the first press must complete the selection to all three,
    // not clear it. Folder and subtitle are never part of it. Only with all videos selected does
    // the button turn into "取消全选", and the second press clears.
    all->click();
    EXPECT_EQ(q->selection().size(), 3);
    EXPECT_EQ(all->text(), QStringLiteral("取消全选"));
    EXPECT_EQ(text(QStringLiteral("selectedCount")), QStringLiteral("已选 3 项"));
    all->click();
    EXPECT_TRUE(q->selection().isEmpty());
    EXPECT_EQ(all->text(), QStringLiteral("全选视频"));
    // The hint and the selected count replace each other: the hint is back as soon as nothing is
    // selected.
    EXPECT_TRUE(shown(named<QLabel>(browser(), QStringLiteral("hint"))));
    EXPECT_TRUE(rows().offersImport(rowOf(QStringLiteral("v1"))));

    // Unticking the last selected video empties the selection again.
    click(QStringLiteral("v3"), &FileRowLayout::check);
    click(QStringLiteral("v3"), &FileRowLayout::check);
    EXPECT_TRUE(q->selection().isEmpty());
}

TEST_F(DriveBrowser, ImportingSelectedFilmsShowsTheResultAndMarksTheRows)
{
    openShare(mixed);
    show();
    click(QStringLiteral("v1"), &FileRowLayout::check);
    click(QStringLiteral("v3"), &FileRowLayout::check);
    control(QStringLiteral("importMovies"))->click();
    EXPECT_EQ(lib->db().titles.size(), 2);
    EXPECT_TRUE(q->selection().isEmpty());
    // The selection is empty again, yet the hint stays away: the result of the import takes its
    // place.
    EXPECT_EQ(text(QStringLiteral("hint")), QString());
    EXPECT_TRUE(shown(widget(QStringLiteral("imported"))));
    EXPECT_TRUE(visibleTexts(browser()).contains(QStringLiteral("已加入片库 · 2 部影片")));
    // The rows say so, and offer no import for those films any more.
    const int v1 = rowOf(QStringLiteral("v1"));
    EXPECT_TRUE(rows().facts(v1).detail.endsWith(QStringLiteral(" · 已在片库")));
    EXPECT_FALSE(rows().offersImport(v1));
    // The film that was not imported offers its button again, because the import has emptied the
    // selection; a remaining tick would have hidden it on every row.
    EXPECT_TRUE(rows().offersImport(rowOf(QStringLiteral("v2"))));
    EXPECT_FALSE(rows().facts(rowOf(QStringLiteral("v2"))).detail.contains(QStringLiteral("已在片库")));

    // A row's own import button imports that film alone.
    click(QStringLiteral("v2"), &FileRowLayout::import);
    // The count goes from 2 to 3 with nothing ticked, so the button used its own row and not the
    // selection.
    EXPECT_EQ(lib->db().titles.size(), 3);
    EXPECT_FALSE(rows().offersImport(rowOf(QStringLiteral("v2"))));
}

TEST_F(DriveBrowser, TheSeriesRowImportsTheSelectionAsOneSeries)
{
    openShare(mixed);
    show();
    click(QStringLiteral("v1"), &FileRowLayout::check);
    click(QStringLiteral("v2"), &FileRowLayout::check);
    // Ticking videos alone does not open the series row; that takes the "整理为剧集" button.
    EXPECT_FALSE(shown(widget(QStringLiteral("seriesRow"))));
    control(QStringLiteral("makeSeries"))->click();
    ASSERT_TRUE(shown(widget(QStringLiteral("seriesRow"))));
    QAbstractButton *import = control(QStringLiteral("importSeries"));
    EXPECT_EQ(import->text(), QStringLiteral("导入剧集（2 集）"));
    auto *title = named<QLineEdit>(browser(), QStringLiteral("seriesTitle"));
    EXPECT_EQ(title->placeholderText(), QStringLiteral("剧集或综艺名称"));
    // The field and the name held by `q` are both emptied, so no earlier name can keep the button
    // enabled while only blanks are typed.
    title->clear();
    q->setSeries(QString());
    QTest::keyClicks(title, QStringLiteral("  \t"));
    EXPECT_FALSE(import->isEnabled()); // blanks only
    title->clear();
    QTest::keyClicks(title, QStringLiteral("Show"));
    EXPECT_EQ(q->series(), QStringLiteral("Show"));
    EXPECT_TRUE(import->isEnabled());
    import->click();
    // Both ticked episodes are imported, and each film must carry the series' name. The row closes
    // by itself after the import.
    ASSERT_EQ(lib->db().titles.size(), 2);
    for (const Film &f : lib->db().titles)
        EXPECT_EQ(f.collectionTitle, std::optional<QString>(QStringLiteral("Show")));
    EXPECT_FALSE(shown(widget(QStringLiteral("seriesRow"))));
    EXPECT_TRUE(visibleTexts(browser()).contains(QStringLiteral("已加入「Show」 · 2 集")));

    // Pressing "整理为剧集" twice closes the row again.
    click(QStringLiteral("v3"), &FileRowLayout::check);
    // The import emptied the selection, so v3 is ticked first to bring the bar with this button
    // back.
    control(QStringLiteral("makeSeries"))->click();
    EXPECT_TRUE(shown(widget(QStringLiteral("seriesRow"))));
    control(QStringLiteral("makeSeries"))->click();
    EXPECT_FALSE(shown(widget(QStringLiteral("seriesRow"))));
}

TEST_F(DriveBrowser, AFilterNarrowsTheListButKeepsTheFolderCounts)
{
    openShare(mixed);
    show();
    EXPECT_EQ(text(QStringLiteral("counts")), QStringLiteral("1 个文件夹 · 3 个视频"));
    EXPECT_EQ(rows().rowCount(), 5);
    // A tick is set before filtering so that the clearing of the selection below has something to
    // clear.
    click(QStringLiteral("v1"), &FileRowLayout::check);
    auto *search = named<QLineEdit>(browser(), QStringLiteral("search"));
    // Lower-case "bonus" must find "Bonus.mp4": the search ignores case.
    QTest::keyClicks(search, QStringLiteral("bonus"));
    EXPECT_EQ(rows().rowCount(), 1);
    EXPECT_EQ(rows().item(0).fid, QStringLiteral("v3"));
    EXPECT_TRUE(q->selection().isEmpty()); // a new filter clears the selection
    EXPECT_EQ(text(QStringLiteral("counts")), QStringLiteral("1 个文件夹 · 3 个视频"));
    // Select-all now takes only the visible video.
    control(QStringLiteral("selectAll"))->click();
    // v1 and v2 match "select all" too, but the filter hides them. A hidden film must not be taken
    // along into an import.
    EXPECT_EQ(q->selection(), QSet<QString>{QStringLiteral("v3")});
    EXPECT_EQ(control(QStringLiteral("selectAll"))->text(), QStringLiteral("取消全选"));
    // Nothing matches: the video section goes, the counts stay.
    QTest::keyClicks(search, QStringLiteral("zzz"));
    // The keys are added to the text already there, so the filter is now "bonuszzz".
    EXPECT_EQ(placeholder(), QStringLiteral("没有匹配的文件"));
    EXPECT_FALSE(shown(widget(QStringLiteral("videoSection"))));
    EXPECT_EQ(text(QStringLiteral("counts")), QStringLiteral("1 个文件夹 · 3 个视频"));
    search->clear();
    q->setFilter(QString());
    EXPECT_EQ(rows().rowCount(), 5);
}

TEST_F(DriveBrowser, RowFormsAndTheirHelpTexts)
{
    // Each entry tries one rule for the row's kind: a folder named like a film is still a folder,
    // an .mkv of 0 bytes is no video, and neither are a playlist or a text file.
    const QVector<QItem> entries = {
        folderItem(QStringLiteral("d2"), QStringLiteral("Movie.mkv")), // a folder, whatever its name
        fileItem(QStringLiteral("v1"), QStringLiteral("a.mkv")),
        fileItem(QStringLiteral("z"), QStringLiteral("empty.mkv"), 0),
        fileItem(QStringLiteral("m"), QStringLiteral("list.m3u8"), 300),
        fileItem(QStringLiteral("t"), QStringLiteral("notes.txt"), 300),
    };
    openOwn(entries);
    show();
    const std::pair<const char *, FileRowModel::Kind> kinds[] = {{"d2", FileRowModel::Kind::folder},
                                                                 {"v1", FileRowModel::Kind::video},
                                                                 {"z", FileRowModel::Kind::other},
                                                                 {"m", FileRowModel::Kind::other},
                                                                 {"t", FileRowModel::Kind::other}};
    for (const auto &[fid, kind] : kinds) {
        const int r = rowOf(QString::fromLatin1(fid));
        EXPECT_EQ(rows().kind(r), kind) << fid;
        const QString tip = rows().data(rows().index(r), Qt::ToolTipRole).toString();
        // Rows that can be used give their file name as tool tip; the others explain why nothing
        // can be done with them.
        if (kind == FileRowModel::Kind::other)
            EXPECT_EQ(tip, QStringLiteral("此文件无法作为视频导入")) << fid;
        else
            EXPECT_EQ(tip, rows().item(r).file_name) << fid;
    }
    // Other files have no controls: a click or a double click does nothing.
    const int other = rowOf(QStringLiteral("t"));
    ASSERT_TRUE(waitUntil([&] { return list()->visualRect(rows().index(other)).isValid(); }));
    const QPoint p = list()->visualRect(rows().index(other)).center();
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, p);
    // The short wait gives a wrongly started import or preparation time to show itself before its
    // absence is checked.
    settle(20);
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_FALSE(q->preparing());
}

TEST_F(DriveBrowser, ADoubleClickPlaysASingleClickDoesNothing)
{
    openShare(mixed);
    show();
    click(QStringLiteral("v1"), &FileRowLayout::check); // lay the row out
    // The second click takes the tick off again, so the selection is empty before the click that
    // must change nothing. Both clicks also leave the row scrolled into view and laid out, as
    // emptyPart() needs.
    click(QStringLiteral("v1"), &FileRowLayout::check);
    const QPoint empty = emptyPart(QStringLiteral("v1"));
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, empty);
    settle(20);
    EXPECT_TRUE(q->selection().isEmpty());
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_FALSE(q->pending().has_value());

    // The import is expected at once, with no wait before the check; only the preparation that
    // follows may take time.
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, empty);
    // Played: imported and handed to the preparation (a shared film is saved first).
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_EQ(lib->db().titles[0].cloud->name, QStringLiteral("Show.S01E01.mkv"));
    // Either end will do: a pending playback or a transfer error both show that the film was
    // handed on for preparation.
    ASSERT_TRUE(waitUntil([&] { return q->pending().has_value() || !q->transferError().isEmpty(); }));
}

TEST_F(DriveBrowser, PlayButtonAndRowMenus)
{
    // "d1" gets the two episodes, so the folder menu's series entry has exactly two films to
    // select below.
    shared.insert(QStringLiteral("d1"), mixed.mid(1, 2));
    openShare(mixed);
    show();
    click(QStringLiteral("v3"), &FileRowLayout::play);
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_EQ(lib->db().titles[0].cloud->name, QStringLiteral("Bonus.mp4"));

    // The video menu: one item, downloading without playing.
    QMenu *menu = list()->menuFor(rowOf(QStringLiteral("v2")));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("下载到本机"));
    menu->actions()[0]->trigger();
    // Two films: the one played above and this one. Downloading, too, first brings the film into
    // the library.
    EXPECT_EQ(lib->db().titles.size(), 2);

    // The folder menu: browse, select its films, or make them a series.
    menu = list()->menuFor(rowOf(QStringLiteral("d1")));
    QStringList items;
    for (QAction *a : menu->actions())
        items << a->text();
    EXPECT_EQ(items, (QStringList{"浏览文件夹", "选择影片…", "整理为剧集…"}));
    menu->actions()[2]->trigger();
    // The series entry enters the folder first, and its videos can be selected only once the
    // listing has arrived.
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->path().size() == 1; }));
    EXPECT_EQ(q->selection().size(), 2);
    EXPECT_TRUE(q->editingSeries());
    EXPECT_TRUE(shown(widget(QStringLiteral("seriesRow"))));
    EXPECT_EQ(control(QStringLiteral("importSeries"))->text(), QStringLiteral("导入剧集（2 集）"));

    // The menu button opens the menu on a click.
    control(QStringLiteral("back"))->click();
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->path().isEmpty(); }));
    click(QStringLiteral("d1"), &FileRowLayout::menu);
    // The menu is waited for, then closed so that no popup is left open when the panel is
    // destroyed.
    ASSERT_TRUE(waitUntil([&] { return list()->openMenu() && list()->openMenu()->isVisible(); }));
    list()->openMenu()->close();
}

TEST_F(DriveBrowser, MatchedFilmsShowTheirCatalogPoster)
{
    // Two films of the own drive already in the library, both matched; only the
    // first match's poster file exists.
    const QItem a = fileItem(QStringLiteral("pa"), QStringLiteral("Alpha.2001.mkv"));
    const QItem b = fileItem(QStringLiteral("pb"), QStringLiteral("Beta.2002.mkv"));
    CollectionData data;
    QMap<QString, Listing> matches;
    for (const QItem &it : {a, b}) {
        Film f;
        // The address and the folder are built from the drive's id and the item by QDrive's own
        // functions. The rows below must recognize these films as being in the library.
        f.url = QDrive::streamUrl(QStringLiteral("own"), it);
        f.source = QDrive::folderUrl(QStringLiteral("own"), QStringLiteral("0"));
        QMedia m;
        m.fid = it.fid;
        m.size = it.size;
        m.name = it.file_name;
        m.parent = QStringLiteral("0");
        f.cloud = m;
        data.titles.append(f);
        Listing l;
        l.id = QStringLiteral("tt00") + it.fid;
        l.name = it.file_name;
        l.type = QStringLiteral("movie");
        // Entered under the film's catalog key, which is asked for only after the film's address
        // and cloud data are set.
        matches.insert(f.catalogKey(), l);
    }
    data.matches = matches;
    QImage red(100, 150, QImage::Format_RGB32);
    red.fill(Qt::red);
    // A QMap is ordered by key, not by insertion, so the first match may belong to either film.
    // That is why `withPoster` is worked out from the key further down.
    const Listing first = *matches.constBegin();
    QDir().mkpath(QFileInfo(first.art().path()).path());
    ASSERT_TRUE(red.save(first.art().path(), "PNG"));
    // The poster file is saved and the library reopened with the prepared data before the panel is
    // built, so the rows find both from the start.
    reopen(data);
    openOwn({a, b});
    show();
    const QString withPoster = data.titles[0].catalogKey() == matches.constBegin().key() ? a.fid : b.fid;
    const QString without = withPoster == a.fid ? b.fid : a.fid;
    const QSize px(38, 54);
    // The picture is not there on the first request, so the model is asked until it is.
    ASSERT_TRUE(waitUntil([&] { return rows().poster(rowOf(withPoster), px).has_value(); }));
    const QImage img = *rows().poster(rowOf(withPoster), px);
    // The source is 100 by 150, which is not the same shape as 38 by 54; the result must still
    // have exactly the size asked for. Pixel (19, 27) is its centre.
    EXPECT_EQ(img.size(), px);
    EXPECT_EQ(QColor(img.pixel(19, 27)), QColor(Qt::red));
    EXPECT_TRUE(rows().facts(rowOf(withPoster)).detail.endsWith(QStringLiteral(" · 已在片库")));
    // The other's poster file is missing: the film symbol stays.
    settle(200);
    // A late picture would have arrived within the wait above; a match without a file must go on
    // giving none.
    EXPECT_FALSE(rows().poster(rowOf(without), px).has_value());
    // Painting a row derives its facts once; repainting does not derive again.
    const int derived = rows().derivations();
    list()->viewport()->repaint();
    // repaint() paints before it returns, so a row that worked out its facts again would already
    // have raised the count.
    EXPECT_EQ(rows().derivations(), derived);
}

TEST_F(DriveBrowser, RefreshingAFolderShowsItsNewEntriesAndForgetsWhatRowsSaid)
{
    // Facts are read once before the refresh, so that an answer kept from the old row 0 would be
    // noticed afterwards.
    openOwn({fileItem(QStringLiteral("v1"), QStringLiteral("old-a.mkv")), fileItem(QStringLiteral("v2"), QStringLiteral("old-b.mkv"))});
    show();
    ASSERT_EQ(rows().rowCount(), 2);
    EXPECT_FALSE(rows().facts(0).inLibrary);
    // The same folder, as many entries, other names; one of them now in the library.
    const QItem renamed = fileItem(QStringLiteral("v3"), QStringLiteral("new-a.mkv"));
    // The new listing again has two entries. A list that only compared the number of rows would
    // keep showing the old names.
    own.insert(QStringLiteral("0"), {renamed, fileItem(QStringLiteral("v4"), QStringLiteral("new-b.mkv"))});
    lib->importItems({q->film(renamed)}, std::nullopt, true);
    control(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->rows().first().fid == QStringLiteral("v3"); }));
    ASSERT_EQ(rows().rowCount(), 2);
    EXPECT_EQ(rows().item(0).file_name, QStringLiteral("new-a.mkv"));
    EXPECT_EQ(rows().item(1).file_name, QStringLiteral("new-b.mkv"));
    // Row 0 said "not in the library" for the old entry; it now holds another film and must answer
    // for that one.
    EXPECT_TRUE(rows().facts(0).inLibrary);
    EXPECT_EQ(rowOf(QStringLiteral("v1")), -1);
}

namespace {

// A control as a screen reader meets it. Equality covers role and name, and PrintTo lets a failed
// comparison print them as "role:name".
struct Control {
    QAccessible::Role role;
    QString name;
    friend bool operator==(const Control &, const Control &) = default;
    friend void PrintTo(const Control &c, std::ostream *os) { *os << int(c.role) << ':' << c.name.toStdString(); }
};

// Keeps the order of the children, so comparing two of these lists also checks the order in which
// the controls are read.
QVector<Control> controlsOf(QAccessibleInterface *row)
{
    QVector<Control> out;
    for (int i = 0; i < row->childCount(); ++i)
        out.append({row->child(i)->role(), row->child(i)->text(QAccessible::Name)});
    return out;
}

// The row of the list's accessible object named `name`.
QAccessibleInterface *accessibleRow(QWidget *list, const QString &name)
{
    // Only the rows themselves are searched, not their controls; this matters for a folder, whose
    // button has the same name as its row. A missing interface or an unknown name gives null.
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(list);
    for (int i = 0; a && i < a->childCount(); ++i)
        if (a->child(i)->text(QAccessible::Name) == name)
            return a->child(i);
    return nullptr;
}

} // namespace

// Screen readers see each row with its painted controls: named, with their
// roles, the checkbox's state, and actions that do what a click does.
TEST_F(DriveBrowser, RowsAndTheirControlsAreAccessible)
{
    openShare(mixed);
    show();
    for (const QItem &it : q->rows())
        if (it.fid == QStringLiteral("v3"))
            q->importOne(it); // Bonus.mp4 is in the library
    // Waits until the row knows of the import, because the expected controls of "Bonus.mp4" below
    // lack the import button for just that reason.
    ASSERT_TRUE(waitUntil([&] { return rows().facts(rowOf(QStringLiteral("v3"))).inLibrary; }));
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(list());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::List);
    ASSERT_EQ(a->childCount(), 5);
    const auto B = QAccessible::Button, C = QAccessible::CheckBox, M = QAccessible::ButtonMenu;
    struct Case {
        const char *name;
        QVector<Control> controls;
    };
    // One row of each form: a folder, a new video, a video already in the library, and a file that
    // cannot be imported and so has no controls.
    const Case cases[] = {
        {"Season 1", {{B, "Season 1"}, {M, "文件夹操作"}}},
        {"Show.S01E01.mkv", {{C, "选择"}, {B, "导入影片"}, {B, "播放"}, {M, "更多操作"}}},
        {"Bonus.mp4", {{C, "选择"}, {B, "播放"}, {M, "更多操作"}}},
        {"Show.S01E01.srt", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QAccessibleInterface *row = accessibleRow(list(), QString::fromUtf8(c.name));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        EXPECT_EQ(controlsOf(row), c.controls);
        // Index and child must agree in both directions: the index the list gives for a row has to
        // lead back to the same row.
        EXPECT_EQ(a->child(a->indexOfChild(row)), row);
        for (int i = 0; i < row->childCount(); ++i) {
            EXPECT_TRUE(row->rect().contains(row->child(i)->rect())) << i;
            EXPECT_EQ(row->child(i)->parent(), row);
            EXPECT_FALSE(row->child(i)->state().disabled);
            EXPECT_FALSE(row->child(i)->actionInterface()->actionNames().isEmpty());
        }
    }
    EXPECT_EQ(accessibleRow(list(), QStringLiteral("Show.S01E01.srt"))->text(QAccessible::Description),
              QStringLiteral("此文件无法作为视频导入"));
    EXPECT_TRUE(accessibleRow(list(), QStringLiteral("Bonus.mp4"))->text(QAccessible::Description).endsWith(QStringLiteral(" · 已在片库")));

    // The checkbox toggles and tells its state; a selection takes the import buttons away.
    QAccessibleInterface *check = accessibleRow(list(), QStringLiteral("Show.S01E01.mkv"))->child(0);
    EXPECT_TRUE(check->state().checkable);
    EXPECT_FALSE(check->state().checked);
    EXPECT_EQ(check->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::toggleAction()});
    check->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(q->selection(), QSet<QString>{QStringLiteral("v1")});
    // Read through the same interface as before the toggle, so it must stay valid and tell the
    // present state, not the one from when it was fetched.
    EXPECT_TRUE(check->state().checked);
    EXPECT_EQ(controlsOf(accessibleRow(list(), QStringLiteral("Show.S01E02.mkv"))),
              (QVector<Control>{{C, "选择"}, {B, "播放"}, {M, "更多操作"}}));

    // "播放" plays (the share's video becomes a library film first).
    const qsizetype before = lib->db().titles.size();
    // Child 1, not 2: the selection has just removed the import button that stood between the
    // checkbox and "播放".
    QAccessibleInterface *play = accessibleRow(list(), QStringLiteral("Show.S01E02.mkv"))->child(1);
    play->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(lib->db().titles.size(), before + 1);
    // The folder's button enters it.
    ASSERT_TRUE(waitUntil([&] { return !q->preparing() && list()->isEnabled(); }));
    // Playing starts a preparation, during which the list is disabled, hence the wait above. The
    // folder is given an empty listing before it is entered; only the path matters here.
    shared.insert(QStringLiteral("d1"), {});
    accessibleRow(list(), QStringLiteral("Season 1"))->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->path().size() == 1; }));
}

// The keyboard reaches every control of the rows in reading order: Tab gives
// the list the focus, the arrows move it, Space and Return act.
TEST_F(DriveBrowser, TheKeyboardReachesEveryControlInReadingOrder)
{
    openShare(mixed);
    show();
    // Without an active window the list would not get the keyboard focus, and focused() would stay
    // empty.
    ASSERT_TRUE(activate(list()));
    EXPECT_TRUE(list()->focusPolicy() & Qt::TabFocus);
    list()->setFocus(Qt::TabFocusReason);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(list());
    auto focused = [&]() -> QString {
        QAccessibleInterface *f = a->focusChild();
        if (!f || !f->state().focused)
            return QString();
        // Row and control together, because "播放" alone occurs in several rows. The folder's main
        // button is named like its row and so reads "Season 1 Season 1".
        return f->parent()->text(QAccessible::Name) + QLatin1Char(' ') + f->text(QAccessible::Name);
    };
    QStringList order;
    // Right on the last control stays there, and the repeated name ends the loop. The expected
    // path has 2 + 3 × 4 = 14 controls, so the limit of 20 is reached only if the focus goes
    // astray.
    for (int i = 0; i < 20; ++i) {
        const QString now = focused();
        if (!order.isEmpty() && order.last() == now)
            break;
        order << now;
        QTest::keyClick(list(), Qt::Key_Right);
    }
    // The rows as listed: the folder first, then the files by name.
    QStringList expected = {"Season 1 Season 1", "Season 1 文件夹操作"};
    // The subtitle is left out: it has no controls, so the arrows must pass it by.
    for (const char *name : {"Bonus.mp4", "Show.S01E01.mkv", "Show.S01E02.mkv"})
        for (const char *control : {" 选择", " 导入影片", " 播放", " 更多操作"})
            expected << QString::fromUtf8(name) + QString::fromUtf8(control);
    EXPECT_EQ(order, expected);
    // Up keeps to the same control of the row above; Left goes back in reading order.
    QTest::keyClick(list(), Qt::Key_Up);
    // The walk ended on the last control of "Show.S01E02.mkv", so Up lands on the menu button one
    // row higher. Three steps left from there pass "播放" and "导入影片" and end on the checkbox.
    EXPECT_EQ(focused(), QStringLiteral("Show.S01E01.mkv 更多操作"));
    QTest::keyClick(list(), Qt::Key_Left);
    QTest::keyClick(list(), Qt::Key_Left);
    QTest::keyClick(list(), Qt::Key_Left);
    EXPECT_EQ(focused(), QStringLiteral("Show.S01E01.mkv 选择"));
    // Tab leaves the list; coming back, the same control has the keyboard.
    QTest::keyClick(list(), Qt::Key_Tab);
    // Tab leaves the list as a whole and does not step through its controls; those belong to the
    // arrows.
    EXPECT_FALSE(list()->hasFocus());
    list()->setFocus(Qt::BacktabFocusReason);
    EXPECT_EQ(focused(), QStringLiteral("Show.S01E01.mkv 选择"));
    // Space ticks the checkbox; Return on "播放" plays.
    QTest::keyClick(list(), Qt::Key_Space);
    EXPECT_EQ(q->selection(), QSet<QString>{QStringLiteral("v1")});
    QTest::keyClick(list(), Qt::Key_Right); // the import button went with the selection
    // One step right from the checkbox is enough, where two were needed before the tick.
    EXPECT_EQ(focused(), QStringLiteral("Show.S01E01.mkv 播放"));
    QTest::keyClick(list(), Qt::Key_Return);
    ASSERT_EQ(lib->db().titles.size(), 1);
    EXPECT_EQ(lib->db().titles[0].cloud->name, QStringLiteral("Show.S01E01.mkv"));
}
