#include "library/Scan.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString relative(const QString &root, const Url &url)
{
    const QString path = url.path();
    return path.startsWith(root + "/") ? path.mid(root.size() + 1) : "(outside) " + path;
}

QStringList names(const QString &root, const QVector<Film> &films)
{
    QStringList out;
    for (const Film &f : films)
        out << relative(root, f.url);
    return out;
}

QString posterOf(const QString &root, const QVector<Film> &films, const QString &video)
{
    for (const Film &f : films)
        if (relative(root, f.url) == video)
            return f.poster ? relative(root, *f.poster) : QString("-");
    return "(no such film)";
}

void makeLink(const QString &target, const QString &link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << qPrintable(link);
}

// Clears the failure hook whatever way the test ends.
struct HookGuard {
    ~HookGuard() { setScanFailureForTesting(QString()); }
};

} // namespace

TEST(Scan, EmptyFoldersGiveAnEmptyListAndMissingOnesNone)
{
    const QString empty = scratchDir() + "/empty";
    QDir().mkpath(empty);
    auto films = scan(Url::fromPath(empty, true));
    ASSERT_TRUE(films.has_value());
    EXPECT_TRUE(films->isEmpty());

    const QString noVideos = scratchDir() + "/novideos";
    writeFile(noVideos + "/notes.txt");
    writeFile(noVideos + "/sub/a.srt");
    writeFile(noVideos + "/poster.jpg");
    films = scan(Url::fromPath(noVideos, true));
    ASSERT_TRUE(films.has_value());
    EXPECT_TRUE(films->isEmpty());

    EXPECT_FALSE(scan(Url::fromPath(scratchDir() + "/missing", true)).has_value());
    EXPECT_FALSE(scan(Url::fromPath(writeFile(scratchDir() + "/file.mkv"), true)).has_value());
    EXPECT_FALSE(scan(*Url::parse("https://example.com/films/")).has_value());
}

TEST(Scan, FindsVideosWithTheirPostersAndSkipsHiddenEntries)
{
    const QString root = scratchDir() + "/media";
    for (const char *f : {"A.MKV", "A.jpg", "A.png", "poster.jpg", "folder.jpg", //
                          "B.mp4", "B.png", "notes.txt", "B.srt",              //
                          "C/c1.avi", "C/poster.jpg", "C/folder.jpg",          //
                          "D/d.mov", "D/folder.jpg", "D/D.JPG",                //
                          "E/e.webm",                                          //
                          "F/f.mkv", "F/f.jpg/inside.txt",                     //
                          ".hidden.mp4", ".hid/x.mkv", ".hid/deeper/y.mkv", "Show/.cache/z.mp4", "Show/S01E01.mkv",
                          "Clip.mp4/inner.ts", "Player.app/Contents/v.m4v", "UPPER/X.M2TS"})
        writeFile(root + "/" + f);

    const Url rootUrl = Url::fromPath(root, true);
    const auto films = scan(rootUrl);
    ASSERT_TRUE(films.has_value());
    QStringList found = names(root, *films);
    found.sort();
    EXPECT_EQ(found, (QStringList{"A.MKV", "B.mp4", "C/c1.avi", "Clip.mp4/inner.ts", "D/d.mov", "E/e.webm",
                                  "F/f.mkv", "Player.app/Contents/v.m4v", "Show/S01E01.mkv", "UPPER/X.M2TS"}));

    const struct {
        const char *video;
        const char *poster;
    } posters[] = {
        {"A.MKV", "A.jpg"},        // the same base name first, jpg before png
        {"B.mp4", "B.png"},        // then png before poster.jpg
        {"C/c1.avi", "C/poster.jpg"},
        {"D/d.mov", "D/folder.jpg"}, // "D.JPG" is another name on this file system
        {"E/e.webm", "-"},
        {"F/f.mkv", "F/f.jpg"},    // any item counts, a folder too
        {"Show/S01E01.mkv", "-"},
    };
    for (const auto &p : posters)
        EXPECT_EQ(posterOf(root, *films, p.video), p.poster) << p.video;

    for (const Film &f : *films) {
        EXPECT_EQ(f.source, rootUrl);
        EXPECT_FALSE(f.favorite);
        EXPECT_EQ(f.position, 0);
        EXPECT_EQ(f.duration, 0);
        EXPECT_FALSE(f.watched);
        EXPECT_EQ(f.recent, distantPast);
        EXPECT_FALSE(f.cloud || f.titleOverride || f.single || f.collectionTitle || f.collectionSeason || f.collectionNumber);
        EXPECT_GT(f.added, dateNow() - 60);
        EXPECT_TRUE(QFileInfo(f.url.path()).isFile()) << f.url.path().toStdString();
    }
}

TEST(Scan, UrlsAreEncodedAndStableAcrossScans)
{
    const QString root = scratchDir() + "/编码 root";
    const QStringList files = {"第1集 #1?.mkv", "100% sure.mp4", "sp ace/名字 [x].avi"};
    for (const QString &f : files)
        writeFile(root + "/" + f);
    writeFile(root + "/sp ace/名字 [x].jpg");

    const Url rootUrl = Url::fromPath(root, true);
    const auto first = scan(rootUrl);
    const auto second = scan(rootUrl);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 3);
    ASSERT_EQ(second->size(), 3);
    for (int i = 0; i < 3; ++i) {
        const Film &f = (*first)[i];
        EXPECT_EQ(f.id(), (*second)[i].id());
        EXPECT_TRUE(f.url.string().startsWith(rootUrl.string())) << f.url.string().toStdString();
        // The string is a valid URL (nothing left unencoded) naming the real file.
        EXPECT_TRUE(Url::parse(f.url.string()).has_value()) << f.url.string().toStdString();
        EXPECT_TRUE(QFileInfo(f.url.path()).isFile()) << f.url.path().toStdString();
        EXPECT_EQ(f.url, Url::fromPath(f.url.path()));
    }
    EXPECT_EQ(posterOf(root, *first, "sp ace/名字 [x].avi"), "sp ace/名字 [x].jpg");

    // A root given without its trailing "/" names the same files.
    const auto bare = scan(Url::fromPath(root, false));
    ASSERT_TRUE(bare);
    EXPECT_EQ(names(root, *bare), names(root, *first));
}

TEST(Scan, SymbolicLinksToFilesCountAndLinksToFoldersAreNotFollowed)
{
    const QString outside = scratchDir() + "/outside";
    writeFile(outside + "/far.mkv");
    writeFile(outside + "/sub/deep.mkv");
    const QString root = scratchDir() + "/links";
    writeFile(root + "/real.mkv");
    QDir().mkpath(root + "/folder");
    makeLink(outside, root + "/folder/linked");             // a folder: not entered
    makeLink(outside + "/far.mkv", root + "/alias.mp4");     // a file: a film
    makeLink(outside + "/sub", root + "/fake.mkv");          // a folder named like a video
    makeLink(outside + "/nothing.mkv", root + "/dangling.mkv"); // no file: skipped, no failure
    makeLink(outside + "/nothing.jpg", root + "/real.jpg");  // a dangling poster is no poster
    writeFile(root + "/poster.jpg");

    const auto films = scan(Url::fromPath(root, true));
    ASSERT_TRUE(films.has_value());
    QStringList found = names(root, *films);
    found.sort();
    EXPECT_EQ(found, (QStringList{"alias.mp4", "real.mkv"}));
    EXPECT_EQ(posterOf(root, *films, "real.mkv"), "poster.jpg");
}

TEST(Scan, SortsByBaseNameInNaturalOrderKeepingTiesInWalkOrder)
{
    const QString root = scratchDir() + "/sorted";
    for (const char *f : {"Show 10.mkv", "Show 2.mkv", "show 1.mp4", "A.mp4", "a.mkv", "b.avi",
                          "Season 10/01.mkv", "Season 2/01.mkv", "Season 2/Extras/01.mkv", "01.mkv", "Season 2/02.mkv"})
        writeFile(root + "/" + f);
    const auto films = scan(Url::fromPath(root, true));
    ASSERT_TRUE(films.has_value());
    EXPECT_EQ(names(root, *films), (QStringList{
                                       "01.mkv",                 // the root's own files first,
                                       "Season 2/01.mkv",        // then folders depth first,
                                       "Season 2/Extras/01.mkv", // in natural order
                                       "Season 10/01.mkv",
                                       "Season 2/02.mkv",
                                       "a.mkv", // "a" and "A" are equal: inside one folder by whole name
                                       "A.mp4",
                                       "b.avi",
                                       "show 1.mp4",
                                       "Show 2.mkv",
                                       "Show 10.mkv",
                                   }));
}

TEST(Scan, AFolderThatCannotBeOpenedFailsTheWholeScan)
{
    HookGuard guard;
    const QString root = scratchDir() + "/partial";
    writeFile(root + "/a.mkv");
    writeFile(root + "/Readable/b.mkv");
    writeFile(root + "/Share/Deep/c.mkv");
    writeFile(root + "/Zed/d.mkv");
    const Url rootUrl = Url::fromPath(root, true);
    ASSERT_EQ(scan(rootUrl)->size(), 4);

    for (const QString &failing : {root + "/Share/Deep", root + "/Share", root + "/Zed/", root}) {
        setScanFailureForTesting(failing);
        EXPECT_FALSE(scan(rootUrl).has_value()) << failing.toStdString();
    }
    setScanFailureForTesting(root + "/Elsewhere");
    EXPECT_EQ(scan(rootUrl)->size(), 4);
    setScanFailureForTesting(QString());
    EXPECT_EQ(scan(rootUrl)->size(), 4);
}

TEST(Scan, DeepTreesAndParallelScans)
{
    const QString root = scratchDir() + "/deep";
    QString path = root;
    for (int i = 0; i < 200; ++i)
        path += QString("/d%1").arg(i % 10);
    writeFile(path + "/bottom.mkv");
    for (int i = 0; i < 50; ++i)
        writeFile(root + QString("/wide/f%1.mp4").arg(i));
    const Url rootUrl = Url::fromPath(root, true);

    auto one = std::async(std::launch::async, [&] { return scan(rootUrl); });
    auto two = std::async(std::launch::async, [&] { return scan(rootUrl); });
    const auto a = one.get(), b = two.get();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 51);
    EXPECT_EQ(names(root, *a), names(root, *b));
    EXPECT_EQ(a->first().url.baseName(), "bottom");
    EXPECT_EQ(a->at(1).url.baseName(), "f0");
    EXPECT_EQ(a->at(11).url.baseName(), "f10");
}

// The unprivileged half of the test below: scans each root named in the variable
// and prints what it got.
TEST(ScanUnreadable, Child)
{
    const QString roots = qEnvironmentVariable("TARV_SCAN_CHILD");
    if (roots.isEmpty())
        GTEST_SKIP() << "run by ScanUnreadable.AFolderTheUserCannotReadFailsTheWholeScan";
    for (const QString &root : roots.split('\n')) {
        const auto films = scan(Url::fromPath(root, true));
        std::printf("scan %s: %s\n", qPrintable(QFileInfo(root).fileName()),
                    films ? qPrintable(QString::number(films->size())) : "none");
    }
}

TEST(ScanUnreadable, AFolderTheUserCannotReadFailsTheWholeScan)
{
    // As root nothing is unreadable, so the scan runs as "nobody" on a tree that
    // user can reach (the per-test folder is private to root).
    const bool root = ::geteuid() == 0;
    QString base;
    if (root) {
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            GTEST_SKIP() << "setpriv is not installed";
        QByteArray tmpl = "/tmp/tarv-scan-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = QString::fromLocal8Bit(tmpl);
    } else {
        base = scratchDir() + "/perm";
    }
    for (const char *f : {"good/a.mkv", "good/sub/b.mkv", "bad/a.mkv", "bad/locked/c.mkv", "bad/other/d.mkv"})
        writeFile(base + "/" + f);
    for (const char *d : {"", "/good", "/good/sub", "/bad", "/bad/other"})
        ::chmod(QFile::encodeName(base + d).constData(), 0755);
    for (const char *f : {"/good/a.mkv", "/good/sub/b.mkv", "/bad/a.mkv", "/bad/other/d.mkv"})
        ::chmod(QFile::encodeName(base + f).constData(), 0644);
    ::chmod(QFile::encodeName(base + "/bad/locked").constData(), 0);
    struct Cleanup {
        QString base;
        ~Cleanup()
        {
            ::chmod(QFile::encodeName(base + "/bad/locked").constData(), 0755);
            QDir(base).removeRecursively();
        }
    } cleanup{base};

    QString out;
    if (root) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARV_SCAN_CHILD", base + "/good\n" + base + "/bad");
        env.insert("TMPDIR", "/tmp");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The build folder may lie where that user cannot reach (a root-only home), so
        // the child runs from a copy of this binary inside the fixture.
        const QString binary = base + "/tarv_tests";
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), binary));
        ::chmod(QFile::encodeName(binary).constData(), 0755);
        child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", binary,
                                "--gtest_filter=ScanUnreadable.Child"});
        ASSERT_TRUE(child.waitForFinished(60000));
        out = QString::fromLocal8Bit(child.readAll());
        ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
        ASSERT_TRUE(out.contains("[       OK ] ScanUnreadable.Child")) << out.toStdString();
    } else {
        for (const char *name : {"good", "bad"}) {
            const auto films = scan(Url::fromPath(base + "/" + name, true));
            out += QString("scan %1: %2\n").arg(name, films ? QString::number(films->size()) : "none");
        }
    }
    EXPECT_TRUE(out.contains("scan good: 2\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("scan bad: none\n")) << out.toStdString();
}
