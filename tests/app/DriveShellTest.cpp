// The drive screens in the library window: the cloud page as the wall's detail
// pane, made on entering and gone on leaving, and the banner in the bottom inset
// on every page.
#include "ShellFixture.h"

#include "app/QuarkPanel.h"
#include "app/TransferStatus.h"
#include "drive/QDrive.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>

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

// Whether the window opens on the cloud page or comes to it, the keyboard is on
// the page, and the sidebar's list marks none of its rows: a focused list would
// make its first row (首页) current, which reads as the page shown.
TEST_F(Shell, TheCloudPageHoldsTheFocusAndTheSidebarMarksNoRow)
{
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "the window opens on it" : "the window comes to it");
        if (atStart) {
            QDrive::shared().setModeForTesting(QMode::drive);
            beforeWindow = [this] { lib->navigate(Library::Destination::cloud); };
            open();
        } else {
            lib->navigate(Library::Destination::library);
            window->findChild<QListWidget *>(QStringLiteral("pages"))->setFocus();
            QDrive::shared().setModeForTesting(QMode::share);
            lib->navigate(Library::Destination::cloud);
        }
        auto *panel = qobject_cast<QuarkPanel *>(wall()->detail());
        ASSERT_NE(panel, nullptr);
        settle(30);
        auto *pages = window->findChild<QListWidget *>(QStringLiteral("pages"));
        ASSERT_NE(pages, nullptr);
        QWidget *focused = QApplication::focusWidget();
        EXPECT_TRUE(focused && (focused == panel || panel->isAncestorOf(focused)))
            << (focused ? focused->metaObject()->className() : "nothing");
        EXPECT_EQ(pages->currentItem(), nullptr);
        if (!atStart) {
            EXPECT_EQ(focused, panel->findChild<QLineEdit *>(QStringLiteral("link"))) << "the share tab starts at its link";
        }
        screenshotOf(window, atStart ? QStringLiteral("drive-window-drive-focus") : QStringLiteral("drive-window-share-focus"));
    }

    // The placeholder's button goes from the screen with the keyboard on it; the
    // keyboard stays on the page.
    QDrive::shared().setModeForTesting(QMode::login);
    auto *panel = qobject_cast<QuarkPanel *>(wall()->detail());
    ASSERT_NE(panel, nullptr);
    QAbstractButton *start = titled(panel, QStringLiteral("扫码或手机号登录"));
    ASSERT_NE(start, nullptr);
    start->setFocus();
    ASSERT_TRUE(start->hasFocus());
    start->click();
    settle(30);
    ASSERT_NE(panel->login(), nullptr);
    QWidget *focused = QApplication::focusWidget();
    EXPECT_TRUE(focused && (focused == panel || panel->isAncestorOf(focused)))
        << (focused ? focused->metaObject()->className() : "nothing");
    EXPECT_EQ(window->findChild<QListWidget *>(QStringLiteral("pages"))->currentItem(), nullptr);
}
