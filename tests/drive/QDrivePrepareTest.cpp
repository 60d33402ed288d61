// Preparing a cloud film for play: saving a shared film into the own drive,
// fetching its download request and handing it to the library's player.
#include "cloud/JobFakes.h"
#include "drive/DriveRig.h"

#include <QTest>

using namespace driverig;
using Answer = FakeQuark::Answer;

namespace {

// A shared film imported from the fake's share, as the library holds it.
Film importShared(Rig &r, const std::string &fid = "s1", const std::string &name = "a.mkv", int64_t size = 4096)
{
    r.quark.addShared("0", file(fid, name, size, "tok-" + fid));
    r.openShare();
    // Importing from the controller's own listing gives the film the fields a real import would,
    // instead of a record put together by hand.
    for (const QItem &e : r.drive->rows())
        if (e.fid == QString::fromStdString(fid))
            r.drive->importOne(e);
    for (const Film &f : r.lib->db().titles)
        if (f.cloud && f.cloud->fid == QString::fromStdString(fid))
            return f;
    // ASSERT macros need a function that returns void, so the failure is recorded and an empty
    // film returned.
    ADD_FAILURE() << "not imported";
    return {};
}

// Leaves share unset, which is what separates a file of the own drive from one that still has to
// be saved.
QMedia own(const QString &fid, int64_t size, const QString &name = QStringLiteral("b.mkv"))
{
    QMedia m;
    m.fid = fid;
    m.size = size;
    m.name = name;
    m.parent = QStringLiteral("0");
    return m;
}

// An own-drive film in the library.
Film ownFilm(Rig &r, const QMedia &m)
{
    // The mode goes first: the item below gets only an id, a name and a size, none of which tells
    // which listing it came from.
    r.drive->setModeForTesting(QMode::drive);
    QItem e;
    e.fid = m.fid;
    e.file_name = m.name;
    e.size = m.size;
    r.drive->importOne(e);
    return *r.film(r.drive->film(e).url);
}

// Puts a file of the full size where the finished download belongs. The filler bytes are enough
// for the film to count as complete, and no job is needed.
void writeComplete(const QMedia &m)
{
    const QString path = m.file().path();
    // Opening a file for writing does not create its folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(m.size, 'x'));
}

} // namespace

TEST(DrivePrepare, ASharedFileIsSavedRequestedAndPlayed)
{
    Rig r;
    const Film f = importShared(r);
    r.quark.setTaskFinishesAfter(2); // the save polls the drive's task
    // Forgets the calls made by the import, so the counts below belong to the preparation alone.
    r.quark.clearCalls();
    r.lib->play(f.url);
    // Already true when play returns, before any answer has come in.
    EXPECT_TRUE(r.drive->preparing());
    EXPECT_EQ(r.drive->pending()->url, f.url);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->transferError(), QString());
    EXPECT_FALSE(r.drive->pending());
    EXPECT_GE(r.quark.count("task"), 2);
    const Film *now = r.film(f.url);
    ASSERT_TRUE(now);
    // The saved copy replaces the shared file in the record: s1 with a share becomes own-s1
    // without one.
    EXPECT_EQ(now->cloud->fid, "own-s1");
    EXPECT_FALSE(now->cloud->share);
    ASSERT_EQ(r.played.size(), 1);
    EXPECT_EQ(r.played[0].url, f.url) << "the film keeps its url";
    // The request just fetched is handed to the player along with the film, and its address names
    // the saved copy, not the shared file.
    ASSERT_TRUE(r.played[0].initial);
    EXPECT_TRUE(r.played[0].initial->url.contains("/file/own-s1")) << r.played[0].initial->url.toStdString();
    EXPECT_TRUE(r.drive->loggedIn());
}

TEST(DrivePrepare, TwoQuickPreparesMakeOneSave)
{
    Rig r;
    const Film f = importShared(r);
    // Three polls keep the save open while the second call comes in, so that call has to join it
    // instead of starting another.
    r.quark.setTaskFinishesAfter(3);
    r.quark.clearCalls();
    r.drive->prepare(f, true, false);
    r.drive->prepare(f, true, true);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.quark.count("share/sharepage/save"), 1);
    ASSERT_EQ(r.played.size(), 1) << "the first preparation ends silently";
    // The calls differ only in their last flag; the one playback starts from the beginning, as the
    // second asked.
    EXPECT_EQ(r.played[0].resume, 0);
}

TEST(DrivePrepare, AClosedBannerLeavesTheSaveRunningAndTheRecordUpdated)
{
    Rig r;
    const Film f = importShared(r);
    r.quark.setTaskFinishesAfter(3);
    r.drive->prepare(f, true, false);
    r.drive->stopWaiting();
    EXPECT_FALSE(r.drive->preparing());
    // The wait has been given up, so the changed record is the only sign that the save went
    // through. It is looked up anew each time, since f is a copy from before the save.
    ASSERT_TRUE(waitUntil([&] { return !r.film(f.url)->cloud->share; }));
    EXPECT_EQ(r.film(f.url)->cloud->fid, "own-s1");
    EXPECT_TRUE(r.played.isEmpty());
    EXPECT_EQ(r.drive->transferError(), QString());

    r.quark.clearCalls();
    // Passes the current record; f still names the share and would ask for another save.
    r.drive->prepare(*r.film(f.url), true, false);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.quark.count("share/sharepage/save"), 0) << "already in the own drive";
    EXPECT_EQ(r.played.size(), 1);
}

TEST(DrivePrepare, LogoutDuringASaveKeepsTheShare)
{
    auto ended = std::make_shared<int>(0);
    Rig r([&](QDriveSeams &s) {
        // The capture takes the original save before the seam is replaced, so the wrapper calls
        // the real one and not itself.
        s.save = [save = s.save, ended](QItem e, QLink l, QString p, QStop stop) {
            return countedSave(save, ended, e, l, p, stop);
        };
    });
    const Film f = importShared(r);
    r.quark.setTaskFinishesAfter(4);
    r.drive->prepare(f, true, false);
    // Waits for the first poll, so that logout meets a save under way; four polls are needed
    // before it could finish.
    ASSERT_TRUE(waitUntil([&] { return r.quark.count("task") >= 1; }));
    r.drive->logout();
    ASSERT_TRUE(r.settle());
    ASSERT_TRUE(waitUntil([&] { return *ended == 1; }, 15000)) << "the save ends (cancelled)";
    // Runs whatever the ended save has queued, which could otherwise change the record after the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(r.film(f.url)->cloud->share, QStringLiteral("Share01"));
    EXPECT_EQ(r.film(f.url)->cloud->fid, "s1");
    EXPECT_TRUE(r.played.isEmpty());
    EXPECT_EQ(r.drive->transferError(), QString());
}

TEST(DrivePrepare, AWrongSizeIsRefusedAndRetrySavesAgain)
{
    int saves = 0;
    Rig r([&](QDriveSeams &s) {
        s.save = [save = s.save, &saves](QItem e, QLink l, QString p, QStop stop) {
            return skewedSave(save, &saves, e, l, p, stop);
        };
    });
    const Film f = importShared(r);
    r.drive->prepare(f, true, false);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->transferError(), QStringLiteral("网盘文件信息不匹配，请重试。"));
    EXPECT_FALSE(r.drive->needsLogin());
    // The film stays pending after a failure, and retry goes on from it.
    EXPECT_EQ(r.drive->pending()->url, f.url);
    // The mismatched copy never enters the record. The share is kept, so the retry makes a new
    // save, which is the second one counted below.
    EXPECT_EQ(r.film(f.url)->cloud->share, QStringLiteral("Share01"));
    r.drive->retry();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(r.drive->transferError(), QString());
    EXPECT_FALSE(r.film(f.url)->cloud->share);
    EXPECT_EQ(r.played.size(), 1);
}

TEST(DrivePrepare, AMissingLoginAsksForItAndKeepsTheFilm)
{
    Rig r;
    const QMedia m = own(QStringLiteral("o1"), 100);
    const Film f = ownFilm(r, m);
    r.quark.setHook([](const FakeQuark::Call &c) -> std::optional<Answer> {
        // Only the download request is refused; for other calls the empty result leaves the answer
        // to the fake.
        if (c.path == "file/download")
            return Answer{401, R"({"status":401,"code":31001,"message":"require login [guest]"})", {}};
        return std::nullopt;
    });
    // Set beforehand, so that the refusal can be seen to take the login away.
    r.drive->setLoggedInForTesting(true);
    r.drive->proceed(f, true, true);
    ASSERT_TRUE(r.settle());
    EXPECT_TRUE(r.drive->needsLogin());
    EXPECT_FALSE(r.drive->loggedIn());
    EXPECT_EQ(r.drive->transferError(), QLoginRequired::text());
    r.drive->loginForPending();
    EXPECT_EQ(r.drive->mode(), QMode::login);
    EXPECT_EQ(r.drive->transferError(), QString());
    EXPECT_FALSE(r.drive->needsLogin());
    // Going to the login page clears the error and the login prompt but keeps the film, which the
    // confirmed login below picks up.
    EXPECT_EQ(r.drive->pending()->url, f.url);
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);

    // The confirmed login prepares the film again with its flags; the own drive is
    // not listed and verifyLogin itself leaves loggedIn alone until the request.
    r.quark.setHook({});
    r.quark.clearCalls();
    r.drive->verifyLogin();
    ASSERT_TRUE(waitUntil([&] { return r.played.size() == 1; }, 15000));
    EXPECT_EQ(r.quark.count("file/sort"), 0);
    EXPECT_EQ(r.played[0].resume, 0);
    EXPECT_EQ(r.lib->destination(), Library::Destination::library) << "played from the login tab";
}

// A film removed from the library while its save runs: the wait ends without a
// word, as when it goes after the save.
TEST(DrivePrepare, AFilmRemovedDuringTheSaveEndsTheWaitSilently)
{
    // Holds the save open until the film is gone, so the removal falls inside the save on a
    // machine of any speed.
    auto gate = std::make_shared<Gate>();
    Rig r([&](QDriveSeams &s) {
        s.save = [save = s.save, gate](QItem e, QLink l, QString p, QStop stop) {
            return gatedSave(save, gate, e, l, p, stop);
        };
    });
    const Film f = importShared(r);
    r.drive->prepare(f, true, false);
    ASSERT_TRUE(r.drive->preparing());
    r.lib->removeFilm(*r.film(f.url));
    ASSERT_FALSE(r.film(f.url));
    gate->open();
    ASSERT_TRUE(r.settle());
    // Unlike a failed save, which keeps the film pending for a retry, a removed film leaves
    // nothing to go on with.
    EXPECT_FALSE(r.drive->pending());
    EXPECT_EQ(r.drive->transferError(), QString());
    EXPECT_TRUE(r.played.isEmpty());
}

TEST(DrivePrepare, NeedsRequestByRecordAndRegistry)
{
    // Jobs whose requests stay open until the test ends: a started one keeps running.
    Wire wire;
    // Declared after the wire and so destroyed before it; the maker holds the wire by reference.
    Rig r([&wire](QDriveSeams &s) {
        s.jobs = std::make_shared<QJobs>();
        s.jobs->setMaker([&wire](const QMedia &m) {
            const QProvider provider = [](const QMedia &) -> DownloadRequest {
                return {"https://cdn.quark.cn/file?t=1", {"Cookie: a=b"}};
            };
            return std::make_shared<QJob>(m, provider, wire.factory());
        });
    });
    QMedia shared = own(QStringLiteral("s9"), 10);
    shared.share = QStringLiteral("Share01");
    // No file and no job exist for this one yet; a film that is still shared has to be saved
    // before it can be requested.
    EXPECT_TRUE(r.drive->needsRequest(shared));
    const QMedia done = own(QStringLiteral("d1"), 10);
    writeComplete(done);
    EXPECT_FALSE(r.drive->needsRequest(done));
    const QMedia fresh = own(QStringLiteral("n1"), 10);
    EXPECT_TRUE(r.drive->needsRequest(fresh)) << "no job";
    // Asking for the job creates it without starting it, so it has no request yet.
    r.drive->job(fresh);
    EXPECT_TRUE(r.drive->needsRequest(fresh)) << "a paused job";
    const std::shared_ptr<QJob> j = r.drive->start(fresh, true);
    // The job's state changes some time after start returns, so the test waits for it before
    // asking again.
    ASSERT_TRUE(waitUntil([&] { return !j->progress().paused; }));
    EXPECT_FALSE(r.drive->needsRequest(fresh)) << "a running job has its request";
    // Jobs are addressed by the path of the finished file, not by the film's id.
    r.drive->pauseJob(fresh.file().path());
    ASSERT_TRUE(waitUntil([&] { return j->progress().paused; }));
    EXPECT_TRUE(r.drive->needsRequest(fresh)) << "paused again";
}

TEST(DriveProceed, ACompleteFilmPlaysAtOnceAndADownloadShowsTheList)
{
    Rig r;
    const QMedia m = own(QStringLiteral("c1"), 64);
    writeComplete(m);
    const Film f = ownFilm(r, m);
    r.quark.clearCalls();
    // Gives the queue an entry, so that playing can be seen to empty it.
    r.lib->setQueue({*Url::parse("file:///q.mkv")});
    r.drive->proceed(f, true, false);
    EXPECT_FALSE(r.drive->preparing()) << "no banner";
    // Checked without settling: a complete file is played before proceed returns, with no request
    // to fetch and no call to the drive.
    ASSERT_EQ(r.played.size(), 1);
    EXPECT_FALSE(r.played[0].initial);
    EXPECT_TRUE(r.lib->queue().isEmpty());
    EXPECT_TRUE(r.quark.calls().empty());

    const QMedia d = own(QStringLiteral("c2"), 3 << 20, QStringLiteral("c.mkv"));
    const Film g = ownFilm(r, d);
    // With the first flag false the film is downloaded and not played: the page changes to the
    // list and the count of played films stays at the one from above.
    r.drive->proceed(g, false, false);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->mode(), QMode::downloads);
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);
    EXPECT_TRUE(r.drive->jobs().contains(d.file().path()));
    EXPECT_EQ(r.played.size(), 1);
}
