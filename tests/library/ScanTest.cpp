/*
 * Builds small file trees on disk, runs scan() over them and checks the films that come back:
 * which files count, their order, posters, URLs and added stamps. The central rule is that a scan
 * returns either a complete list or no value, so a partial result must never look like a small
 * library. Results are mostly compared as paths below the scanned root, through relative(),
 * names() and posterOf(). Trees that ordinary path calls or the current user cannot handle are
 * built through descriptors, raw bytes or a child process. The failure hook is shared state, so a
 * test that sets it has to reset it before it ends.
 */
#include "library/Scan.h"
#include "library/CatalogJson.h"
#include "library/Fakes.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <QMap>
#include <QThreadPool>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A path that is not below root keeps its full text behind a marker, so a stray film fails the
// comparison visibly. With an empty root only the leading "/" goes: "/tmp/a.mkv" becomes
// "tmp/a.mkv", which compares whole paths.
QString relative(const QString &root, const Url &url)
{
    const QString path = url.path();
    return path.startsWith(root + "/") ? path.mid(root.size() + 1) : "(outside) " + path;
}

// Keeps the order of the films, so callers that do not sort the result are checking the scan's
// order as well as its content.
QStringList names(const QString &root, const QVector<Film> &films)
{
    QStringList out;
    for (const Film &f : films)
        out << relative(root, f.url);
    return out;
}

// "-" means that the film is there without a poster, while the other text means that the film
// itself is absent; the two must stay distinct or a lost film would pass as one with no poster.
QString posterOf(const QString &root, const QVector<Film> &films, const QString &video)
{
    for (const Film &f : films)
        if (relative(root, f.url) == video)
            return f.poster ? relative(root, *f.poster) : QString("-");
    return "(no such film)";
}

// Has to return void, because a failed ASSERT_EQ returns without a value. That return leaves only
// this helper; the calling test is marked as failed but runs on.
void makeLink(const QString &target, const QString &link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << qPrintable(link);
}

// Clears the failure hook whatever way the test ends.
struct HookGuard {
    // A null string switches the hook off. Doing it in a destructor covers the early return of a
    // failed ASSERT too, which a last statement in the test would miss.
    ~HookGuard() { setScanFailureForTesting(QString()); }
};

} // namespace

TEST(Scan, EmptyFoldersGiveAnEmptyListAndMissingOnesNone)
{
    const QString empty = scratchDir() + "/empty";
    QDir().mkpath(empty);
    auto films = scan(Url::fromPath(empty, true));
    // Tells an engaged optional holding an empty list apart from no value at all. The first means
    // the folder was read and holds no films.
    ASSERT_TRUE(films.has_value());
    EXPECT_TRUE(films->isEmpty());

    // A subtitle and a poster do not make a film by themselves, and reading a sub-folder without
    // videos is still a success.
    const QString noVideos = scratchDir() + "/novideos";
    writeFile(noVideos + "/notes.txt");
    writeFile(noVideos + "/sub/a.srt");
    writeFile(noVideos + "/poster.jpg");
    films = scan(Url::fromPath(noVideos, true));
    ASSERT_TRUE(films.has_value());
    EXPECT_TRUE(films->isEmpty());

    // Three roots that cannot be listed: one that does not exist, one that is a plain file
    // although its URL is made as a folder's, and one that is not local.
    EXPECT_FALSE(scan(Url::fromPath(scratchDir() + "/missing", true)).has_value());
    EXPECT_FALSE(scan(Url::fromPath(writeFile(scratchDir() + "/file.mkv"), true)).has_value());
    EXPECT_FALSE(scan(*Url::parse("https://example.com/films/")).has_value());
}

TEST(Scan, FindsVideosWithTheirPostersAndSkipsHiddenEntries)
{
    const QString root = scratchDir() + "/media";
    // Mixes upper-case extensions, hidden files, videos inside hidden folders at several depths,
    // and folders whose names look like a video, a poster or an application. "Clip.mp4" and
    // "Player.app" are folders, so they are entered and not listed themselves.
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
    // Sorted as plain text here, so that this test depends only on which files are found; the
    // order has a test of its own.
    found.sort();
    EXPECT_EQ(found, (QStringList{"A.MKV", "B.mp4", "C/c1.avi", "Clip.mp4/inner.ts", "D/d.mov", "E/e.webm",
                                  "F/f.mkv", "Player.app/Contents/v.m4v", "Show/S01E01.mkv", "UPPER/X.M2TS"}));

    // Each row removes the winner of the row before it: same base name as jpg, same base name as
    // png, then poster.jpg, then folder.jpg, then nothing. The last row shows that a video in a
    // sub-folder does not take the root's poster.jpg.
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

    // A scan fills in only what the disk tells; favourites, positions, cloud data and collection
    // fields must come back at their defaults.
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
    // "#", "?" and "%" would start a fragment, a query or an escape if they went into a URL as
    // they are, and the spaces, brackets and Chinese names need care as well.
    const QStringList files = {"第1集 #1?.mkv", "100% sure.mp4", "sp ace/名字 [x].avi"};
    for (const QString &f : files)
        writeFile(root + "/" + f);
    writeFile(root + "/sp ace/名字 [x].jpg");

    const Url rootUrl = Url::fromPath(root, true);
    const auto first = scan(rootUrl);
    const auto second = scan(rootUrl);
    // Stops here when either scan gave nothing, since the lines below dereference both.
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 3);
    ASSERT_EQ(second->size(), 3);
    for (int i = 0; i < 3; ++i) {
        const Film &f = (*first)[i];
        // Compares by index, so equal ids prove an equal order too. A change of id between scans
        // would detach whatever is stored under it.
        EXPECT_EQ(f.id(), (*second)[i].id());
        EXPECT_TRUE(f.url.string().startsWith(rootUrl.string())) << f.url.string().toStdString();
        // The string is a valid URL (nothing left unencoded) naming the real file.
        EXPECT_TRUE(Url::parse(f.url.string()).has_value()) << f.url.string().toStdString();
        EXPECT_TRUE(QFileInfo(f.url.path()).isFile()) << f.url.path().toStdString();
        // Going from URL to path and back gives an equal URL, so there is a single spelling for
        // each file.
        EXPECT_EQ(f.url, Url::fromPath(f.url.path()));
    }
    EXPECT_EQ(posterOf(root, *first, "sp ace/名字 [x].avi"), "sp ace/名字 [x].jpg");

    // A root given without its trailing "/" names the same files.
    const auto bare = scan(Url::fromPath(root, false));
    // The URL is built with false here and true above; only the paths are compared, not the source
    // of the films.
    ASSERT_TRUE(bare);
    EXPECT_EQ(names(root, *bare), names(root, *first));
}

TEST(Scan, SymbolicLinksToFilesCountAndLinksToFoldersAreNotFollowed)
{
    // Lies beside the scanned root, not in it, so its videos can only turn up through a link.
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
    // Neither "folder/linked/far.mkv" nor "fake.mkv/deep.mkv" may appear, and the film reached
    // through a file link keeps the link's own name.
    EXPECT_EQ(found, (QStringList{"alias.mp4", "real.mkv"}));
    // real.jpg would win by its base name if it led anywhere. As its target does not exist, the
    // choice moves on to poster.jpg.
    EXPECT_EQ(posterOf(root, *films, "real.mkv"), "poster.jpg");
}

TEST(Scan, SortsByBaseNameInNaturalOrderKeepingTiesInWalkOrder)
{
    const QString root = scratchDir() + "/sorted";
    // Four files share the base name "01" in different folders, and "a" and "A" differ only in
    // case, so the ties are settled by the walk alone. Plain text order would also put "Show 10"
    // before "Show 2".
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

    // Covers a leaf, a folder in the middle, a path written with a trailing "/" and the root
    // itself. In each case the films of the readable folders must not be returned either.
    for (const QString &failing : {root + "/Share/Deep", root + "/Share", root + "/Zed/", root}) {
        setScanFailureForTesting(failing);
        EXPECT_FALSE(scan(rootUrl).has_value()) << failing.toStdString();
    }
    // A path the walk never meets has no effect, so the failures above came from the folder named
    // and not from the hook being set.
    setScanFailureForTesting(root + "/Elsewhere");
    EXPECT_EQ(scan(rootUrl)->size(), 4);
    setScanFailureForTesting(QString());
    EXPECT_EQ(scan(rootUrl)->size(), 4);
}

namespace {

// A chain of `levels` folders named `name` below `root`, made through
// descriptors: its path is longer than any path the kernel takes.
int makeDeepChain(const QString &root, const std::string &name, int levels)
{
    // Only the top folder is made by path. From here each step names a single component relative
    // to an open descriptor, so the length of the full path never matters.
    QDir().mkpath(root);
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open leaves a negative descriptor, which ends the loop and reaches the caller as
    // the result.
    for (int i = 0; i < levels && fd >= 0; ++i) {
        if (::mkdirat(fd, name.c_str(), 0755) != 0)
            return -1;
        // The next folder is opened relative to the current one, so the current descriptor may be
        // closed only after this.
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    // The caller owns this descriptor and has to close it. With no levels it would be root itself.
    return fd; // the deepest folder
}

// Creates an empty file relative to an open folder, for places whose full path is too long to pass
// to open().
void makeFileAt(int dir, const char *name)
{
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
}

// Removes a tree of any depth, descriptor by descriptor.
void removeTree(int parent, const char *name)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, so removal never wanders out of the tree
    // through one.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The stream takes over the descriptor, and closedir() closes it. The loop below still
        // uses the descriptor, so the stream has to stay open until that loop is done.
        DIR *d = ::fdopendir(fd);
        // The names are copied out first: readdir() may reuse its entry, and removing entries
        // while reading could upset the listing.
        std::vector<std::string> entries;
        while (const dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.emplace_back(e->d_name);
        // Without AT_REMOVEDIR unlinkat() refuses a folder, so a failure here is the sign to go
        // down into the entry and remove it as a tree.
        for (const std::string &e : entries)
            if (::unlinkat(fd, e.c_str(), 0) != 0)
                removeTree(fd, e.c_str());
        ::closedir(d);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

TEST(Scan, TreesDeeperThanThePathLimitScanWhole)
{
    // 200 levels of 40-byte names: 8 KB of path, twice PATH_MAX.
    const QString root = scratchDir() + "/deep";
    // With its "/" each level adds 41 bytes, so 200 levels come to 8200 bytes before the root's
    // own path is counted.
    const std::string name(40, 'd');
    const int bottom = makeDeepChain(root + "/a", name, 200);
    ASSERT_GE(bottom, 0);
    makeFileAt(bottom, "bottom.mkv");
    makeFileAt(bottom, "bottom.jpg");
    ::close(bottom);
    // A broad folder next to the deep one shows that the long path does not cost the scan its
    // other films.
    for (int i = 0; i < 50; ++i)
        writeFile(root + QString("/wide/f%1.mp4").arg(i));
    // Runs on an early return as well. The chain has to go by descriptors, since no single path
    // call can name its bottom.
    struct Cleanup {
        QString root;
        ~Cleanup() { removeTree(AT_FDCWD, QFile::encodeName(root + "/a").constData()); }
    } cleanup{root};

    const Url rootUrl = Url::fromPath(root, true);
    const auto films = scan(rootUrl);
    ASSERT_TRUE(films);
    // The 50 wide files and the one at the bottom of the chain.
    ASSERT_EQ(films->size(), 51);
    // First because "bottom" sorts before "f0", not because its folder comes first.
    const Film &deep = films->first();
    EXPECT_EQ(deep.url.baseName(), "bottom");
    QByteArray expected = QFile::encodeName(root) + "/a";
    for (int i = 0; i < 200; ++i)
        expected += "/" + QByteArray::fromStdString(name);
    EXPECT_EQ(deep.url.rawPath(), expected + "/bottom.mkv");
    ASSERT_TRUE(deep.poster);
    EXPECT_EQ(deep.poster->rawPath(), expected + "/bottom.jpg");
    EXPECT_EQ(films->at(1).url.baseName(), "f0");
    // In natural order f10 stands at 10 + 1, behind "bottom". Plain text order would put it at 3,
    // straight after f1.
    EXPECT_EQ(films->at(11).url.baseName(), "f10");
}

TEST(Scan, AParallelWalkGivesExactlyTheOneThreadResult)
{
    // Many folders and equal base names in several of them, so that any
    // difference in the order of joining shows; enough films that the sort,
    // too, is done in parts.
    const QString root = scratchDir() + "/par";
    for (int s = 0; s < 60; ++s)
        for (int season = 1; season <= 3; ++season) {
            const QString folder = root + QString("/Show %1/Season %2").arg(s).arg(season);
            QDir().mkpath(folder + "/extras");
            for (int e = 1; e <= 50; ++e) {
                // Every seventh episode gets the extension in capitals, so 07, 14 and so on up to
                // 49 also check that case does not matter. Numbers are padded to two digits, which
                // makes the first file "01.mkv" and lets it tie with the two "01.mp4" files.
                const QByteArray file = QFile::encodeName(folder + QString("/%1.%2").arg(e, 2, 10, QChar('0')).arg(e % 7 ? "mkv" : "MP4"));
                ::close(::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
            writeFile(folder + "/01.jpg");
            writeFile(folder + "/01.mp4"); // ties 01.mkv inside one folder
            writeFile(folder + "/extras/01.mp4");
        }
    const Url rootUrl = Url::fromPath(root, true);
    const auto serial = scan(rootUrl);
    ASSERT_TRUE(serial);
    // Each of the 180 season folders gives 50 episodes, the extra 01.mp4 and the one in extras:
    // 180 * 52 = 9360.
    ASSERT_EQ(serial->size(), 60 * 3 * 52);

    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // Two scans run at once on one pool, each called from a thread of its own, so their tasks
    // compete for the same eight threads. Neither may mix up the other's result or wait on it for
    // ever.
    auto one = std::async(std::launch::async, [&] { return scan(rootUrl, &pool); });
    auto two = std::async(std::launch::async, [&] { return scan(rootUrl, &pool); });
    for (const auto &parallel : {one.get(), two.get()}) {
        ASSERT_TRUE(parallel);
        EXPECT_EQ(names(root, *parallel), names(root, *serial));
        // Posters are compared separately because names() leaves them out.
        for (qsizetype i = 0; i < serial->size(); ++i)
            EXPECT_EQ(parallel->at(i).poster, serial->at(i).poster);
    }
    const QStringList first = names(root, serial->mid(0, 3));
    // All the "01" files lead the list, in walk order: the first folder's own two, where "mkv"
    // comes before "mp4", then its sub-folder's.
    EXPECT_EQ(first, (QStringList{"Show 0/Season 1/01.mkv", "Show 0/Season 1/01.mp4", "Show 0/Season 1/extras/01.mp4"}));
    // 50 is the highest base name, and 50 % 7 is 1, so the file of the last folder ends in "mkv".
    EXPECT_EQ(relative(root, serial->last().url), "Show 59/Season 3/50.mkv");

    // One folder that fails fails the parallel walk too.
    HookGuard guard;
    // A single leaf among many folders that can be read, so the failure has to travel from
    // whichever thread listed it to the final result.
    setScanFailureForTesting(root + "/Show 17/Season 2/extras");
    EXPECT_FALSE(scan(rootUrl, &pool));
    EXPECT_FALSE(scan(rootUrl));
}

TEST(Scan, AddedStampsRiseInTheWalkOrderWhateverThreadListedAFolder)
{
    // The walk: a folder's own films in natural order of their names, then its
    // sub-folders in natural order, depth first. Files are made in reverse so
    // the order the file system lists them in is not already that order.
    const QString root = scratchDir() + "/added";
    QStringList walk;
    walk << "intro.mkv";
    // Gives 12 * 3 * 20 episodes, 721 files with the intro. Numbers such as 2 and 10 occur in
    // show, season or file names, so a walk in plain text order would be caught.
    for (int s = 1; s <= 12; ++s)
        for (int season = 1; season <= 3; ++season)
            for (int e = 1; e <= 20; ++e)
                walk << QString("Show %1/Season %2/%3 %4.mkv").arg(s).arg(season).arg(s * 100 + season).arg(e);
    for (auto it = walk.crbegin(); it != walk.crend(); ++it)
        writeFile(root + "/" + *it);
    const Url rootUrl = Url::fromPath(root, true);

    QThreadPool pool;
    pool.setMaxThreadCount(8);
    const auto serial = scan(rootUrl);
    const auto parallel = scan(rootUrl, &pool);
    for (const auto &films : {serial, parallel}) {
        ASSERT_TRUE(films);
        ASSERT_EQ(films->size(), walk.size());
        // Looked up by path because the result is sorted by base name, not by walk: "intro" has
        // the lowest stamp, yet its name sorts behind the numbered files.
        QMap<QString, double> added;
        for (const Film &f : *films)
            added.insert(relative(root, f.url), f.added);
        // Strictly rising, so no two films may share a stamp. A missing path would read as 0 and
        // fail as well.
        for (qsizetype i = 1; i < walk.size(); ++i)
            ASSERT_LT(added.value(walk[i - 1]), added.value(walk[i])) << qPrintable(walk[i - 1] + " / " + walk[i]);
        // Stamps have to differ but still stay near the present: spreading them over 721 films may
        // not push the last one noticeably into the future.
        EXPECT_GT(added.value(walk.first()), dateNow() - 60);
        EXPECT_LT(added.value(walk.last()), dateNow() + 1);
    }
    EXPECT_EQ(names(root, *parallel), names(root, *serial));
}

TEST(Scan, NamesThatAreNotUtf8KeepTheirBytes)
{
    const QByteArray base = QFile::encodeName(scratchDir()) + "/raw\xfe";
    auto make = [&](const QByteArray &relative) {
        const QByteArray path = base + "/" + relative;
        // QDir cannot spell these folders: make them by bytes.
        QByteArray folder;
        // Makes the parents one after the other: "/a/b/c.mkv" gives "/a", then "/a/b". The empty
        // part before the leading "/" is passed over.
        for (const QByteArray &part : path.left(path.lastIndexOf('/')).split('/')) {
            folder += part.isEmpty() ? "" : "/" + part;
            // The result is not checked, since most parents exist already; a folder that is really
            // missing makes the open below fail.
            if (!folder.isEmpty())
                ::mkdir(folder.constData(), 0755);
        }
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path.constData();
        ::close(fd);
    };
    // This name and the next differ in one invalid byte, and both would decode to the same
    // replacement character. Any step that goes through text would merge the two films.
    make("bad\xff.mkv");
    make("bad\xfe.mkv");
    make("bad\xff.jpg");
    make("dir\xff/a.mkv");
    make("\xd3\xb0\xc6\xac S01E02.mkv"); // GBK
    make("影片 S01E01.mkv");

    // Built from bytes, because a QString could not carry the 0xFE in the root's name.
    const Url rootUrl = Url::fromRawPath(base, true);
    EXPECT_TRUE(rootUrl.string().endsWith("/raw%FE/")) << rootUrl.string().toStdString();
    const auto films = scan(rootUrl);
    ASSERT_TRUE(films) << "a root with such a name scans";
    // Six files were made, one of which is a poster.
    ASSERT_EQ(films->size(), 5);
    QMap<QByteArray, const Film *> byPath;
    for (const Film &f : *films) {
        // Keyed by raw bytes for the same reason. The pointers lead into films, which is neither
        // changed nor destroyed while the map is in use.
        byPath.insert(f.url.rawPath().mid(base.size() + 1), &f);
        struct stat st;
        EXPECT_EQ(::stat(f.url.rawPath().constData(), &st), 0) << "the URL names a file: " << f.url.string().toStdString();
        EXPECT_EQ(f.source, rootUrl);
    }
    ASSERT_TRUE(byPath.contains("bad\xff.mkv"));
    ASSERT_TRUE(byPath.contains("bad\xfe.mkv"));
    ASSERT_TRUE(byPath.contains("dir\xff/a.mkv"));
    ASSERT_TRUE(byPath.contains("\xd3\xb0\xc6\xac S01E02.mkv"));
    EXPECT_EQ(byPath["bad\xff.mkv"]->url.string(), rootUrl.string() + "bad%FF.mkv");
    EXPECT_NE(byPath["bad\xff.mkv"]->url, byPath["bad\xfe.mkv"]->url) << "two files, two films";
    ASSERT_TRUE(byPath["bad\xff.mkv"]->poster);
    EXPECT_EQ(byPath["bad\xff.mkv"]->poster->rawPath(), base + "/bad\xff.jpg");
    // The poster bad\xff.jpg may match its own video only; compared as decoded text, it would
    // match this one too.
    EXPECT_FALSE(byPath["bad\xfe.mkv"]->poster);
    EXPECT_EQ(byPath["dir\xff/a.mkv"]->url.string(), rootUrl.string() + "dir%FF/a.mkv");
    EXPECT_EQ(byPath["bad\xff.mkv"]->title(), QString::fromUtf8("bad\xef\xbf\xbd")) << "shown lossily";
    // A valid UTF-8 name keeps the URL it always had.
    const Film *valid = byPath.value(QByteArray("影片 S01E01.mkv"));
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->url.string(), rootUrl.string() + percentEncodePath(QStringLiteral("影片 S01E01.mkv")));
    // The same files give the same URLs on every scan.
    const auto again = scan(rootUrl);
    ASSERT_TRUE(again);
    // With an empty root the whole paths are compared. That text is lossy for these names, so the
    // URLs are compared one by one below.
    EXPECT_EQ(names(QString(), *again), names(QString(), *films));
    for (qsizetype i = 0; i < films->size(); ++i)
        EXPECT_EQ(again->at(i).url, films->at(i).url);
}

// A film whose name is GBK bytes (from an old share or disc) shows its Chinese
// name, while its URL, the library file and every file access keep the bytes.
TEST(Scan, AGbkNamedFilmShowsItsNameInChinese)
{
    const QByteArray root = QFile::encodeName(scratchDir()) + "/gbk";
    // Two bytes for each Chinese character, followed by plain ASCII that reads the same in either
    // encoding.
    const QByteArray name("\xc0\xcf\xb5\xe7\xd3\xb0 (1998)"); // "老电影 (1998)"
    ASSERT_EQ(::mkdir(root.constData(), 0755), 0);
    for (const QByteArray &file : {name + ".mkv", name + ".jpg"}) {
        const int fd = ::open((root + "/" + file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto films = scan(Url::fromRawPath(root, true));
    ASSERT_TRUE(films);
    ASSERT_EQ(films->size(), 1);
    const Film &film = films->first();
    EXPECT_EQ(film.title(), QStringLiteral("老电影 (1998)"));
    EXPECT_EQ(film.catalogTitle(), QStringLiteral("老电影 (1998)"));
    // The search title drops the year, which is available separately.
    EXPECT_EQ(film.queryTitle(), QStringLiteral("老电影"));
    EXPECT_EQ(film.year(), QStringLiteral("1998"));

    // The six GBK bytes and the space are escaped while the parentheses stay, so the id still
    // spells the bytes on disk and not the Chinese text.
    const QString encoded = QStringLiteral("%C0%CF%B5%E7%D3%B0%20(1998)");
    EXPECT_EQ(film.id(), Url::fromRawPath(root, true).string() + encoded + ".mkv");
    EXPECT_EQ(film.url.rawPath(), root + "/" + name + ".mkv");
    ASSERT_TRUE(film.poster);
    EXPECT_EQ(film.poster->rawPath(), root + "/" + name + ".jpg");
    struct stat st;
    EXPECT_EQ(::stat(film.url.rawPath().constData(), &st), 0);
    // Goes through the stored form and back: the escaped bytes must be in the file, and decoding
    // must give an equal URL.
    const QByteArray stored = encodeCollection(catalogOf({film}, {}));
    EXPECT_TRUE(stored.contains(encoded.toLatin1() + ".mkv")) << stored.constData();
    const CollectionData back = decodeCollection(stored);
    ASSERT_EQ(back.titles.size(), 1);
    EXPECT_EQ(back.titles.first().url, film.url);
    // The Chinese title is worked out from the name each time. Stored as an override, it would be
    // taken for a title the user had chosen.
    EXPECT_FALSE(back.titles.first().titleOverride) << "the shown name is not stored";
}

// The unprivileged half of the test below: scans each root named in the variable
// and prints what it got.
TEST(ScanUnreadable, Child)
{
    const QString roots = qEnvironmentVariable("TARV_SCAN_CHILD");
    // In an ordinary run the variable is not set and there is nothing to do.
    if (roots.isEmpty())
        GTEST_SKIP() << "run by ScanUnreadable.AFolderTheUserCannotReadOrSearchFailsTheWholeScan";
    for (const QString &root : roots.split('\n')) {
        const auto films = scan(Url::fromPath(root, true));
        // The parent test searches for these exact lines, so this format, the one in the branch
        // without a child and the expectations at the end have to change together.
        std::printf("scan %s: %s\n", qPrintable(QFileInfo(root).fileName()),
                    films ? qPrintable(QString::number(films->size())) : "none");
    }
}

TEST(ScanUnreadable, AFolderTheUserCannotReadOrSearchFailsTheWholeScan)
{
    // As root nothing is unreadable, so the scan runs as "nobody" on a tree that
    // user can reach (the per-test folder is private to root).
    const bool root = ::geteuid() == 0;
    QString base;
    if (root) {
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            GTEST_SKIP() << "setpriv is not installed";
        QByteArray tmpl = "/tmp/tarv-scan-XXXXXX";
        // mkdtemp() writes the chosen name into the array itself, which is why the buffer has to
        // be writable and is read afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = QString::fromLocal8Bit(tmpl);
    } else {
        base = scratchDir() + "/perm";
    }
    for (const char *f : {"good/a.mkv", "good/sub/b.mkv", "bad/a.mkv", "bad/locked/c.mkv", "bad/other/d.mkv",
                          "listonly/a.mkv", "listonly/r/x.mkv", "listonly/r/sub/y.mkv", "quiet/a.mkv", "quiet/empty/.keep"})
        writeFile(base + "/" + f);
    // Sets modes explicitly, whatever the umask, and opens the base, which mkdtemp() makes private
    // to its owner. The three folders left out get their modes further down.
    for (const char *d : {"", "/good", "/good/sub", "/bad", "/bad/other", "/listonly", "/listonly/r/sub", "/quiet"})
        ::chmod(QFile::encodeName(base + d).constData(), 0755);
    // Must come before the folders are restricted: without search permission on listonly/r, an
    // ordinary user could no longer reach the files in it.
    for (const char *f : {"/good/a.mkv", "/good/sub/b.mkv", "/bad/a.mkv", "/bad/other/d.mkv", "/listonly/a.mkv",
                          "/listonly/r/x.mkv", "/listonly/r/sub/y.mkv"})
        ::chmod(QFile::encodeName(base + f).constData(), 0644);
    ::chmod(QFile::encodeName(base + "/bad/locked").constData(), 0);
    // r--: its names can be listed, but nothing in it can be looked at or opened,
    // so what it holds is unknown: the scan is not complete.
    ::chmod(QFile::encodeName(base + "/listonly/r").constData(), 0444);
    // An r-- folder that lists only a hidden entry hides nothing.
    ::chmod(QFile::encodeName(base + "/quiet/empty").constData(), 0444);
    // Permissions are given back before the removal, because an ordinary user cannot list or empty
    // the restricted folders.
    struct Cleanup {
        QString base;
        ~Cleanup()
        {
            ::chmod(QFile::encodeName(base + "/bad/locked").constData(), 0755);
            ::chmod(QFile::encodeName(base + "/listonly/r").constData(), 0755);
            ::chmod(QFile::encodeName(base + "/quiet/empty").constData(), 0755);
            QDir(base).removeRecursively();
        }
    } cleanup{base};

    QString out;
    if (root) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARV_SCAN_CHILD", base + "/good\n" + base + "/bad\n" + base + "/listonly\n" + base + "/quiet");
        env.insert("TMPDIR", "/tmp");
        child.setProcessEnvironment(env);
        // Puts error output into the same text, so that the child's failure messages show in the
        // assertions below.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The build folder may lie where that user cannot reach (a root-only home), so
        // the child runs from a copy of this binary inside the fixture.
        const QString binary = base + "/tarv_tests";
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), binary));
        ::chmod(QFile::encodeName(binary).constData(), 0755);
        // Changes user and group and drops the supplementary groups, any of which might still
        // grant access. The filter limits the child to the one test that scans.
        child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", binary,
                                "--gtest_filter=ScanUnreadable.Child"});
        ASSERT_TRUE(child.waitForFinished(60000));
        out = QString::fromLocal8Bit(child.readAll());
        ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
        // A skipped test also exits with 0, so the exit code alone would not show that the scans
        // ran.
        ASSERT_TRUE(out.contains("[       OK ] ScanUnreadable.Child")) << out.toStdString();
    } else {
        // An ordinary user is already bound by the modes, so the scans run right here and write
        // the same lines.
        for (const char *name : {"good", "bad", "listonly", "quiet"}) {
            const auto films = scan(Url::fromPath(base + "/" + name, true));
            out += QString("scan %1: %2\n").arg(name, films ? QString::number(films->size()) : "none");
        }
    }
    EXPECT_TRUE(out.contains("scan good: 2\n")) << out.toStdString();
    // Two of the three videos under "bad" can be reached, but the answer has to be none and not 2.
    EXPECT_TRUE(out.contains("scan bad: none\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("scan listonly: none\n")) << out.toStdString();
    // The only entry in the r-- folder is hidden and would be skipped anyway, so nothing is
    // unknown and a.mkv is the complete result.
    EXPECT_TRUE(out.contains("scan quiet: 1\n")) << out.toStdString();
}
