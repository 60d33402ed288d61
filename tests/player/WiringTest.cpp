#include "player/LibraryWiring.h"

#include "cloud/QProvider.h"
#include "cloud/QService.h"
#include "library/Catalog.h"

#include <gtest/gtest.h>

// A cloud film's job asks the default provider for its address; once the program
// is wired, that is the drive client (here: not logged in), not the stand-in that
// can only refuse.
TEST(Wiring, DownloadJobsAskTheDriveClient)
{
    QMedia media;
    media.fid = QStringLiteral("fid-1");
    media.size = 10;
    media.name = QStringLiteral("a.mkv");
    try {
        defaultProvider()(media);
        FAIL() << "the stand-in provider gave an address";
    } catch (const OnlineError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("无法取得下载地址，请检查登录或网络。"));
    }

    withPlayer({});
    try {
        defaultProvider()(media);
        FAIL() << "a drive without a login gave an address";
    } catch (const QLoginRequired &) {
        SUCCEED();
    }
}
