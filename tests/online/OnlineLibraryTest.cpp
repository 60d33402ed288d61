// The library's automatic matching through the real catalog client and the fake
// services: a new film gets its poster in Art/ and its match, with one search and
// one poster request for its catalog key.
#include "online/OnlineSupport.h"

#include "library/CatalogJson.h"

TEST_F(OnlineTest, AutoMatchPutsThePosterIntoArt)
{
    const QString media = scratchDir() + QStringLiteral("/media");
    const QString path = writeFile(media + QStringLiteral("/Heat.1995.1080p.mkv"), "video");
    const Listing heat{QStringLiteral("tt0113277"), QStringLiteral("Heat"), QStringLiteral("1995"), QStringLiteral("movie")};
    server->answer("/catalog/movie/top/search=Heat.json",
                   jsonReply(R"({"metas":[{"id":"tt0113277","name":"Heat","releaseInfo":"1995","type":"movie"},
                                          {"id":"tt0093164","name":"Heat","releaseInfo":"1986","type":"movie"}]})"));
    const QByteArray poster = imageBytes(300, 450, "JPEG");
    server->answer("/poster/medium/tt0113277/img", fakeReply(200, poster, "image/jpeg"));

    Harness h;
    LibraryServices services = h.services();
    services.catalog = std::make_shared<Online>(fakeHosts());
    const Film film = filmAt(path);
    writeFile(libraryFile(), encodeCollection(catalogOf({film})));
    Library library(services);

    finish(library.autoMatch(film));
    EXPECT_EQ(readFile(heat.art().path()), poster);
    ASSERT_TRUE(library.db().matches);
    EXPECT_EQ(library.db().matches->value(film.catalogKey()), heat);
    library.flushSaves(); // a match found in the background is written in the background
    EXPECT_EQ(decodeCollection(readFile(libraryFile())).matches, library.db().matches);

    finish(library.autoMatch(film));
    EXPECT_EQ(server->targets(), (QStringList{"/catalog/movie/top/search=Heat.json", "/poster/medium/tt0113277/img"}));
}

TEST_F(OnlineTest, AutoMatchReleasesTheKeyWhenTheServiceFails)
{
    const QString path = writeFile(scratchDir() + QStringLiteral("/media/Heat.mkv"), "video");
    Harness h;
    LibraryServices services = h.services();
    services.catalog = std::make_shared<Online>(fakeHosts());
    const Film film = filmAt(path);
    writeFile(libraryFile(), encodeCollection(catalogOf({film})));
    Library library(services);

    finish(library.autoMatch(film)); // 404: the search failed
    EXPECT_FALSE(library.attempted().contains(film.catalogKey()));
    server->answer("/catalog/movie/top/search=Heat.json", jsonReply(R"({"metas":[]})"));
    finish(library.autoMatch(film));
    EXPECT_TRUE(library.attempted().contains(film.catalogKey())) << "an empty answer keeps the claim";
    EXPECT_EQ(server->hits("/catalog/movie/top/search=Heat.json"), 2);
}
