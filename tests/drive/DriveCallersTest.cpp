// The library's calls into the real drive controller: opening a share link,
// leaving the cloud page, and the page openers.
#include "drive/DriveRig.h"

#include <QTest>

using namespace driverig;

TEST(DriveCallers, OpeningAShareLinkOfTheConfiguredHostListsIt)
{
    Rig r;
    r.quark.addShared("0", file("s1", "a.mkv", 10));
    r.quark.addShared("0", file("s2", "b.mkv", 10));
    // The pass code travels in the link's pwd query, so the listing works without a call to
    // setPassword().
    const Url link = *Url::parse(r.shareText() + QStringLiteral("?pwd=pw12"));
    ASSERT_TRUE(isShareLink(link)) << "the test host is the share-link host";
    // The share link wins over the file beside it: the cloud page opens and nothing is played.
    r.lib->open({link, *Url::parse("file:///ignored.mkv")});
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);
    EXPECT_EQ(r.drive->mode(), QMode::share);
    EXPECT_EQ(r.drive->text(), link.string());
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.drive->notice(), QString());
    EXPECT_EQ(r.drive->rows().size(), 2);
    EXPECT_TRUE(r.played.isEmpty());
    // This host merely begins with the real one, so a prefix match would wrongly accept it.
    EXPECT_FALSE(isShareLink(*Url::parse("https://pan.quark.cn.evil.test/s/abc")));
}

TEST(DriveCallers, LeavingTheCloudPageCancelsTheListingAndTheWait)
{
    auto gate = std::make_shared<Gate>();
    // The init capture copies the original call before s.list is overwritten; reading s.list
    // inside the lambda would make it call itself.
    Rig r([&](QDriveSeams &s) {
        s.list = [list = s.list, gate](QString fid, QStop stop) { return gatedList(list, gate, fid, stop); };
    });
    r.quark.addOwn("0", file("f1", "a.mkv", 10));
    r.drive->open(std::nullopt);
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);
    EXPECT_EQ(r.drive->mode(), QMode::drive);
    EXPECT_TRUE(r.drive->busy());
    Film f;
    f.url = *Url::parse("pelluquark://x/a.mkv");
    // A pending film and an error are planted so that leaving the page has something to clear.
    r.drive->setPendingForTesting(f);
    r.drive->setTransferErrorForTesting(QStringLiteral("失败"));
    r.lib->navigate(Library::Destination::library);
    EXPECT_FALSE(r.drive->busy());
    EXPECT_FALSE(r.drive->pending());
    EXPECT_EQ(r.drive->transferError(), QString());
    // The parked listing resumes after its cancellation, and the wait gives it time to store rows
    // if it still would.
    gate->open();
    QTest::qWait(300);
    EXPECT_TRUE(r.drive->rows().isEmpty()) << "the cancelled listing stores nothing";
}

TEST(DriveCallers, PageOpenersSetTheirTabAndShowTheCloudPage)
{
    Rig r;
    // Old values make the clearing by openShare() visible.
    r.drive->setText(QStringLiteral("旧链接"));
    r.drive->setPassword(QStringLiteral("old1"));
    r.drive->openShare();
    EXPECT_EQ(r.drive->mode(), QMode::share);
    EXPECT_EQ(r.drive->text(), QString());
    EXPECT_EQ(r.drive->password(), QString());
    EXPECT_EQ(r.drive->notice(), QString()) << "an empty share tab, no parser message";
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);

    r.lib->navigate(Library::Destination::library);
    r.drive->manage();
    EXPECT_EQ(r.drive->mode(), QMode::downloads);
    EXPECT_EQ(r.lib->destination(), Library::Destination::cloud);
    // This covers the rig's construction too: neither authorize() nor the page openers may send
    // the fake a request.
    EXPECT_TRUE(r.quark.calls().empty());
}
