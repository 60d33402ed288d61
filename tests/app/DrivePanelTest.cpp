/*
 * Google Test cases that run a QuarkPanel against the rig's controller and library. A test puts
 * the controller into a state through its ForTesting setters, or clicks and types into controls
 * found by object name or text, then reads back the widgets, the controller and the rig's records.
 * Input travels from the panel to the controller, from there to the fake services in DriveRig, and
 * returns as controller state that the panel displays. Results that come through a coroutine are
 * awaited with waitUntil, while state that must change at once is checked directly after the call.
 */
#include "app/DownloadList.h"
#include "app/FolderBrowser.h"
#include "app/QuarkPanel.h"
#include "DriveRig.h"

#include "app/LoginWeb.h"
#include "app/QLogin.h"

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <unistd.h>

namespace {

// The panel is built from *q and *lib, so it has to be created after the rig has made both and
// destroyed before either is replaced or shut down.
class DrivePanel : public DriveRig {
protected:
    void SetUp() override
    {
        DriveRig::SetUp();
        panel = std::make_unique<QuarkPanel>(*q, *lib);
        panel->resize(900, 640);
        panel->show();
    }
    // The panel goes first, so that the controller's shutdown and the settling that follows run
    // with no widgets still attached to it.
    void TearDown() override
    {
        panel.reset();
        DriveRig::TearDown();
    }
    QLabel *title() const { return named<QLabel>(panel.get(), QStringLiteral("title")); }
    QLineEdit *field(const QString &name) const { return named<QLineEdit>(panel.get(), name); }

    std::unique_ptr<QuarkPanel> panel;
};

// Builds a film whose stream URL and cloud record agree on fid, name and size. For example,
// cloudFilm("a.mkv", "abc") has fid "fid-a.mkv", size 1000 and share "abc". Without a share the
// record's share stays unset, which stands for a file of the own drive.
Film cloudFilm(const QString &name, std::optional<QString> share = std::nullopt)
{
    Film f;
    QMedia m;
    m.fid = QStringLiteral("fid-") + name;
    m.size = 1000;
    m.name = name;
    m.share = share;
    m.parent = QStringLiteral("0");
    // The URL needs some text in the share's place, so a film without a share uses "own" here
    // while m.share remains nullopt.
    f.url = QDrive::streamUrl(share.value_or(QStringLiteral("own")), fileItem(m.fid, name, m.size));
    f.cloud = m;
    return f;
}

} // namespace

// Covers the four modes with and without a login. The title depends on the mode alone, the back
// text differs just for downloads, the share bar belongs to the share tab, and the account button
// needs both a login and one of the two browsing tabs.
TEST_F(DrivePanel, HeaderFollowsTheTabAndTheLogin)
{
    struct Case {
        QMode mode;
        bool loggedIn;
        const char *title;
        const char *back;
        bool account;
        bool shareBar;
    };
    const Case cases[] = {
        {QMode::share, false, "分享链接", "连接服务器", false, true},
        {QMode::drive, false, "我的网盘", "连接服务器", false, false},
        {QMode::downloads, false, "下载管理", "返回片库", false, false},
        {QMode::login, false, "登录夸克网盘", "连接服务器", false, false},
        {QMode::share, true, "分享链接", "连接服务器", true, true},
        {QMode::drive, true, "我的网盘", "连接服务器", true, false},
        {QMode::downloads, true, "下载管理", "返回片库", false, false},
        {QMode::login, true, "登录夸克网盘", "连接服务器", false, false},
    };
    // The rows run against one panel, so a row also checks that nothing is left over from the one
    // before: the account button is hidden in the fourth row, must appear in the fifth, and must
    // be hidden again in the seventh.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title + std::string(c.loggedIn ? " logged in" : ""));
        q->setLoggedInForTesting(c.loggedIn);
        q->setModeForTesting(c.mode);
        EXPECT_EQ(title()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(named(panel.get(), QStringLiteral("back"))->text(), QString::fromUtf8(c.back));
        EXPECT_EQ(shown(named(panel.get(), QStringLiteral("account"))), c.account);
        EXPECT_EQ(shown(named<QWidget>(panel.get(), QStringLiteral("shareBar"))), c.shareBar);
    }
    // The account menu holds the one item.
    auto *account = named<QToolButton>(panel.get(), QStringLiteral("account"));
    // These two are assertions that stop the test because the lines after them dereference the
    // menu and index its first action.
    ASSERT_NE(account->menu(), nullptr);
    ASSERT_EQ(account->menu()->actions().size(), 1);
    EXPECT_EQ(account->menu()->actions()[0]->text(), QStringLiteral("退出夸克登录…"));
}

TEST_F(DrivePanel, BackLeadsToTheLibraryFromDownloadsElseToConnections)
{
    lib->navigate(Library::Destination::cloud);
    q->setModeForTesting(QMode::downloads);
    named(panel.get(), QStringLiteral("back"))->click();
    EXPECT_EQ(lib->destination(), Library::Destination::library);
    for (QMode mode : {QMode::share, QMode::drive, QMode::login}) {
        // Starting again from the cloud destination makes sure that the destination read below was
        // set by this click and not by the previous round.
        lib->navigate(Library::Destination::cloud);
        q->setModeForTesting(mode);
        named(panel.get(), QStringLiteral("back"))->click();
        EXPECT_EQ(lib->destination(), Library::Destination::connections) << modeText(mode).toStdString();
    }
}

TEST_F(DrivePanel, ParseButtonRulesAndReturnAlwaysParses)
{
    QLineEdit *link = field(QStringLiteral("link"));
    QLineEdit *pass = field(QStringLiteral("passcode"));
    QAbstractButton *parse = named(panel.get(), QStringLiteral("parse"));
    EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pass->width(), 86);
    EXPECT_EQ(pass->placeholderText(), QStringLiteral("提取码"));
    EXPECT_EQ(link->placeholderText(), QStringLiteral("粘贴夸克分享链接，可包含提取码"));

    EXPECT_FALSE(parse->isEnabled()); // empty text
    // Return in the empty field still parses: the parser's message shows.
    QTest::keyClick(link, Qt::Key_Return);
    QLabel *notice = named<QLabel>(panel.get(), QStringLiteral("notice"));
    // The text of the message is the parser's own affair. The test asks that there is one, and
    // that the label shows the same string the controller holds.
    EXPECT_FALSE(q->notice().isEmpty());
    EXPECT_TRUE(shown(notice));
    EXPECT_EQ(notice->text(), q->notice());

    // Typing goes to the controller; the button follows it (untrimmed: a blank enables it).
    QTest::keyClicks(link, QStringLiteral(" "));
    EXPECT_EQ(q->text(), QStringLiteral(" "));
    EXPECT_TRUE(parse->isEnabled());
    QTest::keyClicks(pass, QStringLiteral("x1y2"));
    EXPECT_EQ(q->password(), QStringLiteral("x1y2"));

    // Busy: the button is disabled, Return still parses (and supersedes the running work).
    shared.insert(QStringLiteral("0"), {fileItem(QStringLiteral("f1"), QStringLiteral("a.mkv"))});
    // The field still holds the blank typed above, which would otherwise end up in front of the
    // link.
    link->clear();
    QTest::keyClicks(link, QStringLiteral("https://pan.quark.cn/s/abc123def"));
    // Sets the busy flag by hand, with no real work behind it. The parse started by Return has to
    // take over and clear it, or the wait below runs out.
    q->setBusyForTesting(true);
    EXPECT_FALSE(parse->isEnabled());
    QTest::keyClick(link, Qt::Key_Return);
    // Both conditions are needed: one row proves that the listing of folder "0" arrived, and a
    // cleared busy flag proves that the parse has finished, which the button check below relies
    // on.
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->rows().size() == 1; })) << q->notice().toStdString();
    EXPECT_EQ(q->link()->code, QStringLiteral("abc123def"));
    EXPECT_FALSE(shown(notice)); // an empty notice hides the line
    EXPECT_TRUE(parse->isEnabled());
}

// Walks the login tab through its whole cycle: placeholder, web page, reload, load failure,
// confirmation without a login, and back to the placeholder. The steps build on each other, so
// their order matters.
TEST_F(DrivePanel, LoginTabPlaceholderWebPageAndReload)
{
    LoginWeb::setUnavailableForTesting(QString()); // a page can show (no engine is loaded here)
    q->setModeForTesting(QMode::login);
    QWidget *placeholder = named<QWidget>(panel.get(), QStringLiteral("loginPlaceholder"));
    EXPECT_TRUE(shown(placeholder));
    // The page does not exist until the user asks for it. Entering the tab without a pending film
    // creates nothing but the placeholder's view.
    EXPECT_EQ(panel->login(), nullptr);
    EXPECT_TRUE(visibleTexts(panel.get()).contains(QStringLiteral("登录后可在晴屿里浏览网盘、导入影片和剧集。")));
    // The placeholder's picture is the theme's cloud, not its globe (folder-remote).
    EXPECT_EQ(Style::symbol(QStringLiteral("icloud")).name(), QStringLiteral("folder-cloud"));
    bool drawn = false;
    for (QLabel *l : placeholder->findChildren<QLabel *>())
        drawn = drawn || !l->pixmap().isNull();
    EXPECT_TRUE(drawn);
    button(panel.get(), QStringLiteral("扫码或手机号登录"))->click();
    EXPECT_FALSE(shown(placeholder));
    ASSERT_NE(panel->login(), nullptr);
    EXPECT_TRUE(shown(panel->login()));
    QAbstractButton *confirm = named(panel.get(), QStringLiteral("confirm"));
    EXPECT_TRUE(shown(confirm));
    EXPECT_TRUE(shown(named(panel.get(), QStringLiteral("reload"))));
    EXPECT_TRUE(visibleTexts(panel.get()).contains(QStringLiteral("请在夸克官网扫码或使用手机号登录。")));
    EXPECT_EQ(confirm->text(), QStringLiteral("已登录，打开网盘"));
    EXPECT_TRUE(confirm->isEnabled());
    q->setBusyForTesting(true);
    EXPECT_FALSE(confirm->isEnabled());
    // Busy has to be taken back, because a disabled confirm button would ignore the click further
    // down.
    q->setBusyForTesting(false);

    // "刷新" replaces the web page with a new one.
    QPointer<QLogin> first = panel->login();
    QAbstractButton *reload = named(panel.get(), QStringLiteral("reload"));
    EXPECT_EQ(reload->text(), QStringLiteral("刷新"));
    reload->click();
    ASSERT_NE(panel->login(), nullptr);
    // A QPointer turns null when its object is destroyed, so this tells a new page from the old
    // one even if both were allocated at the same address. No event loop runs after the click, so
    // the old page must already be gone when click() returns.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(shown(panel->login()));

    // A failed page load reaches the message line.
    emit panel->login()->failed(QStringLiteral("登录页面加载失败，请检查网络并刷新。"));
    // The signal is emitted by hand, so no network is involved. The message has to pass through
    // the controller's notice before the label shows it.
    EXPECT_EQ(q->notice(), QStringLiteral("登录页面加载失败，请检查网络并刷新。"));
    EXPECT_TRUE(shown(named<QLabel>(panel.get(), QStringLiteral("notice"))));

    // The confirm button asks the controller; without a login it says so.
    confirm->click();
    // The rig's session is left unset in this test, so the controller finds no login to confirm.
    // The answer comes from a coroutine, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return q->notice() == QStringLiteral("请在夸克页面完成登录后再点确认。"); }));

    // Leaving the tab and coming back starts at the placeholder again.
    q->setModeForTesting(QMode::share);
    // Leaving the tab destroys the page, so an unfinished login is not kept for the next visit.
    EXPECT_EQ(panel->login(), nullptr);
    q->setModeForTesting(QMode::login);
    EXPECT_TRUE(shown(placeholder));
    EXPECT_EQ(panel->login(), nullptr);
}

TEST_F(DrivePanel, APendingFilmLeadsStraightToTheWebPage)
{
    // The film is set before the mode, because it has to be pending already when the login tab
    // opens for the placeholder to be skipped.
    q->setPendingForTesting(cloudFilm(QStringLiteral("a.mkv"), QStringLiteral("abc")));
    q->setModeForTesting(QMode::login);
    EXPECT_FALSE(shown(named<QWidget>(panel.get(), QStringLiteral("loginPlaceholder"))));
    ASSERT_NE(panel->login(), nullptr);
    // The same button reads "已登录，打开网盘" when no film waits. Here it promises to go on with the
    // film.
    EXPECT_EQ(named(panel.get(), QStringLiteral("confirm"))->text(), QStringLiteral("已登录，继续"));
}

// Running as root the web engine cannot start: the login tab shows why, and none
// of the page's controls, whose confirmation could only say the login is missing.
TEST_F(DrivePanel, WithoutAPageTheLoginTabShowsOnlyWhy)
{
    // An unset variable counts as empty here. As root without it the real reason from LoginWeb is
    // tested, and in the other cases a made-up reason is put in its place, so the test gives the
    // same coverage under any user.
    const bool root = ::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX");
    if (!root)
        LoginWeb::setUnavailableForTesting(QStringLiteral("无法加载网盘登录页面组件，请重新安装本程序。"));
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "a film waits" : "the placeholder's button");
        if (pending) {
            // The first round leaves the login tab open with its page. Going to the share tab
            // drops that page, so the second round has to open its own, this time because of the
            // pending film and without a click.
            q->setModeForTesting(QMode::share);
            q->setPendingForTesting(cloudFilm(QStringLiteral("a.mkv"), QStringLiteral("abc")));
            q->setModeForTesting(QMode::login);
        } else {
            q->setModeForTesting(QMode::login);
            button(panel.get(), QStringLiteral("扫码或手机号登录"))->click();
        }
        ASSERT_NE(panel->login(), nullptr);
        auto *message = named<QLabel>(panel->login(), QStringLiteral("loginMessage"));
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(shown(message));
        EXPECT_EQ(message->text(), LoginWeb::unavailable());
        if (root) {
            EXPECT_TRUE(message->text().contains(QStringLiteral("root")));
        }
        EXPECT_FALSE(shown(named(panel.get(), QStringLiteral("confirm"))));
        EXPECT_FALSE(shown(named(panel.get(), QStringLiteral("reload"))));
        EXPECT_FALSE(visibleTexts(panel.get()).contains(QStringLiteral("请在夸克官网扫码或使用手机号登录。")));
        // The whole reason shows, on as many lines as it needs.
        ASSERT_TRUE(waitUntil([&] {
            // Delivers queued layout requests at once, so that the wrapped label is measured with
            // its current geometry. The width limit of 300 rules out a narrow column, which would
            // pass the height test merely by being tall.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return message->height() >= message->heightForWidth(message->width()) && message->width() > 300;
        })) << message->width() << "x" << message->height();
        screenshot(panel.get(), pending ? QStringLiteral("drive-login-unavailable-pending")
                                        : QStringLiteral("drive-login-unavailable"));
    }
}

// A film prepared again from the login tab (the confirmation, the banner's retry)
// keeps the page the user just used: it is pending all along.
TEST_F(DrivePanel, PreparingThePendingFilmAgainKeepsTheWebPage)
{
    LoginWeb::setUnavailableForTesting(QString());
    const Film film = cloudFilm(QStringLiteral("a.mkv"), QStringLiteral("abc"));
    // reopen() destroys the library this panel was built on, so the panel has to go first and is
    // built again below. The controller can stay, because its library seam looks up *lib at each
    // call.
    panel.reset();
    reopen(catalogOf({film}));
    panel = std::make_unique<QuarkPanel>(*q, *lib);
    panel->resize(900, 640);
    panel->show();
    // With a session to harvest, the confirm click gets past the missing-login message and goes on
    // to prepare the film.
    session = QStringLiteral("__puus=p");
    q->setPendingForTesting(film);
    q->setModeForTesting(QMode::login);
    QPointer<QLogin> page = panel->login();
    ASSERT_NE(page, nullptr);
    // Collects over the whole test whether the film was unset at any pendingChanged signal.
    // Checking pending() at the end of a round would miss a short gap, and such a gap could have
    // closed the page.
    bool noneBetween = false;
    // Context object of the connection. It is declared after noneBetween and so destroyed before
    // it, which cuts the connection while the captured flag still exists.
    QObject watch;
    QObject::connect(q.get(), &QDrive::pendingChanged, &watch, [&] { noneBetween = noneBetween || !q->pending(); });

    const std::pair<const char *, std::function<void()>> ways[] = {
        {"已登录，继续", [&] { named(panel.get(), QStringLiteral("confirm"))->click(); }},
        {"重试", [&] { q->retry(); }},
    };
    for (const auto &[name, act] : ways) {
        SCOPED_TRACE(name);
        // Clears the error of the previous round. Otherwise the wait below could be satisfied by
        // the old message before this round has done its work.
        q->setTransferErrorForTesting(QString());
        act();
        // The save succeeds; the download request then fails, and the film waits again.
        ASSERT_TRUE(waitUntil([&] { return !q->busy() && !q->preparing() && !q->transferError().isEmpty(); }))
            << q->notice().toStdString();
        EXPECT_TRUE(q->pending().has_value());
        EXPECT_FALSE(noneBetween) << "the pending film never read as none";
        // The pointer comparison shows that the panel still has this page, and the null check
        // after it that the object was not destroyed.
        EXPECT_EQ(panel->login(), page.data()) << "the same page";
        EXPECT_FALSE(page.isNull());
    }
    // "刷新" still makes a new one.
    named(panel.get(), QStringLiteral("reload"))->click();
    EXPECT_TRUE(page.isNull());
    EXPECT_NE(panel->login(), nullptr);
}

// Logout puts the panel on the login tab at once, but a page opened before the
// login page's data is removed would lose its storage: the button waits.
TEST_F(DrivePanel, TheLoginButtonWaitsUntilLogoutHasRemovedTheWebData)
{
    LoginWeb::setUnavailableForTesting(QString());
    // A web store whose clear() stays suspended until the test opens the gate, so the removal
    // lasts exactly as long as the checks on the disabled button need. It sets done after the
    // gate, which lets the test prove that the removal ran to its end.
    struct Store final : QWebStore {
        QCoro::Task<QVector<QWebCookie>> cookies() override { co_return {}; }
        QCoro::Task<> clear() override
        {
            QFuture<void> opened = gate.future();
            co_await opened;
            done = true;
        }
        Gate gate;
        bool done = false;
    };
    // The rig's seam hands out webStore as a plain QWebStore, while this second pointer keeps the
    // gate and the done flag within reach.
    auto store = std::make_shared<Store>();
    webStore = store;
    q->setLoggedInForTesting(true);
    q->setModeForTesting(QMode::drive);
    panel->askLogout();
    button(panel->logoutAlert(), QStringLiteral("退出登录"))->click();
    // Checked without waiting: the tab changes while clear() is still held at the gate.
    ASSERT_EQ(q->mode(), QMode::login);
    QAbstractButton *start = button(panel.get(), QStringLiteral("扫码或手机号登录"));
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(shown(start));
    EXPECT_FALSE(start->isEnabled());
    screenshot(panel.get(), QStringLiteral("drive-login-signing-out"));
    // A mouse click on the disabled button must open no page.
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(panel->login(), nullptr);

    store->gate.open();
    // The button comes back through the controller once the suspended removal resumes, so it is
    // awaited and not read at once.
    ASSERT_TRUE(waitUntil([&] { return start->isEnabled(); }));
    EXPECT_TRUE(store->done);
    EXPECT_EQ(q->notice(), QStringLiteral("已退出。已下载的影片仍保存在本机。"));
    start->click();
    EXPECT_NE(panel->login(), nullptr);
}

// Takes both ways into the alert, the menu action first and askLogout() second, and both ways out
// of it.
TEST_F(DrivePanel, LogoutConfirmation)
{
    q->setLoggedInForTesting(true);
    q->setModeForTesting(QMode::drive);
    auto *account = named<QToolButton>(panel.get(), QStringLiteral("account"));
    account->menu()->actions()[0]->trigger();
    QMessageBox *box = panel->logoutAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), QStringLiteral("退出夸克登录？"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("暂停当前下载并清除晴屿内的夸克登录状态。本机片库与缓存会保留。"));
    QStringList buttons;
    for (QAbstractButton *b : box->buttons())
        buttons << b->text();
    EXPECT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消")));
    EXPECT_TRUE(buttons.contains(QStringLiteral("退出登录")));

    // Cancel closes only.
    button(box, QStringLiteral("取消"))->click();
    // The alert pointer is cleared some time after the click. Waiting for null also makes sure
    // that the second askLogout() below opens a fresh box.
    ASSERT_TRUE(waitUntil([&] { return panel->logoutAlert() == nullptr; }));
    EXPECT_TRUE(q->loggedIn());

    panel->askLogout();
    button(panel->logoutAlert(), QStringLiteral("退出登录"))->click();
    // The login flag and the tab change within the click itself, while the box may take longer to
    // go away.
    EXPECT_FALSE(q->loggedIn());
    EXPECT_EQ(q->mode(), QMode::login);
    ASSERT_TRUE(waitUntil([&] { return panel->logoutAlert() == nullptr; }));
}

TEST_F(DrivePanel, RemovalConfirmationNamesTheDriveFileAndTrashesItsFolder)
{
    const QString name = QStringLiteral("龙<b>猫</b> & 朋友 1080p.mkv");
    Film film = cloudFilm(name);
    // A title that differs from the file name, so the alert's text can match only if it uses the
    // name on the drive.
    film.titleOverride = QStringLiteral("别的标题");
    const QMedia media = *film.cloud;
    // The outer path() strips the file name and leaves the folder that holds it, as "/x/y/z.mkv"
    // becomes "/x/y". This folder is what the test expects to be trashed.
    const QString folder = QFileInfo(media.file().path()).path();
    writeFile(folder + QStringLiteral("/video.part"), "xx");

    panel->askRemove(media);
    QMessageBox *box = panel->removalAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("移除本机下载？"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("只移除「") + name + QStringLiteral("」的本机分片或已下载文件，保留片库记录与网盘原件。"));
    // The name shows as written, never as markup.
    for (QLabel *l : box->findChildren<QLabel *>())
        if (l->text().contains(name))
            EXPECT_EQ(l->textFormat(), Qt::PlainText);
    ASSERT_NE(button(box, QStringLiteral("取消")), nullptr);
    button(box, QStringLiteral("取消"))->click();
    // Nothing signals that something did not happen, so a short pause gives a wrongly started
    // removal time to appear in the trashed list.
    settle(20);
    EXPECT_TRUE(trashed.isEmpty());

    panel->askRemove(media);
    button(panel->removalAlert(), QStringLiteral("移至回收站"))->click();
    ASSERT_TRUE(waitUntil([&] { return !trashed.isEmpty(); }));
    // Compares the whole list: one entry, and that entry is the folder, not the part file inside
    // it.
    EXPECT_EQ(trashed, QStringList{folder});
    ASSERT_TRUE(waitUntil([&] { return panel->removalAlert() == nullptr; }));
}

TEST_F(DrivePanel, BodiesFollowTheTab)
{
    // The share and drive tabs use the same browser widget, so that one has to stay shown when the
    // mode moves from the first pair to the second.
    const std::pair<QMode, QWidget *> bodies[] = {{QMode::share, panel->browser()},
                                                   {QMode::drive, panel->browser()},
                                                   {QMode::downloads, panel->downloads()},
                                                   {QMode::login, named<QWidget>(panel.get(), QStringLiteral("loginTab"))}};
    for (const auto &[mode, body] : bodies) {
        q->setModeForTesting(mode);
        EXPECT_TRUE(shown(body)) << modeText(mode).toStdString();
    }
    // The download list's timeline runs only while its tab shows.
    q->setModeForTesting(QMode::downloads);
    EXPECT_TRUE(panel->downloads()->timerRunning());
    q->setModeForTesting(QMode::share);
    EXPECT_FALSE(panel->downloads()->timerRunning());
}
