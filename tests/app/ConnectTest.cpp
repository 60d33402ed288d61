#include "app/Connect.h"

#include "library/Fakes.h"

#include <QLabel>
#include <QPromise>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

using Action = ConnectPlan::Action;

TEST(PlanConnect, FollowsTheStepsForEveryKind)
{
    struct Case {
        const char *kind;
        const char *address;
        Action action;
        const char *url;
    } cases[] = {
        {"SMB", "nas.local/Movies", Action::mount, "smb://nas.local/Movies"},
        {"SMB", "smb://nas.local:445/Movies", Action::mount, "smb://nas.local:445/Movies"},
        {"SMB", "nfs://nas.local/Movies", Action::fail, ""},
        {"SMB", "SMB://nas.local/Movies", Action::fail, ""}, // schemes compare case-sensitively
        {"SMB", "", Action::fail, ""},                        // "smb://" has no host
        {"SMB", " nas.local", Action::fail, ""},              // the address is not trimmed
        {"SMB", "smb://user@nas.local/Movies", Action::fail, ""},
        {"SMB", "smb://user:secret@nas.local/Movies", Action::fail, ""},
        {"SMB", "smb://nas.local:abc/", Action::fail, ""},
        {"NFS", "nas.local/export", Action::mount, "nfs://nas.local/export"},
        {"FTP", "ftp://[fd00::1]:21/pub", Action::mount, "ftp://[fd00::1]:21/pub"},
        {"WebDAV", "http://dav.local/Movies", Action::fail, ""},
        {"WebDAV", "dav.local/Movies", Action::mount, "davs://dav.local/Movies"},
        {"WebDAV", "https://dav.local/Movies", Action::mount, "davs://dav.local/Movies"},
        {"视频网址", "https://cdn.example.test/a.mp4", Action::play, "https://cdn.example.test/a.mp4"},
        {"视频网址", "http://cdn.example.test/a.mp4", Action::play, "http://cdn.example.test/a.mp4"},
        {"视频网址", "ftp://cdn.example.test/a.mp4", Action::play, "ftp://cdn.example.test/a.mp4"},
        {"视频网址", "cdn.example.test/a.mp4", Action::play, "https://cdn.example.test/a.mp4"},
        {"视频网址", "rtmp://cdn.example.test/live", Action::fail, ""},
        {"视频网址", "file:///etc/passwd", Action::fail, ""},
        {"视频网址", "https://cdn.example.test/a b.mp4", Action::fail, ""},
        {"视频网址", "https://u:p@cdn.example.test/a.mp4", Action::fail, ""},
        {"Gopher", "gopher.example.test", Action::fail, ""},
        // A drive share link wins whatever the kind, exactly as typed.
        {"SMB", "看这个 https://pan.quark.cn/s/abc123 提取码：x1", Action::drive,
         "看这个 https://pan.quark.cn/s/abc123 提取码：x1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.address);
        const ConnectPlan plan = planConnect(QString::fromUtf8(c.kind), QString::fromUtf8(c.address));
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.url, QString::fromUtf8(c.url));
    }
}

class RecordingDrive final : public DriveService {
public:
    bool pauseJob(const QString &) override { return false; }
    void cancel() override {}
    void stopWaiting() override {}
    void open(const std::optional<QString> &link) override { opens.append(link); }
    void openShare() override { ++shares; }
    QVector<std::optional<QString>> opens;
    int shares = 0;
};

struct Rig {
    Harness h;
    std::shared_ptr<RecordingDrive> drive = std::make_shared<RecordingDrive>();
    QStringList played;
    QStringList handed;
    bool desktopAnswer = true;
    // Answers that the test gives itself, later.
    bool held = false;
    std::vector<std::shared_ptr<QPromise<bool>>> promises;
    std::unique_ptr<Library> lib;
    std::unique_ptr<Connect> page;

    Rig()
    {
        LibraryServices s = h.services();
        s.drive = drive;
        s.makePlayer = [this](const Film &film, double, double, std::shared_ptr<const DownloadRequest>) {
            played << film.url.string();
            return std::make_shared<FakePlayer>(film);
        };
        lib = std::make_unique<Library>(s);
        page = std::make_unique<Connect>(*lib);
        page->setOpener([this](const QString &url) {
            handed << url;
            if (held) {
                promises.push_back(std::make_shared<QPromise<bool>>());
                promises.back()->start();
                return promises.back()->future();
            }
            return QtFuture::makeReadyFuture(desktopAnswer);
        });
        page->resize(640, 520);
        page->show();
    }
    QLineEdit *field() { return page->findChild<QLineEdit *>(); }
    QPushButton *main() { return page->findChild<QPushButton *>(QStringLiteral("connectMain")); }
    QLabel *error() { return page->findChild<QLabel *>(QStringLiteral("connectError")); }
    QToolButton *kind(const QString &name)
    {
        for (QToolButton *b : page->findChildren<QToolButton *>())
            if (b->accessibleName() == name)
                return b;
        return nullptr;
    }
    QPushButton *button(const QString &text)
    {
        for (QPushButton *b : page->findChildren<QPushButton *>())
            if (b->text() == text || b->accessibleName() == text)
                return b;
        return nullptr;
    }
    void type(const QString &text)
    {
        field()->setFocus();
        field()->selectAll();
        QTest::keyClicks(field(), text);
    }
};

} // namespace

TEST(ConnectPage, TypingAndReturnMountThroughTheDesktopOrShowTheError)
{
    Rig rig;
    EXPECT_EQ(rig.field()->placeholderText(), QStringLiteral("smb://nas.local/Movies"));
    EXPECT_FALSE(rig.main()->isEnabled());
    EXPECT_EQ(rig.main()->text(), QStringLiteral("连接"));
    ASSERT_NE(rig.button(QStringLiteral("选择已挂载目录…")), nullptr);
    EXPECT_TRUE(rig.button(QStringLiteral("选择已挂载目录…"))->isVisible());

    // Return in the empty field builds "smb://", which has no host.
    QTest::keyClick(rig.field(), Qt::Key_Return);
    EXPECT_TRUE(rig.error()->isVisible());
    EXPECT_EQ(rig.error()->text(), QStringLiteral("请检查地址、协议并移除账号密码。"));

    rig.type(QStringLiteral("nas.local/Movies"));
    EXPECT_TRUE(rig.main()->isEnabled());
    QTest::mouseClick(rig.main(), Qt::LeftButton);
    EXPECT_EQ(rig.handed, QStringList{QStringLiteral("smb://nas.local/Movies")});
    // A success leaves the earlier error in place.
    EXPECT_EQ(rig.error()->text(), QStringLiteral("请检查地址、协议并移除账号密码。"));

    // No handler for the scheme, or it failed to start.
    rig.desktopAnswer = false;
    QTest::keyClick(rig.field(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return rig.error()->text() == QStringLiteral("系统无法连接，请先用文件管理器挂载。"); }));
    EXPECT_EQ(rig.handed.size(), 2);
}

// The desktop's answer comes later: the form does not wait for it, shows it when
// it comes, and drops it when the form changed or went away meanwhile.
TEST(ConnectPage, TheDesktopsAnswerArrivesLaterAndOnlyForTheSameForm)
{
    Rig rig;
    rig.held = true;
    const QString failure = QStringLiteral("系统无法连接，请先用文件管理器挂载。");
    auto answer = [&](size_t i, bool ok) {
        rig.promises.at(i)->addResult(ok);
        rig.promises.at(i)->finish();
    };

    rig.type(QStringLiteral("nas.local/Movies"));
    QTest::keyClick(rig.field(), Qt::Key_Return);
    ASSERT_EQ(rig.handed, QStringList{QStringLiteral("smb://nas.local/Movies")});
    settle(20);
    EXPECT_TRUE(rig.page->error().isEmpty()) << "nothing is known yet";
    answer(0, false);
    EXPECT_TRUE(waitUntil([&] { return rig.page->error() == failure; }));
    EXPECT_EQ(rig.error()->text(), failure);

    // The address changes before the answer: the answer is for another address.
    QTest::mouseClick(rig.kind(QStringLiteral("NFS")), Qt::LeftButton);
    ASSERT_TRUE(rig.page->error().isEmpty());
    rig.type(QStringLiteral("nas.local/export"));
    QTest::keyClick(rig.field(), Qt::Key_Return);
    ASSERT_EQ(rig.promises.size(), 2u);
    QTest::keyClick(rig.field(), Qt::Key_A);
    answer(1, false);
    settle(50);
    EXPECT_TRUE(rig.page->error().isEmpty()) << "a late answer for an address no longer shown";

    // Asked twice: only the last question counts.
    QTest::keyClick(rig.field(), Qt::Key_Return);
    QTest::keyClick(rig.field(), Qt::Key_Return);
    ASSERT_EQ(rig.promises.size(), 4u);
    answer(2, false);
    settle(50);
    EXPECT_TRUE(rig.page->error().isEmpty());
    answer(3, true);
    settle(50);
    EXPECT_TRUE(rig.page->error().isEmpty());

    // The form goes away before the answer.
    QTest::keyClick(rig.field(), Qt::Key_Return);
    ASSERT_EQ(rig.promises.size(), 5u);
    rig.page.reset();
    answer(4, false);
    settle(50);
    // A dropped question (the desktop's worker gone) is no success either.
    rig.page = std::make_unique<Connect>(*rig.lib);
    rig.page->setOpener([](const QString &) {
        QPromise<bool> dropped;
        dropped.start();
        return dropped.future();
    });
    rig.page->setAddress(QStringLiteral("nas.local"));
    rig.page->connect();
    EXPECT_TRUE(waitUntil([&] { return rig.page->error() == failure; }));
}

TEST(ConnectPage, AKindSwitchClearsTheAddressAndTheErrorAndChangesTheForm)
{
    Rig rig;
    rig.type(QStringLiteral("smb://u:p@nas.local/"));
    QTest::keyClick(rig.field(), Qt::Key_Return);
    EXPECT_FALSE(rig.error()->text().isEmpty());
    EXPECT_TRUE(rig.handed.isEmpty()); // credentials never reach the desktop

    QTest::mouseClick(rig.kind(QStringLiteral("视频网址")), Qt::LeftButton);
    EXPECT_EQ(rig.page->kind(), QStringLiteral("视频网址"));
    EXPECT_TRUE(rig.field()->text().isEmpty());
    EXPECT_TRUE(rig.page->address().isEmpty());
    EXPECT_TRUE(rig.page->error().isEmpty());
    EXPECT_FALSE(rig.error()->isVisible());
    EXPECT_EQ(rig.main()->text(), QStringLiteral("播放"));
    EXPECT_FALSE(rig.main()->isEnabled());
    EXPECT_EQ(rig.field()->placeholderText(), QStringLiteral("https://nas.local/Movies"));
    EXPECT_EQ(rig.button(QStringLiteral("选择已挂载目录…"))->isVisible(), false);
    const QStringList footers = [&] {
        QStringList t;
        for (QLabel *l : rig.page->findChildren<QLabel *>())
            if (l->isVisible())
                t << l->text();
        return t;
    }();
    EXPECT_TRUE(footers.contains(QStringLiteral("支持 HTTP、HTTPS 和 FTP 视频直链。请勿在地址里填写密码。")));

    // Clicking the chosen kind again changes nothing.
    rig.type(QStringLiteral("x"));
    QTest::mouseClick(rig.kind(QStringLiteral("视频网址")), Qt::LeftButton);
    EXPECT_EQ(rig.page->address(), QStringLiteral("x"));
}

TEST(ConnectPage, ALinkPlaysAndAShareLinkGoesToTheDriveWhateverTheKind)
{
    Rig rig;
    rig.type(QStringLiteral("https://pan.quark.cn/s/abc123"));
    QTest::keyClick(rig.field(), Qt::Key_Return);
    ASSERT_EQ(rig.drive->opens.size(), 1);
    EXPECT_EQ(rig.drive->opens[0], std::optional<QString>(QStringLiteral("https://pan.quark.cn/s/abc123")));
    EXPECT_TRUE(rig.page->error().isEmpty());
    EXPECT_TRUE(rig.handed.isEmpty());

    QTest::mouseClick(rig.kind(QStringLiteral("视频网址")), Qt::LeftButton);
    rig.type(QStringLiteral("cdn.example.test/a.mp4"));
    QTest::mouseClick(rig.main(), Qt::LeftButton);
    EXPECT_EQ(rig.played, QStringList{QStringLiteral("https://cdn.example.test/a.mp4")});
    EXPECT_TRUE(rig.handed.isEmpty());

    // The two drive rows.
    QTest::mouseClick(rig.button(QStringLiteral("我的网盘")), Qt::LeftButton);
    ASSERT_EQ(rig.drive->opens.size(), 2);
    EXPECT_EQ(rig.drive->opens[1], std::nullopt);
    // The share-link row opens the empty share tab; an empty text handed to open()
    // would be parsed into an error.
    QTest::mouseClick(rig.button(QStringLiteral("分享链接")), Qt::LeftButton);
    EXPECT_EQ(rig.drive->opens.size(), 2);
    EXPECT_EQ(rig.drive->shares, 1);
}

TEST(ConnectPage, ChoosingAMountedFolderAsksForFolders)
{
    Rig rig;
    QTest::mouseClick(rig.button(QStringLiteral("选择已挂载目录…")), Qt::LeftButton);
    ASSERT_EQ(rig.h.picker->requests.size(), 1);
    EXPECT_TRUE(rig.h.picker->requests[0].folders);
}
