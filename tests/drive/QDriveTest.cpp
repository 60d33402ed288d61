// The drive controller's runner, tabs, browsing, login and logout, cloud films and
// import, against the loopback drive fake.
#include "drive/DriveRig.h"

#include <QFileInfo>
#include <QTest>

using namespace driverig;
using Answer = FakeQuark::Answer;

namespace {

// The coroutine owns its gate and message as by-value parameters, which live in its frame across
// the wait. `ended` is a plain pointer, so the flag it points to must outlive the run.
QCoro::Task<> gatedRun(std::shared_ptr<Gate> gate, std::optional<QString> message, bool *ended)
{
    QFuture<void> opened = gate->future();
    co_await opened;
    // Set before the throw, so a test can tell that the operation has passed its gate even when it
    // ends by failing.
    if (ended)
        *ended = true;
    if (message)
        throw OnlineError(*message);
}

// An operation that waits for its gate, then fails with `message` (or ends).
QDrive::Operation gated(std::shared_ptr<Gate> gate, std::optional<QString> message, bool *ended = nullptr)
{
    // The lambda is no coroutine itself: it hands its captures on as arguments, which are copied
    // into the frame of `gatedRun`. A coroutine lambda would read them from the closure, which may
    // be gone by the time the gate opens. The `QStop` is ignored, so a cancelled operation still
    // runs to its end and fails late, as the runner tests need.
    return [gate, message, ended](QStop) { return gatedRun(gate, message, ended); };
}

} // namespace

TEST(QMode, TextsInOrderAndBack)
{
    const QStringList texts = {"分享链接", "我的网盘", "下载管理", "登录"};
    ASSERT_EQ(allModes().size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(modeText(allModes()[i]), texts[i]);
        EXPECT_EQ(modeFromText(texts[i]), allModes()[i]);
    }
    // This is only the beginning of the first text, so the lookup has to match the whole text.
    EXPECT_EQ(modeFromText(QStringLiteral("分享")), std::nullopt);
}

TEST(DriveRunner, ASupersededOperationNeitherShowsItsFailureNorEndsBusy)
{
    // Each operation has its own gate, so the test picks the order in which they end: the replaced
    // one first, while the newer one is still waiting.
    Rig r;
    auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
    bool firstEnded = false;
    r.drive->work(gated(first, QStringLiteral("第一个失败"), &firstEnded));
    r.drive->work(gated(second, QStringLiteral("第二个失败")));
    EXPECT_TRUE(r.drive->busy());
    first->open();
    ASSERT_TRUE(waitUntil([&] { return firstEnded; }));
    // Handles what may still be queued behind the first failure, so that a late notice would show
    // in the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(r.drive->notice(), QString());
    EXPECT_TRUE(r.drive->busy()) << "the newer operation owns busy";
    second->open();
    ASSERT_TRUE(waitUntil([&] { return !r.drive->busy(); }));
    // The current operation's failure does show, so the silence above came from being replaced and
    // not from a runner that drops every failure.
    EXPECT_EQ(r.drive->notice(), QStringLiteral("第二个失败"));
}

TEST(DriveRunner, CancelClearsBusyAtOnceAndHidesTheLateFailure)
{
    Rig r;
    auto gate = std::make_shared<Gate>();
    bool ended = false;
    r.drive->work(gated(gate, QStringLiteral("晚到的失败"), &ended));
    // The gate is still closed here and the operation ignores its stop, so busy has to fall
    // without waiting for the operation.
    r.drive->cancel();
    EXPECT_FALSE(r.drive->busy());
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(r.drive->notice(), QString());
    EXPECT_FALSE(r.drive->busy());
}

TEST(DriveRunner, ACancelledListingStoresNoRows)
{
    auto gate = std::make_shared<Gate>();
    auto answered = std::make_shared<int>(0);
    Rig g([&](QDriveSeams &s) {
        // This listing answers only after the gate opens, and pays no heed to its stop. The
        // counter is shared so that the test can see when the answer was given.
        s.list = [gate, answered](QString, QStop) { return gatedRows(gate, answered, {item("f1", "a.mkv", 10)}); };
    });
    g.quark.addOwn("0", file("f1", "a.mkv", 10));
    g.drive->tab(QMode::drive);
    EXPECT_TRUE(g.drive->busy());
    g.drive->cancel();
    gate->open();
    // Waits for the answer itself. Without this the checks below would also pass on a controller
    // that simply had no rows yet.
    ASSERT_TRUE(waitUntil([&] { return *answered == 1; }, 15000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(g.drive->rows().isEmpty());
    EXPECT_TRUE(g.drive->lastFolder().isEmpty());
}

TEST(DriveTabs, TheOwnDriveReopensItsLastFolderOnlyWhenLoggedIn)
{
    // Both rounds set the same last folder and open the same tab; only the login state differs.
    // The first round lists "0", and its success is what logs the controller in, so the second
    // round lists "d1".
    Rig r;
    r.quark.addOwn("0", folder("d1", "电影"));
    r.quark.addOwn("d1", file("f1", "a.mkv", 10));
    const QVector<QItem> last = {item("d1", "电影", 0, true)};
    r.drive->setLastFolderForTesting(last);
    r.drive->tab(QMode::drive);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.quark.calls().back().param("pdir_fid"), "0") << "not logged in: the root";
    EXPECT_TRUE(r.drive->loggedIn());
    // Listing the root has replaced the remembered folder by the root's empty path, so it must be
    // set again for the second round.
    EXPECT_TRUE(r.drive->lastFolder().isEmpty());

    r.drive->setLastFolderForTesting(last);
    r.drive->tab(QMode::drive);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.quark.calls().back().param("pdir_fid"), "d1");
    EXPECT_EQ(r.drive->path(), last);
    ASSERT_EQ(r.drive->rows().size(), 1);
    EXPECT_EQ(r.drive->rows()[0].fid, "f1");
}

TEST(DriveTabs, OtherTabsClearTheViewAndListNothing)
{
    // A new rig for each mode, so that every tab starts from an opened share with rows, a link, a
    // series title and a notice to clear.
    for (QMode m : {QMode::share, QMode::downloads, QMode::login}) {
        Rig r;
        r.quark.addShared("0", file("s1", "a.mkv", 10));
        r.quark.addShared("0", file("s2", "b.mkv", 10));
        r.openShare();
        r.drive->setSeries(QStringLiteral("剧"));
        r.drive->setNoticeForTesting(QStringLiteral("旧消息"));
        // Opening the share made calls of its own; after this the log holds just what `tab`
        // causes.
        r.quark.clearCalls();
        r.drive->tab(m);
        EXPECT_EQ(r.drive->mode(), m);
        EXPECT_TRUE(r.drive->rows().isEmpty());
        EXPECT_TRUE(r.drive->path().isEmpty());
        EXPECT_FALSE(r.drive->link());
        EXPECT_EQ(r.drive->series(), QString());
        EXPECT_EQ(r.drive->notice(), QString());
        EXPECT_FALSE(r.drive->busy());
        EXPECT_TRUE(r.quark.calls().empty()) << modeText(m).toStdString();
    }
}

// Dropping the pending film in tab() or parse() must stop its preparation too,
// or the banner loses its film while the preparation still runs.
TEST(DriveTabs, TabAndParseStopThePendingPreparation)
{
    // Way 0 drops the film through `tab`, way 1 through `parse`. The rest of the run is the same
    // for both.
    for (int way = 0; way < 2; ++way) {
        auto gate = std::make_shared<Gate>();
        auto ended = std::make_shared<int>(0);
        Rig r([&](QDriveSeams &s) {
            // The save fails only when the gate opens, which is after the film has been dropped,
            // so its error arrives at a controller that no longer wants it.
            s.save = [gate, ended](QItem, QLink, QString, QStop) {
                return failedSave(gate, ended, QStringLiteral("转存失败"));
            };
        });
        r.quark.addShared("0", file("s1", "a.mkv", 10));
        r.openShare();
        // `prepare` is given the library's own entry, looked up by the URL that `film` derives
        // from the row, so the row has to be imported first.
        r.drive->importOne(r.drive->rows()[0]);
        const Film f = *r.film(r.drive->film(r.drive->rows()[0]).url);
        r.drive->prepare(f, true, false);
        ASSERT_TRUE(r.drive->preparing());
        if (way == 0) {
            r.drive->tab(QMode::downloads);
        } else {
            r.drive->setText(r.shareText());
            r.drive->parse();
        }
        EXPECT_FALSE(r.drive->pending());
        EXPECT_FALSE(r.drive->preparing()) << (way ? "parse" : "tab");
        gate->open();
        // The save has now failed for certain; an error that was still passed on would appear in
        // `transferError` after the events are handled.
        ASSERT_TRUE(waitUntil([&] { return *ended == 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(r.drive->transferError(), QString()) << "the stopped preparation reports nothing";
        EXPECT_FALSE(r.drive->preparing());
        // In the `parse` way a listing of the share was started too, and it is allowed to finish
        // before the rig goes away.
        EXPECT_TRUE(r.settle());
    }
}

TEST(DriveShare, OpenEmptiesThePasswordAndShowsThePageEvenForABadText)
{
    Rig r;
    r.drive->setPassword(QStringLiteral("old1"));
    r.drive->open(QStringLiteral("没有链接的文字"));
    // The field is emptied although the text holds no link, so the code of an earlier share does
    // not linger beside a new text.
    EXPECT_EQ(r.drive->password(), QString());
    EXPECT_EQ(r.drive->mode(), QMode::share);
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);
    EXPECT_EQ(r.drive->notice(), QStringLiteral("请粘贴 https://pan.quark.test/s/ 开头的分享链接"));
    // The text alone shows that there is no link, so nothing is sent.
    EXPECT_TRUE(r.quark.calls().empty());
}

TEST(DriveShare, APassCodeInTheTextOpensTheShare)
{
    Rig r;
    r.quark.addShared("0", file("s1", "a.mkv", 10));
    // The password field is not touched here: the code that ends up in the link can only come from
    // the text after the URL.
    r.drive->open(r.shareText() + QStringLiteral(" 提取码：pw12"));
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->notice(), QString());
    ASSERT_EQ(r.drive->rows().size(), 1);
    EXPECT_EQ(r.drive->link(), QLink::of("Share01", "pw12"));
}

TEST(DriveShare, RememberedPassCodesComeFromMemoryFirstThenTheKeychain)
{
    Rig r;
    r.quark.addShared("0", file("s1", "a.mkv", 10));
    r.openShare();
    // Browsed in this run: found in memory, the keychain is not read.
    const int reads = r.secrets->log().count("read");
    // With an empty field the controller must find the code elsewhere. The unchanged count of
    // keychain reads shows that memory answered.
    r.drive->setPassword(QString());
    r.drive->parse();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->rows().size(), 1);
    EXPECT_EQ(r.secrets->log().count("read"), reads);

    // A fresh controller knows it only from the keychain (an import remembered it).
    Rig k;
    k.quark.addShared("0", file("s1", "a.mkv", 10));
    // Written straight into the keychain of `k`, whose memory starts empty, so a parse that works
    // with an empty field must have read the code from there.
    QPasscodes::remember(QLink::of("Share01", "pw12"), *k.secrets);
    k.drive->setText(k.shareText());
    k.drive->parse();
    ASSERT_TRUE(k.settle());
    EXPECT_EQ(k.drive->notice(), QString());
    EXPECT_EQ(k.drive->rows().size(), 1);
    EXPECT_EQ(k.drive->password(), QString()) << "the remembered code stays out of the field";
}

TEST(DriveShare, AWrongPassCodeShowsTheDrivesMessageAndKeepsTheLink)
{
    Rig r;
    r.drive->setText(r.shareText());
    r.drive->setPassword(QStringLiteral("bad1"));
    r.drive->parse();
    ASSERT_TRUE(r.settle());
    // The wording comes from the drive's answer, so the test asks only that some message is shown.
    EXPECT_FALSE(r.drive->notice().isEmpty());
    EXPECT_EQ(r.drive->mode(), QMode::share);
    EXPECT_TRUE(r.drive->link());
    EXPECT_TRUE(r.drive->rows().isEmpty());
    EXPECT_FALSE(r.drive->loggedIn());
}

TEST(DriveShare, DescendsThroughLoneFoldersUpToSix)
{
    Rig r;
    std::string parent = "0";
    // Builds a chain, each folder inside the one before: d1 in the root, d2 in d1, up to d7, with
    // the video in d7. The descent enters d1 to d6 and stops, so the path has six entries and the
    // one row is d7, not the video.
    for (int i = 1; i <= 7; ++i) {
        const std::string fid = "d" + std::to_string(i);
        r.quark.addShared(parent, folder(fid, "层" + std::to_string(i)));
        parent = fid;
    }
    r.quark.addShared(parent, file("s1", "a.mkv", 10));
    r.openShare();
    ASSERT_EQ(r.drive->path().size(), 6);
    EXPECT_EQ(r.drive->path().last().fid, "d6");
    ASSERT_EQ(r.drive->rows().size(), 1);
    EXPECT_EQ(r.drive->rows()[0].fid, "d7");
}

TEST(DriveShare, AFolderListedInPartShowsItsRowsAndSaysSo)
{
    // 100 pages of 5 at most; the entered folder holds 520 videos.
    Rig r;
    // The listing is cut at 100 × 5 = 500 rows, so 20 of the 520 videos are missing from it.
    r.service.setPageSizes(100, 5);
    r.quark.addShared("0", folder("d1", "剧集"));
    for (int i = 0; i < 520; ++i)
        r.quark.addShared("d1", file("v" + std::to_string(i), "第" + std::to_string(i + 1) + "集.mkv", 100 + i));
    r.drive->setText(r.shareText());
    r.drive->setPassword(QStringLiteral("pw12"));
    r.drive->parse();
    ASSERT_TRUE(r.settle(60000));
    EXPECT_EQ(r.drive->notice(), QStringLiteral("目录过大，请选择子目录。"));
    ASSERT_EQ(r.drive->path().size(), 1) << "the lone folder is still entered";
    EXPECT_EQ(r.drive->path()[0].fid, "d1");
    // A cut listing is neither dropped nor treated as a failure: its rows stay usable next to the
    // notice.
    ASSERT_EQ(r.drive->rows().size(), 500);
    EXPECT_EQ(r.drive->rows()[0].file_name, QStringLiteral("第1集.mkv")) << "the rows in their order";

    // Selecting the folder's videos takes the rows listed and keeps the notice.
    r.drive->browse(r.drive->path(), false, true, true);
    ASSERT_TRUE(r.settle(60000));
    EXPECT_EQ(r.drive->selection().size(), 500);
    EXPECT_EQ(r.drive->notice(), QStringLiteral("目录过大，请选择子目录。"));
}

TEST(DriveShare, ALoneVideoIsNotEntered)
{
    // Only folders are entered on their own. A root with a single video keeps the empty path and
    // shows that video as its row.
    Rig r;
    r.quark.addShared("0", file("s1", "a.mkv", 10));
    r.openShare();
    EXPECT_TRUE(r.drive->path().isEmpty());
    ASSERT_EQ(r.drive->rows().size(), 1);
    EXPECT_EQ(r.drive->series(), QString()) << "one video suggests no series";
}

TEST(DriveShare, BrowseWithoutALinkChangesNothing)
{
    Rig r;
    // The "x" is a marker: a browse that got as far as resetting the view would have removed it
    // from the selection.
    r.drive->setSelection({QStringLiteral("x")});
    r.drive->browse({item("d", "d", 0, true)});
    EXPECT_EQ(r.drive->selection(), QSet<QString>{QStringLiteral("x")});
    EXPECT_TRUE(r.drive->path().isEmpty());
    EXPECT_FALSE(r.drive->busy());
}

TEST(DriveLogin, ARefusedLoginOnTheOwnDriveOpensTheLoginTabButOnAShareOnlyTheNotice)
{
    Rig r;
    // Every call gets the same refusal, so the two halves of the test differ only in where the
    // controller stands: on the own drive or on a share.
    r.quark.setHook([](const FakeQuark::Call &) -> std::optional<Answer> {
        return Answer{401, R"({"status":401,"code":31001,"message":"require login [guest]"})", {}};
    });
    // Logged in by force, so that the refusal has a login to take away. The second half sets it
    // again and expects it to stay.
    r.drive->setLoggedInForTesting(true);
    r.drive->tab(QMode::drive);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->mode(), QMode::login);
    EXPECT_FALSE(r.drive->loggedIn());
    EXPECT_EQ(r.drive->notice(), QLoginRequired::text());

    r.drive->setLoggedInForTesting(true);
    r.drive->tab(QMode::share);
    r.drive->setText(r.shareText());
    r.drive->setPassword(QStringLiteral("pw12"));
    r.drive->parse();
    ASSERT_TRUE(r.settle());
    EXPECT_FALSE(r.drive->notice().isEmpty());
    EXPECT_EQ(r.drive->mode(), QMode::share);
    EXPECT_TRUE(r.drive->loggedIn());
}

TEST(DriveLogin, ConfirmWithoutACookieAsksToLogInAndChangesNothing)
{
    Rig r;
    // With no cookie to hand over, the confirmation stops before it reaches the drive, which the
    // empty call log below shows.
    r.cookie.clear();
    r.drive->setModeForTesting(QMode::login);
    r.drive->verifyLogin();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->notice(), QStringLiteral("请在夸克页面完成登录后再点确认。"));
    EXPECT_EQ(r.drive->mode(), QMode::login);
    EXPECT_FALSE(r.drive->loggedIn());
    EXPECT_TRUE(r.quark.calls().empty());
}

TEST(DriveLogin, ConfirmOpensTheOwnDriveRoot)
{
    Rig r;
    // Added in the reverse of the expected order. Compared character by character, "第10集" would
    // come before "第2集"; natural order compares 2 with 10 and puts f1 first.
    r.quark.addOwn("0", file("f2", "第10集.mp4", 10));
    r.quark.addOwn("0", file("f1", "第2集.mp4", 10));
    // A remembered folder is set to show that a fresh login ignores it and opens the root.
    r.drive->setLastFolderForTesting({item("d1", "旧", 0, true)});
    r.drive->setModeForTesting(QMode::login);
    r.drive->verifyLogin();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->notice(), QString());
    EXPECT_EQ(r.drive->mode(), QMode::drive);
    EXPECT_TRUE(r.drive->loggedIn());
    EXPECT_TRUE(r.drive->lastFolder().isEmpty());
    ASSERT_EQ(r.drive->rows().size(), 2);
    EXPECT_EQ(r.drive->rows()[0].fid, "f1");
    // The login page's cookie has reached the service that sends the requests.
    EXPECT_EQ(r.service.cookieForTesting(), r.cookie);
}

TEST(DriveLogout, PausesAndKeepsJobsClearsPassCodesAndSaysSoOnlyOnceTheWebDataIsGone)
{
    Rig r;
    r.quark.addShared("0", file("s1", "a.mkv", 10));
    r.openShare();
    QPasscodes::remember(QLink::of("Share01", "pw12"), *r.secrets);
    QMedia m;
    m.fid = QStringLiteral("own1");
    m.size = 4 << 20;
    m.name = QStringLiteral("a.mkv");
    const std::shared_ptr<QJob> job = r.drive->job(m);
    // Holds the removal of the web data, so that the state between the start and the end of the
    // logout can be checked.
    r.web->gate = std::make_shared<Gate>();

    r.drive->logout();
    // Checked right after the call with no wait: the view is reset at once, while the slower
    // removal goes on under busy.
    EXPECT_EQ(r.drive->mode(), QMode::login);
    EXPECT_FALSE(r.drive->loggedIn());
    EXPECT_TRUE(r.drive->rows().isEmpty());
    EXPECT_FALSE(r.drive->link());
    EXPECT_EQ(r.drive->text(), QString());
    EXPECT_TRUE(r.drive->busy());
    // The removal has begun but is held, so a notice shown at this point would claim too much.
    ASSERT_TRUE(waitUntil([&] { return r.web->clears == 1; }));
    EXPECT_EQ(r.drive->notice(), QString()) << "not before the web data is removed";
    r.web->gate->open();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->notice(), QStringLiteral("已退出。已下载的影片仍保存在本机。"));
    EXPECT_TRUE(r.web->cleared);
    EXPECT_EQ(r.service.cookieForTesting(), QString());
    EXPECT_FALSE(r.secrets->item(QPasscodes::service, key(QStringLiteral("Share01"))));
    ASSERT_EQ(r.drive->jobs().size(), 1);
    // The registry keeps the very same job. Its pause takes effect later than the logout, hence
    // the wait on the next line.
    EXPECT_EQ(r.drive->jobs().first(), job);
    ASSERT_TRUE(waitUntil([&] { return job->progress().paused; }));

    // Nothing of the share's pass code is left: memory and keychain are empty.
    r.drive->tab(QMode::share);
    r.drive->setText(r.shareText());
    r.drive->parse();
    ASSERT_TRUE(r.settle());
    // A code found in either place would have made this link carry "pw12"; the empty code shows
    // that both lookups came back with nothing.
    EXPECT_EQ(r.drive->link(), QLink::of("Share01", ""));
}

TEST(DriveOrder, FoldersFirstThenNaturalOrderStableForEqualNames)
{
    struct Case {
        QVector<QItem> in;
        QStringList out;
    };
    // The first two cases put folders ahead of videos and 2 ahead of 10 within each group. In the
    // third the names differ only by case and count as equal, so the rows keep the order they came
    // in.
    const Case cases[] = {
        {{item("1", "第10集.mp4"), item("2", "第2集.mp4"), item("3", "花絮", 0, true)}, {"3", "2", "1"}},
        {{item("1", "b.mkv"), item("2", "Season 10", 0, true), item("3", "a.mkv"), item("4", "Season 2", 0, true)},
         {"4", "2", "3", "1"}},
        {{item("1", "Ep.mkv"), item("2", "ep.mkv"), item("3", "EP.mkv")}, {"1", "2", "3"}},
    };
    for (const Case &c : cases) {
        QStringList got;
        for (const QItem &i : QDrive::ordered(c.in))
            got << i.fid;
        EXPECT_EQ(got, c.out);
    }
}

TEST(DriveTitles, SuggestedTitleFromEpisodesOrTheFirstFolderThatIsNoSeason)
{
    struct Case {
        QVector<QItem> path;
        QVector<QItem> rows;
        QString title;
    };
    // These names carry no episode number, so a title can only come from the path.
    const QVector<QItem> plain = {item("v1", "开场.mkv"), item("v2", "结尾.mkv")};
    // Season folders such as "Season 2", "S03" or "第1季" and the range "01-12" give no title, so a
    // path made of nothing else yields an empty one. "Season.2" with its dot is not taken for a
    // season and is used as it stands. In the last case the episodes' common name wins over the
    // folder's.
    const Case cases[] = {
        {{item("d1", "Show", 0, true), item("d2", "Season 2", 0, true)}, plain, "Show"},
        {{item("d1", "第1季", 0, true)}, plain, ""},
        {{item("d1", "Show", 0, true), item("d2", "S03", 0, true), item("d3", "01-12", 0, true)}, plain, "Show"},
        {{item("d1", "Season.2", 0, true)}, plain, "Season.2"},
        {{item("d1", "文件夹", 0, true)}, {item("v1", "Friends.S01E02.mkv"), item("v2", "Friends.S01E03.mkv")}, "Friends"},
    };
    for (const Case &c : cases) {
        Rig r;
        r.drive->setModeForTesting(QMode::drive);
        r.drive->setPathForTesting(c.path);
        r.drive->setRowsForTesting(c.rows);
        EXPECT_EQ(r.drive->suggestedTitle(), c.title) << c.path.last().file_name.toStdString();
    }
}

TEST(DriveSelection, SelectingAFolderAsASeries)
{
    Rig r;
    // Two folders in the root, because a lone one would be entered as soon as the share opens.
    r.quark.addShared("0", folder("d1", "Show"));
    r.quark.addShared("0", folder("d2", "空"));
    r.quark.addShared("d1", file("s1", "开场.mkv", 10));
    r.quark.addShared("d1", file("s2", "结尾.mkv", 10));
    // "d2" holds a folder and no video, so selecting it as a series finds nothing to select.
    r.quark.addShared("d2", folder("d3", "更深"));
    r.openShare();
    r.drive->browse({item("d1", "Show", 0, true)}, false, true, true);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->selection(), (QSet<QString>{"s1", "s2"}));
    EXPECT_TRUE(r.drive->editingSeries());
    // The two videos have no episode numbers, so the title is taken from the folder.
    EXPECT_EQ(r.drive->series(), QStringLiteral("Show"));

    r.drive->browse({item("d2", "空", 0, true)}, false, true, true);
    ASSERT_TRUE(r.settle());
    EXPECT_TRUE(r.drive->selection().isEmpty());
    // The form was open from the browse before; an empty result has to close it again.
    EXPECT_FALSE(r.drive->editingSeries());
    EXPECT_EQ(r.drive->notice(), QStringLiteral("当前文件夹没有视频，请打开子文件夹。"));
}

TEST(DriveSelection, FilterToggleAllAndToggle)
{
    Rig r;
    // Three of the four names contain "Show", one of them a folder. The filter "show" thus leaves
    // three visible rows but only two videos to select, and matches regardless of case.
    r.drive->setRowsForTesting({item("d", "Show 花絮", 0, true), item("a", "Show 1.mkv"), item("b", "Show 2.mkv"),
                                item("c", "Other.mkv")});
    r.drive->toggleAll();
    EXPECT_EQ(r.drive->selection(), (QSet<QString>{"a", "b", "c"}));
    r.drive->setEditingSeries(true);
    r.drive->setFilter(QStringLiteral("show"));
    EXPECT_TRUE(r.drive->selection().isEmpty()) << "a new filter empties the selection";
    EXPECT_FALSE(r.drive->editingSeries());
    EXPECT_EQ(r.drive->visibleRows().size(), 3);
    // "Other.mkv" is hidden by the filter. Toggling it makes the selection {c}, which is not the
    // visible {a, b}.
    r.drive->toggle(r.drive->rows()[3]);
    r.drive->toggleAll(); // differs from the visible videos: replaced by them
    EXPECT_EQ(r.drive->selection(), (QSet<QString>{"a", "b"}));
    r.drive->setFilter(QStringLiteral("show"));
    EXPECT_EQ(r.drive->selection().size(), 2) << "the same filter keeps the selection";
    // The selection now equals the visible videos, and in that case the same call empties it.
    r.drive->toggleAll();
    EXPECT_TRUE(r.drive->selection().isEmpty());
    r.drive->toggle(r.drive->rows()[0]); // a folder
    EXPECT_TRUE(r.drive->selection().isEmpty());
    r.drive->toggle(r.drive->rows()[1]);
    r.drive->setEditingSeries(true);
    r.drive->toggle(r.drive->rows()[1]);
    EXPECT_FALSE(r.drive->editingSeries()) << "the last selected video gone closes the form";
}

TEST(DriveFilms, IdentityAcrossListingsSharesAndSaves)
{
    Rig r;
    const QItem v = item("s1", "a.mkv", 1234);
    r.drive->setModeForTesting(QMode::share);
    r.drive->setLinkForTesting(QLink::of("Share01", "pw12"));
    const Film a = r.drive->film(v);
    EXPECT_EQ(a.url.scheme(), "pelluquark");
    // The identity is made of the share, the drive file and its size, so a later listing of the
    // same video yields the same URL.
    EXPECT_EQ(a.url.host(), key(QStringLiteral("Share01|s1|1234")));
    // The source is keyed by the share followed by the folder: "Share01" and the root "0" give
    // "Share010". On the own drive the prefix is "own", giving "own0" below.
    EXPECT_EQ(a.source, Url::parse("pelluquark://folder-" + key(QStringLiteral("Share010")) + "/"));
    EXPECT_EQ(a.cloud->share, QStringLiteral("Share01"));
    EXPECT_EQ(r.drive->film(v).url, a.url) << "the same share video listed again";
    r.drive->setLinkForTesting(QLink::of("Share02", ""));
    EXPECT_NE(r.drive->film(v).url, a.url) << "another share, another film";
    r.drive->setModeForTesting(QMode::drive);
    EXPECT_EQ(r.drive->film(v).source, Url::parse("pelluquark://folder-" + key(QStringLiteral("own0")) + "/"));

    // Imported from the share, then saved into the own drive as "own1".
    r.drive->setModeForTesting(QMode::share);
    r.drive->setLinkForTesting(QLink::of("Share01", "pw12"));
    r.drive->importOne(v);
    ASSERT_TRUE(r.film(a.url));
    // Puts the library film into the state after a save: it has the own drive's file id and no
    // share, but still the URL derived from the share.
    r.lib->edit(a.url, [](Film &f) {
        f.cloud->fid = QStringLiteral("own1");
        f.cloud->share.reset();
    });
    r.drive->setModeForTesting(QMode::drive);
    // The listing finds the library film by its file id and size and takes over its URL, instead
    // of deriving a new one from "own|own1|1234".
    EXPECT_EQ(r.drive->film(item("own1", "a.mkv", 1234)).url, a.url) << "rule b";
    EXPECT_NE(r.drive->film(item("own1", "a.mkv", 999)).url, a.url) << "another size";
    r.drive->setModeForTesting(QMode::share);
    EXPECT_NE(r.drive->film(item("own1", "a.mkv", 1234)).url, a.url) << "a share video never by rule b";

    // A library film still shared is never found by rule b.
    Rig s;
    s.drive->setModeForTesting(QMode::share);
    s.drive->setLinkForTesting(QLink::of("Share01", "pw12"));
    s.drive->importOne(item("x1", "b.mkv", 50));
    s.drive->setModeForTesting(QMode::drive);
    // The film in the library still has its share, so the same id and size are not enough and the
    // own drive's URL is derived afresh.
    EXPECT_EQ(s.drive->film(item("x1", "b.mkv", 50)).url.host(), key(QStringLiteral("own|x1|50")));
}

TEST(DriveFilms, StreamUrlsSurviveTheLibraryFileByteForByte)
{
    // Each name has something that a URL treats specially or has to encode: spaces, "#" and "?",
    // "%" and "+", characters outside ASCII, and a slash.
    const QStringList names = {"a b.mkv", "第 1 集.mp4", "x#1?.mkv", "100%+1.mkv", "🎬 片.mkv", "dir/name.mkv"};
    QStringList urls;
    {
        // The block ends the first rig after its saves are flushed, so that the library made below
        // reads what is in the file.
        Rig r;
        r.drive->setModeForTesting(QMode::drive);
        for (int i = 0; i < names.size(); ++i) {
            const QItem v = item("f" + QString::number(i), names[i]);
            const Film f = r.drive->film(v);
            ASSERT_TRUE(Url::parse(f.url.string())) << f.url.string().toStdString();
            // For "dir/name.mkv" only "name.mkv" is expected; for names without a slash this is
            // the whole name.
            EXPECT_EQ(f.url.lastPathComponent(), names[i].section(u'/', -1));
            EXPECT_EQ(f.url.pathExtension(), QFileInfo(names[i]).suffix());
            urls << f.url.string();
            r.drive->importOne(v);
        }
        r.lib->flushSaves();
    }
    Harness h;
    const std::unique_ptr<Library> again = h.make();
    QStringList loaded;
    for (const Film &f : again->db().titles)
        loaded << f.url.string();
    EXPECT_EQ(loaded, urls);
}

TEST(DriveImport, MoviesAndASeries)
{
    Rig r;
    r.quark.addShared("0", file("s1", "Show 1.mkv", 10));
    r.quark.addShared("0", file("s2", "Show 2.mkv", 10));
    r.quark.addShared("0", file("s3", "Other.mkv", 10));
    r.quark.addShared("0", folder("d1", "花絮"));
    r.openShare();
    const QVector<QItem> rows = r.drive->rows();
    r.drive->importMovies(rows);
    EXPECT_EQ(r.drive->imported(), QStringLiteral("已加入片库 · 3 部影片"));
    EXPECT_EQ(r.lib->db().titles.size(), 3);
    // The import also stores the pass code in the keychain, and that finishes later than the
    // import itself.
    ASSERT_TRUE(waitUntil([&] { return r.secrets->item(QPasscodes::service, key(QStringLiteral("Share01"))).has_value(); }));
    r.drive->importMovies(rows);
    EXPECT_EQ(r.drive->imported(), QStringLiteral("所选影片已在片库"));
    // Folders sort first, so row 0 is "花絮". A folder is not imported, which leaves nothing new to
    // add and gives the same message.
    r.drive->importMovies({rows[0]}); // the folder
    EXPECT_EQ(r.drive->imported(), QStringLiteral("所选影片已在片库"));

    // In order the rows are "花絮", "Other.mkv", "Show 1.mkv" and "Show 2.mkv", so these two are
    // "Other.mkv" and "Show 1.mkv". The series is formed from the selection, whatever the names
    // say.
    r.drive->toggle(rows[1]);
    r.drive->toggle(rows[2]);
    r.drive->setSeries(QStringLiteral("   "));
    r.drive->applySeries();
    EXPECT_EQ(r.drive->selection().size(), 2) << "a blank title does nothing";
    // The spaces around the title are cut off, as the message and the stored title below show.
    r.drive->setSeries(QStringLiteral(" Show "));
    r.drive->applySeries();
    EXPECT_EQ(r.drive->imported(), QStringLiteral("已加入「Show」 · 2 集"));
    EXPECT_TRUE(r.drive->selection().isEmpty());
    // Both films were already in the library, so the series is written onto the existing entries;
    // the unselected third film must not get it.
    int inSeries = 0;
    for (const Film &f : r.lib->db().titles)
        inSeries += f.collectionTitle == QStringLiteral("Show");
    EXPECT_EQ(inSeries, 2);
}
