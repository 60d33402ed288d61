// The match panel over a library with a scripted catalog service (posters and
// matches) and the fake catalog services for its own searches and thumbnails.
#include "online/ui/MatchPanel.h"

#include "fakes/FakeCatalogServer.h"
#include "online/CenterSupport.h"
#include "tests/app/SheetRig.h"
#include "tests/support/AccessibleTree.h"

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

// Encodes a solid image in memory, so that a thumbnail reply can carry bytes that really decode.
// QBuffer writes straight into `out`, so the array is complete once save() returns.
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// The id is built from `n`: movie(1) is tt113271, named "Heat 1". Different numbers give different
// ids and so different thumbnail paths, which lets a test count the requests for each tile.
Listing movie(int n, const char *year = "1995")
{
    return {QStringLiteral("tt%1").arg(113270 + n), QStringLiteral("Heat %1").arg(n), QString::fromLatin1(year),
            QStringLiteral("movie")};
}

// Gives each test a routed server, a rig and a library whose one film is `heat`. Members are
// destroyed in reverse order, so the rig goes before the server it may still be talking to.
class MatchPanelTest : public testing::Test {
protected:
    MatchPanelTest()
    {
        useFakeOnlineHosts();
        server = std::make_unique<FakeCatalogServer>(scratchDir() + QStringLiteral("/tls"));
        server->route();
        rig = std::make_unique<SheetRig>();
        heat = rig->movie(QStringLiteral("Heat.1995.mkv"));
        rig->setFilms({heat});
    }

    // The panel is given the rig's library and window, so it must be destroyed before the rig.
    // Keeping it in a local of the test body does that, because the fixture outlives the body.
    std::unique_ptr<MatchPanel> open(const Film &film)
    {
        auto panel = std::make_unique<MatchPanel>(*rig->lib, film, &rig->window);
        panel->open();
        return panel;
    }
    // The finders below look widgets up by object name, so those names are a contract with the
    // panel: after a rename there, findChild() returns null and the tests dereference it.
    static QLineEdit *field(MatchPanel &p) { return p.findChild<QLineEdit *>(QStringLiteral("matchQuery")); }
    static QPushButton *searchButton(MatchPanel &p) { return p.findChild<QPushButton *>(QStringLiteral("matchSearch")); }
    static QString note(MatchPanel &p) { return p.findChild<QLabel *>(QStringLiteral("matchNote"))->text(); }
    // Reads the grid afresh on each call. Call it again after a search instead of keeping tile
    // pointers from the previous results.
    static QVector<MatchTile *> tiles(MatchPanel &p) { return p.findChild<TileGrid *>()->tiles(); }
    static QScrollArea *results(MatchPanel &p) { return p.findChild<QScrollArea *>(QStringLiteral("matchResults")); }
    // Joins name and year in tile order, so comparing the list checks the order as well. A listing
    // without a year leaves a bare slash, as in "Heat 3/".
    static QStringList names(MatchPanel &p)
    {
        QStringList out;
        for (MatchTile *t : tiles(p))
            out << t->listing().name + QLatin1Char('/') + t->listing().year();
        return out;
    }
    // Waits up to ten seconds for loading() to turn false, which covers both a search and the
    // storing of a chosen match. Thumbnails are not included: they may still be arriving, so tests
    // wait for hasPoster() separately.
    bool settled(MatchPanel &p) { return waitUntil([&] { return !p.loading(); }, 10000); }
    // `query` goes into the path as it stands, so the caller percent-encodes it: "Heat again" is
    // passed as "Heat%20again". Both placeholders are filled in one arg() call, which leaves the
    // percent signs in the query alone.
    void answerSearch(const QString &query, const QList<Listing> &hits, const char *kind = "movie")
    {
        server->answer(QStringLiteral("/catalog/%1/top/search=%2.json").arg(QLatin1String(kind), query),
                       jsonReply(metasOf(hits)));
    }
    static QString thumb(const Listing &l) { return QStringLiteral("/poster/small/") + l.id + QStringLiteral("/img"); }

    std::unique_ptr<FakeCatalogServer> server;
    std::unique_ptr<SheetRig> rig;
    Film heat;
};

} // namespace

TEST_F(MatchPanelTest, OpensWithTheSearchTitleAndSendsNothing)
{
    auto panel = open(heat);
    EXPECT_EQ(field(*panel)->text(), QStringLiteral("Heat"));
    EXPECT_EQ(field(*panel)->placeholderText(), QStringLiteral("输入片名"));
    EXPECT_EQ(note(*panel), QStringLiteral("仅将搜索词发送给 Cinemeta"));
    EXPECT_TRUE(tiles(*panel).isEmpty());
    EXPECT_TRUE(searchButton(*panel)->isEnabled());
    EXPECT_EQ(panel->size(), QSize(580, 480));
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    // Nothing to scroll: no bar, and nothing unnamed for a screen reader.
    EXPECT_FALSE(results(*panel)->verticalScrollBar()->isVisible());
    EXPECT_EQ(unnamedReport(panel.get()), "");
    // The picture is only written to the build directory for a person to look at; no check reads
    // it.
    panel->grab().save(QStringLiteral(TARV_BUILD_DIR "/match-panel-empty.png"));
    // Gives a stray request time to reach the server. Counting at once could find zero merely
    // because the request was still on its way.
    settle(100);
    EXPECT_EQ(server->totalHits(), 0);

    // Cleared, the button waits for text, but Return still searches: an empty
    // query finds nothing without a request.
    field(*panel)->clear();
    EXPECT_FALSE(searchButton(*panel)->isEnabled());
    field(*panel)->setFocus();
    QTest::keyClick(field(*panel), Qt::Key_Return);
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(note(*panel), QStringLiteral("没有找到，试试原片名"));
    EXPECT_TRUE(tiles(*panel).isEmpty());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(MatchPanelTest, SearchesByTheFilmsKindAndShowsTilesWithTheirThumbnails)
{
    // One listing for each thumbnail outcome: a real image, a body that does not decode, and no
    // answer. The years also differ: a single year, a range that is shown by its first year, and
    // none.
    const QList<Listing> hits{movie(1), movie(2, "1995–1996"), movie(3, "")};
    answerSearch(QStringLiteral("Heat"), hits);
    server->answer(thumb(hits[0]), fakeReply(200, png(116, 174), "image/png"));
    server->answer(thumb(hits[1]), fakeReply(200, "not an image", "image/png"));
    // hits[2]: no answer at all (404)
    auto panel = open(heat);
    QTest::mouseClick(searchButton(*panel), Qt::LeftButton);
    // Checked before anything waits, so the search must mark the panel as loading within the click
    // itself. settled() relies on this too: if loading() were set later, it could return before
    // the search had begun.
    EXPECT_TRUE(panel->loading());
    EXPECT_EQ(note(*panel), QStringLiteral("正在搜索…"));
    EXPECT_FALSE(searchButton(*panel)->isEnabled());
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(note(*panel), QStringLiteral("选择与影片年份相符的海报"));
    EXPECT_EQ(names(*panel), (QStringList{"Heat 1/1995", "Heat 2/1995", "Heat 3/"}));
    // The first thumbnail has to be shown and the third asked for before the missing posters mean
    // anything.
    ASSERT_TRUE(waitUntil([&] { return server->hits(thumb(hits[2])) == 1 && tiles(*panel)[0]->hasPoster(); }));
    // Leaves time for the two bad replies to be handled, so that the tiles are seen without
    // posters after the failure and not just before it.
    settle(200);
    EXPECT_FALSE(tiles(*panel)[1]->hasPoster());
    EXPECT_FALSE(tiles(*panel)[2]->hasPoster());
    EXPECT_TRUE(tiles(*panel)[0]->isVisible());

    // An episode searches the series catalog.
    const Film episode = rig->episode(QStringLiteral("Show/Show.S01E02.mkv"));
    // A reply that lists nothing is a successful search without hits, so the note is the "not
    // found" one and not an error.
    answerSearch(QStringLiteral("Show"), {}, "series");
    auto second = open(episode);
    second->search();
    ASSERT_TRUE(settled(*second));
    EXPECT_EQ(server->hits(QStringLiteral("/catalog/series/top/search=Show.json")), 1);
    EXPECT_EQ(note(*second), QStringLiteral("没有找到，试试原片名"));
}

TEST_F(MatchPanelTest, AFailedSearchKeepsTheTilesAndShowsWhy)
{
    answerSearch(QStringLiteral("Heat"), {movie(1), movie(2)});
    // The space in "Heat 2" is sent as %20. The body is valid JSON, so it is the status 500 that
    // makes the search fail, not the parsing.
    server->answer(QStringLiteral("/catalog/movie/top/search=Heat%202.json"), fakeReply(500, "{}", "application/json"));
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    field(*panel)->setText(QStringLiteral("Heat 2"));
    panel->search();
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(note(*panel), QStringLiteral("服务暂时不可用，请稍后重试"));
    // These are the tiles of the first search; the failed one brought none and must not clear
    // them.
    EXPECT_EQ(names(*panel), (QStringList{"Heat 1/1995", "Heat 2/1995"}));
    EXPECT_TRUE(searchButton(*panel)->isEnabled());
}

TEST_F(MatchPanelTest, ChoosingATileStoresTheMatchAndCloses)
{
    const QList<Listing> hits{movie(1), movie(2)};
    answerSearch(QStringLiteral("Heat"), hits);
    // The scripted picture step finishes only when the gate opens. That holds the panel in its
    // loading state for as long as the checks below need.
    auto gate = std::make_shared<Gate>();
    rig->h.catalog->pictureSteps = {answer(true, gate)};
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    // The second tile is chosen so that a panel which always stored the first hit would fail the
    // checks at the end.
    QTest::mouseClick(tiles(*panel)[1], Qt::LeftButton);
    ASSERT_TRUE(panel->loading());
    for (MatchTile *t : tiles(*panel))
        EXPECT_FALSE(t->isEnabled());
    EXPECT_FALSE(searchButton(*panel)->isEnabled());
    // A second choice or search meanwhile is refused.
    panel->choose(hits[0]);
    panel->search();
    // A search that had started would have replaced this note with the "searching" one. That the
    // extra choose() had no effect shows later, when just one picture was requested.
    EXPECT_EQ(note(*panel), QStringLiteral("选择与影片年份相符的海报"));
    gate->open();
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(panel->result(), QDialog::Accepted);
    EXPECT_FALSE(panel->isVisible());
    ASSERT_EQ(rig->h.catalog->pictures.size(), 1);
    EXPECT_EQ(rig->h.catalog->pictures[0].first, hits[1]);
    // `matches` is optional and stays unset until something is stored, so it is asserted before it
    // is dereferenced.
    ASSERT_TRUE(rig->lib->db().matches);
    EXPECT_EQ(rig->lib->db().matches->value(heat.catalogKey()), hits[1]);
}

TEST_F(MatchPanelTest, AFailedMatchKeepsTheSheetOpenWithTheReason)
{
    answerSearch(QStringLiteral("Heat"), {movie(1)});
    // The text of the scripted failure is the very text expected in the note: the panel passes the
    // reason on unchanged.
    rig->h.catalog->pictureSteps = {failure<bool>(QStringLiteral("未找到海报"))};
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    QTest::mouseClick(tiles(*panel)[0], Qt::LeftButton);
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(note(*panel), QStringLiteral("未找到海报"));
    EXPECT_TRUE(panel->isVisible());
    // The tiles are disabled while a choice is being stored, so they have to come back after a
    // failure or the user could not try another.
    EXPECT_TRUE(tiles(*panel)[0]->isEnabled());
    EXPECT_FALSE(rig->lib->db().matches && rig->lib->db().matches->contains(heat.catalogKey()));
}

// The film leaves the catalog while its poster downloads: the poster is fetched,
// nothing is recorded, and the panel closes (there is nothing left to match).
// A film still there under another key keeps the panel open with the reason.
TEST_F(MatchPanelTest, AFilmThatLeftTheCatalogClosesThePanel)
{
    answerSearch(QStringLiteral("Heat"), {movie(1)});
    auto gate = std::make_shared<Gate>();
    rig->h.catalog->pictureSteps = {answer(true, gate)};
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    QTest::mouseClick(tiles(*panel)[0], Qt::LeftButton);
    ASSERT_TRUE(panel->loading());
    // The gate is still closed here, so the film disappears between the choice and the moment its
    // match would be recorded.
    rig->lib->removeFilm(heat);
    ASSERT_FALSE(rig->lib->index(heat.url));
    gate->open();
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(rig->h.catalog->pictures.size(), 1) << "the poster was downloaded";
    EXPECT_FALSE(rig->lib->db().matches && rig->lib->db().matches->contains(heat.catalogKey()));
    EXPECT_FALSE(panel->isVisible()) << note(*panel).toStdString();

    // Renamed meanwhile (the film stays, its key changes): the panel says so.
    const Film other = rig->movie(QStringLiteral("Ronin.1998.mkv"));
    rig->setFilms({other});
    // The first gate was opened above, so the second half needs a new one to hold its own
    // download.
    gate = std::make_shared<Gate>();
    rig->h.catalog->pictureSteps = {answer(true, gate)};
    answerSearch(QStringLiteral("Ronin"), {movie(2)});
    auto kept = open(other);
    kept->search();
    ASSERT_TRUE(settled(*kept));
    QTest::mouseClick(tiles(*kept)[0], Qt::LeftButton);
    ASSERT_TRUE(kept->loading());
    // Importing the same film under a new title keeps its URL but changes its catalog key, so the
    // key that was chosen for no longer fits.
    rig->lib->importItems({other}, QStringLiteral("新名字"), false);
    gate->open();
    ASSERT_TRUE(settled(*kept));
    EXPECT_TRUE(kept->isVisible());
    EXPECT_EQ(note(*kept), QStringLiteral("影片信息已变更，请重新匹配。"));
}

TEST_F(MatchPanelTest, ThumbnailsAreCachedWhileTheSheetIsOpen)
{
    const QList<Listing> hits{movie(1), movie(2), movie(3)};
    answerSearch(QStringLiteral("Heat"), hits);
    // The second search returns two of the same listings in another order. Posters must therefore
    // be found by listing: a cache by tile position would put the wrong picture on a tile or ask
    // again.
    answerSearch(QStringLiteral("Heat%20again"), {hits[2], hits[0]});
    for (const Listing &l : hits)
        server->answer(thumb(l), fakeReply(200, png(116, 174), "image/png"));
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    // All three thumbnails must have arrived before the next search, otherwise a second request
    // would be legitimate.
    ASSERT_TRUE(waitUntil([&] {
        for (MatchTile *t : tiles(*panel))
            if (!t->hasPoster())
                return false;
        return true;
    }));
    field(*panel)->setText(QStringLiteral("Heat again"));
    panel->search();
    ASSERT_TRUE(settled(*panel));
    ASSERT_EQ(tiles(*panel).size(), 2);
    EXPECT_TRUE(tiles(*panel)[0]->hasPoster());
    EXPECT_TRUE(tiles(*panel)[1]->hasPoster());
    // Leaves time for a repeated request to show up in the counts below.
    settle(200);
    for (const Listing &l : hits)
        EXPECT_EQ(server->hits(thumb(l)), 1) << l.id.toStdString();
}

TEST_F(MatchPanelTest, ThumbnailsLoadAFewAtATimeAndStopWhenTheSheetCloses)
{
    QList<Listing> hits;
    for (int i = 0; i < 12; ++i)
        hits << movie(i);
    answerSearch(QStringLiteral("Heat"), hits);
    for (const Listing &l : hits) {
        FakeReply slow = fakeReply(200, png(116, 174), "image/png");
        // Small chunks with a pause of 100 ms between them keep each reply in flight for a while,
        // so that the number of simultaneous requests can be observed.
        slow.chunk = 64;
        slow.pauseMs = 100;
        server->answer(thumb(l), slow);
    }
    auto panel = open(heat);
    panel->search();
    ASSERT_TRUE(settled(*panel));
    // Long enough for the first requests to go out, but meant to be too short for the thumbnails
    // to be through when the sheet closes.
    settle(300);
    panel->reject();
    // Loaded one after another, all twelve would be asked for within this time.
    settle(5000);
    int asked = 0;
    for (const Listing &l : hits)
        asked += server->hits(thumb(l));
    // Without this the upper limits would also hold for a panel that loads no thumbnails.
    EXPECT_GT(asked, 0);
    // The total counts requests made after closing too, so it stays within one batch only if
    // reject() stops the queue. The peak below checks the limit on simultaneous requests by
    // itself.
    EXPECT_LE(asked, MatchPanel::thumbnailsAtOnce);
    EXPECT_LE(server->peakInFlight(FakeHosts::posters()), MatchPanel::thumbnailsAtOnce);
}

// Many tiles: the bar comes with the overflow, every shown node is named, Tab
// goes from the search row to the tiles, and Return on a focused tile chooses it.
TEST_F(MatchPanelTest, ManyTilesScrollAndAreReachedByKeyboard)
{
    QList<Listing> hits;
    for (int i = 0; i < 12; ++i)
        hits << movie(i);
    answerSearch(QStringLiteral("Heat"), hits);
    rig->h.catalog->pictureSteps = {answer(true)};
    auto panel = open(heat);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    panel->search();
    ASSERT_TRUE(settled(*panel));
    ASSERT_EQ(tiles(*panel).size(), 12);
    // The bar may appear only after the new tiles have been laid out, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return results(*panel)->verticalScrollBar()->isVisible(); }));
    EXPECT_EQ(unnamedReport(panel.get()), "");
    panel->grab().save(QStringLiteral(TARV_BUILD_DIR "/match-panel-tiles.png"));

    searchButton(*panel)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(searchButton(*panel), Qt::Key_Tab);
    EXPECT_EQ(panel->focusWidget(), tiles(*panel)[0]) << "the search button, then the first tile";
    // Focus is on index 0, so ten presses lead to index 10, the eleventh tile. It starts outside
    // the visible part, which forces the grid to scroll.
    for (int i = 0; i < 10; ++i)
        QTest::keyClick(panel->focusWidget(), Qt::Key_Tab);
    MatchTile *eleventh = tiles(*panel)[10];
    ASSERT_EQ(panel->focusWidget(), eleventh);
    QWidget *viewport = results(*panel)->viewport();
    // The tile's rectangle is translated into viewport coordinates and must lie wholly inside, so
    // a partly visible tile fails.
    EXPECT_TRUE(viewport->rect().contains(QRect(eleventh->mapTo(viewport, QPoint()), eleventh->size())))
        << "the grid scrolls to the focused tile";

    QTest::keyClick(eleventh, Qt::Key_Return);
    ASSERT_TRUE(settled(*panel));
    EXPECT_EQ(panel->result(), QDialog::Accepted);
    ASSERT_TRUE(rig->lib->db().matches);
    EXPECT_EQ(rig->lib->db().matches->value(heat.catalogKey()), hits[10]);
}
