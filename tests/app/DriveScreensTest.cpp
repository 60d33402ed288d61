// Every drive screen drawn with real texts (long CJK names, "&" and "<b>" in
// names) and saved under build/.../screenshots for a person to look at; each
// also checks that no label or button on it is cut short.
#include "app/DownloadList.h"
#include "app/FileRows.h"
#include "app/FolderBrowser.h"
#include "app/Options.h"
#include "app/QuarkPanel.h"
#include "app/TransferStatus.h"
#include "cloud/QJob.h"
#include "DriveRig.h"

#include <QMessageBox>
#include <QVBoxLayout>

namespace {

// Labels and buttons narrower than their text (word-wrapped labels aside): a
// label's lines must fit it; a label that elides shows them shortened with "…".
QStringList clipped(QWidget *root)
{
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>()) {
        // Rich and auto-detected text is left out because linesFit() measures the raw string, tags
        // included, which says nothing about the drawn width.
        if (!shown(l) || l->text().isEmpty() || l->wordWrap() || l->textFormat() != Qt::PlainText)
            continue;
        // Asks for the class by name, which works through Qt's meta-object data and needs no
        // header of that class.
        const bool elides = l->inherits("FitLabel");
        // A label with the Ignored policy accepts any width by design, so comparing it with its
        // size hint would report it without cause. Eliding labels are kept, since their shortened
        // lines still have to fit.
        if (!elides && l->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored)
            continue;
        // One pixel of tolerance absorbs rounding: a hint of 120 passes at width 119 and is
        // reported at 118. The hint is not used for an eliding label, whose drawn lines are what
        // counts.
        if (!linesFit(l) || (!elides && l->sizeHint().width() > l->width() + 1))
            out << l->text();
    }
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        if (shown(b) && !b->text().isEmpty() && b->sizeHint().width() > b->width() + 1)
            out << b->text();
    return out;
}

// What stays clipped once the layout has settled: a busy machine can leave a
// layout request pending past a fixed settling time, and a text is clipped for
// real only if it stays so.
QStringList laidOut(QWidget *root)
{
    // The result of the wait is ignored on purpose. If it times out, the call below returns the
    // texts that are still clipped, so the failing test can name them.
    waitUntil([&] { return clipped(root).isEmpty(); });
    return clipped(root);
}

// Builds a film of the own drive: the share stays unset and the URL carries "own". The size is a
// parameter because the download screen shows films of different sizes, and one of them gets a
// file of matching length on disk.
Film ownFilm(const QString &name, int64_t size)
{
    QMedia m;
    m.fid = QStringLiteral("fid-") + name;
    m.size = size;
    m.name = name;
    m.parent = QStringLiteral("0");
    Film f;
    f.url = QDrive::streamUrl(QStringLiteral("own"), fileItem(m.fid, name, size));
    f.cloud = m;
    return f;
}

// Long enough that the narrow download list further down has to shorten it.
const QString longName = QStringLiteral("千与千寻.Spirited.Away.2001.日本宫崎骏经典动画电影.国日双语.简繁中字.1080p.BluRay.x264.mkv");
// Qt can read "&" in a button as a shortcut mark and "<b>" in a label as formatting, so this name
// shows up either mistake in the pictures.
const QString markupName = QStringLiteral("Tom & Jerry <b>粗体</b> 特别篇.mp4");

// Unlike a fixture that builds its panel in SetUp, this one leaves it to the test to call
// showPanel(), after the folders are filled or the library is replaced by reopen().
class DriveScreens : public DriveRig {
protected:
    void TearDown() override
    {
        panel.reset();
        DriveRig::TearDown();
    }
    void showPanel()
    {
        panel = std::make_unique<QuarkPanel>(*q, *lib);
        panel->resize(980, 700);
        panel->show();
        settle(30);
    }
    std::unique_ptr<QuarkPanel> panel;
};

} // namespace

TEST_F(DriveScreens, ShareTabWithRows)
{
    shared.insert(QStringLiteral("0"), {folderItem(QStringLiteral("d1"), QStringLiteral("第一季 & 花絮")),
                                        fileItem(QStringLiteral("v1"), longName, 4200000000),
                                        fileItem(QStringLiteral("v2"), markupName, 730000000),
                                        fileItem(QStringLiteral("v3"), QStringLiteral("Alpha.2001.mkv"), 1900000000),
                                        fileItem(QStringLiteral("s1"), QStringLiteral("千与千寻.简体.srt"), 52000)});
    showPanel();
    q->setText(QStringLiteral("https://pan.quark.cn/s/abc123def 提取码：x1y2"));
    q->parse();
    // Five entries were put into the share's root, so five rows mean that the subtitle file and
    // the folder are listed as well as the videos.
    ASSERT_TRUE(waitUntil([&] { return !q->busy() && q->rows().size() == 5; }));
    // Imports one row so that the picture holds it beside rows that were not imported.
    q->importOne(q->rows()[3]);
    settle(30);
    screenshot(panel.get(), QStringLiteral("drive-share"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
    // The keyboard's control drawn with its focus frame.
    auto *rows = panel->findChild<FileRowList *>();
    // Keyboard focus takes effect in the active window, so without this the list could not draw
    // its focus frame.
    ASSERT_TRUE(activate(rows));
    // The tab reason marks the focus as coming from the keyboard, which styles may use to decide
    // whether to draw a frame.
    rows->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(rows, Qt::Key_Right);
    settle(30);
    screenshot(panel.get(), QStringLiteral("drive-share-focus"));

    q->toggle(q->rows()[1]);
    q->toggle(q->rows()[2]);
    // Two rows are selected before series editing is switched on, so the picture shows the
    // selection and the editor together.
    q->setEditingSeries(true);
    settle(30);
    screenshot(panel.get(), QStringLiteral("drive-share-selected"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
}

TEST_F(DriveScreens, OwnDriveInAFolderWithAMessage)
{
    // The folder exists but has no entries, so browsing into it gives the empty view with the long
    // folder name in the path.
    own.insert(QStringLiteral("d1"), {});
    openOwn({folderItem(QStringLiteral("d1"), longName)});
    showPanel();
    q->browse({folderItem(QStringLiteral("d1"), longName)});
    ASSERT_TRUE(waitUntil([&] { return !q->busy(); }));
    q->setNoticeForTesting(QStringLiteral("网盘暂时无法访问，请稍后再试。"));
    settle(30);
    screenshot(panel.get(), QStringLiteral("drive-own-empty"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();

    // A long message: three lines, the third ending in "…", none cut.
    QString message;
    // Twelve copies are far more than three lines can hold at this width, which forces the label
    // to shorten the text.
    for (int i = 0; i < 12; ++i)
        message += QStringLiteral("网盘暂时无法访问，分享者可能已删除文件或取消分享，请稍后再试。");
    q->setNoticeForTesting(message);
    QLabel *notice = named<QLabel>(panel.get(), QStringLiteral("notice"));
    ASSERT_TRUE(waitUntil([&] { return notice->text().endsWith(QStringLiteral("…")) && linesFit(notice); }))
        << notice->text().toStdString() << ' ' << notice->height();
    // Two line breaks separate three lines.
    EXPECT_EQ(notice->text().count(QLatin1Char('\n')), 2);
    // The visible text is cut, but a screen reader still gets the full message.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->text(QAccessible::Name), message);
    screenshot(panel.get(), QStringLiteral("drive-own-long-message"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
}

TEST_F(DriveScreens, DownloadsLoginAndAlerts)
{
    const Film a = ownFilm(longName, 4200000000);
    const Film b = ownFilm(markupName, 1000);
    // Comes before showPanel(), because it replaces the library that the panel is built on.
    reopen(catalogOf({a, b}));
    // Writes exactly the 1000 bytes that b declares, while a gets no file, so the list shows two
    // films in different states.
    writeFile(b.cloud->file().path(), QByteArray(1000, 'v'));
    showPanel();
    q->setModeForTesting(QMode::downloads);
    ASSERT_TRUE(waitUntil([&] { return !panel->downloads()->films().isEmpty(); }));
    settle(100);
    screenshot(panel.get(), QStringLiteral("drive-downloads"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
    // Narrow, the long name ends in "…".
    panel->resize(640, 700);
    // The row is found by the film's id first, since each row has a label called "name".
    QLabel *name = named<QLabel>(named<QWidget>(panel.get(), QStringLiteral("download:") + a.id()), QStringLiteral("name"));
    ASSERT_TRUE(waitUntil([&] { return name->text().endsWith(QStringLiteral("…")) && linesFit(name); }));
    screenshot(panel.get(), QStringLiteral("drive-downloads-narrow"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
    panel->resize(980, 700);

    panel->askRemove(*b.cloud);
    settle(30);
    ASSERT_NE(panel->removalAlert(), nullptr);
    screenshot(panel->removalAlert(), QStringLiteral("drive-remove-alert"));
    panel->removalAlert()->close();

    q->setModeForTesting(QMode::login);
    settle(30);
    screenshot(panel.get(), QStringLiteral("drive-login"));
    EXPECT_TRUE(laidOut(panel.get()).isEmpty()) << clipped(panel.get()).join('|').toStdString();
    // Sets the login directly, so that the logout alert can be opened without going through a web
    // page.
    q->setLoggedInForTesting(true);
    q->setModeForTesting(QMode::drive);
    panel->askLogout();
    settle(30);
    screenshot(panel->logoutAlert(), QStringLiteral("drive-logout-alert"));
}

TEST_F(DriveScreens, BannerAndPicker)
{
    QWidget host;
    // The stretch above the banner pushes it to the bottom edge of the host. The banner is a child
    // of the host and is destroyed with it at the end of the test, while the rig's controller and
    // library still exist.
    auto *v = new QVBoxLayout(&host);
    v->addStretch(1);
    auto *banner = new TransferStatus(*q, *lib, &host);
    v->addWidget(banner, 0, Qt::AlignHCenter);
    host.resize(900, 200);
    host.show();
    Film f = ownFilm(longName, 1000);
    f.cloud->share = QStringLiteral("abc");
    q->setPendingForTesting(f);
    q->setPreparingForTesting(true);
    settle(30);
    screenshot(&host, QStringLiteral("drive-banner-preparing"));
    EXPECT_TRUE(laidOut(&host).isEmpty()) << clipped(&host).join('|').toStdString();
    // The preparing state is taken back before the error is set, so that the banner shows the
    // error state by itself.
    q->setPreparingForTesting(false);
    q->setNeedsLoginForTesting(true);
    q->setTransferErrorForTesting(QStringLiteral("夸克登录已失效，请重新登录后再试。"));
    settle(30);
    screenshot(&host, QStringLiteral("drive-banner-error"));
    EXPECT_TRUE(laidOut(&host).isEmpty()) << clipped(&host).join('|').toStdString();
    // A text of several sentences checks that the banner makes room for a long error within the
    // host's 900 by 200 pixels.
    q->setTransferErrorForTesting(QStringLiteral(
        "夸克网盘暂时无法为这部影片生成下载地址：分享者可能已经删除了文件，或者该分享已经过期、被取消或需要重新输入提取码，"
        "也可能是当前账号的登录状态已经失效。请稍后重试，或者重新登录夸克网盘后再试一次。"));
    settle(30);
    screenshot(&host, QStringLiteral("drive-banner-long-error"));
    EXPECT_TRUE(laidOut(&host).isEmpty()) << clipped(&host).join('|').toStdString();

    Options options;
    options.show();
    settle(30);
    screenshot(&options, QStringLiteral("drive-picker-settings"));
    EXPECT_TRUE(laidOut(&options).isEmpty()) << clipped(&options).join('|').toStdString();
}
