// Staying awake: a fake screen saver and a fake logind on a session bus of the
// test's own (a dbus-daemon per test, each side on a connection of its own, so
// calls really cross the bus), answering at once, late or never.
#include "Fixtures.h"

#include "player/SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

using namespace fixtures;

namespace {

// org.freedesktop.ScreenSaver and org.freedesktop.login1.Manager in one object:
// `delayMs` < 0 never answers.
// A dbus-daemon of the test's own.
class PrivateBus {
public:
    // --nofork keeps the daemon a child of this process, so the destructor can stop it, and
    // --print-address=1 writes the bus address as one line to standard output. If no line arrives
    // within 5 s the address stays empty, which SetUp() checks.
    PrivateBus()
    {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (daemon_.waitForReadyRead(5000))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        daemon_.terminate();
        daemon_.waitForFinished(3000);
    }
    const QString &address() const { return address_; }
    // Qt keeps connections in a table for the whole process under this name. Asking again for a
    // name still in use returns the old connection, so each name has to be disconnected before the
    // next test connects to its own bus.
    QDBusConnection connect(const QString &name) { return QDBusConnection::connectToBus(address_, name); }

private:
    QProcess daemon_;
    QString address_;
};

// Serves both interfaces with one set of slots. The two Inhibit overloads are told apart by their
// arguments: two strings for the screen saver, which answers with a cookie, and four for logind,
// which answers with a descriptor.
class FakeInhibitors : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit FakeInhibitors(QDBusConnection bus) : bus_(std::move(bus))
    {
        // The objects are registered before the service names, so whoever sees a name on the bus
        // also finds its object. The chain stops at the first failure and leaves ok_ false.
        ok_ = bus_.isConnected()
              && bus_.registerObject("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", this,
                                     QDBusConnection::ExportAllSlots)
              && bus_.registerObject("/org/freedesktop/login1", "org.freedesktop.login1.Manager", this,
                                     QDBusConnection::ExportAllSlots)
              && bus_.registerService("org.freedesktop.ScreenSaver") && bus_.registerService("org.freedesktop.login1");
    }
    ~FakeInhibitors() override
    {
        for (int fd : readEnds)
            ::close(fd);
        bus_.unregisterService("org.freedesktop.ScreenSaver");
        bus_.unregisterService("org.freedesktop.login1");
        QDBusConnection::disconnectFromBus(bus_.name());
    }
    bool ok() const { return ok_; }

    int delayMs = 0;
    QStringList reasons, whats;
    QSet<uint> active; // cookies given and not yet returned
    QList<uint> returned;
    QList<int> readEnds; // logind's: the other end of each descriptor given out
    // Incremented before use, so the first cookie is 42.
    uint next = 41;

    // How many descriptors given out are still open on the holder's side.
    int openDescriptors() const
    {
        int open = 0;
        for (int fd : readEnds) {
            pollfd p{fd, POLLIN, 0};
            // Nothing is ever written to these pipes, so poll() returns 0 as long as some copy of
            // the write end is open, and reports a hang-up once the last one is closed. A copy
            // inside a reply not yet delivered counts as open too.
            if (::poll(&p, 1, 0) == 0)
                ++open; // no hang-up yet
        }
        return open;
    }

public slots:
    uint Inhibit(const QString &application, const QString &reason)
    {
        (void)application;
        reasons << reason;
        const uint cookie = ++next;
        later(message().createReply(cookie));
        // Counted when the request comes in, not when the answer goes out, so a cookie still on
        // its way is already in the set.
        active.insert(cookie);
        return 0;
    }
    void UnInhibit(uint cookie)
    {
        // A list and not a set, so a cookie handed back twice shows up as two entries.
        returned << cookie;
        active.remove(cookie);
    }
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        (void)who;
        (void)mode;
        whats << what + ":" + why;
        int ends[2];
        if (::pipe(ends) != 0)
            return {};
        readEnds << ends[0];
        // The original write end is closed right after this copy is made. If it stayed open here,
        // the read end would never see a hang-up and the descriptor would look held for good.
        QDBusUnixFileDescriptor fd(ends[1]); // duplicates
        ::close(ends[1]);
        later(message().createReply(QVariant::fromValue(fd)));
        return {};
    }

private:
    // Marks the call as answered later, so Qt does not send the slot's own return value. With a
    // negative delay nothing follows and the caller runs into its timeout. The connection is
    // copied because the call context ends with the slot, and the timer is tied to this object, so
    // it is dropped if the fake goes first.
    void later(const QDBusMessage &reply)
    {
        setDelayedReply(true);
        if (delayMs < 0)
            return;
        QDBusConnection bus = connection();
        QTimer::singleShot(delayMs, this, [bus, reply]() mutable { bus.send(reply); });
    }

    QDBusConnection bus_;
    bool ok_ = false;
};

class SleepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        fake = std::make_unique<FakeInhibitors>(bus.connect("fake-inhibitors"));
        ASSERT_TRUE(fake->ok());
        // logind lives on the system bus; here its fake shares the test's bus.
        const QDBusConnection ours = bus.connect("player");
        ASSERT_TRUE(ours.isConnected());
        SleepInhibitor::setBuses(ours, ours);
    }
    void TearDown() override
    {
        // The buses are static, so they are cleared for later inhibitors before the connection
        // they refer to is closed.
        SleepInhibitor::setBuses(std::nullopt, std::nullopt);
        QDBusConnection::disconnectFromBus("player");
    }
    // Declared before the fake, so it is destroyed after it and the daemon is still running while
    // the fake unregisters its names.
    PrivateBus bus;
    std::unique_ptr<FakeInhibitors> fake;
};

} // namespace

TEST_F(SleepTest, PlayingHoldsPausingAndStoppingRelease)
{
    auto p = player(film(mp4("long.mp4", 6)));
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    ASSERT_TRUE(waitFor([&] {
        return fake->active.size() == 1 && fake->openDescriptors() == 1 && p->sleepInhibitor().screenHeld()
               && p->sleepInhibitor().loginHeld();
    })) << "taken when the film starts";
    EXPECT_EQ(fake->reasons, QStringList{"影片播放"});
    EXPECT_EQ(fake->whats, QStringList{"idle:影片播放"});

    const uint first = *fake->active.begin();
    p->toggle();
    ASSERT_TRUE(waitFor([&] { return fake->active.isEmpty() && fake->openDescriptors() == 0; }))
        << "pausing releases both";
    EXPECT_EQ(fake->returned, QList<uint>{first});

    p->toggle();
    ASSERT_TRUE(waitFor([&] { return fake->active.size() == 1 && fake->openDescriptors() == 1; }))
        << "resuming takes new ones";
    EXPECT_EQ(fake->reasons.size(), 2);
    p->shutdown();
    EXPECT_TRUE(waitFor([&] { return fake->active.isEmpty() && fake->openDescriptors() == 0; }))
        << "released at shutdown";
    EXPECT_TRUE(fixtures::joined());
}

// A pause that comes before the answers: they are released as they arrive.
TEST_F(SleepTest, AnAnswerAfterTheReleaseIsReleased)
{
    fake->delayMs = 1200;
    SleepInhibitor sleep(QStringLiteral("影片播放"));
    QElapsedTimer clock;
    clock.start();
    sleep.hold();
    sleep.release();
    EXPECT_LT(clock.elapsed(), 800) << "asking never waits for the answer";
    // The two answers come in either order: wait for both releases.
    ASSERT_TRUE(waitFor([&] { return fake->returned.size() == 1 && fake->openDescriptors() == 0; }))
        << fake->returned.size() << " returned, " << fake->openDescriptors() << " descriptors";
    EXPECT_TRUE(fake->active.isEmpty());
    EXPECT_FALSE(sleep.screenHeld());
    EXPECT_FALSE(sleep.loginHeld());

    // Hold, release, hold again before the first answer: one of each is kept.
    sleep.hold();
    sleep.release();
    sleep.hold();
    ASSERT_TRUE(waitFor([&] { return sleep.screenHeld() && sleep.loginHeld(); }));
    EXPECT_TRUE(waitFor([&] { return fake->active.size() == 1 && fake->openDescriptors() == 1; }))
        << fake->active.size() << " held, " << fake->openDescriptors() << " descriptors";
    settle(100);
    EXPECT_EQ(fake->active.size(), 1) << "and no more";
    EXPECT_EQ(fake->openDescriptors(), 1);
}

TEST_F(SleepTest, ASilentServiceStallsNothing)
{
    fake->delayMs = -1;
    // A call that waited for the silent service would hold the main thread for
    // the whole time-out: the longest pause between two turns of a 20 ms timer
    // tells, where the total time would only tell how busy the machine is.
    auto p = player(film(mp4()));
    QElapsedTimer sinceTurn;
    qint64 longest = 0;
    QTimer turns;
    turns.setInterval(20);
    QObject::connect(&turns, &QTimer::timeout, [&] { longest = std::max(longest, sinceTurn.restart()); });
    turns.start();
    sinceTurn.start();
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    for (int i = 0; i < 4; ++i) {
        p->toggle();
        longest = std::max(longest, sinceTurn.elapsed());
    }
    turns.stop();
    EXPECT_LT(longest, SleepInhibitor::timeoutMs);
    EXPECT_FALSE(p->sleepInhibitor().screenHeld());
    p->shutdown();
    // The unanswered calls time out and leave nothing behind.
    settle(SleepInhibitor::timeoutMs + 200);
    EXPECT_TRUE(fixtures::joined());
}

TEST(Sleep, NoBusAtAll)
{
    SleepInhibitor::setBuses(QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "none"),
                             QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "none2"));
    auto p = player(film(mp4()));
    ASSERT_TRUE(p);
    p->begin();
    ASSERT_TRUE(waitFor([&] { p->update(); return p->loaded(); }));
    EXPECT_TRUE(p->activity()) << "wanted, though nothing can grant it";
    p->toggle();
    EXPECT_FALSE(p->activity());
    p->toggle();
    p->shutdown();
    EXPECT_FALSE(p->sleepInhibitor().screenHeld());
    EXPECT_FALSE(p->sleepInhibitor().loginHeld());
    SleepInhibitor::setBuses(std::nullopt, std::nullopt);
    EXPECT_TRUE(fixtures::joined());
}

#include "SleepInhibitorTest.moc"
