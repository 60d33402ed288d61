/*
 * Exercises the places that keep a drive login and share pass codes, first on an in-memory secret
 * store and then on a real keyring daemon. QSessionStore and QPasscodes both write through a
 * secret store under a service and an item name, so tests can inspect the raw items or place a
 * foreign one beside them. PrivateKeyring has to be built before the system store is used, as it
 * sets the environment that leads there. Cookie harvesting is checked as a filter with a fixed
 * time, and QWebData with a replaced removal step that plays a folder refusing to go.
 */
#include "cloud/QBrowser.h"
#include "cloud/QPasscodes.h"
#include "cloud/QSessionStore.h"
#include "cloud/QWebData.h"
#include "cloud/CloudFakes.h"
#include "library/AppData.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

TEST(QSessionStore, StoresOneItemUpdatesItAndClearsIt)
{
    auto secrets = std::make_shared<MemorySecrets>();
    const QSessionStore s{QStringLiteral("svc"), secrets};
    EXPECT_FALSE(s.load());
    // Storing an empty login creates no item, so an empty string does not later load as a login.
    s.store(QString());
    EXPECT_TRUE(secrets->items.empty());
    s.store(QStringLiteral("a=1; __puus=x"));
    s.store(QStringLiteral("a=1; __puus=y"));
    ASSERT_EQ(secrets->items.size(), 1u);
    // A login lives under one fixed item name, which is why the second store replaces the first
    // and does not add to it.
    EXPECT_EQ(secrets->items.begin()->first, std::make_pair(QStringLiteral("svc"), QStringLiteral("current")));
    EXPECT_EQ(s.load(), QStringLiteral("a=1; __puus=y"));
    // The bytes are put in behind the store's back: 0xff does not occur in UTF-8, so decoding has
    // to fail.
    secrets->items.begin()->second = QByteArray("\xff\xfe", 2);
    EXPECT_FALSE(s.load()) << "data that is not UTF-8 reads as none";
    s.clear();
    EXPECT_FALSE(s.load());
}

TEST(QSessionStore, TestModeHasNoLiveStore)
{
    ASSERT_TRUE(testMode());
    EXPECT_FALSE(QSessionStore::live());
}

TEST(QPasscodes, KeepsOneCodePerShareAndClearsThemAll)
{
    MemorySecrets secrets;
    // An item of another service, there to prove that the clear below removes only the pass codes'
    // own items.
    secrets.items[{QStringLiteral("other.service"), QStringLiteral("x")}] = "keep";
    QPasscodes::remember(QLink::of("ShareA", "pass1"), secrets);
    QPasscodes::remember(QLink::of("ShareB", "pass2"), secrets);
    QPasscodes::remember(QLink::of("ShareA", ""), secrets);
    EXPECT_EQ(QPasscodes::read("ShareA", secrets), QStringLiteral("pass1")) << "an empty pass code keeps the stored one";
    EXPECT_EQ(QPasscodes::read("ShareB", secrets), QStringLiteral("pass2"));
    EXPECT_FALSE(QPasscodes::read("shareb", secrets)) << "share codes keep their case";
    // Items are named by the key of the code, never by the code itself.
    EXPECT_TRUE(secrets.item(QPasscodes::service, key("ShareA")));
    QPasscodes::remember(QLink::of("ShareA", "pass3"), secrets);
    EXPECT_EQ(QPasscodes::read("ShareA", secrets), QStringLiteral("pass3"));
    QPasscodes::clear(secrets);
    EXPECT_FALSE(QPasscodes::read("ShareA", secrets));
    EXPECT_FALSE(QPasscodes::read("ShareB", secrets));
    EXPECT_TRUE(secrets.item(QStringLiteral("other.service"), QStringLiteral("x"))) << "other services stay";
}

TEST(QBrowser, HarvestKeepsTheDrivesUnexpiredCookiesInOrder)
{
    const QHosts hosts{"pan.quark.cn", "drive-pc.quark.cn", "dl.quark.cn", "quark.cn", "uc.cn"};
    // A fixed time allows the limit to be tested exactly: the cookie expiring at this very moment
    // is left out, one a second earlier too, and one an hour later stays.
    const QDateTime now(QDate(2026, 1, 1), QTime(12, 0), QTimeZone::utc());
    const QVector<QWebCookie> cookies = {
        {"a", "1", ".quark.cn", std::nullopt},              // session cookie: taken
        {"old", "2", ".quark.cn", now.addSecs(-1)},           // expired: left out
        {"b", "3", "quark.cn", now.addSecs(3600)},
        {"web", "4", "pan.quark.cn", std::nullopt},           // the web site alone: not harvested
        {"c", "5", "dl.quark.cn", std::nullopt},
        {"d", "6", "drive-pc.quark.cn", std::nullopt},
        {"e", "7", ".dl.quark.cn", std::nullopt},
        {"f", "8", ".drive-pc.quark.cn", std::nullopt},       // not one of the five forms
        {"g", "9", "QUARK.CN", std::nullopt},                 // exact comparison
        {"h", "10", "evilquark.cn", std::nullopt},
        {"now", "11", "quark.cn", now},                       // expiring now is expired
        {"inj", "x\r\nHost: evil", "quark.cn", std::nullopt}, // would split the header
        {"in\nj", "y", "quark.cn", std::nullopt},
    };
    // The order is that of the input. "web" is missing although its host is in the list of hosts,
    // because the download and drive hosts would not be sent a cookie of the web site alone.
    EXPECT_EQ(QBrowser::harvest(cookies, hosts, now), QStringLiteral("a=1; b=3; c=5; d=6; e=7"));
    EXPECT_EQ(QBrowser::harvest({}, hosts, now), QString());
}

namespace {

// Starts a private D-Bus session bus and an unlocked keyring daemon on it for
// this process; stops both (and only those) when it goes.
class PrivateKeyring {
public:
    // Each early return leaves ready() false and this process's environment unchanged. The test
    // asserts ready() before it touches the store.
    PrivateKeyring()
    {
        const QString runtime = scratchDir() + "/runtime";
        QDir().mkpath(runtime);
        // A runtime directory is expected to be accessible to its owner only.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        bus_.setProgram("dbus-daemon");
        // Without forking, the bus stays a child of this process and the destructor can stop it.
        // It prints its address on standard output, where it is read as one line.
        bus_.setArguments({"--session", "--nofork", "--print-address=1"});
        bus_.start();
        if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(5000))
            return;
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("HOME", scratchDir());
        keyring_.setProcessEnvironment(env);
        keyring_.setProgram("gnome-keyring-daemon");
        keyring_.setArguments({"--foreground", "--unlock", "--components=secrets"});
        // The daemon's output is discarded, since nobody would read it here.
        keyring_.setStandardOutputFile(QProcess::nullDevice());
        keyring_.setStandardErrorFile(QProcess::nullDevice());
        keyring_.start();
        if (!keyring_.waitForStarted(5000))
            return;
        keyring_.write("test-password");
        keyring_.waitForBytesWritten(5000);
        // The daemon reads the password up to the end of its input, so the channel has to be
        // closed before it can unlock.
        keyring_.closeWriteChannel();
        // A started process does not yet own its bus name, so the bus is asked until it does: up
        // to 100 times with 50 ms between, about five seconds plus the time of the calls.
        for (int i = 0; i < 100 && !ready_; ++i) {
            QProcess ask;
            ask.setProcessEnvironment(env);
            ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            ask.waitForFinished(5000);
            ready_ = ask.readAllStandardOutput().contains("boolean true");
            if (!ready_)
                QThread::msleep(50);
        }
        // Until here only the child processes knew the private bus. This process joins it now,
        // before the first use of the secret store, which would otherwise go to the user's own
        // session.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    }
    ~PrivateKeyring()
    {
        // The keyring is stopped before the bus it is connected to. Each gets three seconds to end
        // by itself and is then killed, so no daemon outlives the test.
        for (QProcess *p : {&keyring_, &bus_})
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(3000);
                }
            }
    }
    bool ready() const { return ready_; }

private:
    QProcess bus_;
    QProcess keyring_;
    QString address_;
    bool ready_ = false;
};

} // namespace

TEST(QSecretStore, TheDesktopSecretStoreKeepsUpdatesAndDeletesItems)
{
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "no keyring daemon on a private bus";
    QSecretStore &store = *QSecretStore::system();

    const QSessionStore session{QStringLiteral("local.tarvplayer.test.session"), QSecretStore::system()};
    EXPECT_FALSE(session.load());
    session.store(QStringLiteral("a=1"));
    // The second store has to update the item in place, and the non-ASCII text shows that the
    // value survives the daemon as UTF-8.
    session.store(QStringLiteral("a=2; 名=值"));
    EXPECT_EQ(session.load(), QStringLiteral("a=2; 名=值"));

    QPasscodes::remember(QLink::of("S1", "p1"), store);
    QPasscodes::remember(QLink::of("S2", "p2"), store);
    EXPECT_EQ(QPasscodes::read("S1", store), QStringLiteral("p1"));
    EXPECT_EQ(QPasscodes::read("S2", store), QStringLiteral("p2"));

    // In test mode the pass-code store neither writes nor reads the real store.
    ASSERT_TRUE(testMode());
    // This overload picks the store itself, and in test mode that is none. "S3" is therefore not
    // written, and "S1" cannot be read below although it is present in the real store.
    QPasscodes::remember(QLink::of("S3", "p3"));
    EXPECT_FALSE(QPasscodes::read("S3", store));
    EXPECT_FALSE(QPasscodes::read("S1"));

    QPasscodes::clear(store);
    EXPECT_FALSE(QPasscodes::read("S1", store));
    EXPECT_FALSE(QPasscodes::read("S2", store));
    EXPECT_EQ(session.load(), QStringLiteral("a=2; 名=值")) << "clearing pass codes leaves the login";
    session.clear();
    EXPECT_FALSE(session.load());
}

// Logout's removal of the login page's data: a profile folder that stays (a
// cookie database the system will not let go, as `chattr +i` makes it) is a
// failure with a message, never a quiet success; one that an engine thread wrote
// into once more after a first removal is removed again and the clear succeeds.
TEST(QWebData, ClearFailsWhileTheProfileFolderStaysAndEmptiesTheMirrorEitherWay)
{
    // 1000 failing rounds are more than the clear will try, so the first row has to fail. In the
    // second row only the first removal leaves something behind.
    const struct {
        const char *name;
        int stubbornRounds; // removals that leave the cookie database behind
        bool fails;
    } cases[] = {
        {"a cookie database that cannot be removed", 1000, true},
        {"a write after the first removal", 1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so what the stubborn one leaves behind cannot affect the
        // next.
        const QString folder = scratchDir() + QStringLiteral("/WebData") + QString::number(++n);
        QWebData data(folder);
        ASSERT_TRUE(data.makeFolders());
        const QString cookies = writeFile(data.storagePath() + QStringLiteral("/Cookies"), "engine database");
        writeFile(data.storagePath() + QStringLiteral("/Local Storage/leveldb"), "site data");
        // The cookie is valid for another day, so its absence at the end is due to the clear and
        // not to its expiry.
        data.mirror().add({{QStringLiteral("__puus"), QStringLiteral("p"), QStringLiteral(".quark.cn"),
                            QDateTime::currentDateTimeUtc().addDays(1)},
                           QStringLiteral("/")});
        int rounds = 0;
        data.setRemovalForTesting(
            [&rounds, stubborn = c.stubbornRounds, cookies](const QString &profile) {
                // The count is compared before it grows. With stubborn = 1 the first call sees 0
                // and leaves the database, the second sees 1 and removes the whole folder.
                if (rounds++ >= stubborn) {
                    QDir(profile).removeRecursively();
                    return;
                }
                // Everything goes but the one file that will not.
                for (const QFileInfo &f : QDir(profile).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
                    if (f.isDir())
                        QDir(f.filePath()).removeRecursively();
                // The loop above may have removed the directory of the database, so it is made
                // again before the file is written back.
                QDir().mkpath(QFileInfo(cookies).path());
                writeFile(cookies, "engine database");
            },
            5);
        bool failed = false;
        QString message;
        try {
            finish(data.clear(), 20000);
        } catch (const OnlineError &e) {
            failed = true;
            message = e.message();
        }
        EXPECT_EQ(failed, c.fails);
        // The folder exists exactly when the clear failed, so a success cannot hide leftovers.
        EXPECT_EQ(QFileInfo::exists(data.profileFolder()), c.fails);
        if (c.fails) {
            EXPECT_EQ(message, QStringLiteral("无法清除网盘登录数据，请重试。"));
            EXPECT_GT(rounds, 1) << "the removal is tried again before it fails";
        }
        // A second QWebData on the same folder is asked, so this checks what is stored on disk and
        // not the first object's memory. It holds for the failing case too.
        EXPECT_TRUE(QWebData(folder).mirror().all().isEmpty()) << "the program's own copy of the login goes";
    }
}
