/*
 * Checks two widgets, the download list and the transfer banner, by what they put on screen:
 * texts, visible buttons, focus and accessible names. The list's tests build films, reopen the rig
 * with them as its catalogue, write files or start jobs, and only then create the list, which is
 * ticked once before a row is read. Later changes to jobs or to the catalogue reach the rows
 * asynchronously, so tests wait for the job or the row and then tick again. The banner's tests put
 * state into the controller through its testing setters and read the banner straight away, except
 * where a request or a new layout has to finish first. Both fixtures destroy their widgets before
 * the rig that supplies the controller and the library.
 */
#include "app/DownloadList.h"
#include "app/TransferStatus.h"
#include "cloud/QJob.h"
#include "DriveRig.h"

#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace {

// Builds a film whose fid is derived from its name, so films in one catalogue need different
// names. Without a share it counts as a film of the own drive, and the stream link takes "own" in
// the share's place; with share "abc" the link carries "abc".
Film ownFilm(const QString &name, int64_t size = 5000, std::optional<QString> share = std::nullopt)
{
    QMedia m;
    m.fid = QStringLiteral("fid-") + name;
    m.size = size;
    m.name = name;
    m.share = share;
    m.parent = QStringLiteral("0");
    Film f;
    // Link and media record are made from the same fid, name and size, so both describe one item:
    // "a.mkv" gives "fid-a.mkv" in each.
    f.url = QDrive::streamUrl(share.value_or(QStringLiteral("own")), fileItem(m.fid, name, size));
    f.cloud = m;
    return f;
}

// The folder that holds the film's local file, where a partial download lies as well. The film
// must have its cloud record, which ownFilm sets.
QString folderOf(const Film &f) { return QFileInfo(f.cloud->file().path()).path(); }

class DriveDownloads : public DriveRig {
protected:
    void TearDown() override
    {
        // The list was built on *q and *lib, so it has to go before the rig's own teardown.
        list.reset();
        DriveRig::TearDown();
    }
    // Called after reopen and after the files are written, so that the first tick already sees
    // them.
    void show()
    {
        list = std::make_unique<DownloadList>(*q, *lib);
        list->resize(900, 600);
        list->show();
        tick();
    }
    // Runs one refresh of the list and returns when it has reported the end of it. The event loop
    // runs meanwhile, so other pending work may complete too.
    void tick()
    {
        bool done = false;
        // Connected before the tick starts, or a signal emitted from within the call would be
        // missed.
        QMetaObject::Connection c = QObject::connect(list.get(), &DownloadList::ticked, [&] { done = true; });
        list->tick();
        ASSERT_TRUE(waitUntil([&] { return done; }));
        QObject::disconnect(c);
    }
    // Found by object name, made from the film's id. Tests compare the result with null to tell
    // whether the film has a row at all.
    QWidget *row(const Film &f) const { return named<QWidget>(list.get(), QStringLiteral("download:") + f.id()); }
    // The buttons a row shows, in order.
    QStringList buttons(const Film &f) const
    {
        QStringList out;
        // A row keeps buttons it doesn't currently offer as hidden children, so these are filtered
        // out. A button without text goes by its tool tip.
        for (QAbstractButton *b : row(f)->findChildren<QAbstractButton *>())
            if (shown(b))
                out << (b->text().isEmpty() ? b->toolTip() : b->text());
        return out;
    }
    QString detail(const Film &f) const { return named<QLabel>(row(f), QStringLiteral("detail"))->text(); }
    int bar(const Film &f) const { return named<QProgressBar>(row(f), QStringLiteral("progress"))->value(); }
    // The registry is keyed by the local file path. A film without a job yields a null pointer, so
    // a job must be registered or started before the result is dereferenced.
    std::shared_ptr<QJob> jobOf(const Film &f) const { return q->jobs().value(f.cloud->file().path()); }

    std::unique_ptr<DownloadList> list;
};

} // namespace

TEST_F(DriveDownloads, NoFilmShowsThePlaceholderBetweenPickerAndNote)
{
    // The catalogue isn't empty here: its one film has share "abc". The placeholder therefore has
    // to depend on the films listed, not on the size of the catalogue.
    reopen(catalogOf({ownFilm(QStringLiteral("shared.mkv"), 5000, QStringLiteral("abc"))}));
    show();
    EXPECT_TRUE(list->films().isEmpty()); // a film still in a share is not listed
    const QStringList texts = visibleTexts(list.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("暂无下载")));
    EXPECT_TRUE(texts.contains(QStringLiteral("在分享链接或我的网盘里选择影片，即可播放或下载。")));
    EXPECT_TRUE(texts.contains(QStringLiteral("下载并发")));
    EXPECT_TRUE(texts.contains(QStringLiteral("一次优先下载一部影片，切换影片时保留已完成的分片。")));
    EXPECT_FALSE(shown(named<QWidget>(list.get(), QStringLiteral("downloads"))));
}

// Each state of a row: its bar, its detail line, its buttons.
TEST_F(DriveDownloads, RowsInEveryState)
{
    const Film fresh = ownFilm(QStringLiteral("fresh.mkv"));
    const Film restarted = ownFilm(QStringLiteral("restarted.mkv"));
    const Film running = ownFilm(QStringLiteral("running.mkv"));
    const Film paused = ownFilm(QStringLiteral("paused.mkv"));
    const Film failed = ownFilm(QStringLiteral("failed.mkv"));
    const Film done = ownFilm(QStringLiteral("done.mkv"), 2500000);
    const Film shared = ownFilm(QStringLiteral("still shared.mkv"), 5000, QStringLiteral("abc"));
    reopen(catalogOf({fresh, restarted, running, paused, failed, done, shared}));
    // The leftover part file is what sets restarted apart from fresh: neither is given a job here
    // and both show the same detail, but only restarted has something on disk to remove.
    for (const Film *f : {&restarted, &running, &paused, &failed})
        writeFile(folderOf(*f) + QStringLiteral("/video.part"), "x");
    // Exactly as many bytes as the film's declared size. The row then reads 2.5 MB, since 2500000
    // / 1000000 = 2.5 in decimal units.
    writeFile(done.cloud->file().path(), QByteArray(2500000, 'v'));

    // Jobs of the controller's registry: one registered and never started, one
    // whose request failed, one that runs (its request never comes).
    q->job(*paused.cloud);
    q->start(*failed.cloud, false);
    ASSERT_TRUE(waitUntil([&] { return jobOf(failed)->progress().issue.has_value(); }));
    // Held before the start, because the request may go out as soon as the job runs. One that
    // isn't held ends like the failed job above.
    held << running.cloud->name;
    q->start(*running.cloud, false);
    // A job counts as paused until it really runs, which is why the merely registered one shows
    // "已暂停" below. Without this wait the running row could be read too early.
    ASSERT_TRUE(waitUntil([&] { return !jobOf(running)->progress().paused; }));
    show();

    // Seven films are in the catalogue; the one still in a share gets no row, which leaves six.
    EXPECT_EQ(list->films().size(), 6);
    EXPECT_EQ(row(shared), nullptr);

    struct Case {
        const Film *film;
        const char *detail; // "" = the job's own label
        QStringList buttons;
    };
    // Button order is part of the check. Removal is offered where something lies on disk, except
    // while the job runs; fresh has no file and so no such button.
    const Case cases[] = {
        {&fresh, "可下载或继续上次任务", {"继续下载", "播放"}},
        {&restarted, "可下载或继续上次任务", {"继续下载", "播放", "移除本机下载"}},
        {&running, "", {"暂停", "播放"}},
        {&paused, "已暂停", {"继续下载", "播放", "移除本机下载"}},
        {&failed, "夸克网盘拒绝了下载地址。", {"继续下载", "播放", "移除本机下载"}},
        {&done, "已下载 · 2.5 MB", {"另存为…", "在文件管理器中显示", "播放", "移除本机下载"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.film->cloud->name.toStdString());
        EXPECT_EQ(buttons(*c.film), c.buttons);
        // The job is dereferenced only for the empty detail, that is for the running film. Films
        // never started here need not have a job, so the pointer could be null for them.
        const QString expected = *c.detail ? QString::fromUtf8(c.detail)
                                           : jobOf(*c.film)->progress().label();
        // The row's text dates from the last tick while the job's label is read now, and the two
        // may differ. So the running row is only required to say something.
        if (c.film == &running)
            EXPECT_FALSE(detail(*c.film).isEmpty());
        else
            EXPECT_EQ(detail(*c.film), expected);
        EXPECT_EQ(named<QLabel>(row(*c.film), QStringLiteral("name"))->text(), c.film->cloud->name);
    }
    // A full bar stands at 1000 whatever the film's size, here 2500000 bytes.
    EXPECT_EQ(bar(done), 1000);
    EXPECT_EQ(bar(fresh), 0);

    // "暂停" pauses the job registered now; the row offers "继续下载" from a later tick.
    row(running)->findChild<QPushButton *>(QStringLiteral("pause"))->click();
    ASSERT_TRUE(waitUntil([&] { return jobOf(running)->progress().paused; }));
    tick();
    EXPECT_EQ(buttons(running), (QStringList{"继续下载", "播放", "移除本机下载"}));
}

TEST_F(DriveDownloads, ButtonsCallTheController)
{
    const Film done = ownFilm(QStringLiteral("龙猫 & <i>朋友</i>.mkv"), 1000);
    const Film fresh = ownFilm(QStringLiteral("fresh.mkv"));
    reopen(catalogOf({done, fresh}));
    writeFile(done.cloud->file().path(), QByteArray(1000, 'v'));
    show();
    QWidget *r = row(done);
    // Under QLabel's default AutoText the <i> in this name could be taken for markup and vanish
    // from the row.
    EXPECT_EQ(named<QLabel>(r, QStringLiteral("name"))->textFormat(), Qt::PlainText);

    // The trash button asks the panel to confirm.
    std::optional<QMedia> asked;
    QObject::connect(list.get(), &DownloadList::removeRequested, [&](const QMedia &m) { asked = m; });
    r->findChild<QToolButton *>(QStringLiteral("trash"))->click();
    // Checked without waiting, as the signal is emitted within the click. The assertion also
    // guards the dereference that follows.
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, *done.cloud);

    r->findChild<QPushButton *>(QStringLiteral("reveal"))->click();
    EXPECT_EQ(revealed, QStringList{done.cloud->file().path()});

    // The target folder is set and created before the click, since the export is expected to put
    // its copy there.
    picked = scratchDir() + QStringLiteral("/Movies");
    QDir().mkpath(*picked);
    r->findChild<QPushButton *>(QStringLiteral("export"))->click();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(*picked + QLatin1Char('/') + done.cloud->file().lastPathComponent()); }))
        << q->notice().toStdString();
    // Waited for separately: the file can exist before the copy has been reported as finished. The
    // notice names just the last part of the folder's path.
    ASSERT_TRUE(waitUntil([&] { return q->notice() == QStringLiteral("已保存到「Movies」。"); }));

    // "继续下载" of an own-drive film without a request prepares it.
    row(fresh)->findChild<QPushButton *>(QStringLiteral("resume"))->click();
    // Either outcome proves that the click reached the controller. Preparing may already have
    // ended in an error by the time the condition is first looked at.
    ASSERT_TRUE(waitUntil([&] { return q->preparing() || !q->transferError().isEmpty(); }));
}

TEST_F(DriveDownloads, RowsFollowTheCatalog)
{
    const Film a = ownFilm(QStringLiteral("a.mkv"));
    reopen(catalogOf({a}));
    show();
    ASSERT_NE(row(a), nullptr);
    // A film saved into the own drive since appears without a restart.
    Film b = ownFilm(QStringLiteral("b.mkv"));
    lib->importItems({b}, std::nullopt, true);
    // No tick is requested before this wait, so the list has to notice the new film by itself. The
    // tick afterwards brings the row's buttons up to date.
    ASSERT_TRUE(waitUntil([&] { return row(b) != nullptr; }));
    tick();
    EXPECT_EQ(buttons(b), (QStringList{"继续下载", "播放"}));
    EXPECT_EQ(list->films().size(), 2);
}

// A name too long for its row ends in "…" and fits; screen readers get every
// name whole and as it is, not escaped for a tool tip.
TEST_F(DriveDownloads, LongNamesEndInAnEllipsisAndReachScreenReadersPlain)
{
    const Film longFilm = ownFilm(QStringLiteral("千与千寻.Spirited.Away.2001.日本宫崎骏经典动画电影.国日双语.简繁中字.1080p.BluRay.x264.mkv"));
    const Film markup = ownFilm(QStringLiteral("Tom & Jerry <b>粗体</b> 特别篇.mp4"));
    reopen(catalogOf({longFilm, markup}));
    // Built here rather than with show(), whose 900 pixels would leave the long name more room
    // than this case wants.
    list = std::make_unique<DownloadList>(*q, *lib);
    list->resize(520, 400);
    list->show();
    tick();
    QLabel *name = named<QLabel>(row(longFilm), QStringLiteral("name"));
    // Makes sure the case is real: the label has been laid out and is narrower than the whole
    // name. Otherwise there would be nothing to shorten.
    ASSERT_TRUE(waitUntil([&] { return name->width() > 0 && name->width() < name->fontMetrics().horizontalAdvance(longFilm.cloud->name); }));
    ASSERT_TRUE(waitUntil([&] { return name->text().endsWith(QStringLiteral("…")); })) << name->text().toStdString();
    // The ellipsis is one character, so chopped(1) leaves the visible part of the name. It must be
    // a prefix, which rules out a cut in the middle.
    EXPECT_TRUE(longFilm.cloud->name.startsWith(name->text().chopped(1)));
    EXPECT_TRUE(linesFit(name));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(name)->text(QAccessible::Name), longFilm.cloud->name);

    for (const Film *f : {&longFilm, &markup}) {
        SCOPED_TRACE(f->cloud->name.toStdString());
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row(*f));
        const QStringList texts = accessibleTexts(a);
        EXPECT_TRUE(texts.contains(f->cloud->name)) << texts.join('|').toStdString();
        // An escaped name would give itself away here: "Tom & Jerry <b>" would turn into "Tom
        // &amp; Jerry &lt;b&gt;".
        for (const QString &t : texts)
            EXPECT_FALSE(t.contains(QStringLiteral("&amp;")) || t.contains(QStringLiteral("&lt;"))) << t.toStdString();
    }
}

// "暂停" goes once the job has paused; the focus stays on the row, on the
// "继续下载" that takes its place, never on "播放" (Space would play).
TEST_F(DriveDownloads, PausingKeepsTheFocusOnTheRow)
{
    const Film running = ownFilm(QStringLiteral("running.mkv"));
    reopen(catalogOf({running}));
    held << running.cloud->name;
    q->start(*running.cloud, false);
    ASSERT_TRUE(waitUntil([&] { return !jobOf(running)->progress().paused; }));
    show();
    // QApplication reports a focus widget only while one of its windows is active, so the focus
    // checks below depend on this.
    ASSERT_TRUE(activate(list.get()));
    // All three buttons are fetched once and used before and after the pause, as the row shows and
    // hides them instead of making new ones.
    QAbstractButton *pause = named(row(running), QStringLiteral("pause"));
    QAbstractButton *resume = named(row(running), QStringLiteral("resume"));
    QAbstractButton *play = named(row(running), QStringLiteral("play"));
    ASSERT_TRUE(shown(pause));
    pause->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), pause);
    QTest::keyClick(pause, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return jobOf(running)->progress().paused; }));
    // The tick swaps the buttons. Qt moves the focus on when a focused widget is hidden, so a row
    // that merely hid "暂停" could pass it to a neighbour.
    tick();
    ASSERT_TRUE(shown(resume));
    EXPECT_FALSE(shown(pause));
    EXPECT_NE(QApplication::focusWidget(), play);
    EXPECT_EQ(QApplication::focusWidget(), resume);
}

// Return presses a focused button of the list as Space does.
TEST_F(DriveDownloads, ReturnPressesAFocusedButton)
{
    const Film done = ownFilm(QStringLiteral("done.mkv"), 1000);
    reopen(catalogOf({done}));
    writeFile(done.cloud->file().path(), QByteArray(1000, 'v'));
    show();
    ASSERT_TRUE(activate(list.get()));
    std::optional<QMedia> asked;
    QObject::connect(list.get(), &DownloadList::removeRequested, [&](const QMedia &m) { asked = m; });
    QAbstractButton *trash = named(row(done), QStringLiteral("trash"));
    trash->setFocus(Qt::TabFocusReason);
    QTest::keyClick(trash, Qt::Key_Return);
    EXPECT_TRUE(asked.has_value());

    QAbstractButton *reveal = named(row(done), QStringLiteral("reveal"));
    reveal->setFocus(Qt::TabFocusReason);
    // The keypad's Enter has a key code of its own, distinct from Return, so it is tried
    // separately.
    QTest::keyClick(reveal, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(revealed, QStringList{done.cloud->file().path()});

    // The picker's segments too.
    QAbstractButton *sixteen = button(list.get(), QStringLiteral("16 路"));
    ASSERT_NE(sixteen, nullptr);
    // If this segment were already checked, the last expectation would hold without the key doing
    // anything.
    ASSERT_FALSE(sixteen->isChecked());
    sixteen->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sixteen, Qt::Key_Return);
    EXPECT_TRUE(sixteen->isChecked());
}

// Tab goes through the rows' buttons in the order the rows are listed, also
// when a film listed first got its row after the others.
TEST_F(DriveDownloads, TabFollowsTheRowsInListOrder)
{
    const Film first = ownFilm(QStringLiteral("first.mkv"), 5000, QStringLiteral("abc"));
    const Film second = ownFilm(QStringLiteral("second.mkv"));
    reopen(catalogOf({first, second}));
    show();
    ASSERT_EQ(row(first), nullptr); // still in a share
    // Saved into the own drive: listed first, its row made last.
    lib->edit(first.url, [](Film &f) { f.cloud->share.reset(); });
    ASSERT_TRUE(waitUntil([&] { return row(first) != nullptr; }));
    tick();
    ASSERT_TRUE(activate(list.get()));
    QAbstractButton *automatic = button(list.get(), QStringLiteral("自动"));
    automatic->setFocus(Qt::TabFocusReason);
    QStringList order;
    // Seven stops: the picker's four segments, both buttons of the first row, and the first button
    // of the second. That is enough to show which row comes first.
    for (int i = 0; i < 7; ++i) {
        // The focus is read before Tab is sent, so the first entry is the starting button and the
        // widget reached by the last Tab isn't recorded.
        QWidget *w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        // The buttons are direct children of their row, so the parent alone tells the two rows
        // apart. Other widgets are recorded by their text.
        if (w->parentWidget() == row(first))
            order << QStringLiteral("first ") + w->objectName();
        else if (w->parentWidget() == row(second))
            order << QStringLiteral("second ") + w->objectName();
        else
            order << (qobject_cast<QAbstractButton *>(w) ? qobject_cast<QAbstractButton *>(w)->text() : w->objectName());
        QTest::keyClick(w, Qt::Key_Tab);
    }
    EXPECT_EQ(order, (QStringList{"自动", "8 路", "16 路", "32 路", "first resume", "first play", "second resume"}))
        << order.join('|').toStdString();
}

// ---- the banner

namespace {

// Puts the banner below a plain widget in a window, so that the room it takes can be measured by
// the height left to its neighbour.
class DriveBanner : public DriveRig {
protected:
    void SetUp() override
    {
        DriveRig::SetUp();
        host = std::make_unique<QWidget>();
        auto *v = new QVBoxLayout(host.get());
        above = new QWidget(host.get());
        // With stretch 1 against the banner's 0, this widget takes whatever height the banner
        // leaves.
        v->addWidget(above, 1);
        banner = new TransferStatus(*q, *lib, host.get());
        v->addWidget(banner);
        host->resize(800, 300);
        host->show();
    }
    void TearDown() override
    {
        // Deletes the banner and the widget above it as well, since both are children of host; the
        // raw pointers are not to be used afterwards.
        host.reset();
        DriveRig::TearDown();
    }
    QStringList texts() const { return visibleTexts(banner); }

    std::unique_ptr<QWidget> host;
    TransferStatus *banner = nullptr;
    QWidget *above = nullptr;
};

} // namespace

TEST_F(DriveBanner, HiddenItTakesNoRoom)
{
    EXPECT_FALSE(banner->isVisible());
    // Applies pending layout changes at once, so the heights are current without running the event
    // loop.
    host->layout()->activate();
    const QMargins m = host->layout()->contentsMargins();
    EXPECT_EQ(above->height(), host->height() - m.top() - m.bottom());
    q->setPreparingForTesting(true);
    EXPECT_TRUE(banner->isVisible());
    host->layout()->activate();
    EXPECT_GT(banner->height(), 0);
    // In whole pixels, "less than x + 1" means "at most x". The neighbour gives up at least the
    // banner's height, and the layout's spacing may take more.
    EXPECT_LT(above->height(), host->height() - m.top() - m.bottom() - banner->height() + 1);
    q->setPreparingForTesting(false);
    host->layout()->activate();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(above->height(), host->height() - m.top() - m.bottom());
}

TEST_F(DriveBanner, PreparingShowsWhatIsBeingPrepared)
{
    struct Case {
        std::optional<QString> share;
        const char *status;
    };
    // On the second pass the controller is already preparing, so a banner on screen must also
    // follow a change of the pending film.
    for (const Case &c : {Case{QStringLiteral("abc"), "正在准备分享影片…"}, Case{std::nullopt, "正在连接网盘…"}}) {
        Film f = ownFilm(QStringLiteral("Alpha.2001.mkv"), 5000, c.share);
        q->setPendingForTesting(f);
        q->setPreparingForTesting(true);
        EXPECT_TRUE(banner->isVisible());
        const QStringList t = texts();
        EXPECT_TRUE(t.contains(QString::fromUtf8(c.status))) << t.join('|').toStdString();
        EXPECT_TRUE(t.contains(f.title())) << t.join('|').toStdString();
        EXPECT_FALSE(t.contains(QStringLiteral("重试")));
        EXPECT_FALSE(t.contains(QStringLiteral("登录夸克")));
        EXPECT_TRUE(shown(named(banner, QStringLiteral("close"))));
        EXPECT_TRUE(shown(named<QWidget>(banner, QStringLiteral("spinner"))));
    }
}

TEST_F(DriveBanner, ErrorFormOffersLoginOnlyWhenItHelps)
{
    lib->navigate(Library::Destination::library);
    q->setPendingForTesting(ownFilm(QStringLiteral("a.mkv"), 5000, QStringLiteral("abc")));
    struct Case {
        bool needsLogin;
        QMode mode;
        Library::Destination page;
        bool login;
    };
    // Login is offered when it is needed, unless the cloud page is open in login mode already.
    // Mode and page both count: login mode on the library page still gets the button.
    const Case cases[] = {
        {true, QMode::share, Library::Destination::library, true},
        {true, QMode::login, Library::Destination::library, true}, // the login tab is not on screen
        {true, QMode::login, Library::Destination::cloud, false},
        {true, QMode::share, Library::Destination::cloud, true},
        {false, QMode::share, Library::Destination::library, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.needsLogin << ' ' << int(c.mode) << ' ' << int(c.page));
        // Page, mode and flags are set anew for each case, because the controller and the library
        // carry their state over from the one before.
        lib->navigate(c.page);
        q->setModeForTesting(c.mode);
        q->setPreparingForTesting(false);
        q->setNeedsLoginForTesting(c.needsLogin);
        q->setTransferErrorForTesting(QStringLiteral("请先登录夸克网盘。"));
        EXPECT_TRUE(banner->isVisible());
        const QStringList t = texts();
        EXPECT_TRUE(t.contains(QStringLiteral("请先登录夸克网盘。")));
        EXPECT_TRUE(t.contains(QStringLiteral("重试")));
        EXPECT_EQ(t.contains(QStringLiteral("登录夸克")), c.login);
        EXPECT_TRUE(shown(named<QWidget>(banner, QStringLiteral("errorSymbol"))));
        EXPECT_FALSE(shown(named<QWidget>(banner, QStringLiteral("spinner"))));
    }
    // "登录夸克" leads to the login tab and the banner goes.
    lib->navigate(Library::Destination::library);
    q->setModeForTesting(QMode::share);
    named(banner, QStringLiteral("login"))->click();
    EXPECT_EQ(q->mode(), QMode::login);
    EXPECT_EQ(lib->destination(), Library::Destination::cloud);
    EXPECT_FALSE(banner->isVisible());
    // Going to the login tab hides the banner but keeps the film pending, whereas closing the
    // banner drops it.
    EXPECT_TRUE(q->pending().has_value());
}

TEST_F(DriveBanner, CloseStopsWaitingAndRetryPreparesAgain)
{
    const Film f = ownFilm(QStringLiteral("a.mkv"));
    lib->importItems({f}, std::nullopt, true);
    q->setPendingForTesting(f);
    // Preparing is false both now and after the failed retry, so the wait below can tell the two
    // apart only because this message differs from the final one.
    q->setTransferErrorForTesting(QStringLiteral("网络出错"));
    QAbstractButton *close = named(banner, QStringLiteral("close"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("关闭并停止等待"));
    named(banner, QStringLiteral("retry"))->click();
    // Prepared again: the request fails again, with the drive's message.
    ASSERT_TRUE(waitUntil([&] { return !q->preparing() && q->transferError() == QStringLiteral("无法取得下载地址，请检查登录或网络。"); }));
    EXPECT_TRUE(texts().contains(QStringLiteral("无法取得下载地址，请检查登录或网络。")));
    ASSERT_TRUE(q->pending().has_value());
    // Closing clears the film and the error together, which leaves nothing to retry.
    close->click();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(q->pending().has_value());
    EXPECT_TRUE(q->transferError().isEmpty());
}

// A long message takes two lines, the second ending in "…", all of it shown
// inside the label; screen readers get the whole message.
TEST_F(DriveBanner, ALongErrorTakesTwoLinesAndEndsInAnEllipsis)
{
    const QString message = QStringLiteral(
        "夸克网盘暂时无法为这部影片生成下载地址：分享者可能已经删除了文件，或者该分享已经过期、被取消或需要重新输入提取码，"
        "也可能是当前账号的登录状态已经失效。请稍后重试，或者重新登录夸克网盘后再试一次。如果问题持续出现，请检查网络连接。");
    q->setPendingForTesting(ownFilm(QStringLiteral("a.mkv")));
    q->setTransferErrorForTesting(message);
    QLabel *error = named<QLabel>(banner, QStringLiteral("error"));
    // Laid out once the banner and its window have taken the message's size.
    ASSERT_TRUE(waitUntil([&] { return error->text().endsWith(QStringLiteral("…")) && linesFit(error); }))
        << error->text().toStdString() << ' ' << error->height();
    // The label's text carries the line break itself, so two lines mean exactly one newline.
    EXPECT_EQ(error->text().count(QLatin1Char('\n')), 1) << error->text().toStdString();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(error)->text(QAccessible::Name), message);
    // A short one is shown whole, on one line.
    q->setTransferErrorForTesting(QStringLiteral("网络出错"));
    // Read right after the change without waiting, so a message that fits must replace the
    // shortened text at once.
    EXPECT_EQ(error->text(), QStringLiteral("网络出错"));
}

TEST_F(DriveBanner, ReturnPressesItsButtons)
{
    q->setPendingForTesting(ownFilm(QStringLiteral("a.mkv")));
    q->setTransferErrorForTesting(QStringLiteral("网络出错"));
    ASSERT_TRUE(activate(banner));
    QAbstractButton *close = named(banner, QStringLiteral("close"));
    close->setFocus(Qt::TabFocusReason);
    QTest::keyClick(close, Qt::Key_Return);
    // Pressing close by key must have the full effect of a click: the pending film is dropped, not
    // just the banner hidden.
    EXPECT_FALSE(q->pending().has_value());
    EXPECT_FALSE(banner->isVisible());
}
