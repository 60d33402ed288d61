// The series form, the featured banner's lines, and quitting on a signal.
#include "ShellFixture.h"

#include "app/Banner.h"
#include "app/SeriesForm.h"
#include "app/Sheets.h"
#include "tests/support/AccessibleTree.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <csignal>

TEST_F(Shell, SeriesFormSavesTheTrimmedNameAndCancelImportsNothing)
{
    const Film a = local("Dir/one.mp4"), b = local("Dir/two.mp4");
    open({a});
    lib->setSeriesDraft(SeriesDraft({a, b}, QStringLiteral("Dir")));
    SheetBinding &sheet = wall()->seriesSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet.dialog() && sheet.dialog()->isVisible(); }));
    auto *form = qobject_cast<SeriesForm *>(sheet.dialog());
    ASSERT_TRUE(form);
    EXPECT_EQ(form->nameField()->text(), QStringLiteral("Dir"));
    EXPECT_EQ(form->findChild<QLabel *>(QStringLiteral("seriesCount"))->text(),
              QStringLiteral("共 2 个视频，使用同一张海报。无法识别集数时按文件名排序。"))
        << "the count includes the video already in the catalog";
    EXPECT_EQ(unnamedReport(form), "");
    form->grab().save(QStringLiteral(TARV_BUILD_DIR "/series-form.png"));

    // Return on the focused "取消" cancels, although "保存" is the default and
    // the name could be saved.
    form->cancelButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->cancelButton(), Qt::Key_Return);
    EXPECT_FALSE(lib->seriesDraft());
    EXPECT_EQ(lib->db().titles.size(), 1) << "cancel imports nothing";
    lib->setSeriesDraft(SeriesDraft({a, b}, QStringLiteral("Dir")));
    ASSERT_TRUE(waitUntil([&] { return sheet.dialog() && sheet.dialog()->isVisible(); }));
    form = qobject_cast<SeriesForm *>(sheet.dialog());
    ASSERT_TRUE(form);

    form->nameField()->setText(QStringLiteral(" \n\t "));
    EXPECT_FALSE(form->saveButton()->isEnabled()) << "blanks only";
    form->cancelButton()->click();
    EXPECT_FALSE(lib->seriesDraft());
    EXPECT_EQ(lib->db().titles.size(), 1) << "cancel imports nothing";

    lib->setSeriesDraft(SeriesDraft({a, b}, QStringLiteral("Dir")));
    ASSERT_TRUE(waitUntil([&] { return sheet.dialog() && sheet.dialog()->isVisible(); }));
    form = qobject_cast<SeriesForm *>(sheet.dialog());
    form->nameField()->setText(QStringLiteral("\n  我的剧集 \t"));
    ASSERT_TRUE(form->saveButton()->isEnabled());
    form->saveButton()->click();
    EXPECT_FALSE(lib->seriesDraft());
    ASSERT_EQ(lib->db().titles.size(), 2);
    for (const Film &f : lib->db().titles)
        EXPECT_EQ(f.catalogTitle(), QStringLiteral("我的剧集"));
}

TEST(Banner, CaptionAndStatusLines)
{
    Film fresh = filmAt("/f/Fresh.mkv");
    fresh.duration = 6000;
    Film watched = fresh;
    watched.watched = true;
    // A value in recent is what turns the caption from 最近添加 into 上次播放; fresh has none.
    watched.recent = 600000000;
    Film stopped = fresh;
    stopped.position = 1200;
    stopped.recent = 600000000;
    // 7000 s is past the end of a 6000 s film. The status line still gives the real position,
    // 1:56:40, while the bar stops at 1.0.
    Film beyond = stopped;
    beyond.position = 7000;
    // Without a duration there is no fraction to draw, so the bar is absent and the status gives
    // only the time played, 1200 s as 20:00.
    Film noDuration = stopped;
    noDuration.duration = 0;
    struct Case {
        Film film;
        QString caption, status;
        std::optional<double> bar;
    };
    const QVector<Case> cases{
        {fresh, "最近添加", "", std::nullopt},
        {watched, "上次播放", "已看完", std::nullopt},
        {stopped, "上次播放", "20:00 / 1:40:00", 0.2},
        {beyond, "上次播放", "1:56:40 / 1:40:00", 1.0},
        {noDuration, "上次播放", "已播放 20:00", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Banner::caption(c.film), c.caption);
        EXPECT_EQ(Banner::status(c.film), c.status);
        EXPECT_EQ(Banner::progress(c.film), c.bar) << c.status.toStdString();
    }
}

// SIGTERM and SIGINT end the program as quitting does: a clean exit, the library
// intact; without a session bus the program runs all the same.
// Whether the process has its handler for this signal in place (SigCgt in its
// status), so the signal is sent to the program, not to its start-up.
static bool catches(qint64 pid, int signal)
{
    // SigCgt is a hexadecimal mask with signal n at bit n - 1: SIGTERM (15) is bit 14, 0x4000, and
    // SIGINT (2) is bit 1, 0x2. mid(7) skips the label itself. Without such a line the answer is
    // false and the caller goes on polling.
    for (const QByteArray &line : readFile("/proc/" + QString::number(pid) + "/status").split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

TEST(Quitting, ASignalEndsTheProgramCleanly)
{
  struct Case {
    int signal;
    bool bus;
    int after; // ms after the handler is in place: 0 is during the splash
  };
  for (const Case &c : {Case{SIGTERM, true, 3000}, Case{SIGINT, false, 3000}, Case{SIGTERM, true, 0}}) {
    const int signal = c.signal;
    const bool bus = c.bus;
    SCOPED_TRACE(std::string(bus ? "with a session bus" : "without a session bus") + ", after " +
                 std::to_string(c.after) + " ms");
    // The delay is part of the name because SIGTERM runs twice; each run gets a directory of its
    // own.
    const QString root = scratchDir() + "/own-root-" + QString::number(signal) + "-" + QString::number(c.after);
    QDir().mkpath(root);
    const QByteArray catalog = "{\"roots\":[],\"titles\":[]}";
    writeFile(root + "/Library.json", catalog);
    QProcess tarv;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARV_TEST_ROOT", root);
    // The address names a socket this test doesn't create. Merely removing the variable could let
    // a D-Bus client find a bus by another route.
    if (!bus)
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    tarv.setProcessEnvironment(env);
    tarv.setProgram(QStringLiteral(TARV_BUILD_DIR) + "/tarv");
    tarv.setProcessChannelMode(QProcess::ForwardedChannels);
    tarv.start();
    ASSERT_TRUE(tarv.waitForStarted());
    // Before the handler is in place the signal's default action would kill the process, and the
    // exit below would count as a crash.
    ASSERT_TRUE(waitUntil([&] { return catches(tarv.processId(), signal); }, 60000));
    settle(c.after); // either phase must end cleanly: this only varies which one the signal meets
    // processId() is 0 once the process has ended, and kill() with pid 0 would signal the test's
    // own process group.
    ASSERT_EQ(tarv.state(), QProcess::Running);
    ::kill(pid_t(tarv.processId()), signal);
    ASSERT_TRUE(waitUntil([&] { return tarv.state() == QProcess::NotRunning; }, 60000));
    // QProcess reports CrashExit for a process killed by a signal, so NormalExit with code 0 shows
    // that the program handled it and returned by itself.
    EXPECT_EQ(tarv.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tarv.exitCode(), 0);
    EXPECT_EQ(readFile(root + "/Library.json"), catalog);
  }
}
