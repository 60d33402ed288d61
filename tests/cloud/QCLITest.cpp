// The fallback lister against the stand-in component built beside the tests.
#include "cloud/QCLI.h"

#include "library/AppData.h"
#include "library/Catalog.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The path comes from the build. The second value is the time limit, long enough here not to
// interfere.
const QCLI::Options fixture{QStringLiteral(QUARK_FIXTURE), 45000};

std::string failure(const QString &fid, const QString &cookie = QStringLiteral("a=1; __puus=x"),
                    const QCLI::Options &options = fixture)
{
    // Returns the message of an OnlineError. Another type of exception passes through and fails
    // the test, and a call that succeeds yields a text no check expects.
    try {
        QCLI::list(fid, cookie, options);
    } catch (const OnlineError &e) {
        return e.message().toStdString();
    }
    return "no error";
}

QStringList lines(const QString &path)
{
    // A final newline leaves one empty entry after the split. That one is dropped, while empty
    // lines inside the file are kept.
    QStringList out = QString::fromUtf8(readFile(path)).split(u'\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

} // namespace

TEST(QCLI, RunsTheComponentWithItsArgumentsAndNothingButThreeVariables)
{
    // Set in the parent so that the exact comparison of the component's environment below would
    // show it if it were inherited.
    qputenv("QUARK_SECRET_OF_THE_PROGRAM", "must not leak");
    const QVector<QItem> items = QCLI::list(QStringLiteral("folder-7"), QStringLiteral("a=1; __puus=名"), fixture);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0], (QItem{"cli-folder-7", "来自组件.mkv", 42, false, std::nullopt}));

    // The paths are compared as text, so the trailing slash has to go before more is appended.
    QString home = appData().path();
    if (home.endsWith(u'/'))
        home.chop(1);
    const QString record = home + QStringLiteral("/lister/");
    // The cookie option names standard input instead of the cookie, which keeps the value out of
    // the argument list that other processes can see.
    EXPECT_EQ(lines(record + "args"), (QStringList{"--config-file", home + "/Quark/cli.toml", "--cookie", "/dev/stdin", "--json",
                                                   "list", "--pdir-fid", "folder-7", "--all"}));
    QStringList env = lines(record + "env");
    // The order of environment variables is not fixed, so both sides are compared sorted.
    env.sort();
    EXPECT_EQ(env, (QStringList{"HOME=" + home, "LANG=en_US.UTF-8", "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(readFile(record + "stdin"), QStringLiteral("a=1; __puus=名").toUtf8()) << "the cookie arrives on standard input alone";
    EXPECT_FALSE(QFile::exists(home + "/Quark/cli.toml")) << "the configuration is the component's own business";
}

TEST(QCLI, AnswersAndFailures)
{
    // An empty folder is a valid answer, not a failure.
    EXPECT_TRUE(QCLI::list(QStringLiteral("empty"), QStringLiteral("c=1"), fixture).isEmpty());
    // One message covers a failed exit, output that is not JSON, a malformed entry and too much
    // output.
    const std::string unreadable = "无法读取网盘，请检查网络或重新登录夸克。";
    EXPECT_EQ(failure("fail"), unreadable) << "a non-zero exit";
    EXPECT_EQ(failure("nojson"), unreadable);
    EXPECT_EQ(failure("badentry"), unreadable);
    EXPECT_EQ(failure("big"), unreadable) << "standard output over 16 MB";
}

TEST(QCLI, AnEmptyCookieFailsBeforeAnythingRuns)
{
    // Removes what an earlier run may have recorded, so that a missing args file shows that
    // nothing was started.
    QDir(appData().path() + "lister").removeRecursively();
    EXPECT_EQ(failure("folder", QString()), "请先登录夸克网盘");
    EXPECT_FALSE(QFile::exists(appData().path() + "lister/args"));
}

TEST(QCLI, AMissingOrNonExecutableComponent)
{
    EXPECT_EQ(failure("folder", "c=1", {scratchDir() + "/nothing-here/quark", 45000}), "安装包缺少夸克组件");
    // The script would give a valid empty answer if it ran, so the missing execute permission is
    // all that can cause the refusal.
    const QString plain = writeFile(scratchDir() + "/plain/quark", "#!/bin/sh\necho '{\"entries\":[]}'\n");
    QFile::setPermissions(plain, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(failure("folder", "c=1", {plain, 45000}), "安装包缺少夸克组件");
    // Folders usually carry the execute permission too, so that check alone would let one through.
    EXPECT_EQ(failure("folder", "c=1", {scratchDir(), 45000}), "安装包缺少夸克组件") << "a folder is not a component";
    // By default the component is looked for beside the program, where this build has none.
    EXPECT_EQ(failure("folder", "c=1", {}), "安装包缺少夸克组件");
}

TEST(QCLI, TheWatchdogEndsAComponentThatNeverExits)
{
    // The limit drops from 45000 to 300 so that the test ends soon. The user sees the same message
    // as for other failures.
    EXPECT_EQ(failure("hang", "c=1", {QStringLiteral(QUARK_FIXTURE), 300}), "无法读取网盘，请检查网络或重新登录夸克。");
}
