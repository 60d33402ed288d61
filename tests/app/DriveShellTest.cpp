// The drive screens in the library window: the cloud page as the wall's detail
// pane, made on entering and gone on leaving, and the banner in the bottom inset
// on every page.
#include "ShellFixture.h"

#include "app/QuarkPanel.h"
#include "app/TransferStatus.h"
#include "drive/QDrive.h"

#include <QAbstractButton>
#include <QDir>

namespace {

// Both none and more than one give null, so a window with two banners fails the caller's check
// too.
TransferStatus *banner(QWidget *window)
{
    const auto found = window->findChildren<TransferStatus *>();
    return found.size() == 1 ? found.first() : nullptr;
}

QAbstractButton *titled(QWidget *root, const QString &text)
{
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

void screenshotOf(QWidget *w, const QString &name)
{
    const QString dir = QStringLiteral(TARV_BUILD_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace

TEST_F(Shell, TheCloudPageIsMadeOnEnteringAndGoesOnLeaving)
{
    open();
    EXPECT_EQ(window->findChild<QuarkPanel *>(), nullptr);
    // The mode is set on the shared controller before the page exists, so the page is made with
    // the share tab already chosen.
    QDrive::shared().setModeForTesting(QMode::share);
    lib->navigate(Library::Destination::cloud);
    // Read straight after navigating: the page has to be made within that call.
    auto *panel = qobject_cast<QuarkPanel *>(wall()->detail());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    settle(30);
    screenshotOf(window, QStringLiteral("drive-window-share"));
    // The QPointer turns null when the page is deleted, so the checks below do not touch a freed
    // page.
    QPointer<QuarkPanel> made(panel);
    // Its back button leaves for the connections page, and the page goes.
    QAbstractButton *back = titled(panel, QStringLiteral("连接服务器"));
    ASSERT_NE(back, nullptr);
    back->click();
    EXPECT_EQ(lib->destination(), Library::Destination::connections);
    // Deferred deletions are sent by hand, because processing events in a wait may leave them
    // pending. A page that is only hidden is accepted as well.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return made.isNull() || !made->isVisible();
    }));
    // If the page was deleted, made.data() is null and this checks that another detail has taken
    // its place.
    EXPECT_NE(wall()->detail(), made.data());
}

TEST_F(Shell, TheBannerShowsOnEveryPageWhileAFilmIsPrepared)
{
    open();
    TransferStatus *status = banner(window);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisible());
    Film f;
    f.url = *Url::parse(QStringLiteral("pelluquark://") + QString(64, QLatin1Char('a')) + QStringLiteral("/Alpha.mkv"));
    QMedia m;
    m.fid = QStringLiteral("f1");
    m.size = 10;
    m.name = QStringLiteral("Alpha.mkv");
    m.share = QStringLiteral("abc");
    f.cloud = m;
    QDrive::shared().setPendingForTesting(f);
    QDrive::shared().setPreparingForTesting(true);
    // Checked right after each step with no settling, so the banner must be visible as soon as the
    // page changes.
    for (Library::Destination d :
         {Library::Destination::library, Library::Destination::connections, Library::Destination::cloud}) {
        lib->navigate(d);
        EXPECT_TRUE(status->isVisible()) << int(d);
    }
    settle(30);
    screenshotOf(window, QStringLiteral("drive-window-banner"));
    // No settling here either: stopping the wait must hide the banner at once.
    QDrive::shared().stopWaiting();
    EXPECT_FALSE(status->isVisible());
}
