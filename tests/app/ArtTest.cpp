// Pictures follow their identity: a manual cover reloads every card of its series,
// the banner shows the catalog poster and then the wide still, and closing the
// window stops the film with its position kept.
#include "ShellFixture.h"

#include "app/Art.h"
#include "app/Banner.h"
#include "app/Cover.h"
#include "app/LibraryPage.h"
#include "app/Tarv.h"
#include "app/WallGrid.h"

#include <QBuffer>
#include <QLabel>
#include <QPointer>
#include <QMenu>

#include <atomic>

namespace {

QByteArray jpeg(const QColor &colour)
{
    QImage img(60, 90, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPEG", 95);
    return bytes;
}

bool near(QRgb pixel, const QColor &colour)
{
    return std::abs(qRed(pixel) - colour.red()) < 40 && std::abs(qGreen(pixel) - colour.green()) < 40 &&
           std::abs(qBlue(pixel) - colour.blue()) < 40;
}

QRgb centre(const QImage &image) { return image.pixel(image.width() / 2, image.height() / 2); }

} // namespace

TEST_F(Shell, AManualCoverReloadsTheSeriesCard)
{
    Film e1 = local("Lost/Lost.S01E01.mp4"), e2 = local("Lost/Lost.S01E02.mp4");
    writeFile(e1.url.path());
    writeFile(e2.url.path());
    writeFile(e1.cache().path(), jpeg(Qt::red)); // the frame taken earlier
    open({e1, e2});
    WallGrid *grid = wall()->libraryPage()->grid();
    ASSERT_TRUE(waitUntil([&] { return !grid->picture(0).isNull(); }));
    EXPECT_TRUE(near(centre(grid->picture(0)), Qt::red));

    const QString chosen = writeFile(scratchDir() + "/cover.jpg", jpeg(Qt::blue));
    h.picker->answers.push_back({Url::fromPath(chosen)});
    std::unique_ptr<QMenu> menu(Cover::menu(*lib, e1, window));
    menu->actions().last()->trigger(); // "从片库移除此文件" is last; the cover is before it
    // That removed the representative: one card, the other episode, count one smaller.
    ASSERT_EQ(wall()->libraryPage()->cards().size(), 1);
    EXPECT_EQ(wall()->libraryPage()->cards()[0].count, 1);
    EXPECT_EQ(lib->db().titles[wall()->libraryPage()->cards()[0].film].url, e2.url);

    std::unique_ptr<QMenu> again(Cover::menu(*lib, e2, window));
    QAction *cover = again->actions()[again->actions().size() - 2];
    ASSERT_EQ(cover->text(), QStringLiteral("更换本地海报…"));
    cover->trigger();
    EXPECT_TRUE(waitUntil([&] { return !grid->picture(0).isNull() && near(centre(grid->picture(0)), Qt::blue); }))
        << "the series' manual cover replaces the frame";
}

TEST_F(Shell, TheBannerShowsTheCatalogPosterThenTheWideStill)
{
    Film film = local("Heat (1995).mp4");
    film.recent = 600000000;
    const Listing listing{"tt0113277", "Heat", QStringLiteral("1995"), "movie"};
    CollectionData db = catalogOf({film});
    db.matches.emplace();
    db.matches->insert(film.catalogKey(), listing);
    writeFile(libraryFile(), encodeCollection(db));
    writeFile(listing.art().path(), jpeg(Qt::green));
    auto gate = std::make_shared<Gate>();
    h.catalog->pictureSteps.push_back(answer(true, gate));
    open();
    Banner *banner = wall()->libraryPage()->banner();
    ASSERT_TRUE(banner);
    Art *art = banner->findChild<Art *>();
    ASSERT_TRUE(art);
    ASSERT_TRUE(waitUntil([&] { return !art->image().isNull(); }));
    EXPECT_TRUE(near(centre(art->image()), Qt::green)) << "the catalog poster first";
    ASSERT_EQ(h.catalog->pictures.size(), 1);
    EXPECT_TRUE(h.catalog->pictures[0].second) << "the wide still was asked for";

    writeFile(listing.still().path(), jpeg(Qt::magenta));
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return near(centre(art->image()), Qt::magenta); })) << "then the still";
    EXPECT_EQ(art->image().size(), art->size() * art->devicePixelRatioF()) << "decoded at the banner's size";
}

// The banner belongs to the featured film: a checkpoint or a match of that film
// keeps the banner and its picture (only the lines change); another featured
// film is another banner.
TEST_F(Shell, TheBannerKeepsItsPictureWhileItsFilmsRecordChanges)
{
    Film film = local("Heat (1995).mp4");
    film.recent = 600000000;
    film.duration = 600;
    Film other = local("Ronin (1998).mp4");
    writeFile(film.url.path());
    writeFile(film.cache().path(), jpeg(Qt::red));
    open({film, other});
    QPointer<Banner> banner = wall()->libraryPage()->banner();
    ASSERT_TRUE(banner);
    Art *art = banner->findChild<Art *>();
    ASSERT_TRUE(art);
    ASSERT_TRUE(waitUntil([&] { return !art->image().isNull(); }));
    const auto status = [&] {
        QStringList shown;
        for (QLabel *l : banner->findChildren<QLabel *>(QStringLiteral("bannerStatus")))
            if (l->isVisibleTo(banner))
                shown << l->text();
        return shown;
    };
    EXPECT_TRUE(status().isEmpty()) << "not started yet";

    lib->edit(film.url, [](Film &f) { f.position = 120; }); // what a checkpoint stores
    EXPECT_EQ(wall()->libraryPage()->banner(), banner.data()) << "the same banner";
    EXPECT_EQ(status(), QStringList{QStringLiteral("02:00 / 10:00")}) << "showing the new progress";
    CollectionData db = lib->db();
    db.matches.emplace();
    db.matches->insert(film.catalogKey(), Listing{"tt0113277", "Heat", QStringLiteral("1995"), "movie"});
    lib->setDb(db); // a match
    ASSERT_TRUE(banner);
    EXPECT_EQ(wall()->libraryPage()->banner(), banner.data());
    EXPECT_FALSE(art->image().isNull()) << "the picture does not go back to the placeholder";
    settle(100);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->findChild<Art *>(), art);
    EXPECT_FALSE(art->image().isNull());

    lib->edit(other.url, [](Film &f) { f.recent = 700000000; });
    ASSERT_TRUE(wall()->libraryPage()->banner());
    EXPECT_NE(wall()->libraryPage()->banner(), banner.data()) << "another film, another banner";
    EXPECT_EQ(wall()->libraryPage()->banner()->movie().url, other.url);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // what the event loop does
    EXPECT_FALSE(banner) << "the old one goes";
}

// The picture view's automatic match lasts as long as the view is shown: hidden,
// it gives the match up (nothing stored, the series free again); shown again, it
// asks once more.
TEST_F(Shell, AHiddenPictureViewGivesUpItsMatch)
{
    const Film film = local("Heat (1995).mp4");
    writeFile(film.url.path());
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps.push_back(answer(QVector<Listing>{Listing{"tt0113277", "Heat", QStringLiteral("1995"), "movie"}}, gate));
    h.catalog->bestAnswer = [](const QVector<Listing> &found, const Film &) { return std::optional<Listing>(found.value(0)); };
    // A page without cards or banner from the start, so only this view asks.
    beforeWindow = [this] { lib->navigate(Library::Destination::library, QStringLiteral("收藏")); };
    open({film});
    ASSERT_TRUE(lib->attempted().isEmpty());

    Art art(*lib, film, true);
    art.resize(320, 180);
    art.show();
    const QString k = film.catalogKey();
    ASSERT_TRUE(waitUntil([&] { return lib->attempted().contains(k); })) << "the view asked for a match";
    art.hide();
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return !lib->attempted().contains(k); })) << "the hidden view gave it up";
    EXPECT_FALSE(lib->db().matches && lib->db().matches->contains(k));

    art.show();
    EXPECT_TRUE(waitUntil([&] { return lib->db().matches && lib->db().matches->contains(k); })) << "shown again, it asks again";
}

TEST_F(Shell, ClosingTheWindowStopsTheFilmAndQuits)
{
    open({local("A.mp4")});
    delete window;
    window = nullptr;
    Tarv tarv(*lib);
    tarv.show();
    lib->play(local("A.mp4").url);
    ASSERT_EQ(players.size(), 1);
    players[0]->at = 33;
    players[0]->length = 100;
    tarv.window().close();
    EXPECT_TRUE(tarv.quitting());
    EXPECT_FALSE(lib->player());
    EXPECT_EQ(players[0]->shutdowns, 1);
    const Film &a = lib->db().titles[0];
    EXPECT_EQ(a.position, 33);
    EXPECT_FALSE(a.watched);
}

namespace {
// Frames that are not there the first time they are asked for.
class LateFrames : public Shell {
protected:
    void tune(LibraryServices &s) override
    {
        auto asked = this->asked;
        s.frames.still = [asked](const QByteArray &) {
            if (asked->fetch_add(1) == 0)
                return QImage();
            QImage img(64, 90, QImage::Format_RGB32);
            img.fill(Qt::yellow);
            return img;
        };
        s.frames.thumbnail = [](const QByteArray &, const QString &) {};
    }
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};
} // namespace

// Posters found stay for the next wall; one not found is looked for again by it.
TEST_F(LateFrames, ANewWallAsksAgainForAPictureNotFound)
{
    Film a = local("A.mp4");
    writeFile(a.url.path());
    // On the films page: no banner asks for the same film's picture.
    beforeWindow = [this] { lib->navigate(Library::Destination::library, QStringLiteral("影片")); };
    open({a});
    ASSERT_TRUE(waitUntil([&] { return asked->load() == 1 && ArtJobs::shared().pending() == 0; }));
    settle(50);
    EXPECT_TRUE(wall()->libraryPage()->grid()->picture(0).isNull());

    lib->play(a.url);
    lib->stop();
    settle(20);
    ASSERT_TRUE(wall());
    WallGrid *grid = wall()->libraryPage()->grid();
    EXPECT_TRUE(waitUntil([&] { return !grid->picture(0).isNull(); })) << "the new wall asked again";
    const int asks = asked->load();

    lib->play(a.url);
    lib->stop();
    settle(20);
    ASSERT_TRUE(wall());
    EXPECT_FALSE(wall()->libraryPage()->grid()->picture(0).isNull()) << "found pictures outlive the wall";
    settle(50);
    EXPECT_EQ(asked->load(), asks) << "and are not made again";
}

// The picture cache outlives the walls, so what a whole library scrolled past
// leaves in it stays resident: its bound holds a few hundred posters, not a
// library's worth, and what it keeps is what was shown last.
TEST(ArtCacheBound, AWholeLibraryScrolledPastKeepsOnlyTheLastPosters)
{
    ArtCache cache;
    const QSize poster(180, 256); // a wall card's poster, about 180 KiB
    const int shown = 600;
    for (int i = 0; i < shown; ++i) {
        QImage image(poster, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(i % 360, 200, 200));
        cache.insert(QStringLiteral("poster %1").arg(i), image);
    }
    EXPECT_LE(cache.bytes(), 64ll * 1024 * 1024);
    EXPECT_GE(cache.size(), 300) << "many screens of posters stay";
    EXPECT_TRUE(cache.find(QStringLiteral("poster %1").arg(shown - 1), nullptr));
    EXPECT_FALSE(cache.find(QStringLiteral("poster 0"), nullptr));
}
