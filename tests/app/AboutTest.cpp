/*
 * Tests the About sheet against a fake update driver and a fake player: when its check button is
 * enabled, what its labels say, and how it closes. Rig wires a Library, an Updates object and a
 * parent window together and keeps a borrowed pointer to the driver, through which the first test
 * flips availability and counts user checks. Tests that depend on the info file call writeInfo
 * before opening the sheet, so that it reads their values.
 */
#include "app/About.h"

#include "app/Updates.h"
#include "library/Fakes.h"
#include "platform/Resources.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class FakeDriver final : public UpdateDriver {
public:
    bool can = false;
    int user = 0;
    void start() override {}
    bool canCheck() const override { return can; }
    void checkInBackground() override {}
    void checkByUser() override { ++user; }
    // Stores the value before emitting, so a slot that calls canCheck() already sees the new one.
    void setCan(bool value)
    {
        can = value;
        emit canCheckChanged(value);
    }
};

// Members are destroyed in reverse order: updates goes before lib, which its second callback
// reads.
struct Rig {
    Harness h;
    std::unique_ptr<Library> lib = h.make();
    FakeDriver *driver = nullptr;
    std::unique_ptr<Updates> updates;
    QWidget window;

    Rig()
    {
        updates = std::make_unique<Updates>(
            [this] {
                auto d = std::make_unique<FakeDriver>();
                driver = d.get();
                return d;
            },
            [this] { return lib->player() != nullptr; }, false);
        window.resize(800, 600);
        window.show();
    }
    // The sheet is a child of window but owned by the caller, who must destroy it before the Rig;
    // the tests do so by declaring it after the rig.
    std::unique_ptr<About> open()
    {
        auto about = std::make_unique<About>(*lib, *updates, &window);
        about->open();
        return about;
    }
};

QPushButton *button(QWidget *w, const QString &text)
{
    for (QPushButton *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QString labelText(QWidget *w, const char *name) { return w->findChild<QLabel *>(QString::fromLatin1(name))->text(); }

void writeInfo(const QString &json)
{
    const QString dir = scratchDir() + "/resources";
    writeFile(dir + "/Info.json", json.toUtf8());
    setResourcesDirForTesting(dir);
}

} // namespace

TEST(AboutSheet, TheCheckButtonFollowsTheFlagAndPlaybackAndChecksAfterClosing)
{
    Rig rig;
    rig.updates->start();
    ASSERT_NE(rig.driver, nullptr);
    auto about = rig.open();
    EXPECT_EQ(about->windowModality(), Qt::WindowModal);
    QPushButton *check = button(about.get(), QStringLiteral("检查更新…"));
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(labelText(about.get(), "updateStatus"), QStringLiteral("启动时检查更新，安装前会先询问你。"));

    rig.driver->setCan(true);
    ASSERT_TRUE(waitUntil([&] { return check->isEnabled(); }));
    EXPECT_EQ(labelText(about.get(), "updateStatus"), QStringLiteral("正在检查更新…"));

    // A player in the library disables the button at once, with its own status text, even though
    // the driver still allows checks; removing the player enables it again.
    rig.lib->setPlayer(std::make_shared<FakePlayer>(filmAt("/x.mkv")));
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(labelText(about.get(), "updateStatus"), QStringLiteral("返回片库后即可检查更新。"));
    rig.lib->setPlayer(nullptr);
    EXPECT_TRUE(check->isEnabled());

    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_FALSE(about->isVisible());
    EXPECT_EQ(rig.driver->user, 0); // not yet: on a later turn
    ASSERT_TRUE(waitUntil([&] { return rig.driver->user == 1; }));
}

TEST(AboutSheet, ReturnIsDoneAndTheVersionLineComesFromTheInfoFile)
{
    writeInfo(R"({"displayName":"Pellu 晴屿","version":"1.2.3","build":"20261219","website":"https://pellu.example.test/about"})");
    Rig rig;
    auto about = rig.open();
    EXPECT_EQ(labelText(about.get(), "version"), QStringLiteral("版本 1.2.3 (20261219)"));
    QPushButton *site = about->findChild<QPushButton *>(QStringLiteral("website"));
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->text(), QStringLiteral("pellu.example.test"));
    EXPECT_EQ(about->width(), 370);
    QSignalSpy finished(about.get(), &QDialog::finished);
    QTest::keyClick(about.get(), Qt::Key_Return);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(about->isVisible());
}

TEST(AboutSheet, MissingVersionsAndPictureFallBack)
{
    // The version is a number rather than a string here, and the build is absent: both come out
    // empty in the version line.
    writeInfo(R"({"version":7})");
    Rig rig;
    auto about = rig.open();
    EXPECT_EQ(labelText(about.get(), "version"), QStringLiteral("版本  ()"));
    EXPECT_EQ(about->findChild<QPushButton *>(QStringLiteral("website")), nullptr);
    auto *art = about->findChild<QLabel *>(QStringLiteral("artwork"));
    EXPECT_EQ(art->size(), QSize(112, 112));
    EXPECT_FALSE(art->pixmap().isNull());
    EXPECT_EQ(art->pixmap().deviceIndependentSize().toSize(), QSize(112, 112));
}
