// Device volume: the choice between a device's volume controls and the write
// rules against a fake backend, then the sound server's own sinks through a
// private PulseAudio daemon (its null sinks can be changed without touching the
// server other tests share).
#include "Fixtures.h"

#include "player/DeviceVolume.h"
#include "player/PulseOutput.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

using namespace fixtures;

namespace {

// One volume control of a fake device.
struct Control {
    std::optional<float> value; // none: present but unreadable
    std::optional<bool> settable = true; // none: the settable query fails
};

// An empty optional means the device lacks that control altogether, while a Control with an empty
// value exists but cannot be read. has() tells the two apart and readFloat() does not.
struct FakeDevice {
    std::optional<Control> main, scalar;
    std::optional<Control> mute; // value 0 / 1
};

// Keeps devices in memory and logs the writes it accepts. An accepted write also changes the
// stored value, so a later DeviceVolume::read sees its effect as it would on real hardware.
class FakeBackend final : public VolumeBackend {
public:
    // Tests change this to move the default output to another device. 0 stands for no output.
    uint32_t current = 7;
    std::map<uint32_t, FakeDevice> devices;
    struct Write {
        uint32_t device, control;
        double value;
        // Compares value exactly, with no tolerance, so expected writes must carry the same
        // rounding as the code, such as 0.55f rather than 0.55.
        friend bool operator==(const Write &, const Write &) = default;
    };
    // Accepted writes in call order. A write that writeFloat() refuses leaves no entry.
    std::vector<Write> writes;

    // Returns null for an unknown device or control id, otherwise a pointer to the optional, which
    // may itself be empty. Callers have to check both layers. The pointer goes into the map, so
    // writeFloat() can change the device in place.
    std::optional<Control> *find(uint32_t device, uint32_t control)
    {
        auto it = devices.find(device);
        if (it == devices.end())
            return nullptr;
        if (control == VolumeControl::main)
            return &it->second.main;
        if (control == VolumeControl::scalar)
            return &it->second.scalar;
        if (control == VolumeControl::mute)
            return &it->second.mute;
        return nullptr;
    }
    uint32_t defaultDevice() override { return current; }
    bool has(uint32_t d, uint32_t c) override
    {
        auto *control = find(d, c);
        return control && control->has_value();
    }
    std::optional<float> readFloat(uint32_t d, uint32_t c) override
    {
        auto *control = find(d, c);
        return control && *control ? (*control)->value : std::nullopt;
    }
    // Goes through the float stored for the control, so a mute of 1.0f reads as 1 and an
    // unreadable one stays empty.
    std::optional<uint32_t> readValue(uint32_t d, uint32_t c) override
    {
        const auto v = readFloat(d, c);
        return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
    }
    std::optional<bool> settable(uint32_t d, uint32_t c) override
    {
        auto *control = find(d, c);
        return control && *control ? (*control)->settable : std::nullopt;
    }
    bool writeFloat(uint32_t d, uint32_t c, float value) override
    {
        auto *control = find(d, c);
        // A settable query that fails is treated like a plain no, and the refusal comes before
        // anything is logged or stored.
        if (!control || !*control || !(*control)->settable.value_or(false))
            return false;
        writes.push_back({d, c, value});
        (*control)->value = value;
        return true;
    }
    // Mute writes share the log with level writes, which lets a test check the order of the two.
    bool writeValue(uint32_t d, uint32_t c, uint32_t value) override { return writeFloat(d, c, float(value)); }
};

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(DeviceVolume, ChoosesTheVolumeControl)
{
    // An empty gain means no control is chosen, and level is in percent although the controls hold
    // fractions.
    struct Case {
        const char *what;
        FakeDevice device;
        std::optional<uint32_t> gain;
        std::optional<double> level;
        bool writable;
    };
    // The main control wins when it is readable and settable. A readable scalar replaces a main
    // that is read-only, unreadable or not finite, even if the scalar's own settable query fails,
    // as in the 0.4 cases. A read-only main is still used for display when the scalar is absent or
    // unreadable.
    const Case cases[] = {
        {"main volume, settable", {Control{0.5f}, Control{0.9f}, {}}, VolumeControl::main, 50, true},
        {"only the scalar", {{}, Control{0.25f}, {}}, VolumeControl::scalar, 25, true},
        {"read-only main, writable scalar", {Control{0.5f, false}, Control{0.3f}, {}}, VolumeControl::scalar, 30, true},
        {"read-only main, no scalar", {Control{0.5f, false}, {}, {}}, VolumeControl::main, 50, false},
        {"read-only main, unreadable scalar", {Control{0.5f, false}, Control{std::nullopt}, {}}, VolumeControl::main, 50, false},
        {"main not finite", {Control{notANumber}, Control{0.4f, std::nullopt}, {}}, VolumeControl::scalar, 40, false},
        {"main unreadable, settable query fails", {Control{std::nullopt}, Control{0.4f, std::nullopt}, {}}, VolumeControl::scalar, 40, false},
        {"neither", {{}, {}, {}}, std::nullopt, std::nullopt, false},
        {"above normal reads as 100", {Control{1.5f}, {}, {}}, VolumeControl::main, 100, true},
        {"below zero reads as 0", {Control{-0.2f}, {}, {}}, VolumeControl::main, 0, true},
    };
    for (const Case &c : cases) {
        FakeBackend backend;
        backend.devices[7] = c.device;
        const DeviceVolume v = DeviceVolume::read(backend);
        EXPECT_EQ(v.id, 7u) << c.what;
        EXPECT_EQ(v.gain, c.gain) << c.what;
        // Stops the test on a mismatch, because the next check dereferences both levels.
        ASSERT_EQ(v.level.has_value(), c.level.has_value()) << c.what;
        if (c.level) {
            // The fractions are floats, so 0.3f times 100 is not exactly 30.
            EXPECT_NEAR(*v.level, *c.level, 1e-4) << c.what;
        }
        EXPECT_EQ(v.writable, c.writable) << c.what;
    }
}

TEST(DeviceVolume, MuteAndNoDevice)
{
    FakeBackend backend;
    backend.devices[7] = {Control{0.5f}, {}, Control{1}};
    DeviceVolume v = DeviceVolume::read(backend);
    EXPECT_TRUE(v.muted);
    EXPECT_TRUE(v.canMute);

    // Replaces the whole control: the mute now reads as 0, but whether it can be set is unknown.
    backend.devices[7].mute = Control{0, std::nullopt};
    v = DeviceVolume::read(backend);
    EXPECT_FALSE(v.muted);
    EXPECT_FALSE(v.canMute) << "a failing settable query counts as no";

    // Device 7 stays in the map, so the empty result comes from the default id alone.
    backend.current = 0;
    EXPECT_EQ(DeviceVolume::read(backend), DeviceVolume()) << "no output at all";
    DeviceVolume().setLevel(50, backend);
    DeviceVolume().toggleMute(backend);
    EXPECT_TRUE(backend.writes.empty());
}

TEST(DeviceVolume, WritesLimitedLevelsAndUnmutesOnRaising)
{
    using W = FakeBackend::Write;
    FakeBackend backend;
    backend.devices[7] = {Control{0.5f}, {}, Control{1}};
    DeviceVolume v = DeviceVolume::read(backend);

    // The snapshot was taken while muted. 150 is limited to 100 and written as 1.0, and the unmute
    // follows the level write.
    v.setLevel(150, backend);
    EXPECT_EQ(backend.writes, (std::vector<W>{{7, VolumeControl::main, 1.0}, {7, VolumeControl::mute, 0}}))
        << "150 writes 1.0; raising a muted device unmutes it";

    backend.writes.clear();
    // The previous call cleared the fake's mute, so it is set again and a new snapshot taken
    // before testing the low levels.
    backend.devices[7].mute->value = 1;
    v = DeviceVolume::read(backend);
    // -5 is limited to 0, so both calls log the same write. The second is not dropped for being a
    // repeat.
    v.setLevel(-5, backend);
    v.setLevel(0, backend);
    EXPECT_EQ(backend.writes, (std::vector<W>{{7, VolumeControl::main, 0.0}, {7, VolumeControl::main, 0.0}}))
        << "0 and below leave the mute alone";

    backend.writes.clear();
    // NaN cannot be limited to a range, so the call has to do nothing at all, including leaving
    // the mute as it is.
    v.setLevel(std::nan(""), backend);
    EXPECT_TRUE(backend.writes.empty());

    // The device is still muted here because neither the zero levels nor NaN touched it, so the
    // toggle writes 0.
    v.toggleMute(backend);
    EXPECT_EQ(backend.writes, (std::vector<W>{{7, VolumeControl::mute, 0}}));
}

// An increase on a device already at or above the level asked for keeps the
// level (a sink past 100 %) and still unmutes; a decrease or a level of 0 never unmutes.
TEST(DeviceVolume, AnIncreaseKeepsAHigherLevelAndUnmutes)
{
    using W = FakeBackend::Write;
    // now is a fraction as the device stores it, while level is the percentage asked for.
    struct Case {
        const char *what;
        float now;
        bool muted;
        double level;
        std::vector<W> writes;
    };
    // At 1.5 a request for 105 would lower the sink from 150 %, so only the mute is written. At
    // 0.5 a request for 55 is a real increase and writes 0.55 before unmuting.
    const Case cases[] = {
        {"muted past 100 %", 1.5f, true, 105, {{7, VolumeControl::mute, 0}}},
        {"muted at 100 %", 1.0f, true, 100, {{7, VolumeControl::mute, 0}}},
        {"muted below the level", 0.5f, true, 55, {{7, VolumeControl::main, 0.55f}, {7, VolumeControl::mute, 0}}},
        {"not muted past 100 %", 1.5f, false, 105, {}},
        {"muted, raise to 0", 0.0f, true, 0, {}},
    };
    for (const Case &c : cases) {
        FakeBackend backend;
        backend.devices[7] = {Control{c.now}, {}, Control{c.muted ? 1.0f : 0.0f}};
        const DeviceVolume v = DeviceVolume::read(backend);
        // The last argument marks the request as an increase, which makes setLevel keep a level
        // that is already higher.
        v.setLevel(c.level, backend, true);
        EXPECT_EQ(backend.writes, c.writes) << c.what;
        // Without a level write the device must still hold its starting value. The empty() test
        // comes first so that writes[0] is read only when there is one.
        EXPECT_EQ(*backend.devices[7].main->value, c.writes.empty() || c.writes[0].control == VolumeControl::mute
                                                       ? c.now
                                                       : float(c.level / 100))
            << c.what;
    }
}

TEST(DeviceVolume, RefusesWritesAfterTheDefaultChanged)
{
    FakeBackend backend;
    backend.devices[7] = {Control{0.5f}, {}, Control{0}};
    backend.devices[9] = {Control{0.8f}, {}, Control{0}};
    // This snapshot keeps id 7. Both devices have settable controls that the fake would accept
    // writes to, so the empty log shows that setLevel and toggleMute turn the stale snapshot away
    // themselves.
    const DeviceVolume old = DeviceVolume::read(backend);
    backend.current = 9;
    old.setLevel(20, backend);
    old.toggleMute(backend);
    EXPECT_TRUE(backend.writes.empty());
    const DeviceVolume now = DeviceVolume::read(backend);
    EXPECT_EQ(now.id, 9u);
    EXPECT_NEAR(*now.level, 80, 1e-4);
}

TEST(DeviceVolume, ReadOnlyVolumeIsNeverWritten)
{
    FakeBackend backend;
    backend.devices[7] = {Control{0.5f, false}, {}, Control{0, false}};
    const DeviceVolume v = DeviceVolume::read(backend);
    v.setLevel(80, backend);
    v.toggleMute(backend);
    EXPECT_TRUE(backend.writes.empty());
}

// The player's operations: Up on a sink above 100 % leaves it there, Down lowers
// from what the slider shows, the slider sets what it is dragged to.
TEST(DeviceVolume, PlayerStepsNeverLowerOnAnIncrease)
{
    FakeBackend backend;
    backend.devices[7] = {Control{1.5f}, {}, Control{0}};
    // Installed before the player is created, so its first snapshot already comes from the fake.
    // The pointer refers to a local object and is therefore reset before the test ends.
    Playback::setVolumeBackend(&backend);
    auto p = player(film(mp4()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->device().level, 100.0);

    // Hides the bars first, so that the check below proves adjust() brought them back.
    p->setControls(false);
    p->adjust(5);
    EXPECT_TRUE(backend.writes.empty()) << "Up on 150 % keeps 150 %";
    EXPECT_TRUE(p->controls()) << "a step shows the bars";

    int changes = 0;
    // Connected after the first step, so the count covers only what follows.
    QObject::connect(p.get(), &Playback::deviceChanged, [&] { ++changes; });
    // The step starts from the 100 shown, not the 150 stored: 100 - 5 gives 95, and the sink goes
    // from 1.5 to 0.95.
    p->adjust(-5);
    ASSERT_EQ(backend.writes.size(), 1u);
    EXPECT_FLOAT_EQ(float(backend.writes[0].value), 0.95f);
    EXPECT_NEAR(*p->device().level, 95, 1e-3);
    EXPECT_EQ(changes, 1);

    // Both calls reach the device, taking the log from 1 to 3 entries, but only the first changes
    // the snapshot from 95 to 100.
    p->setVolume(100);
    p->setVolume(100);
    EXPECT_EQ(backend.writes.size(), 3u);
    EXPECT_EQ(changes, 2) << "an unchanged snapshot is not announced";

    p->mute();
    EXPECT_TRUE(p->device().muted);
    backend.writes.clear();
    p->adjust(5);
    EXPECT_FALSE(p->device().muted) << "Up at 100 % still unmutes";
    EXPECT_EQ(backend.writes, (std::vector<FakeBackend::Write>{{7, VolumeControl::mute, 0}}))
        << "and writes no level";
    EXPECT_NEAR(*p->device().level, 100, 1e-3);

    // The default id is still 7, but that device now has no controls, so the refreshed level is
    // empty.
    backend.devices.clear();
    p->refreshVolume();
    EXPECT_FALSE(p->device().level);
    backend.writes.clear();
    p->adjust(5);
    EXPECT_TRUE(backend.writes.empty()) << "no readable volume: nothing to adjust";
    p->shutdown();
    Playback::setVolumeBackend(nullptr);
    EXPECT_TRUE(fixtures::joined());
}

namespace {

// A PulseAudio daemon of the test's own with two null sinks, "one" the default.
class PrivatePulse {
public:
    PrivatePulse()
    {
        // The socket lives in the temporary directory, so each instance has an address of its own.
        socket_ = dir_.path() + "/native";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_RUNTIME_PATH", dir_.path());
        env.insert("PULSE_STATE_PATH", dir_.path());
        env.insert("HOME", dir_.path());
        // No session bus (nor one found through the display): its bus name would
        // clash with another test's daemon.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        env.remove("DISPLAY");
        daemon_.setProcessEnvironment(env);
        // Merges the error stream into the output so that log() can show why a start failed.
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        // Running in the foreground keeps the daemon a direct child that terminate() can reach.
        // Without the idle limit it stays up between clients, and -n skips the default startup
        // script, so just the modules listed here are loaded.
        daemon_.start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                     "--disable-shm", "--load=module-native-protocol-unix socket=" + socket_,
                                     "--load=module-null-sink sink_name=one sink_properties=device.description=One",
                                     "--load=module-null-sink sink_name=two sink_properties=device.description=Two"});
        // start() returns before the socket accepts clients, so this polls until the server
        // answers with a default sink.
        ready_ = waitFor([&] { return pactl({"info"}).contains("Default Sink"); });
        if (ready_)
            pactl({"set-default-sink", "one"});
        // Clients in this process find the daemon through this variable, so a PulseOutput has to
        // be created after the PrivatePulse. pactl() names the server itself and does not depend
        // on it.
        saved_ = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server().toUtf8());
    }
    ~PrivatePulse()
    {
        // A null array means the variable was not set before, which differs from set but empty.
        if (saved_.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", saved_);
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000))
            daemon_.kill();
        // Collects the process after a kill as well, before the members are destroyed.
        daemon_.waitForFinished(3000);
    }
    bool ready() const { return ready_; }
    // Takes the output out of the buffer, so a second call returns only what arrived since.
    QString log() { return QString::fromUtf8(daemon_.readAll()); }
    QString server() const { return "unix:" + socket_; }
    // Blocks until the command ends, for at most five seconds after it starts. A command that
    // fails typically yields an empty string, since its error text is not returned.
    QString pactl(const QStringList &args)
    {
        QProcess p;
        p.start("pactl", QStringList{"-s", server()} + args);
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // Per-channel volumes of a sink in percent.
    QVector<int> volumes(const QString &sink)
    {
        // Reads the percentages from the first output line, one per channel, so a sink at 30 % and
        // 60 % gives {30, 60}. No output gives an empty list.
        QVector<int> out;
        static const QRegularExpression percent(QStringLiteral("(\\d+)%"));
        auto it = percent.globalMatch(pactl({"get-sink-volume", sink}).section('\n', 0, 0));
        while (it.hasNext())
            out.append(it.next().captured(1).toInt());
        return out;
    }
    bool muted(const QString &sink) { return pactl({"get-sink-mute", sink}).endsWith("yes"); }

private:
    // Declared first and so destroyed last, which keeps the directory in place until the daemon
    // object is gone.
    QTemporaryDir dir_;
    QString socket_;
    QProcess daemon_;
    bool ready_ = false;
    QByteArray saved_;
};

} // namespace

TEST(PulseVolume, FollowsTheServerAndKeepsTheBalance)
{
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start: " << pulse.log().toStdString();
    pulse.pactl({"set-sink-volume", "one", "30%", "60%"});
    PulseOutput output;
    const Output out = output.current();
    EXPECT_EQ(out.name, "One");
    EXPECT_GT(out.id, 0u) << "index + 1: never the 'none' id";

    // The volume set through pactl reaches output asynchronously, hence the wait. With channels at
    // 30 and 60 the level reported is the louder one.
    ASSERT_TRUE(waitFor([&] { auto v = DeviceVolume::read(output); return v.level && std::lround(*v.level) == 60; }));
    DeviceVolume v = DeviceVolume::read(output);
    EXPECT_EQ(v.gain, VolumeControl::main);
    EXPECT_TRUE(v.writable);
    EXPECT_TRUE(v.canMute);
    EXPECT_FALSE(v.muted);

    v.setLevel(90, output);
    // Going from 60 to 90 multiplies each channel by 1.5, so 30 becomes 45.
    EXPECT_EQ(pulse.volumes("one"), (QVector<int>{45, 90})) << "all channels scaled, the balance kept";
    EXPECT_NEAR(*DeviceVolume::read(output).level, 90, 0.5) << "a read right after a write sees it";

    // A change made outside the program arrives through the subscription.
    pulse.pactl({"set-sink-volume", "one", "20%"});
    pulse.pactl({"set-sink-mute", "one", "1"});
    // Volume and mute are changed by separate commands, so the wait is for both to have arrived.
    ASSERT_TRUE(waitFor([&] { auto d = DeviceVolume::read(output); return d.muted && std::lround(*d.level) == 20; }));

    // Raising a muted sink unmutes it; setting 0 leaves the mute alone.
    DeviceVolume::read(output).setLevel(0, output);
    EXPECT_TRUE(pulse.muted("one"));
    DeviceVolume::read(output).setLevel(50, output);
    EXPECT_FALSE(pulse.muted("one"));
    // The channels have been equal since the 20 % command, which set them both, so they stay equal
    // here.
    EXPECT_EQ(pulse.volumes("one"), (QVector<int>{50, 50}));
    DeviceVolume::read(output).toggleMute(output);
    EXPECT_TRUE(pulse.muted("one"));
}

TEST(PulseVolume, AWriteAfterTheDefaultChangedIsRefused)
{
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log().toStdString();
    pulse.pactl({"set-sink-volume", "one", "40%"});
    pulse.pactl({"set-sink-volume", "two", "70%"});
    PulseOutput output;
    ASSERT_TRUE(waitFor([&] { auto v = DeviceVolume::read(output); return v.level && std::lround(*v.level) == 40; }));
    const DeviceVolume old = DeviceVolume::read(output);

    pulse.pactl({"set-default-sink", "two"});
    // The old snapshot only becomes stale for output once it has learned of the new default, so
    // the writes below must wait for that.
    ASSERT_TRUE(waitFor([&] { return output.current().name == "Two"; }));
    old.setLevel(10, output);
    old.toggleMute(output);
    // Asks the daemon itself about both sinks: the refused writes must neither reach the old
    // default nor be redirected to the new one.
    EXPECT_EQ(pulse.volumes("one"), (QVector<int>{40, 40}));
    EXPECT_EQ(pulse.volumes("two"), (QVector<int>{70, 70}));
    EXPECT_FALSE(pulse.muted("one"));
    EXPECT_FALSE(pulse.muted("two"));

    const DeviceVolume now = DeviceVolume::read(output);
    EXPECT_NE(now.id, old.id);
    EXPECT_EQ(now.id, output.current().id);
    EXPECT_NEAR(*now.level, 70, 0.5);
}

// A server that dies leaves the last reads at "no device" without waiting.
TEST(PulseVolume, AServerThatGoesAwayReadsAsNoDevice)
{
    // Held by pointer so that the daemon can be stopped while output is still alive.
    auto pulse = std::make_unique<PrivatePulse>();
    ASSERT_TRUE(pulse->ready()) << pulse->log().toStdString();
    PulseOutput output;
    // Confirms a device was present first, since otherwise the wait for an empty Output would
    // prove nothing.
    ASSERT_NE(output.current().id, 0u);
    pulse.reset();
    ASSERT_TRUE(waitFor([&] { return output.current() == Output(); }));
    QElapsedTimer clock;
    clock.start();
    // Twenty reads within 200 ms leave under 10 ms for each on average, so even a short wait per
    // read would show.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(DeviceVolume::read(output), DeviceVolume());
    EXPECT_LT(clock.elapsed(), 200) << "reads never wait for a server";
}
