// The wall read back through its widgets: empty states, banner and heading,
// captions and context menus per kind of film, drops, the output card, the key
// help, and posters after a jump across a large wall.
#include "ShellFixture.h"

#include "app/Art.h"
#include "app/Banner.h"
#include "app/Cover.h"
#include "app/LibraryPage.h"
#include "app/WallGrid.h"
#include "drive/QDrive.h"
#include "drive/QJobs.h"
#include "library/Artwork.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

LibraryPage *page(Wall *w) { return w->libraryPage(); }

QStringList menuTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            out << a->text();
    return out;
}

} // namespace

TEST_F(Shell, EmptyLibraryAndNoMatch)
{
    open();
    EXPECT_EQ(page(wall())->state(), LibraryPage::State::emptyLibrary);
    lib->setQuery(QStringLiteral("x"));
    EXPECT_EQ(page(wall())->state(), LibraryPage::State::emptyLibrary) << "an empty catalog wins over a search";
    auto *empty = wall()->findChild<QWidget *>(QStringLiteral("emptyLibrary"));
    ASSERT_TRUE(empty && empty->isVisible());
    EXPECT_EQ(empty->findChild<QLabel *>(QStringLiteral("unavailableTitle"))->text(), QStringLiteral("添加影片"));
    EXPECT_EQ(empty->findChild<QLabel *>(QStringLiteral("unavailableDescription"))->text(),
              QStringLiteral("导入本地影片和剧集，或连接服务器浏览网盘。"));
    auto *import = empty->findChild<QToolButton *>(QStringLiteral("ImportMenu"));
    ASSERT_TRUE(import);
    EXPECT_EQ(menuTexts(import->menu()),
              (QStringList{"导入本地影片…", "导入影片文件夹（自动扫描）…", "导入剧集文件夹…"}));
    for (QAction *a : import->menu()->actions())
        EXPECT_TRUE(a->shortcut().isEmpty()) << "the menu button's actions carry no shortcuts";
    empty->findChild<QPushButton *>(QStringLiteral("emptyConnect"))->click();
    EXPECT_EQ(lib->destination(), Library::Destination::connections);
}

TEST_F(Shell, NoMatchBannerHeadingAndToggle)
{
    Film old = local("Old.mp4", 1);
    Film recent = local("New.mp4", 2);
    Film ep1 = local("Lost/Lost.S01E01.mp4", 3), ep2 = local("Lost/Lost.S01E02.mp4", 3);
    open({old, recent, ep1, ep2});
    LibraryPage *p = page(wall());
    EXPECT_EQ(p->state(), LibraryPage::State::grid);
    EXPECT_TRUE(p->banner()) << "home, no search, a featured film";
    EXPECT_EQ(p->heading()->text(), QStringLiteral("最近添加"));
    EXPECT_EQ(p->count()->text(), QStringLiteral("3")) << "cards, not films";
    EXPECT_EQ(p->sortToggle()->text(), QStringLiteral("添加时间"));
    EXPECT_EQ(p->grid()->cardTitle(0), QStringLiteral("Lost"));

    p->sortToggle()->click();
    EXPECT_EQ(p->heading()->text(), QStringLiteral("全部内容"));
    EXPECT_EQ(p->sortToggle()->text(), QStringLiteral("片名"));
    EXPECT_EQ(p->grid()->cardTitle(0), QStringLiteral("Lost"));
    EXPECT_EQ(p->grid()->cardTitle(1), QStringLiteral("New"));

    lib->setQuery(QStringLiteral("o"));
    EXPECT_FALSE(p->banner()) << "a search hides the banner";
    lib->setQuery(QStringLiteral("zzz"));
    EXPECT_EQ(p->state(), LibraryPage::State::noMatch);
    auto *none = wall()->findChild<QWidget *>(QStringLiteral("noMatch"));
    EXPECT_EQ(none->findChild<QLabel *>(QStringLiteral("unavailableTitle"))->text(), QStringLiteral("没有匹配的影片"));
    EXPECT_EQ(none->findChild<QLabel *>(QStringLiteral("unavailableDescription"))->text(),
              QStringLiteral("换个关键词或选择其他分类。"));

    lib->navigate(Library::Destination::library, QStringLiteral("观看记录"));
    EXPECT_FALSE(p->sortToggle()->isVisible()) << "no sort toggle on the history page";
    EXPECT_EQ(p->heading()->text(), QStringLiteral("全部内容"));

    // Output ticks and scans do not recompute the list; the catalog does.
    const int before = p->recomputed();
    Output out;
    out.frames = 600;
    out.rate = 48000;
    h.output->value = out;
    lib->tick();
    EXPECT_EQ(p->recomputed(), before);
    lib->edit(old.url, [](Film &f) { f.favorite = true; });
    EXPECT_EQ(p->recomputed(), before + 1);
}

TEST_F(Shell, CaptionsPerKindOfFilm)
{
    open({local("A.mp4")});
    auto facts = [](const Film &f) {
        WallModel m;
        m.setCatalog(catalogOf({f}));
        return m.facts(0);
    };
    Film half = local("Half (2019).mp4");
    half.position = 1200;
    half.duration = 6000;
    Film watched = half;
    watched.watched = true;
    Film fresh = local("Fresh.mkv");
    fresh.duration = 6000;
    Film noLength = filmAt(scratchDir() + "/NoExtension");
    Film ep = local("Lost (2004)/Lost.S01E01.mp4");
    ep.position = 30;
    ep.duration = 100;
    Film cloud = cloudFilm("Cloud (2020).mkv", "fid");
    cloud.position = 50;
    cloud.duration = 3600;
    struct Case {
        Film film;
        int64_t count;
        QString page, caption;
    };
    const QVector<Case> cases{
        {half, 1, "首页", "2019 · 已播放 20:00"},
        {watched, 1, "首页", "2019 · 1:40:00"},
        {fresh, 1, "影片", "1:40:00"},
        {noLength, 1, "首页", ""},
        {ep, 3, "剧集", "共 3 集"},
        {ep, 1, "观看记录", "已播放 00:30"},
        {cloud, 1, "首页", "2020 · 夸克网盘 · 1:00:00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Cover::caption(*lib, c.film, facts(c.film), c.count, c.page), c.caption)
            << c.film.url.string().toStdString() << " on " << c.page.toStdString();
    EXPECT_EQ(Cover::title(facts(ep), QStringLiteral("观看记录")), facts(ep).title);
    EXPECT_EQ(Cover::title(facts(ep), QStringLiteral("剧集")), QStringLiteral("Lost"));

    // A match's year wins over the file's.
    CollectionData db = lib->db();
    db.matches.emplace();
    db.matches->insert(facts(half).catalogKey, Listing{"tt0113277", "Heat", QStringLiteral("1995–"), "movie"});
    lib->setDb(db);
    EXPECT_EQ(Cover::caption(*lib, half, facts(half), 1, QStringLiteral("首页")), QStringLiteral("1995 · 已播放 20:00"));

    // Badges and bars.
    Film both = half;
    both.favorite = true;
    both.watched = true;
    EXPECT_EQ(Cover::badge(both), Cover::Badge::heart) << "a watched favourite shows only the heart";
    EXPECT_EQ(Cover::badge(watched), Cover::Badge::check);
    Film over = half;
    over.position = 9000;
    EXPECT_EQ(Cover::progress(over), 1.0);
    Film noDuration = half;
    noDuration.duration = 0;
    EXPECT_FALSE(Cover::progress(noDuration));
}

TEST_F(Shell, ContextMenusPerKindOfFilm)
{
    Film plain = local("A.mp4");
    Film ep = local("Lost/Lost.S01E01.mp4");
    ep.favorite = true;
    ep.watched = true;
    Film shared = cloudFilm("S.mkv", "fid-s");
    shared.cloud->share = QStringLiteral("share");
    Film done = cloudFilm("D.mkv", "fid-d");
    writeFile(done.cloud->file().path(), QByteArray(1000, 'x'));
    open({plain, ep, shared, done});

    struct Case {
        Film film;
        QStringList items;
    };
    const QVector<Case> cases{
        {plain, {"播放", "从头播放", "收藏", "标为看过", "在文件管理器中显示", "更换本地海报…", "从片库移除此文件"}},
        {ep,
         {"播放", "从头播放", "取消收藏", "标为未看", "在文件管理器中显示", "修改剧集名称…", "更换本地海报…",
          "从片库移除此文件"}},
        {shared, {"播放", "从头播放", "收藏", "标为看过", "下载到本机", "更换本地海报…", "从片库移除此文件"}},
        {done, {"播放", "从头播放", "收藏", "标为看过", "在文件管理器中显示下载", "更换本地海报…", "从片库移除此文件"}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<QMenu> menu(Cover::menu(*lib, c.film, window));
        EXPECT_EQ(menuTexts(menu.get()), c.items) << c.film.url.string().toStdString();
    }

    // Marking a half-watched film watched clears its position, and back again leaves 0.
    lib->edit(plain.url, [](Film &f) {
        f.position = 300;
        f.duration = 600;
    });
    for (bool expectWatched : {true, false}) {
        const Film now = lib->db().titles[*lib->index(plain.url)];
        std::unique_ptr<QMenu> menu(Cover::menu(*lib, now, window));
        menu->actions()[3]->trigger();
        const Film after = lib->db().titles[*lib->index(plain.url)];
        EXPECT_EQ(after.watched, expectWatched);
        EXPECT_EQ(after.position, 0);
    }

    // "修改剧集名称…" opens the series form with the series' episodes.
    std::unique_ptr<QMenu> menu(Cover::menu(*lib, ep, window));
    menu->actions()[5]->trigger();
    ASSERT_TRUE(lib->seriesDraft());
    EXPECT_EQ(lib->seriesDraft()->title, QStringLiteral("Lost"));
    EXPECT_EQ(lib->seriesDraft()->items.size(), 1);

    // "从头播放" empties the queue and plays from the start.
    lib->setSeriesDraft(std::nullopt);
    lib->setQueue({ep.url});
    std::unique_ptr<QMenu> again(Cover::menu(*lib, plain, window));
    again->actions()[1]->trigger();
    EXPECT_TRUE(lib->queue().isEmpty());
    ASSERT_TRUE(lib->player());
    EXPECT_EQ(lib->player()->film().url, plain.url);
}

TEST_F(Shell, ADropHandsFolderVideoAndSubtitleOverInOrder)
{
    open({local("A.mp4")});
    const QString folder = scratchDir() + "/Dropped";
    writeFile(folder + "/inside.mp4");
    const QString video = writeFile(scratchDir() + "/Film.mkv");
    const QString subtitle = writeFile(scratchDir() + "/Film.srt");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder), QUrl::fromLocalFile(video), QUrl::fromLocalFile(subtitle)});
    EXPECT_EQ(Wall::dropped(data.urls()),
              (QVector<Url>{Url::fromPath(folder, true), Url::fromPath(video), Url::fromPath(subtitle)}));
    // Names in bytes that are not UTF-8 (GBK) keep them: a folder, a film in it.
    const QByteArray gbk = QFile::encodeName(scratchDir()) + "/\xB5\xE7\xD3\xB0";
    ASSERT_EQ(::mkdir(gbk.constData(), 0755), 0);
    const Url gbkFolder = Url::fromRawPath(gbk, true), gbkFilm = Url::fromRawPath(gbk + "/\xff.mkv");
    EXPECT_EQ(Wall::dropped({QUrl::fromEncoded("file://" + gbk.toPercentEncoding("/")), QUrl::fromEncoded(gbkFilm.string().toLatin1())}),
              (QVector<Url>{gbkFolder, gbkFilm}));

    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(wall(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(wall(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_TRUE(lib->db().roots.contains(Url::fromPath(folder, true)) || lib->scanning().contains(Url::fromPath(folder, true)));
    ASSERT_EQ(players.size(), 1);
    EXPECT_EQ(players[0]->film().url, Url::fromPath(video));
    EXPECT_EQ(players[0]->attached, QStringList{subtitle}) << "the subtitle reached the film dropped with it";
    EXPECT_TRUE(waitUntil([&] { return lib->db().roots.contains(Url::fromPath(folder, true)); }));
}

TEST_F(Shell, OutputCardAndKeyHelp)
{
    open({local("A.mp4")});
    EXPECT_EQ(Wall::latencyText(0.0125), QStringLiteral("立体声 · 自动同步 13 ms"));
    EXPECT_EQ(Wall::latencyText(0), QStringLiteral("立体声 · 自动同步 0 ms"));
    EXPECT_EQ(wall()->outputLatency()->text(), QStringLiteral("立体声 · 自动同步 0 ms"));
    Output out;
    out.name = QStringLiteral("Tarv-Null");
    out.frames = 600;
    out.rate = 48000;
    h.output->value = out;
    lib->tick();
    EXPECT_EQ(wall()->outputName()->text(), QStringLiteral("Tarv-Null"));
    EXPECT_EQ(wall()->outputLatency()->text(), QStringLiteral("立体声 · 自动同步 13 ms"));

    const QStringList lines = Wall::keyHelp().split('\n');
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines[2], QStringLiteral("F\u3000全屏\u3000\u3000A\u3000切换音轨"));
    EXPECT_EQ(lines[6], QStringLiteral("M\u3000设备静音\u3000\u3000F4\u3000截图"));
    wall()->keysItem()->trigger();
    ASSERT_TRUE(wall()->keyHelpPopup());
    EXPECT_TRUE(wall()->keyHelpPopup()->isVisible());
    EXPECT_EQ(wall()->keyHelpPopup()->accessibleName(), Wall::keyHelp());
    wall()->keysItem()->trigger();
    EXPECT_FALSE(wall()->keyHelpPopup()->isVisible());

    // Toolbar controls carry their labels as accessible names; the search field only on the library.
    for (const QString label : {"下载管理", "设置", "播放快捷键", "打开影片"})
        EXPECT_TRUE(wall()->toolbar()->findChild<QWidget *>("toolbar:" + label)) << label.toStdString();
    EXPECT_EQ(wall()->toolbar()->findChild<QWidget *>("toolbar:设置")->accessibleName(), QStringLiteral("设置"));
    EXPECT_EQ(wall()->settingsItem()->toolTip(), QStringLiteral("设置与媒体来源"));
    lib->navigate(Library::Destination::connections);
    settle(20);
    EXPECT_FALSE(wall()->searchField()->isVisible());
}

// Every card in view answers with its title and caption, as a screen reader reads
// it: the caption is part of the name, which is what readers speak for a list item.
TEST_F(Shell, TheGridsVisibleCardsAreAccessible)
{
    Film a = local("Alpha (2019).mp4", 2), b = local("Beta.mp4", 1);
    b.position = 75;
    open({a, b});
    WallGrid *grid = page(wall())->grid();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(grid);
    ASSERT_TRUE(face);
    ASSERT_EQ(face->childCount(), 2);
    EXPECT_EQ(face->child(0)->text(QAccessible::Name), QStringLiteral("Alpha (2019)，2019 · MP4"));
    EXPECT_EQ(face->child(0)->text(QAccessible::Description), QStringLiteral("2019 · MP4"));
    EXPECT_EQ(face->child(1)->text(QAccessible::Name), QStringLiteral("Beta，已播放 01:15"));
    EXPECT_EQ(face->child(1)->text(QAccessible::Description), QStringLiteral("已播放 01:15"));
    EXPECT_EQ(face->indexOfChild(face->child(1)), 1);

    // A click opens the detail sheet, never plays.
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cardRect(1).center());
    ASSERT_TRUE(lib->info());
    EXPECT_EQ(lib->info()->url, b.url);
    EXPECT_FALSE(lib->player());
    // The gap between cards belongs to no card.
    EXPECT_EQ(grid->cardAt(grid->cardRect(0).topRight() + QPoint(5, 0)), -1);
}

// Assistive technology meets the window's parts in the order the eye does: the
// sidebar, the toolbar, the featured banner, the heading, then the cards.
TEST_F(Shell, TheAccessibleOrderFollowsWhatTheEyeSees)
{
    Film played = local("Heat (1995).mp4", 2);
    played.recent = 600000000;
    open({played, local("Ronin (1998).mp4", 1)});
    LibraryPage *p = page(wall());
    ASSERT_TRUE(p->banner());
    QObject *sidebar = wall()->findChild<QWidget *>(QStringLiteral("pages"));
    ASSERT_TRUE(sidebar);
    QList<std::pair<QString, QObject *>> parts{
        {"sidebar", sidebar}, {"toolbar", wall()->toolbar()}, {"banner", p->banner()}, {"heading", p->heading()}};

    QStringList order;
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *face) {
        for (const auto &[name, object] : parts)
            if (face->object() == object)
                order << name;
        if (face->parent() && face->parent()->object() == p->grid() && !order.contains("card"))
            order << "card";
        for (int i = 0; i < face->childCount(); ++i)
            if (QAccessibleInterface *child = face->child(i))
                walk(child);
    };
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
    ASSERT_TRUE(root);
    walk(root);
    EXPECT_EQ(order.join(' ').toStdString(), "sidebar toolbar banner heading card");

    // A banner made later (another featured film) keeps its place.
    lib->edit(local("Ronin (1998).mp4", 1).url, [](Film &f) { f.recent = 700000000; });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(p->banner());
    ASSERT_EQ(p->banner()->movie().url, local("Ronin (1998).mp4").url);
    order.clear();
    parts[2].second = p->banner();
    walk(root);
    EXPECT_EQ(order.join(' ').toStdString(), "sidebar toolbar banner heading card");
}

// A series card and every card scrolled into view are read with their captions.
TEST_F(Shell, EveryCardInViewIsReadWithItsCaption)
{
    QVector<Film> titles;
    for (int i = 1; i <= 4; ++i)
        titles.append(local(QStringLiteral("Lost/Lost.2018.S01E0%1.mp4").arg(i), 800000000));
    for (int i = 0; i < 60; ++i)
        titles.append(local(QStringLiteral("F%1 (2017).mp4").arg(i, 2, 10, QLatin1Char('0')), 700000000 - i));
    open(titles);
    WallGrid *grid = page(wall())->grid();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(grid);
    ASSERT_TRUE(face);
    ASSERT_GT(face->childCount(), 0);
    ASSERT_EQ(grid->cardCaption(0), QStringLiteral("2018 · 共 4 集"));
    EXPECT_EQ(face->child(0)->text(QAccessible::Name), grid->cardTitle(0) + QStringLiteral("，2018 · 共 4 集"));

    QScrollBar *bar = page(wall())->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    settle(10);
    const QVector<int> visible = grid->visibleCards();
    ASSERT_FALSE(visible.contains(0));
    ASSERT_EQ(face->childCount(), visible.size());
    for (int i = 0; i < face->childCount(); ++i) {
        const int card = visible[i];
        const QString expected = grid->cardTitle(card) + QStringLiteral("，") + grid->cardCaption(card);
        EXPECT_EQ(face->child(i)->text(QAccessible::Name), expected) << card;
        EXPECT_TRUE(grid->cardCaption(card).startsWith(QStringLiteral("2017 · "))) << card;
    }
}

// The poster card's parts: the watched badge is a tick (not the theme's filled
// square, which reads as a stop sign when painted white), and the title row
// starts 9 below the poster (the stack's 4 and the row's own 5).
TEST_F(Shell, ThePosterCardsBadgeAndTitleGap)
{
    Film seen = local("Seen.mp4", 2);
    seen.watched = true;
    open({seen});
    WallGrid *grid = page(wall())->grid();
    const QRect poster = grid->posterRect(0), title = grid->titleRect(0), caption = grid->captionRect(0);
    EXPECT_EQ(title.top() - (poster.bottom() + 1), 9);
    EXPECT_EQ(caption.top() - (title.bottom() + 1), 4);
    EXPECT_EQ(caption.bottom(), grid->cardRect(0).bottom());

    const QImage card = grid->grab(grid->cardRect(0)).toImage();
    const qreal dpr = card.devicePixelRatio();
    const QPoint origin = grid->cardRect(0).topLeft();
    auto at = [&](int x, int y) { return card.pixelColor(int((x - origin.x()) * dpr), int((y - origin.y()) * dpr)); };

    // The badge: a 26 circle 8 in from the top-trailing corner, its 12 symbol in the middle.
    const QPoint centre(poster.right() + 1 - 8 - 13, poster.top() + 8 + 13);
    int white = 0, total = 0;
    for (int y = centre.y() - 6; y < centre.y() + 6; ++y)
        for (int x = centre.x() - 6; x < centre.x() + 6; ++x) {
            const QColor c = at(x, y);
            white += c.red() > 220 && c.green() > 220 && c.blue() > 220;
            ++total;
        }
    EXPECT_GT(white, 8) << "the tick is drawn";
    EXPECT_LT(white, total / 2) << "a tick, not a filled square";

    // The title's ink lies in its row: nothing dark in the gap under the poster.
    auto dark = [&](int y) {
        for (int x = poster.left(); x <= poster.right(); ++x)
            if (at(x, y).lightness() < 110)
                return true;
        return false;
    };
    for (int y = poster.bottom() + 1; y < title.top(); ++y)
        EXPECT_FALSE(dark(y)) << "ink in the gap at " << y - poster.bottom() - 1;
    bool inked = false;
    for (int y = title.top(); y <= title.bottom(); ++y)
        inked = inked || dark(y);
    EXPECT_TRUE(inked) << "the title is painted in its row";
}

namespace {

// A wall whose films' pictures are a plain red frame.
class RedPosters : public Shell {
protected:
    void tune(LibraryServices &s) override
    {
        s.frames.still = [](const QByteArray &) {
            QImage img(64, 90, QImage::Format_RGB32);
            img.fill(Qt::red);
            return img;
        };
        s.frames.thumbnail = [](const QByteArray &, const QString &) {};
    }
};

} // namespace

// A poster is drawn as a square copy with its corners laid over it: the corners
// still show what lies behind the card, the shadow still shows under it, and the
// picture fills the rest.
TEST_F(RedPosters, APosterKeepsItsRoundCornersAndShadow)
{
    open({filmAt(writeFile(scratchDir() + QStringLiteral("/Red.mp4")))});
    WallGrid *grid = page(wall())->grid();
    ASSERT_TRUE(waitUntil([&] { return !grid->picture(0).isNull(); }));
    settle(5);
    const QRect poster = grid->posterRect(0);
    const QRect around = poster.adjusted(-6, -6, 6, 6);
    const QImage shot = grid->grab(around).toImage();
    const qreal dpr = shot.devicePixelRatio();
    auto at = [&](int x, int y) { return shot.pixelColor(int((x - around.left()) * dpr), int((y - around.top()) * dpr)); };
    const QColor back = at(around.left(), around.top());
    auto isRed = [](const QColor &c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };

    EXPECT_TRUE(isRed(at(poster.center().x(), poster.center().y())));
    EXPECT_TRUE(isRed(at(poster.left() + 6, poster.center().y()))) << "the picture reaches its edge";
    for (const QPoint corner : {poster.topLeft(), poster.topRight(), poster.bottomLeft(), poster.bottomRight()}) {
        const QColor c = at(corner.x(), corner.y());
        EXPECT_FALSE(isRed(c)) << "a round corner at " << corner.x() << "," << corner.y();
        EXPECT_LT(std::abs(c.lightness() - back.lightness()), 40) << "the corner shows what lies behind";
    }
    EXPECT_TRUE(isRed(at(poster.left() + 12, poster.top() + 12))) << "inside the curve";
    const QColor below = at(poster.center().x(), poster.bottom() + 2);
    EXPECT_FALSE(isRed(below));
    EXPECT_LT(below.lightness(), back.lightness()) << "the shadow under the poster";
}

namespace {

// Frames that take a while, counted, on the artwork threads; held until the test
// lets them go, so the jobs queued behind them are still waiting when it jumps.
struct SlowFrames {
    std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(true);
};

class LargeWall : public Shell {
protected:
    void tune(LibraryServices &s) override
    {
        auto taken = frames.taken;
        auto held = frames.held;
        s.frames.still = [taken, held](const QByteArray &) {
            for (int i = 0; i < 1000 && held->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            ++*taken;
            QImage img(64, 90, QImage::Format_RGB32);
            img.fill(Qt::darkCyan);
            return img;
        };
        s.frames.thumbnail = [](const QByteArray &, const QString &) {};
    }
    SlowFrames frames;

    // 600 films, newest first: enough cards that the bottom of the wall is far from its top.
    static QVector<Film> manyFilms()
    {
        QVector<Film> titles;
        for (int i = 0; i < 600; ++i) {
            Film f = filmAt(writeFile(scratchDir() + QStringLiteral("/wall/F%1.mp4").arg(i, 4, 10, QLatin1Char('0'))));
            f.added = 700000000 - i;
            titles.append(f);
        }
        return titles;
    }
};

} // namespace

TEST_F(LargeWall, PostersAppearAfterAJumpFromTopToBottom)
{
    const QVector<Film> titles = manyFilms();
    open(titles);
    WallGrid *grid = page(wall())->grid();
    QScrollBar *bar = page(wall())->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Jump to the bottom while the top's posters wait behind the two held jobs.
    ASSERT_TRUE(waitUntil([&] { return ArtJobs::shared().pending() > 4; }));
    bar->setValue(bar->maximum());
    // What the scroll itself sets off, done now: on a loaded machine the held jobs
    // could otherwise end before the grid has let the top cards go.
    grid->refreshWanted();
    frames.held->store(false);
    const QVector<int> bottom = grid->visibleCards();
    ASSERT_FALSE(bottom.isEmpty());
    EXPECT_GE(bottom.last(), 590);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (int card : grid->visibleCards())
                if (grid->picture(card).isNull())
                    return false;
            return true;
        },
        8000))
        << "posters of the bottom cards did not arrive";
    EXPECT_LT(frames.taken->load(), 120) << "the departed top cards' jobs should have been dropped";
    EXPECT_GT(ArtJobs::shared().dropped(), 0);
    // Pictures are made at the card's pixel size.
    const QImage shown = grid->picture(bottom.last());
    EXPECT_EQ(shown.size(), grid->posterRect(bottom.last()).size() * grid->devicePixelRatioF());
}

// The icon theme and its SVG plugin are there: the symbols the screens name come
// from the theme, and the few it lacks are painted.
TEST(Symbols, ThemeIconsAndPaintedOnes)
{
    Style::setUp();
    // Qt's own buttons speak the interface's language.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    for (const char *name : {"play.fill", "film", "film.stack", "tv", "clock", "house", "network", "info.circle",
                             "speaker.wave.2", "arrow.clockwise", "arrow.down.circle", "gearshape", "keyboard",
                             "plus", "rectangle.stack", "folder", "folder.badge.plus", "arrow.up.arrow.down", "checkmark",
                             "checkmark.circle", "ellipsis.circle", "person.crop.circle"}) {
        EXPECT_TRUE(Style::themed(QString::fromLatin1(name))) << name;
        EXPECT_FALSE(Style::symbol(QString::fromLatin1(name)).pixmap(16, 16).isNull()) << name;
    }
    for (const char *name : {"heart", "heart.fill", "play.circle.fill", "drive"}) {
        EXPECT_FALSE(Style::themed(QString::fromLatin1(name))) << name;
        const QImage painted = Style::symbol(QString::fromLatin1(name)).pixmap(32, 32).toImage();
        int inked = 0;
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x)
                inked += qAlpha(painted.pixel(x, y)) > 0;
        EXPECT_GT(inked, 40) << name << " is drawn";
    }
    // "heart.fill" is a filled heart (the themes' favourite emblem is a star), "heart" its outline.
    const QImage filled = Style::symbol("heart.fill").pixmap(32, 32).toImage();
    const QImage outline = Style::symbol("heart").pixmap(32, 32).toImage();
    EXPECT_GT(qAlpha(filled.pixel(16, 16)), 200);
    EXPECT_EQ(qAlpha(outline.pixel(16, 16)), 0);
}

// The sidebar's page symbols are one-colour shapes in the row's text colour:
// the window text on a plain row, the highlighted text on the selected one.
TEST_F(Shell, SidebarSymbolsTakeTheRowsTextColour)
{
    open({local("Heat (1995).mp4")});
    auto *pages = wall()->findChild<QListWidget *>(QStringLiteral("pages"));
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->count(), 5);
    const auto offInk = [](const QImage &image, const QColor &ink, int *inked) {
        int off = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 64)
                    continue;
                ++*inked;
                off += std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) > 60;
            }
        return off;
    };
    const QPalette palette = pages->palette();
    for (int i = 0; i < pages->count(); ++i) {
        const QString title = pages->item(i)->text();
        for (const auto &[mode, role] : {std::pair{QIcon::Normal, QPalette::WindowText}, std::pair{QIcon::Selected, QPalette::HighlightedText}}) {
            int inked = 0;
            const QImage image = pages->item(i)->icon().pixmap(16, 16, mode).toImage();
            EXPECT_EQ(offInk(image, palette.color(role), &inked), 0) << title.toStdString() << " mode " << mode;
            EXPECT_GT(inked, 8) << title.toStdString();
        }
    }
}

// A card that leaves the view gives up its automatic match: its search ends as
// cancelled (nothing stored, the series free again), the cards in view get
// theirs, and the card tries again when it is shown once more.
TEST_F(LargeWall, ACardLeavingTheViewGivesUpItsMatch)
{
    frames.held->store(false);
    auto gate = std::make_shared<Gate>();
    h.catalog->searchSteps.push_back(answer(QVector<Listing>{Listing{"tt0113277", "Heat", std::nullopt, "movie"}}, gate));
    h.catalog->bestAnswer = [](const QVector<Listing> &found, const Film &) { return std::optional<Listing>(found.value(0)); };
    const QVector<Film> titles = manyFilms();
    open(titles);
    // The films page: the home page's banner features the newest film, the first
    // card's, and its own match of that series is not the card's to give up.
    lib->navigate(Library::Destination::library, QStringLiteral("影片"));
    WallGrid *grid = page(wall())->grid();
    QScrollBar *bar = page(wall())->scrollArea()->verticalScrollBar();
    const QString first = titles[0].catalogKey();
    ASSERT_EQ(grid->visibleCards().value(0), 0);
    ASSERT_TRUE(waitUntil([&] { return lib->attempted().contains(first); })) << "the first card's match started";

    bar->setValue(bar->maximum());
    settle(10);
    const QVector<int> bottom = grid->visibleCards();
    ASSERT_FALSE(bottom.contains(0));
    const auto keyOf = [&](int card) { return lib->db().titles[grid->cards()[card].film].catalogKey(); };
    const QString last = keyOf(bottom.last());
    ASSERT_TRUE(waitUntil([&] { return lib->attempted().contains(last); })) << "the bottom cards' matches started";
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return lib->db().matches && lib->db().matches->contains(last); }))
        << "a card in view keeps its match";
    EXPECT_TRUE(waitUntil([&] { return !lib->attempted().contains(first); })) << "the departed card gave its series up";
    EXPECT_FALSE(lib->db().matches->contains(first));

    // Shown again, the first card asks once more.
    bar->setValue(0);
    EXPECT_TRUE(waitUntil([&] { return lib->db().matches->contains(first); }));
}

namespace {
// A download request the registry refuses before any transfer (its host is not the
// drive's), so nothing leaves the machine.
QCoro::Task<DownloadRequest> refusedRequest(QString fid)
{
    co_return DownloadRequest{"https://download.invalid/" + fid.toUtf8(), {}};
}
} // namespace

// The card's "下载到本机" and the toolbar's "下载管理" reach the drive controller.
TEST_F(Shell, TheCardsDownloadAndTheDownloadsItemReachTheDrive)
{
    QDriveSeams seams;
    seams.request = [](QString fid, QStop) { return refusedRequest(fid); };
    seams.jobs = std::make_shared<QJobs>();
    ASSERT_TRUE(QDrive::setSharedSeams(seams));
    const Film own = cloudFilm(QStringLiteral("O.mkv"), QStringLiteral("fid-o"));
    open({own});
    QDrive &drive = QDrive::shared();

    std::unique_ptr<QMenu> menu(Cover::menu(*lib, own, window));
    QAction *download = nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == QStringLiteral("下载到本机"))
            download = a;
    ASSERT_TRUE(download);
    download->trigger();
    ASSERT_TRUE(waitUntil([&] { return drive.mode() == QMode::downloads; }, 10000));
    EXPECT_EQ(lib->destination(), Library::Destination::cloud);
    EXPECT_TRUE(drive.jobs().contains(own.cloud->file().path()));
    EXPECT_FALSE(drive.preparing());

    lib->navigate(Library::Destination::library);
    settle(20);
    drive.setModeForTesting(QMode::share);
    auto *item = wall()->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar:下载管理"));
    ASSERT_TRUE(item);
    QTest::mouseClick(item, Qt::LeftButton);
    EXPECT_EQ(drive.mode(), QMode::downloads);
    EXPECT_EQ(lib->destination(), Library::Destination::cloud);
    drive.shutdown();
}
