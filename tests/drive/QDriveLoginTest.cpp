// Logout's end: what the controller says when the login page's data could not be
// removed, and how long it counts as signing out.
#include "cloud/QWebData.h"
#include "drive/DriveRig.h"

using namespace driverig;

namespace {

// A login page store whose clear() ends, once the gate opens, as the real one
// does when the profile folder will not go away.
class StuckWebStore final : public QWebStore {
public:
    QCoro::Task<QVector<QWebCookie>> cookies() override { co_return {}; }
    QCoro::Task<> clear() override
    {
        ++clears;
        QFuture<void> opened = gate->future();
        co_await opened;
        if (fails)
            throw OnlineError(QWebData::clearFailed);
    }
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    bool fails = true;
    int clears = 0;
};

} // namespace

TEST(DriveLogout, AFailedRemovalOfTheWebDataIsReportedInPlaceOfTheGoodbye)
{
    const struct {
        const char *name;
        bool fails;
        bool leaveThePage; // the window leaves the cloud page before the removal ends
        const char *notice;
    } cases[] = {
        {"removed", false, false, "已退出。已下载的影片仍保存在本机。"},
        {"left on disk", true, false, "无法清除网盘登录数据，请重试。"},
        {"left on disk, the page left meanwhile", true, true, "无法清除网盘登录数据，请重试。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<StuckWebStore>();
        store->fails = c.fails;
        Rig r([store](QDriveSeams &s) { s.webStore = [store]() -> std::shared_ptr<QWebStore> { return store; }; });
        r.drive->setLoggedInForTesting(true);
        r.drive->setModeForTesting(QMode::drive);
        EXPECT_FALSE(r.drive->signingOut());

        r.drive->logout();
        EXPECT_EQ(r.drive->mode(), QMode::login);
        EXPECT_TRUE(r.drive->signingOut()) << "from the moment the login tab shows";
        ASSERT_TRUE(waitUntil([&] { return store->clears == 1; }));
        if (c.leaveThePage)
            r.drive->cancel();
        EXPECT_TRUE(r.drive->signingOut());
        EXPECT_EQ(r.drive->notice(), QString());
        store->gate->open();
        ASSERT_TRUE(waitUntil([&] { return !r.drive->signingOut(); }));
        EXPECT_EQ(r.drive->notice(), QString::fromUtf8(c.notice));
        EXPECT_FALSE(r.drive->busy());
        EXPECT_FALSE(r.drive->loggedIn());
    }
}
