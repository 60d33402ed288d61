// A user's road from the drive page to the picture: a share link with its pass
// code is listed by the drive fake, its film is opened for play, saved into the
// own drive (the drive's task polled), given a download request, and streamed by
// the real player (ao=null, vo=null) through the "pelluquark" protocol from a
// loopback content server.
#include "Fixtures.h"

#include "cloud/CloudFakes.h"
#include "cloud/QPasscodes.h"
#include "cloud/QProvider.h"
#include "drive/QDrive.h"
#include "drive/QJobs.h"
#include "fakes/FakeCdn.h"
#include "fakes/FakeQuark.h"
#include "library/Fakes.h"
#include "platform/Http.h"
#include "player/CloudBridge.h"
#include "player/LibraryWiring.h"
#include "player/Playback.h"
#include "support/Players.h"

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// About 7 Mbit/s for 6 s gives roughly 5 MB. The index sits at the front, so playback can begin
// before the end of the file has been fetched.
QString clip()
{
    // Noise keeps the encoder at its bit rate: a few pieces of the piece cache.
    return ffmpeg("drive-clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=480x270:rate=24:duration=6", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=6", "-vf", "noise=alls=30:allf=t", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "24", "-b:v", "7M",
                                     "-maxrate", "7M", "-bufsize", "2M", "-c:a", "aac", "-shortest", "-movflags",
                                     "+faststart"});
}

} // namespace

TEST(DriveEndToEnd, ASharedFilmIsSavedRequestedAndStreamed)
{
    Playback::overrideOptions({{"ao", "null"}, {"vo", "null"}});
    const QByteArray bytes = readFile(clip());
    ASSERT_GT(bytes.size(), QJob::chunk) << "more than one piece";

    // Declared before the content server, which borrows its certificate, so it is also destroyed
    // after it.
    FakeQuark quark;
    quark.addShared("0", {"s1", "片 1.mp4", int64_t(bytes.size()), false, "tok1"});
    quark.setTaskFinishesAfter(2);
    quark.setDownloadUrl(std::string("https://") + FakeQuark::cdn + "/content/v?sig=s3cret");
    FakeCdn cdn(quark.cert(), 0);
    cdn.setContent(bytes);
    ASSERT_TRUE(cdn.start());
    // The route must be in place before the first request, which is authorize() below. It maps the
    // public host names to the loopback servers and names the certificate file that their TLS is
    // checked against.
    Http::setTestRoute({quark.cert().caFile,
                        {quark.server().connectTo(FakeQuark::api), quark.server().connectTo(FakeQuark::download),
                         cdn.connectTo(FakeQuark::cdn)}});

    auto secrets = std::make_shared<MemorySecrets>();
    QService service{QSessionStore{"test.session", secrets}};
    service.setPollInterval(10);
    await(service.authorize(QStringLiteral("__puus=p")));
    // Renewed addresses of the job come from this client too.
    setDefaultProvider([&service](const QMedia &m) { return service.requestNow(m.fid); });

    Harness h;
    // Declared empty because drive and library need each other: the drive's seam captures this
    // pointer by reference, and the library takes the drive. The seam must not be called before
    // the library is assigned below.
    std::unique_ptr<Library> lib;
    QDriveSeams seams = QDriveSeams::over(service);
    seams.remember = [secrets](const QLink &l) { QPasscodes::remember(l, *secrets); };
    seams.readPasscode = [secrets](const QString &c) { return QPasscodes::read(c, *secrets); };
    seams.clearPasscodes = [secrets] { QPasscodes::clear(*secrets); };
    seams.library = [&lib]() -> Library & { return *lib; };
    auto drive = std::make_unique<QDrive>(seams);

    LibraryServices s = withPlayer(h.services());
    // The aliasing constructor with an empty owner makes a pointer that owns nothing. The
    // unique_ptr stays the only owner, so the drive has to outlive the library.
    s.drive = std::shared_ptr<QDrive>(std::shared_ptr<void>(), drive.get());
    // Wraps the factory that withPlayer() installed, so it has to come after that call and before
    // the library takes the services.
    s.makePlayer = beganOnNextTurn(s.makePlayer);
    lib = std::make_unique<Library>(s);
    installCloudBridge(drive->registry());

    drive->open(QStringLiteral("https://") + FakeQuark::web + QStringLiteral("/s/Share01 提取码：pw12"));
    ASSERT_TRUE(waitFor([&] { return !drive->busy(); }));
    ASSERT_EQ(drive->notice(), QString());
    ASSERT_EQ(drive->rows().size(), 1);
    // Copied before the selection starts the save, because its url is the key for finding the
    // stored film later.
    const Film shared = drive->film(drive->rows()[0]);
    drive->select(drive->rows()[0], true);
    EXPECT_TRUE(drive->preparing());

    // Looked up on each call, since the library has no player until the drive's work is done; the
    // result is null until then.
    auto player = [&] { return dynamic_cast<Playback *>(lib->player().get()); };
    ASSERT_TRUE(waitFor([&] {
        if (Playback *p = player())
            p->update();
        // A position past 0.5 s shows that streamed data was really played, not merely that the
        // file was opened.
        return player() && player()->loaded() && player()->position() > 0.5;
    })) << drive->transferError().toStdString();
    EXPECT_EQ(drive->transferError(), QString());
    EXPECT_GE(quark.count("task"), 2) << "the save polled the drive's task";

    const auto at = lib->index(shared.url);
    ASSERT_TRUE(at) << "the film keeps its url";
    const Film &stored = lib->db().titles[*at];
    // The share's "s1" has become the copy in the own drive, so playback no longer depends on the
    // share.
    EXPECT_EQ(stored.cloud->fid, "own-s1");
    EXPECT_FALSE(stored.cloud->share);
    Playback *p = player();
    ASSERT_TRUE(p->job()) << "streamed through the job, not from a finished file";
    EXPECT_EQ(drive->jobs().value(stored.cloud->file().path()), p->job());
    EXPECT_GT(cdn.requests(), 0);

    // Empty means no end was reported yet, which keeps that apart from an end reported as false.
    std::optional<bool> ended;
    p->setEnded([&](bool whole) { ended = whole; });
    p->set("speed", "4");
    ASSERT_TRUE(waitFor([&] {
        if (Playback *q = player())
            q->update();
        return ended.has_value();
    }));
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(p->streamFailed());

    // The library goes first because it holds the drive without owning it, and p is not used from
    // here on. The joined() check comes last, once the player has been released.
    lib->stop(false);
    lib.reset();
    drive->shutdown();
    setPlaybackCloud(nullptr);
    Playback::overrideOptions({});
    EXPECT_TRUE(fixtures::joined());
}
