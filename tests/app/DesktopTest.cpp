// What the file manager is handed to show an item: URLs that name the real file
// and its folder, also where the names are bytes that are not UTF-8.
#include "app/Desktop.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bytes a file URL names, or empty when it is no file URL.
QByteArray named(const QString &url)
{
    const std::optional<Url> u = Url::parse(url);
    return u && u->isFile() ? u->rawPath() : QByteArray();
}

bool exists(const QByteArray &path)
{
    struct stat st;
    return !path.isEmpty() && ::stat(path.constData(), &st) == 0;
}

} // namespace

TEST(Desktop, RevealNamesTheRealFileAndFolder)
{
    const QByteArray base = QFile::encodeName(scratchDir()) + "/reveal";
    const QByteArray folder = base + "/d\xff";
    const QByteArray file = folder + "/f\xfe.mkv";
    ASSERT_EQ(::mkdir(base.constData(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);

    struct Case {
        Url item;
        QByteArray shown, parent;
    } cases[] = {
        {Url::fromRawPath(file), file, folder + "/"},
        {Url::fromRawPath(folder, true), folder, base + "/"}, // a folder: its own name, not its contents
        {Url::fromPath(scratchDir() + "/reveal", true), base, QFile::encodeName(scratchDir()) + "/"},
    };
    for (const Case &c : cases) {
        const Desktop::RevealTarget t = Desktop::revealTarget(c.item);
        EXPECT_EQ(named(t.item), c.shown) << c.item.string().toStdString();
        EXPECT_TRUE(exists(named(t.item))) << t.item.toStdString();
        EXPECT_EQ(named(t.folder), c.parent) << c.item.string().toStdString();
        EXPECT_TRUE(exists(named(t.folder))) << t.folder.toStdString();
    }
    // The two names that decode alike stay apart.
    EXPECT_NE(Desktop::revealTarget(Url::fromRawPath(base + "/d\xfe", true)).item,
              Desktop::revealTarget(Url::fromRawPath(folder, true)).item);
}

// Looking for a scheme's handler runs xdg-mime, which can take seconds: openUrl
// returns at once and does it on a worker. The stand-in xdg-mime here answers only
// once the test lets it, so a check on the calling thread could not have finished.
TEST(Desktop, OpeningAUrlLooksForItsHandlerOffTheCallingThread)
{
    const QString bin = scratchDir() + "/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString go = scratchDir() + "/go", record = scratchDir() + "/opened";
    writeFile(bin + "/xdg-mime", "#!/bin/sh\n"
                                 "i=0\n"
                                 "while [ ! -e '" + QFile::encodeName(go) + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                 "[ \"$3\" = x-scheme-handler/smb ] && echo smb-handler.desktop\n"
                                 "exit 0\n");
    writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + QFile::encodeName(record) + "'\n");
    for (const char *tool : {"/xdg-mime", "/xdg-open"})
        ASSERT_TRUE(QFile::setPermissions(bin + tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");

    QFuture<bool> opening = Desktop::openUrl(QStringLiteral("smb://nas.local/Movies"));
    EXPECT_FALSE(opening.isFinished()) << "the caller waited for xdg-mime";
    writeFile(go);
    opening.waitForFinished();
    EXPECT_TRUE(opening.result());
    EXPECT_TRUE(waitUntil([&] { return readFile(record) == "smb://nas.local/Movies"; }));

    // No handler for the scheme: false, and nothing is started.
    QFile::remove(record);
    QFuture<bool> none = Desktop::openUrl(QStringLiteral("nfs://nas.local/export"));
    none.waitForFinished();
    EXPECT_FALSE(none.result());
    EXPECT_FALSE(QFileInfo::exists(record));
}
