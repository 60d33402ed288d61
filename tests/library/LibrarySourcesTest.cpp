// Media sources: background and foreground rescans and their merge, one scan per
// folder at a time, removal of films and of (nested) sources, importing files.
#include "library/Fakes.h"

#include "library/CatalogJson.h"
#include "library/Scan.h"
#include "library/Unprivileged.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Builds the path and nothing more. The folder comes into being when a test writes a file below
// it, and some tests rely on it being absent.
QString media() { return scratchDir() + QStringLiteral("/media"); }

// Marks the film as played. The time lies before the harness clock's start of 700000000, so the
// playback is in the past for the library.
Film played(Film f)
{
    f.recent = 600000000;
    return f;
}

Film favourite(Film f)
{
    f.favorite = true;
    return f;
}

// Writes the starting catalog straight to disk, past the library. Call it before Harness::make(),
// since the library reads the file while it is being built.
void startWith(const CollectionData &data) { writeFile(libraryFile(), encodeCollection(data)); }

// The result points into the library's own list, so use it before the next change to the catalog.
// It is null when no film has that path, which is why callers assert on it first.
const Film *find(const Library &lib, const QString &path)
{
    const auto i = lib.index(Url::fromPath(path));
    return i ? &lib.db().titles[*i] : nullptr;
}

// The scans are over, and what their merges asked to be written is on disk.
bool finished(Library &lib)
{
    // The wait runs the event loop, which a scan's result needs to reach the catalog on the main
    // thread.
    const bool done = waitUntil([&] { return lib.scanning().isEmpty(); });
    // Merges are written in the background, so without this flush a test reading Library.json
    // could still see the older state. It also runs after a timed-out wait; the returned flag then
    // fails the caller's assertion.
    lib.flushSaves();
    return done;
}

} // namespace

// Vanished films are pruned only by a foreground rescan, and only those of the
// scanned source that were never played and are not favourites.
TEST(LibrarySources, OnlyAForegroundRescanPrunesAndOnlyNeverPlayedNonFavourites)
{
    const QString m = media();
    // The only file on disk. Of the five catalogued films without one, four have a single reason
    // each to stay: a favourite, a played one, one of another source and one with no source. That
    // leaves Gone.mkv as the one to prune.
    writeFile(m + "/Kept.mkv", "v");
    const Url root = folderUrl(m);
    const Url other = folderUrl(scratchDir() + "/other");
    startWith(catalogOf({filmAt(m + "/Kept.mkv", root), filmAt(m + "/Gone.mkv", root),
                         favourite(filmAt(m + "/GoneFavourite.mkv", root)), played(filmAt(m + "/GonePlayed.mkv", root)),
                         filmAt(scratchDir() + "/other/Elsewhere.mkv", other), filmAt(m + "/Loose.mkv")},
                        {root, other}));

    Harness h;
    auto lib = h.make();
    const QVector<QString> all = ids(lib->db().titles);

    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_EQ(ids(lib->db().titles), all) << "a background rescan never deletes";
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));

    // Leaves the library for the cloud page first, so that the destination and page checked below
    // can only come from the foreground rescan.
    lib->navigate(Library::Destination::cloud, QStringLiteral("影片"));
    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    QVector<QString> expected = all;
    expected.removeAll(Url::fromPath(m + "/Gone.mkv").string());
    EXPECT_EQ(ids(lib->db().titles), expected);
    // Reads the file as well as the catalog: the pruning has to be saved, not just shown.
    EXPECT_EQ(ids(decodeCollection(readFile(libraryFile())).titles), expected);
    EXPECT_EQ(lib->destination(), Library::Destination::library);
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));
    EXPECT_FALSE(lib->message());
}

TEST(LibrarySources, MergeKeepsHistoryUpdatesPostersAndSkipsExclusions)
{
    const QString m = media();
    writeFile(m + "/Known.mkv", "v");
    // Catalogued without a source but lying in the scanned folder, with an image beside it: the
    // merge must fill in both the source and the poster.
    writeFile(m + "/NoSource.mkv", "v");
    writeFile(m + "/NoSource.png", "p");
    writeFile(m + "/Excluded.mkv", "v");
    writeFile(m + "/Excluded.jpg", "p");
    writeFile(m + "/New.mkv", "v");
    const Url root = folderUrl(m);

    Film known = played(favourite(filmAt(m + "/Known.mkv", root)));
    known.position = 33;
    known.poster = Url::fromPath(m + "/Known.jpg"); // the image is gone from the folder
    known.collectionTitle = QStringLiteral("剧");
    known.collectionNumber = 2;
    Film excluded = filmAt(m + "/Excluded.mkv", root);
    // The excluded film is put in the titles as well as in the exclusion set. Its entry then shows
    // whether the merge touched it: Excluded.jpg exists, so a merge that ignored the set would
    // give it a poster.
    startWith(catalogOf({known, filmAt(m + "/NoSource.mkv"), excluded}, {root}, std::set<Url>{excluded.url}));

    Harness h;
    auto lib = h.make();
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));

    const Film *k = find(*lib, m + "/Known.mkv");
    ASSERT_TRUE(k);
    // Compares the whole film with one field changed, so a merge that lost the position 33, the
    // play time, the favourite mark or the collection fields would fail here too.
    Film expectKnown = known;
    expectKnown.poster.reset();
    EXPECT_EQ(*k, expectKnown) << "only the poster follows the folder";

    const Film *n = find(*lib, m + "/NoSource.mkv");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->source, root);
    EXPECT_EQ(n->poster, Url::fromPath(m + "/NoSource.png"));

    const Film *e = find(*lib, m + "/Excluded.mkv");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->poster) << "an excluded file is skipped whole, poster included";

    ASSERT_TRUE(find(*lib, m + "/New.mkv"));
    EXPECT_EQ(lib->db().titles.last().id(), Url::fromPath(m + "/New.mkv").string()) << "new films go at the end";
}

TEST(LibrarySources, AnUnchangedRescanDoesNotWriteButStillShowsHome)
{
    const QString m = media();
    writeFile(m + "/A.mkv", "v");
    const Url root = folderUrl(m);
    Harness h;
    auto lib = h.make();
    // The first scan adds the film and writes the file, so the second one below has nothing left
    // to change.
    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    ASSERT_EQ(lib->db().titles.size(), 1);

    // Anything written from now on would replace this marker.
    writeFile(libraryFile(), "marker");
    lib->setPage(QStringLiteral("收藏"));
    // Created after the first scan, so it counts only the signals of the unchanged one.
    QSignalSpy spy(lib.get(), &Library::dbChanged);
    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    EXPECT_EQ(readFile(libraryFile()), QByteArray("marker"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));
}

TEST(LibrarySources, AnUnreadableFolderIsOfflineInTheBackgroundAndANoticeInTheForeground)
{
    const QString m = media();
    writeFile(m + "/A.mkv", "v");
    writeFile(m + "/sub/B.mkv", "v");
    const Url root = folderUrl(m);
    Harness h;
    auto lib = h.make();
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    // The state each failed scan below must leave as it is: both films, including A.mkv, which
    // lies outside the unreadable sub-folder.
    const CollectionData before = lib->db();
    ASSERT_EQ(before.titles.size(), 2);

    // One unreadable sub-folder makes the whole scan fail.
    setScanFailureForTesting(m + "/sub");
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    // In the background a failure shows only as the offline mark. The message stays empty, since
    // nobody asked for this scan.
    EXPECT_TRUE(lib->offline().contains(root));
    EXPECT_EQ(lib->db(), before);
    EXPECT_FALSE(lib->message());

    // Foreground: a notice naming the folder; a new folder is not made a source.
    const Url fresh = folderUrl(scratchDir() + "/新片");
    writeFile(scratchDir() + "/新片/C.mkv", "v");
    setScanFailureForTesting(scratchDir() + "/新片");
    lib->rescan(fresh, false);
    ASSERT_TRUE(finished(*lib));
    ASSERT_TRUE(lib->message());
    EXPECT_EQ(*lib->message(), QStringLiteral("无法完整读取「新片」。请检查连接或文件权限，原片库已保留。"));
    EXPECT_FALSE(lib->db().roots.contains(fresh));
    // The offline mark is for sources. This folder never became one, so its failure is told by the
    // notice alone.
    EXPECT_FALSE(lib->offline().contains(fresh));
    EXPECT_EQ(lib->db(), before);

    setScanFailureForTesting(QString());
    // A complete scan is what takes the offline mark off again.
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_FALSE(lib->offline().contains(root));
}

namespace {

// Films of a source whose folders "ro" (r--) and "nosearch" (rw-, with a sub-folder)
// can be listed but not searched: both rescans keep every film and say the
// folder was not read completely.
void rescanUnsearchable(const QString &base)
{
    const QString m = base + "/src";
    const Url root = folderUrl(m);
    // Must match the files the calling test creates. Four of the six lie in folders without search
    // permission; their names can be listed but the files not examined. None was ever played, so a
    // scan that quietly skipped them would let the foreground rescan prune four films.
    const QStringList files{"a.mkv", "b.mkv", "ro/c.mkv", "ro/d.mkv", "nosearch/e.mkv", "nosearch/sub/f.mkv"};
    QVector<Film> films;
    for (const QString &f : files)
        films << filmAt(m + "/" + f, root);
    // The catalog is written directly because no scan can fill it from these folders. It goes to
    // the library file of the running process, not below `base`.
    startWith(catalogOf(films, {root}));
    Harness h;
    auto lib = h.make();
    const CollectionData before = lib->db();
    ASSERT_EQ(before.titles.size(), 6);

    // The background rescan goes first, while there is no message yet, so the check for silence is
    // not disturbed by the notice of the foreground one.
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_TRUE(lib->offline().contains(root));
    EXPECT_EQ(lib->db(), before);
    EXPECT_FALSE(lib->message());

    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    ASSERT_TRUE(lib->message());
    EXPECT_EQ(*lib->message(), QStringLiteral("无法完整读取「src」。请检查连接或文件权限，原片库已保留。"));
    EXPECT_EQ(lib->db(), before) << "nothing is pruned";
    EXPECT_EQ(ids(decodeCollection(readFile(libraryFile())).titles), ids(before.titles));
}

} // namespace

// The body of the next test when that has to run as another user. In an ordinary run the variable
// is not set and the test skips itself. Its suite and name are spelled out in the runAsNobody
// call, so rename both together.
TEST(LibrarySourcesUnsearchable, Child)
{
    const QString base = qEnvironmentVariable("TARV_UNSEARCHABLE_BASE");
    if (base.isEmpty())
        GTEST_SKIP() << "run by LibrarySources.FoldersThatCanBeListedButNotSearchedKeepTheirFilms";
    rescanUnsearchable(base);
}

TEST(LibrarySources, FoldersThatCanBeListedButNotSearchedKeepTheirFilms)
{
    // Root passes the permission checks on folders, so under root the modes set below would hide
    // nothing. The check then has to run in a process of an unprivileged user.
    const bool root = ::geteuid() == 0;
    if (root && !canRunAsNobody())
        GTEST_SKIP() << "setpriv is not installed";
    SharedFixture fixture;
    ASSERT_FALSE(fixture.base.isEmpty());
    for (const char *f : {"a.mkv", "b.mkv", "ro/c.mkv", "ro/d.mkv", "nosearch/e.mkv", "nosearch/sub/f.mkv"})
        writeFile(fixture.base + "/src/" + f, "v");
    fixture.openUp();
    // The modes come after the files: without the search bit, an ordinary user could no longer
    // create anything inside these folders.
    fixture.setMode(fixture.base + "/src/ro", 0444);
    fixture.setMode(fixture.base + "/src/nosearch", 0644);
    if (root) {
        QProcessEnvironment env;
        env.insert("TARV_UNSEARCHABLE_BASE", fixture.base);
        runAsNobody(fixture, "LibrarySourcesUnsearchable.Child", env);
    } else {
        // Already unprivileged: the same steps run in this process, with no child.
        rescanUnsearchable(fixture.base);
    }
}

// While a folder is scanning, another request for it is ignored whatever its
// mode; the result lands in the catalog as it is when it arrives.
TEST(LibrarySources, ASecondRequestWhileScanningIsIgnoredAndTheMergeSeesLaterChanges)
{
    const QString m = media();
    const Url root = folderUrl(m);
    // Neither on disk nor in the scripted answer, so only the ignored foreground request could
    // remove it.
    Film gone = filmAt(m + "/Gone.mkv", root);
    startWith(catalogOf({gone}, {root}));

    auto control = std::make_shared<ControlledScan>();
    control->answer(root, QVector<Film>{filmAt(m + "/Found.mkv", root)});
    Harness h;
    // The lambda holds its own shared pointer, so the control outlives any worker still blocked in
    // it.
    h.scan = [control](const Url &r) { return (*control)(r); };
    auto lib = h.make();
    lib->setPage(QStringLiteral("收藏"));

    lib->rescan(root, true);
    // One call means the worker has entered the scan and is blocked there, so what follows surely
    // happens while it runs.
    ASSERT_TRUE(waitUntil([&] { return control->calls() == 1; }));
    lib->rescan(root, false); // would prune Gone and show home
    EXPECT_TRUE(lib->scanning().contains(root));

    // Changes made while the scan runs.
    lib->importFilms({Url::fromPath(scratchDir() + "/Imported.mkv")});
    // The import has switched to its own page. Going back to the favourites makes any later
    // navigation visible.
    lib->setPage(QStringLiteral("收藏"));

    control->release();
    ASSERT_TRUE(finished(*lib));
    // Gives a request that was queued instead of ignored the time to start. Calls are counted
    // before they block, so even an unreleased second scan would make the count 2.
    settle();
    EXPECT_EQ(control->calls(), 1);
    EXPECT_TRUE(find(*lib, m + "/Gone.mkv")) << "the foreground request was ignored: no pruning";
    EXPECT_TRUE(find(*lib, scratchDir() + "/Imported.mkv")) << "the merge did not overwrite the import";
    EXPECT_TRUE(find(*lib, m + "/Found.mkv"));
    EXPECT_EQ(lib->page(), QStringLiteral("收藏")) << "no navigation from the ignored request";
    EXPECT_EQ(decodeCollection(readFile(libraryFile())), lib->db());

    // Scans of different folders run side by side.
    const Url second = folderUrl(scratchDir() + "/second");
    // An empty answer is fine here, since the catalog holds no film of this folder.
    control->answer(second, QVector<Film>{});
    lib->rescan(root, true);
    lib->rescan(second, true);
    // One earlier call plus two now. Both are counted before either is released; if scans took
    // turns, the second would not be entered and the count would stay at 2.
    ASSERT_TRUE(waitUntil([&] { return control->calls() == 3; }));
    EXPECT_EQ(lib->scanning().size(), 2);
    // One release for each blocked scan.
    control->release(2);
    ASSERT_TRUE(finished(*lib));
}

TEST(LibrarySources, RemovingAFilmExcludesOnlyScannedLocalFiles)
{
    const QString m = media();
    const Url root = folderUrl(m);
    const Film local = filmAt(m + "/A.mkv", root);
    const Film loose = filmAt(scratchDir() + "/Loose.mkv");
    const Film cloud = cloudFilm(QStringLiteral("片.mkv"), QStringLiteral("fid1"));
    startWith(catalogOf({local, loose, cloud}, {root}));

    Harness h;
    // The fake drive logs the path it is asked to pause and looks it up here, so the job is filed
    // under the same path the library derives from the film.
    h.drive->jobs.insert(cloud.cloud->file().path());
    auto lib = h.make();

    // The scanned local film is removed last, because it is the one that creates the exclusion
    // set. Until then the set must be absent, which is not the same as empty.
    lib->removeFilm(cloud);
    EXPECT_EQ(h.drive->paused, QStringList{cloud.cloud->file().path()});
    EXPECT_FALSE(lib->db().excluded) << "no exclusion set is made for a cloud film";

    lib->removeFilm(loose);
    EXPECT_FALSE(lib->db().excluded);

    lib->removeFilm(local);
    ASSERT_TRUE(lib->db().excluded);
    EXPECT_EQ(*lib->db().excluded, std::set<Url>{local.url});
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_EQ(decodeCollection(readFile(libraryFile())), lib->db());
}

// Two nested sources, outer O and inner O/in, each with a film and an exclusion
// inside the inner folder and one outside it.
struct Nested {
    // Members are initialised in the order they are declared: paths, then the folder URLs made
    // from them, then the films that use those URLs. Reordering them would read values not yet
    // set.
    QString o = media();
    QString in = media() + "/in";
    Url outer = folderUrl(o);
    Url inner = folderUrl(in);
    Film outerFilm = filmAt(o + "/Outer.mkv", outer);
    // Lies in the inner folder but belongs to the outer source, so its source and its place
    // disagree. Removing either source has to deal with that.
    Film outerFilmInside = filmAt(in + "/OuterInside.mkv", outer);
    Film innerFilm = played(filmAt(in + "/Inner.mkv", inner));
    Url excludedInside = Url::fromPath(in + "/Removed.mkv");
    Url excludedOutside = Url::fromPath(o + "/RemovedToo.mkv");

    CollectionData data() const
    {
        return catalogOf({outerFilm, outerFilmInside, innerFilm}, {outer, inner},
                         std::set<Url>{excludedInside, excludedOutside});
    }
};

TEST(LibrarySources, RemovingTheInnerSourceMovesItsFilmsAndKeepsItsExclusions)
{
    Nested n;
    // The excluded file really exists, otherwise the last rescan could not bring it back and would
    // prove nothing.
    writeFile(n.in + "/Removed.mkv", "v");
    writeFile(n.in + "/Inner.mkv", "v");
    startWith(n.data());
    Harness h;
    auto lib = h.make();
    // A source's page is named by its URL. Once the source is removed the page has nothing to
    // show, so the library must leave it.
    lib->setPage(n.inner.string());

    lib->removeSource(n.inner);
    EXPECT_EQ(lib->db().roots, QVector<Url>{n.outer});
    ASSERT_EQ(lib->db().titles.size(), 3);
    // Inner.mkv is the one that changes source: its file still lies below the outer folder. The
    // other two belonged to the outer source already.
    for (const Film &f : lib->db().titles)
        EXPECT_EQ(f.source, n.outer) << f.id().toStdString();
    ASSERT_TRUE(lib->db().excluded);
    EXPECT_EQ(*lib->db().excluded, (std::set<Url>{n.excludedInside, n.excludedOutside}))
        << "the outer source still holds the removed file";
    EXPECT_EQ(lib->page(), QStringLiteral("首页"));

    // So the outer source's next scan does not bring the removed film back.
    lib->rescan(n.outer, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_FALSE(lib->index(n.excludedInside));
    EXPECT_TRUE(lib->index(n.innerFilm.url));
}

TEST(LibrarySources, RemovingTheOuterSourceKeepsWhatTheInnerOneHolds)
{
    Nested n;
    startWith(n.data());
    Harness h;
    auto lib = h.make();
    lib->removeSource(n.outer);
    EXPECT_EQ(lib->db().roots, QVector<Url>{n.inner});
    ASSERT_EQ(lib->db().titles.size(), 2);
    // Kept because the inner folder still covers it, and handed to that source. Outer.mkv lies
    // outside the inner folder and goes.
    EXPECT_EQ(lib->db().titles[0].url, n.outerFilmInside.url);
    EXPECT_EQ(lib->db().titles[0].source, n.inner);
    EXPECT_EQ(lib->db().titles[1], n.innerFilm);
    ASSERT_TRUE(lib->db().excluded);
    // RemovedToo.mkv is dropped from the set, as no remaining source covers its path.
    EXPECT_EQ(*lib->db().excluded, std::set<Url>{n.excludedInside});
    EXPECT_EQ(decodeCollection(readFile(libraryFile())), lib->db());
}

TEST(LibrarySources, RemovingASourceDropsItsFilmsEvenFavouritesAndItsOfflineMark)
{
    const QString m = media();
    const Url root = folderUrl(m);
    // The favourite and played marks would save this film from a foreground rescan, but not from
    // the removal of its source. B.mkv has no source and must stay.
    startWith(catalogOf({favourite(played(filmAt(m + "/A.mkv", root))), filmAt(scratchDir() + "/B.mkv")}, {root},
                        std::set<Url>{Url::fromPath(m + "/x.mkv")}));
    Harness h;
    auto lib = h.make();
    lib->rescan(root, true); // the folder does not exist: offline
    ASSERT_TRUE(finished(*lib));
    ASSERT_TRUE(lib->offline().contains(root));

    lib->removeSource(root);
    EXPECT_TRUE(lib->db().roots.isEmpty());
    EXPECT_EQ(ids(lib->db().titles), QVector<QString>{Url::fromPath(scratchDir() + "/B.mkv").string()});
    EXPECT_FALSE(lib->offline().contains(root));
    // The set is emptied, not taken away: it is still present after its last entry goes.
    ASSERT_TRUE(lib->db().excluded);
    EXPECT_TRUE(lib->db().excluded->empty());
}

TEST(LibrarySources, RemovingAFolderThatIsNotASourceOrIsScanningDoesNothing)
{
    const QString m = media();
    const Url root = folderUrl(m);
    startWith(catalogOf({filmAt(m + "/A.mkv", root)}, {root}));
    auto control = std::make_shared<ControlledScan>();
    control->answer(root, QVector<Film>{});
    Harness h;
    h.scan = [control](const Url &r) { return (*control)(r); };
    auto lib = h.make();
    const CollectionData before = lib->db();
    QSignalSpy spy(lib.get(), &Library::dbChanged);

    lib->removeSource(folderUrl(scratchDir() + "/elsewhere"));
    lib->rescan(root, true);
    // There is no wait for the worker after rescan(), so the folder must count as scanning as soon
    // as that call returns.
    lib->removeSource(root);
    EXPECT_EQ(lib->db(), before);
    EXPECT_EQ(spy.count(), 0);
    control->release();
    ASSERT_TRUE(finished(*lib));
    // The same call takes effect once the scan is over, so the refusal above came from the scan.
    lib->removeSource(root);
    EXPECT_TRUE(lib->db().roots.isEmpty());
}

TEST(LibrarySources, ImportingFilesKeepsVideosAsSingleFilmsOfTheirSource)
{
    const QString m = media();
    const Url root = folderUrl(m);
    startWith(catalogOf({}, {root}));
    Harness h;
    auto lib = h.make();

    // Nothing to import: no save, no navigation.
    lib->setPage(QStringLiteral("收藏"));
    // Three kinds of input that are not films: a folder, a file that is no video, and a folder
    // whose name ends like a video's.
    lib->importFilms({folderUrl(m + "/sub"), Url::fromPath(m + "/notes.txt"), folderUrl(m + "/Clip.mp4")});
    EXPECT_TRUE(lib->db().titles.isEmpty());
    EXPECT_EQ(lib->page(), QStringLiteral("收藏"));
    // Compares the bytes with what startWith wrote, so an unasked save that changed the file would
    // show.
    EXPECT_EQ(readFile(libraryFile()), encodeCollection(catalogOf({}, {root})));

    writeFile(m + "/deep/Show S01E02.MKV", "v");
    // The upper-case extension still counts as a video, and the name reads like an episode, which
    // the single mark must override. Other.avi is never created: an import does not need the file
    // to exist.
    lib->importFilms({Url::fromPath(m + "/deep/Show S01E02.MKV"), Url::fromPath(scratchDir() + "/Other.avi")});
    ASSERT_EQ(lib->db().titles.size(), 2);
    const Film &a = lib->db().titles[0];
    EXPECT_EQ(a.source, root);
    EXPECT_EQ(a.single, true);
    EXPECT_FALSE(a.episode()) << "a single film is never an episode";
    EXPECT_FALSE(lib->db().titles[1].source);
    EXPECT_EQ(lib->page(), QStringLiteral("影片"));
}

// An unmounted share leaves an empty mount point: a scan that finds nothing
// where the catalog holds films of that source did not read the source.
TEST(LibrarySources, AnEmptiedSourceIsNotReadCompletelyAndLosesNothing)
{
    // The last part of the path is the name the notice below must quote.
    const QString m = media() + "/共享";
    writeFile(m + "/A.mkv", "v");
    writeFile(m + "/sub/B.mkv", "v");
    const Url root = folderUrl(m);
    Harness h;
    auto lib = h.make();
    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    ASSERT_EQ(lib->db().titles.size(), 2);
    const CollectionData before = lib->db();
    const QByteArray file = readFile(libraryFile());

    QDir(m).removeRecursively();
    // Puts back an empty folder that can be read without error, so the catalog's two films are the
    // only sign that something is wrong.
    QDir().mkpath(m);
    lib->setMessage(std::nullopt);
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_TRUE(lib->offline().contains(root));
    EXPECT_FALSE(lib->message());
    EXPECT_EQ(lib->db(), before);

    // Moves away from home, so the page check below shows that a failed foreground rescan does not
    // navigate.
    lib->navigate(Library::Destination::library, QStringLiteral("收藏"));
    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    ASSERT_TRUE(lib->message());
    EXPECT_EQ(*lib->message(), QStringLiteral("无法完整读取「共享」。请检查连接或文件权限，原片库已保留。"));
    EXPECT_EQ(lib->db(), before);
    EXPECT_EQ(readFile(libraryFile()), file);
    EXPECT_EQ(lib->page(), QStringLiteral("收藏"));

    // The share is back: the films are the same films, found again.
    writeFile(m + "/A.mkv", "v");
    // Only A.mkv returns. One found file is enough for the scan to count as read, even with B.mkv
    // still missing.
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_FALSE(lib->offline().contains(root));
    EXPECT_EQ(ids(lib->db().titles), ids(before.titles)) << "B stays: a background rescan never prunes";

    // An empty folder that holds none of the catalog's films is just empty.
    const Url empty = folderUrl(scratchDir() + "/empty");
    QDir().mkpath(empty.path());
    lib->rescan(empty, false);
    ASSERT_TRUE(finished(*lib));
    EXPECT_TRUE(lib->db().roots.contains(empty));
}

TEST(LibrarySources, AForegroundRescanKeepsWatchedNamedAndSingleFilms)
{
    const QString m = media();
    writeFile(m + "/Present.mkv", "v");
    const Url root = folderUrl(m);
    // Each missing film carries its own reason to be kept: watched, placed in a collection by
    // hand, or marked single. The plain one has none.
    Film watched = filmAt(m + "/Watched.mkv", root);
    watched.watched = true;
    Film named = filmAt(m + "/Named.mkv", root);
    named.single = false;
    named.collectionTitle = QStringLiteral("剧");
    named.collectionSeason = 1;
    named.collectionNumber = 3;
    Film single = filmAt(m + "/Single.mkv", root);
    single.single = true;
    const Film plain = filmAt(m + "/Plain.mkv", root);
    startWith(catalogOf({filmAt(m + "/Present.mkv", root), watched, named, single, plain}, {root}));

    Harness h;
    auto lib = h.make();
    const QVector<QString> all = ids(lib->db().titles);
    lib->rescan(root, true);
    ASSERT_TRUE(finished(*lib));
    EXPECT_EQ(ids(lib->db().titles), all);

    lib->rescan(root, false);
    ASSERT_TRUE(finished(*lib));
    QVector<QString> expected = all;
    expected.removeAll(plain.id());
    EXPECT_EQ(ids(lib->db().titles), expected) << "only the film nobody touched goes";
    // Index 2 is the third film of the starting list, after Present and Watched: it keeps both its
    // place and its collection fields.
    EXPECT_EQ(lib->db().titles[2], named);
}

// The scan skips hidden entries and follows no link to a folder, so an imported
// file there must not belong to that source: its rescan would take it for gone.
TEST(LibrarySources, AnImportedFileGetsOnlyASourceWhoseScanReachesIt)
{
    const QString m = media();
    const QString outside = scratchDir() + "/outside";
    writeFile(m + "/Normal.mkv", "v");
    writeFile(m + "/.hidden/Hidden.mkv", "v");
    writeFile(m + "/.Dot.mkv", "v");
    writeFile(outside + "/Linked.mkv", "v");
    // Hidden from the scan of the media folder, but its folder is a source itself, and that
    // source's scan starts inside it.
    writeFile(m + "/inner/.secret/Nested.mkv", "v");
    // Two links that are treated differently: the one to a folder is not followed, while the one
    // to a file is found like a file. encodeName gives symlink the name as bytes in the file
    // system's encoding.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(m + "/link").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/Linked.mkv").constData(),
                        QFile::encodeName(m + "/FileLink.mkv").constData()), 0);
    const Url root = folderUrl(m);
    const Url hiddenRoot = folderUrl(m + "/inner/.secret");
    startWith(catalogOf({}, {root, hiddenRoot}));

    Harness h;
    auto lib = h.make();
    const QStringList names{"Normal.mkv", ".hidden/Hidden.mkv", ".Dot.mkv", "link/Linked.mkv", "FileLink.mkv",
                            "inner/.secret/Nested.mkv", "Missing.mkv"};
    QVector<Url> urls;
    for (const QString &n : names)
        urls.append(Url::fromPath(m + "/" + n));
    lib->importFilms(urls);
    ASSERT_EQ(lib->db().titles.size(), names.size());

    // In the order of `names`. Missing.mkv lies right in the source folder, yet gets no source,
    // because a scan cannot reach a file that is not there.
    const std::optional<Url> expected[] = {root, std::nullopt, std::nullopt, std::nullopt, root, hiddenRoot,
                                           std::nullopt};
    for (qsizetype i = 0; i < names.size(); ++i)
        EXPECT_EQ(lib->db().titles[i].source, expected[i]) << names[i].toStdString();

    const QVector<QString> all = ids(lib->db().titles);
    // The list must stay the same in both modes: no imported film is lost, and those the scan
    // finds, such as FileLink.mkv, are recognised and not added a second time.
    for (const bool background : {true, false}) {
        lib->rescan(root, background);
        ASSERT_TRUE(finished(*lib));
        EXPECT_EQ(ids(lib->db().titles), all) << (background ? "background" : "foreground");
    }
}
