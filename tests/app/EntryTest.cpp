// The program's entry: the splash's timing and what happens to input during it,
// the replay of a kept key, the images falling back to the play symbol, and a
// second start handing its file over without touching the library.
#include "ShellFixture.h"

#include "app/Brand.h"
#include "app/PelluMain.h"
#include "app/SingleInstance.h"
#include "app/Tarv.h"
#include "app/Welcome.h"
#include "platform/Resources.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// Counts the presses of one button that reach a widget.
class PressCounter final : public QObject {
public:
    explicit PressCounter(Qt::MouseButton button) : button_(button) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == button_)
            ++count;
        if (event->type() == QEvent::Wheel)
            ++wheels;
        return false;
    }
    int count = 0, wheels = 0;

private:
    Qt::MouseButton button_;
};

// Runs the splash with `during` sent to it after `afterMs`; reports how long it
// showed after it was exposed.
SplashEnd runSplash(const std::function<void(Splash &)> &during, int afterMs, qint64 *shownMs, int ms = 1200)
{
    Splash splash;
    QTimer::singleShot(afterMs, [&] { during(splash); });
    QElapsedTimer clock;
    clock.start();
    const SplashEnd end = splash.run(ms);
    *shownMs = QDateTime::currentMSecsSinceEpoch() - splash.shownAt();
    return end;
}

} // namespace

TEST(Splash, EndsOnItsOwnAfterItsTime)
{
    qint64 shown = 0;
    const SplashEnd end = runSplash([](Splash &) {}, 0, &shown);
    EXPECT_EQ(end.why, SplashEnd::Why::time);
    EXPECT_FALSE(end.key);
    EXPECT_GE(shown, 1190);
    EXPECT_LT(shown, 4000);
}

TEST(Splash, InputDuringTheSplash)
{
    struct Case {
        const char *name;
        std::function<void(Splash &)> send;
        SplashEnd::Why why;
        bool kept;
    };
    const QVector<Case> cases{
        {"escape", [](Splash &s) { QTest::keyClick(s.window(), Qt::Key_Escape); }, SplashEnd::Why::escape, false},
        {"key", [](Splash &s) { QTest::keyClick(s.window(), Qt::Key_K, Qt::ControlModifier); }, SplashEnd::Why::key, true},
        {"left click", [](Splash &s) { QTest::mouseClick(s.welcome(), Qt::LeftButton, {}, QPoint(200, 200)); },
         SplashEnd::Why::click, false},
    };
    // A long splash, so a loaded machine cannot let the time end it first.
    for (const Case &c : cases) {
        qint64 shown = 0;
        const SplashEnd end = runSplash(c.send, 150, &shown, 8000);
        EXPECT_EQ(end.why, c.why) << c.name;
        EXPECT_EQ(end.key.has_value(), c.kept) << c.name;
        EXPECT_LT(shown, 6000) << c.name << " ends the splash early";
    }
    qint64 shown = 0;
    const SplashEnd end = runSplash([](Splash &s) { QTest::keyClick(s.window(), Qt::Key_K, Qt::ControlModifier); }, 50,
                                    &shown, 8000);
    ASSERT_TRUE(end.key);
    EXPECT_EQ(end.key->key, Qt::Key_K);
    EXPECT_EQ(end.key->modifiers, Qt::ControlModifier);
}

TEST(Splash, RightClicksScrollsAndMovesNeitherEndItNorAreLost)
{
    PressCounter counter(Qt::RightButton);
    qint64 shown = 0;
    const SplashEnd end = runSplash(
        [&](Splash &s) {
            s.welcome()->installEventFilter(&counter);
            QTest::mouseClick(s.welcome(), Qt::RightButton, {}, QPoint(100, 100));
            QTest::mouseMove(s.welcome(), QPoint(150, 150));
            QWheelEvent wheel(QPointF(120, 120), s.welcome()->mapToGlobal(QPointF(120, 120)), {}, QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(s.welcome(), &wheel);
        },
        150, &shown, 2500);
    EXPECT_EQ(end.why, SplashEnd::Why::time);
    EXPECT_GE(shown, 2490);
    EXPECT_EQ(counter.count, 1) << "the right click reached its window";
    EXPECT_EQ(counter.wheels, 1) << "the scroll reached its window";
}

TEST(Splash, MissingImagesShowThePlaySymbolAndTheTexts)
{
    const QString empty = scratchDir() + "/no-resources";
    QDir().mkpath(empty);
    setResourcesDirForTesting(empty);
    Welcome bare;
    EXPECT_FALSE(bare.ridgeFound());
    EXPECT_FALSE(bare.taglineFound());
    bool found = true;
    EXPECT_FALSE(Welcome::artwork(QStringLiteral("Tagline"), &found).isNull()) << "the play symbol stands in";
    EXPECT_FALSE(found);
    auto *name = bare.findChild<QWidget *>(QStringLiteral("welcomeName"));
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->size().isEmpty());
    EXPECT_EQ(bare.findChild<QWidget *>(QStringLiteral("welcomeTagline"))->accessibleName(), Brand::tagline);
    EXPECT_EQ(Brand::name(), QStringLiteral("Pellu 晴屿")) << "no info file: the built-in name";

    // The images beside the program load.
    setResourcesDirForTesting(QStringLiteral(TARV_BUILD_DIR) + "/resources");
    Welcome shipped;
    EXPECT_TRUE(shipped.ridgeFound());
    EXPECT_TRUE(shipped.taglineFound());
}

// A key kept from the splash reaches the library window: a menu shortcut runs its
// command; any other key goes to the focus widget.
TEST_F(Shell, AKeptKeyRunsItsCommandOrReachesTheFocus)
{
    open({local("A.mp4")});
    KeptKey ctrlK;
    ctrlK.key = Qt::Key_K;
    ctrlK.modifiers = Qt::ControlModifier;
    replayKey(window, ctrlK);
    EXPECT_EQ(lib->destination(), Library::Destination::connections);

    lib->navigate(Library::Destination::library);
    settle(10);
    wall()->searchField()->setFocus();
    KeptKey letter;
    letter.key = Qt::Key_Z;
    letter.text = QStringLiteral("z");
    replayKey(window, letter);
    EXPECT_EQ(wall()->searchField()->text(), QStringLiteral("z"));
    EXPECT_EQ(lib->query(), QStringLiteral("z"));
}

namespace {

// A GBK name ("你好" in GBK is C4 E3 BA C3), which is no valid UTF-8.
const QByteArray gbk("\xC4\xE3\xBA\xC3");

// Makes an empty file under its exact bytes (QFile would take a QString).
QByteArray rawFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path.constData();
    if (fd >= 0)
        ::close(fd);
    return path;
}

// Runs the program with arguments given as bytes (QProcess would encode QStrings
// as UTF-8); its exit code, or -1.
int runProgram(const QList<QByteArray> &arguments)
{
    QByteArray program = QByteArray(TARV_BUILD_DIR) + "/tarv";
    std::vector<char *> argv{program.data()};
    QList<QByteArray> kept = arguments;
    for (QByteArray &a : kept)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(SingleInstance, ArgumentsBecomeUrls)
{
    const QString folder = scratchDir() + "/Some Folder";
    QDir().mkpath(folder);
    const QString file = writeFile(scratchDir() + "/a film.mkv");
    const QByteArray dir = QFile::encodeName(scratchDir());
    const QByteArray gbkFile = rawFile(dir + "/" + gbk + ".mkv");
    ASSERT_EQ(::mkdir((dir + "/" + gbk + "-dir").constData(), 0755), 0);
    QDir::setCurrent(scratchDir());
    struct Case {
        QByteArray argument;
        std::optional<Url> url; // none: skipped
    };
    const QVector<Case> cases{
        {"a film.mkv", Url::fromPath(file)},
        {"./x/../a film.mkv", Url::fromPath(file)},
        {QFile::encodeName(folder), Url::fromPath(folder, true)},
        {QUrl::fromLocalFile(file).toEncoded(), Url::fromPath(file)},
        {"file://localhost" + QUrl::fromLocalFile(file).toEncoded().mid(7), Url::fromPath(file)},
        {"https://example.com/v.mp4", *Url::parse("https://example.com/v.mp4")},
        {"", std::nullopt},
        {"file://elsewhere/a.mkv", std::nullopt},
        // Names that are not UTF-8 keep their bytes: relative, absolute, as a
        // percent-encoded file URI, and a folder.
        {gbk + ".mkv", Url::fromRawPath(gbkFile)},
        {gbkFile, Url::fromRawPath(gbkFile)},
        {"file://" + gbkFile.toPercentEncoding("/"), Url::fromRawPath(gbkFile)},
        {gbk + "-dir", Url::fromRawPath(dir + "/" + gbk + "-dir", true)},
    };
    for (const Case &c : cases) {
        const QVector<Url> urls = SingleInstance::fromArguments({c.argument});
        if (!c.url) {
            EXPECT_TRUE(urls.isEmpty()) << c.argument.toPercentEncoding().constData();
            continue;
        }
        ASSERT_EQ(urls.size(), 1) << c.argument.toPercentEncoding().constData();
        EXPECT_EQ(urls[0], *c.url) << c.argument.toPercentEncoding().constData();
        EXPECT_EQ(urls[0].rawPath(), c.url->rawPath());
    }
    EXPECT_EQ(Url::fromRawPath(gbkFile).rawPath(), gbkFile);
    EXPECT_TRUE(SingleInstance::fromArguments({gbk + "-dir"}).value(0).string().endsWith('/'));
}

// What a later start hands over while the splash runs (before the window exists
// and is connected) waits, in its order, until the program releases it.
TEST(SingleInstance, HandOversWaitUntilReleased)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    writeFile(libraryFile(), "{\"roots\":[],\"titles\":[]}");
    SingleInstance first;
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    QSignalSpy opened(&first, &SingleInstance::opened);
    const QString one = writeFile(scratchDir() + "/One.mp4");
    const QByteArray two = rawFile(QFile::encodeName(scratchDir()) + "/" + gbk + ".mp4");

    // The hand-over's call is answered by an event loop that turns in the
    // meantime, as the splash's does.
    for (const QByteArray &film : {QFile::encodeName(one), two}) {
        std::atomic<bool> done = false;
        std::atomic<int> code = -1;
        std::thread starter([&] {
            code = runProgram({film});
            done = true;
        });
        // A starved machine takes more than half a minute to start the whole
        // sanitized program.
        const bool ended = waitUntil([&] { return done.load(); }, 120000);
        starter.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(code.load(), 0) << "the second start is acknowledged and leaves";
    }
    settle(20);
    EXPECT_EQ(opened.size(), 0) << "nobody takes hand-overs yet";

    first.release();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0][0].value<QVector<Url>>(), QVector<Url>{Url::fromPath(one)});
    EXPECT_EQ(opened[1][0].value<QVector<Url>>(), QVector<Url>{Url::fromRawPath(two)}) << "the name's own bytes";

    // From now on a hand-over is reported as it comes.
    first.Open({Url::fromPath(one).string()});
    EXPECT_EQ(opened.size(), 3);
}

// Where the program starts: what a later start hands over while the splash shows
// (the bus calls Open() from the splash's loop) plays once the window has opened
// the program's own arguments, after them; nothing of it is lost on the way.
TEST_F(Shell, HandOversDuringTheSplashPlayAfterTheProgramsOwnFiles)
{
    const Film own = local("Own.mp4"), handed = local("Handed.mp4"), later = local("Later.mp4");
    for (const Film &f : {own, handed, later})
        writeFile(f.url.path(), "x");
    SingleInstance instance;
    bool handedOver = false;
    QTimer duringSplash;
    duringSplash.setInterval(10);
    QObject::connect(&duringSplash, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (handedOver || !w->isVisible() || !w->findChild<Welcome *>())
                continue;
            handedOver = true;
            EXPECT_TRUE(players.isEmpty()) << "nothing plays while the splash shows";
            instance.Open({handed.url.string()});
            QTest::keyClick(w, Qt::Key_Escape);
        }
    });
    duringSplash.start();
    Style::setUp();
    bool libraryMade = false;
    std::unique_ptr<Tarv> tarv(PelluMain::start(instance, {own.url}, [&]() -> Library & {
        EXPECT_TRUE(handedOver) << "the library is made after the splash";
        libraryMade = true;
        LibraryServices s = h.services();
        s.makePlayer = [this](const Film &film, double, double, std::shared_ptr<const DownloadRequest>) {
            auto p = std::make_shared<ShellPlayer>(film);
            players.append(p);
            return p;
        };
        Library::setSharedServices(s);
        lib = &Library::shared();
        return *lib;
    }));
    duringSplash.stop();
    ASSERT_TRUE(handedOver) << "a hand-over came while the splash showed";
    ASSERT_TRUE(libraryMade);
    ASSERT_TRUE(tarv);
    QStringList played;
    for (const auto &p : std::as_const(players))
        played << p->film().url.string();
    EXPECT_EQ(played.join(' ').toStdString(), (own.url.string() + ' ' + handed.url.string()).toStdString())
        << "the program's own file, then the one handed over";

    // From now on a hand-over plays as it comes.
    instance.Open({later.url.string()});
    ASSERT_EQ(players.size(), 3);
    EXPECT_EQ(players[2]->film().url, later.url);
    lib->stop(false);
}

TEST(SingleInstance, ASecondStartHandsItsFileOverAndLeavesTheLibraryAlone)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    const QByteArray before = "{\"roots\":[],\"titles\":[]}";
    writeFile(libraryFile(), before);
    const QDateTime stamp = QFileInfo(libraryFile()).lastModified();

    SingleInstance first;
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    first.release();
    QSignalSpy opened(&first, &SingleInstance::opened);
    const QString film = writeFile(scratchDir() + "/Handed Over.mp4");

    QProcess second;
    second.setProgram(QStringLiteral(TARV_BUILD_DIR) + "/tarv");
    second.setArguments({film});
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start();
    ASSERT_TRUE(second.waitForStarted());
    // The whole sanitized program starts, hands over and ends: a starved machine
    // has been seen to take more than half a minute for it.
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 120000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0][0].value<QVector<Url>>(), QVector<Url>{Url::fromPath(film)});
    EXPECT_EQ(readFile(libraryFile()), before) << "the second process must not write the library";
    EXPECT_EQ(QFileInfo(libraryFile()).lastModified(), stamp);
    EXPECT_EQ(QDir(testRoot()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Library.json"});
}
