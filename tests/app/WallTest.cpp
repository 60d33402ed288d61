// The wall read back through its widgets: empty states, banner and heading,
// captions and context menus per kind of film, drops, the output card, the key
// help, and posters after a jump across a large wall.
#include "ShellFixture.h"

#include "app/Art.h"
#include "app/Banner.h"
#include "app/Cover.h"
#include "app/DialogPicker.h"
#include "app/LibraryPage.h"
#include "app/WallGrid.h"
#include "drive/QDrive.h"
#include "drive/QJobs.h"
#include "library/Artwork.h"
#include "support/AccessibleTree.h"

#include <QAccessible>
#include <QCursor>
#include <QFileDialog>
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
#include <QTimer>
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
    // The card's divider and speaker picture are named for screen readers too.
    EXPECT_EQ(unnamedReport(wall()->outputName()->parentWidget()), "");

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

// Every card answers with its title as its name, and its caption and the marks
// the poster shows as pictures as its description.
TEST_F(Shell, TheGridsCardsAreAccessible)
{
    Film a = local("Alpha (2019).mp4", 4), b = local("Beta.mp4", 3), c = local("Gamma.mp4", 2), d = local("Delta.mp4", 1);
    b.position = 75;
    c.position = 75;
    c.duration = 300;
    c.favorite = true;
    d.watched = true;
    d.favorite = true;
    open({a, b, c, d});
    WallGrid *grid = page(wall())->grid();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(grid);
    ASSERT_TRUE(face);
    ASSERT_EQ(face->childCount(), 4);
    const QVector<std::pair<QString, QString>> expected{
        {"Alpha (2019)", "2019 · MP4"},
        {"Beta", "已播放 01:15"},
        {"Gamma", "已播放 01:15，已收藏，进度 25%"},
        {"Delta", "MP4，已收藏，已看完"},
    };
    for (int i = 0; i < 4; ++i) {
        QAccessibleInterface *card = face->child(i);
        ASSERT_TRUE(card) << i;
        EXPECT_EQ(card->text(QAccessible::Name), expected[i].first) << i;
        EXPECT_EQ(card->text(QAccessible::Description), expected[i].second) << i;
        EXPECT_EQ(card->role(), QAccessible::ListItem);
        EXPECT_TRUE(card->state().focusable);
        EXPECT_EQ(face->indexOfChild(card), i);
        EXPECT_EQ(face->childAt(card->rect().center().x(), card->rect().center().y()), card);
    }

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

// Every card of a long wall is a child, in the grid's order, also those out of
// view: a reader can walk the whole wall.
TEST_F(Shell, EveryCardIsAChildWithItsCaption)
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
    ASSERT_EQ(face->childCount(), 61) << "one series card and 60 films";
    ASSERT_LT(grid->visibleCards().size(), 61);
    EXPECT_EQ(face->child(0)->text(QAccessible::Name), grid->cardTitle(0));
    EXPECT_EQ(face->child(0)->text(QAccessible::Description), QStringLiteral("2018 · 共 4 集"));
    const int last = 60;
    EXPECT_TRUE(face->child(last)->state().offscreen);
    EXPECT_FALSE(face->child(0)->state().offscreen);
    for (int card = 1; card <= last; ++card) {
        EXPECT_EQ(face->child(card)->text(QAccessible::Name), grid->cardTitle(card)) << card;
        EXPECT_TRUE(face->child(card)->text(QAccessible::Description).startsWith(QStringLiteral("2017 · "))) << card;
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

namespace {

// Films enough for a wall taller than the window, newest first.
QVector<Film> rowsOfFilms(int n)
{
    QVector<Film> titles;
    for (int i = 0; i < n; ++i)
        titles.append(local(QStringLiteral("K%1 (2016).mp4").arg(i, 2, 10, QLatin1Char('0')), 700000000 - i));
    return titles;
}

// The card is wholly in the scroll view's viewport, its focus ring too.
bool inView(LibraryPage *p, int card)
{
    WallGrid *grid = p->grid();
    QWidget *port = p->scrollArea()->viewport();
    const QRect r = grid->cardRect(card).adjusted(-5, -5, 5, 5);
    return port->rect().contains(QRect(grid->mapTo(port, r.topLeft()), r.size()));
}

// The colour of the grid's pixel at `at` (grid coordinates), as painted now.
QColor gridPixel(WallGrid *grid, QPoint at)
{
    const QImage shot = grid->grab(QRect(at, QSize(1, 1))).toImage();
    return shot.pixelColor(0, 0);
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40;
}

// Where each widget the keys reach belongs, by what the eye sees.
QString partOf(Wall *w, QWidget *focus)
{
    LibraryPage *p = page(w);
    if (!focus)
        return QStringLiteral("none");
    if (w->findChild<QWidget *>(QStringLiteral("sidebar"))->isAncestorOf(focus))
        return QStringLiteral("sidebar");
    if (w->toolbar()->isAncestorOf(focus))
        return QStringLiteral("toolbar");
    if (p->banner() && p->banner()->isAncestorOf(focus))
        return QStringLiteral("banner");
    if (focus == p->sortToggle())
        return QStringLiteral("heading");
    if (focus == p->grid())
        return QStringLiteral("grid");
    return QStringLiteral("other:") + focus->metaObject()->className() + QLatin1Char(':') + focus->objectName();
}

} // namespace

// Tab walks the window in reading order: the sidebar, every toolbar button and
// the search field, the banner's two buttons, the heading's sort toggle, then the
// cards; every stop has a name, and Shift+Tab walks back.
TEST_F(Shell, TabFollowsTheReadingOrderFromTheSidebarToTheCards)
{
    Film played = local("Heat (1995).mp4", 2);
    played.recent = 600000000;
    open({played, local("Ronin (1998).mp4", 1)});
    LibraryPage *p = page(wall());
    ASSERT_TRUE(p->banner());
    wall()->sidebar()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wall()->sidebar()->hasFocus());

    QStringList parts, unnamed;
    QSet<QString> toolbarStops;
    for (int i = 0; i < 40 && QApplication::focusWidget() != p->grid(); ++i) {
        QWidget *now = QApplication::focusWidget();
        const QString part = partOf(wall(), now);
        if (parts.isEmpty() || parts.last() != part)
            parts << part;
        if (part == QStringLiteral("toolbar"))
            toolbarStops.insert(QAccessible::queryAccessibleInterface(now)->text(QAccessible::Name));
        if (QAccessible::queryAccessibleInterface(now)->text(QAccessible::Name).isEmpty())
            unnamed << partOf(wall(), now);
        QTest::keyClick(now, Qt::Key_Tab);
    }
    parts << partOf(wall(), QApplication::focusWidget());
    EXPECT_EQ(parts.join(' ').toStdString(), "sidebar toolbar banner heading grid");
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(' ').toStdString();
    for (const char *name : {"下载管理", "设置", "播放快捷键", "打开影片", "搜索影片"})
        EXPECT_TRUE(toolbarStops.contains(QString::fromUtf8(name))) << name;

    QTest::keyClick(p->grid(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), p->sortToggle());
    QTest::keyClick(p->sortToggle(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), p->banner()->findChild<QPushButton *>(QStringLiteral("bannerDetails")));

    // A banner made anew (another featured film) keeps its place in the order.
    lib->edit(local("Ronin (1998).mp4").url, [](Film &f) { f.recent = 700000000; });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(p->banner()->movie().url, local("Ronin (1998).mp4").url);
    ASSERT_TRUE(waitUntil([&] { return p->banner()->isVisible(); }));
    p->sortToggle()->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(p->sortToggle(), Qt::Key_Backtab);
    EXPECT_EQ(partOf(wall(), QApplication::focusWidget()), QStringLiteral("banner"));
    p->sortToggle()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(p->sortToggle(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), p->grid());
}

// In the grid the arrows move a ringed card, which the page scrolls into view;
// Home and End reach the ends.
TEST_F(Shell, ArrowsMoveTheFocusedCardAndKeepItInView)
{
    open(rowsOfFilms(60));
    LibraryPage *p = page(wall());
    WallGrid *grid = p->grid();
    QScrollBar *bar = p->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const int cols = grid->columns();
    ASSERT_GE(cols, 2);
    const QColor ring = grid->palette().color(QPalette::Highlight);
    const auto ringAt = [&](int card) {
        const QRect poster = grid->posterRect(card);
        return near(gridPixel(grid, QPoint(poster.left() - 3, poster.center().y())), ring) &&
               near(gridPixel(grid, QPoint(poster.center().x(), poster.bottom() + 4)), ring);
    };
    EXPECT_FALSE(ringAt(0)) << "no ring without the focus";

    p->sortToggle()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(p->sortToggle(), Qt::Key_Tab);
    ASSERT_TRUE(grid->hasFocus());
    EXPECT_EQ(grid->current(), 0);
    EXPECT_TRUE(ringAt(0)) << "the focused card is ringed";

    const struct {
        Qt::Key key;
        int card;
    } steps[] = {
        {Qt::Key_Right, 1}, {Qt::Key_Down, 1 + cols}, {Qt::Key_Left, cols}, {Qt::Key_Left, cols - 1},
        {Qt::Key_Up, cols - 1}, {Qt::Key_Up, cols - 1}, {Qt::Key_Home, 0}, {Qt::Key_Left, 0},
    };
    for (const auto &step : steps) {
        QTest::keyClick(grid, step.key);
        EXPECT_EQ(grid->current(), step.card) << "key " << step.key;
    }
    EXPECT_TRUE(ringAt(0));
    EXPECT_FALSE(ringAt(cols - 1)) << "the ring left the card it was on";

    // Down, row after row, to the bottom: the card is always wholly in view.
    int before = 0;
    for (int i = 0; i < 60 / cols + 1; ++i) {
        QTest::keyClick(grid, Qt::Key_Down);
        EXPECT_TRUE(inView(p, grid->current())) << grid->current();
        EXPECT_GE(grid->current(), before);
        before = grid->current();
    }
    EXPECT_GT(bar->value(), 0) << "the page scrolled with the card";
    EXPECT_EQ(grid->current() / cols, 59 / cols) << "the last row";
    EXPECT_TRUE(ringAt(grid->current()));

    QTest::keyClick(grid, Qt::Key_Home);
    EXPECT_EQ(grid->current(), 0);
    EXPECT_TRUE(inView(p, 0));
    QTest::keyClick(grid, Qt::Key_End);
    EXPECT_EQ(grid->current(), 59);
    EXPECT_TRUE(inView(p, 59));

    // A click takes the ring away (a mouse user sees no focus ring); the keys bring it back.
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cardRect(58).topRight() + QPoint(5, 0));
    EXPECT_TRUE(grid->hasFocus());
    EXPECT_FALSE(lib->info()) << "the gap opens nothing";
    EXPECT_FALSE(ringAt(59));
    QTest::keyClick(grid, Qt::Key_Left);
    EXPECT_TRUE(ringAt(58));

    // Leaving the grid takes the ring away.
    QTest::keyClick(grid, Qt::Key_Backtab);
    EXPECT_FALSE(grid->hasFocus());
    EXPECT_FALSE(ringAt(58));
}

// Return opens the focused card's sheet, the menu key its context menu, Space
// plays it.
TEST_F(Shell, ReturnOpensTheSheetTheMenuKeyTheMenuAndSpacePlays)
{
    open(rowsOfFilms(8));
    WallGrid *grid = page(wall())->grid();
    grid->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grid, Qt::Key_Right);
    ASSERT_EQ(grid->current(), 1);
    const Film second = lib->db().titles[grid->cards()[1].film];

    QTest::keyClick(grid, Qt::Key_Menu);
    QMenu *menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); }));
    EXPECT_EQ(menuTexts(menu).value(0), QStringLiteral("播放"));
    EXPECT_TRUE(menu->geometry().contains(grid->mapToGlobal(grid->posterRect(1).center()) + QPoint(2, 2)))
        << "the menu opens at the card";
    menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(lib->player());
    EXPECT_FALSE(lib->info());

    QTest::keyClick(grid, Qt::Key_Return);
    ASSERT_TRUE(lib->info());
    EXPECT_EQ(lib->info()->url, second.url);
    EXPECT_FALSE(lib->player()) << "Return opens, never plays";
    lib->setInfo(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !QApplication::activeModalWidget(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    grid->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return grid->hasFocus(); }));
    QTest::keyClick(grid, Qt::Key_Space);
    ASSERT_TRUE(lib->player());
    EXPECT_EQ(lib->player()->film().url, second.url);
}

// The focused card is the accessible focus: the grid answers with it as its
// focused child (what a reader asks when it hears of the focus), and it follows
// the arrows.
TEST_F(Shell, TheFocusedCardIsTheAccessibleFocus)
{
    open(rowsOfFilms(8));
    WallGrid *grid = page(wall())->grid();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(grid);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->focusChild(), nullptr);

    page(wall())->sortToggle()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page(wall())->sortToggle(), Qt::Key_Tab);
    ASSERT_TRUE(grid->hasFocus());
    ASSERT_TRUE(face->focusChild());
    EXPECT_EQ(face->focusChild(), face->child(0));
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Right);
    ASSERT_TRUE(face->focusChild());
    EXPECT_EQ(face->focusChild(), face->child(2));
    EXPECT_EQ(face->focusChild()->text(QAccessible::Name), grid->cardTitle(2));
    EXPECT_TRUE(face->child(2)->state().focused);
    EXPECT_TRUE(face->child(2)->state().selected);
    EXPECT_FALSE(face->child(0)->state().focused);

    // A mark set from the card's menu keeps the focus on the card.
    lib->edit(lib->db().titles[grid->cards()[2].film].url, [](Film &f) { f.favorite = true; });
    EXPECT_EQ(grid->current(), 2);
    EXPECT_TRUE(face->focusChild()->text(QAccessible::Description).contains(QStringLiteral("已收藏")));
}

// Return on a focused button does what Space does: the banner's "影片详情" opens
// the sheet, the sort toggle turns the order.
TEST_F(Shell, ReturnPressesTheFocusedButton)
{
    Film played = local("Heat (1995).mp4", 2);
    played.recent = 600000000;
    open({played, local("Ronin (1998).mp4", 1)});
    LibraryPage *p = page(wall());
    ASSERT_TRUE(p->banner());
    auto *details = p->banner()->findChild<QPushButton *>(QStringLiteral("bannerDetails"));
    ASSERT_TRUE(details);
    details->setFocus(Qt::TabFocusReason);
    QTest::keyClick(details, Qt::Key_Return);
    ASSERT_TRUE(lib->info());
    EXPECT_EQ(lib->info()->url, played.url);
    lib->setInfo(std::nullopt);
    settle(10);

    ASSERT_TRUE(waitUntil([&] { return !QApplication::activeModalWidget(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    p->sortToggle()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return p->sortToggle()->hasFocus(); }));
    ASSERT_TRUE(p->newest());
    QTest::keyClick(p->sortToggle(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(p->newest());
}

// The banner's buttons show the focus: a focused button looks clearly unlike
// itself unfocused.
TEST_F(Shell, TheBannersButtonsShowTheFocus)
{
    Film played = local("Heat (1995).mp4", 2);
    played.recent = 600000000;
    open({played});
    Banner *banner = page(wall())->banner();
    ASSERT_TRUE(banner);
    for (const char *name : {"bannerPlay", "bannerDetails"}) {
        auto *button = banner->findChild<QPushButton *>(QString::fromLatin1(name));
        ASSERT_TRUE(button) << name;
        window->setFocus();
        settle(5);
        const QImage plain = banner->grab(button->geometry().translated(button->parentWidget()->mapTo(banner, QPoint()))).toImage();
        button->setFocus(Qt::TabFocusReason);
        settle(5);
        const QImage ringed = banner->grab(button->geometry().translated(button->parentWidget()->mapTo(banner, QPoint()))).toImage();
        ASSERT_EQ(plain.size(), ringed.size());
        int changed = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x)
                changed += !near(plain.pixelColor(x, y), ringed.pixelColor(x, y));
        // At least a ring 2 pixels thick around the button.
        EXPECT_GT(changed, 2 * (plain.width() + plain.height())) << name;
    }
}

// The scroll bar shows only while the cards do not fit.
TEST_F(Shell, TheScrollBarShowsOnlyWhenTheCardsDoNotFit)
{
    open(rowsOfFilms(60));
    QScrollArea *area = page(wall())->scrollArea();
    EXPECT_TRUE(area->verticalScrollBar()->isVisible());
    lib->setQuery(QStringLiteral("K59"));
    ASSERT_EQ(page(wall())->cards().size(), 1);
    // The scroll view follows the new height once the layout has run.
    EXPECT_TRUE(waitUntil([&] { return !area->verticalScrollBar()->isVisible(); })) << "one row fits";
    const int columns = page(wall())->grid()->columns();
    lib->setQuery(QString());
    EXPECT_TRUE(waitUntil([&] { return area->verticalScrollBar()->isVisible(); }));
    EXPECT_LE(page(wall())->grid()->columns(), columns);
}

// What assistive technology lists of the wall says what it is: the split view
// and its handle, and every part that can take the focus.
TEST_F(Shell, TheWallsAccessibleNodesAreNamed)
{
    Film played = local("Heat (1995).mp4", 2);
    played.recent = 600000000;
    open({played, local("Ronin (1998).mp4", 1)});
    QStringList unnamed;
    int splitters = 0;
    std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *face, int depth) {
        if (!face || depth > 40)
            return;
        const QAccessible::Role role = face->role();
        splitters += role == QAccessible::Splitter;
        const bool shown = !face->state().invisible;
        if (shown && (role == QAccessible::Splitter || role == QAccessible::Grip || face->state().focusable) &&
            face->text(QAccessible::Name).trimmed().isEmpty())
            unnamed << QStringLiteral("%1:%2").arg(face->object() ? face->object()->metaObject()->className() : "?").arg(int(role));
        // The cards are read elsewhere; a large wall's would only slow this down.
        if (face->object() == page(wall())->grid())
            return;
        for (int i = 0; i < face->childCount(); ++i)
            walk(face->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(wall()), 0);
    EXPECT_EQ(splitters, 1);
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(' ').toStdString();
}

namespace {

// The program's own file panel, so an import opens a modal window as it does.
class ImportPanel : public Shell {
protected:
    void tune(LibraryServices &s) override { s.picker = std::make_shared<DialogPicker>(); }
};

} // namespace

// The sidebar's "导入影片" whose menu started an import is not left drawn raised
// once the panel has closed with the pointer elsewhere: the open menu held the
// pointer and the panel took it, so the button never heard it leave.
TEST_F(ImportPanel, TheMenuButtonIsNotLeftRaisedByThePanelItOpened)
{
    open();
    QToolButton *import = nullptr;
    for (auto *b : wall()->findChildren<QToolButton *>(QStringLiteral("ImportMenu")))
        if (b->isVisible() && !wall()->findChild<QWidget *>(QStringLiteral("emptyLibrary"))->isAncestorOf(b))
            import = b;
    ASSERT_TRUE(import);
    QCursor::setPos(import->mapToGlobal(import->rect().center()));
    QTest::mouseMove(import, import->rect().center());
    ASSERT_TRUE(waitUntil([&] { return import->underMouse(); }));
    // The menu turns a loop of its own: its first entry is chosen from inside it,
    // with the pointer moved onto the entry as a hand would.
    bool chosen = false;
    QTimer pick;
    QObject::connect(&pick, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || chosen)
            return;
        chosen = true;
        // Under a window manager the button is still marked as under the pointer
        // here; a bare X server tells it otherwise, so mark it as the manager does.
        import->setAttribute(Qt::WA_UnderMouse, true);
        const QPoint entry = menu->actionGeometry(menu->actions().first()).center();
        QCursor::setPos(menu->mapToGlobal(entry));
        QTest::mouseMove(menu, entry);
        QTest::mouseClick(menu, Qt::LeftButton, {}, entry);
    });
    pick.start(20);
    QTest::mouseClick(import, Qt::LeftButton, {}, import->rect().center());
    ASSERT_TRUE(waitUntil([&] { return chosen && !QApplication::activePopupWidget(); }));
    QFileDialog *panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = DialogPicker::current()) && panel->isVisible(); }));
    panel->reject();
    // A bare X server need not give the window back its activation: what counts
    // is that the panel is gone and what it left queued has run.
    EXPECT_FALSE(panel->isVisible());
    settle(10);
    ASSERT_FALSE(import->rect().contains(import->mapFromGlobal(QCursor::pos())));
    EXPECT_FALSE(import->underMouse()) << "the button is drawn as under the pointer";
}

// A large catalog is worked out off the main thread: the page goes on showing
// what it showed, then lands the newest catalog, page and search together, and
// the banner of that catalog.
TEST_F(Shell, ALargeCatalogIsWorkedOutBehindTheWallAndLandsInItsNewestState)
{
    open({filmAt(scratchDir() + "/Old.mkv")});
    LibraryPage *p = page(wall());
    ASSERT_EQ(p->cards().size(), 1);

    QVector<Film> titles;
    const int n = LibraryPage::inBackgroundFrom + 100;
    for (int i = 0; i < n; ++i) {
        const int episode = i / 2;
        Film f = filmAt(i % 2 ? QStringLiteral("/m/Show/Show S%1E%2.mkv")
                                    .arg(1 + episode / 100, 2, 10, QLatin1Char('0'))
                                    .arg(1 + episode % 100, 2, 10, QLatin1Char('0'))
                              : QStringLiteral("/m/Films/Film %1.mkv").arg(i));
        f.added = 700000000 + i;
        titles << f;
    }
    lib->setDb(catalogOf(titles));
    EXPECT_TRUE(p->working());
    EXPECT_EQ(p->cards().size(), 1) << "the shown state stays until the new one is worked out";
    // Overtaken while it is worked out.
    lib->navigate(Library::Destination::library, QStringLiteral("影片"));
    lib->setQuery(QStringLiteral("film 12"));
    ASSERT_TRUE(waitUntil([&] { return !p->working(); }, 60000));

    WallModel expected;
    expected.setCatalog(lib->db());
    QVector<int> list = expected.list(lib->page(), lib->query(), true);
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(p->films(), list);
    EXPECT_EQ(p->cards(), expected.grouped(list, lib->page()));
    EXPECT_EQ(p->grid()->cards(), p->cards());
    EXPECT_EQ(p->count()->text(), QString::number(p->cards().size()));
    EXPECT_EQ(p->heading()->text(), QStringLiteral("全部影片"));
    EXPECT_FALSE(p->banner());

    // Home: every film, the series as one card, and the banner of its first episode.
    lib->navigate(Library::Destination::library, QStringLiteral("首页"));
    ASSERT_TRUE(waitUntil([&] { return !p->working(); }, 60000));
    list = expected.list(lib->page(), lib->query(), true);
    EXPECT_EQ(p->cards(), expected.grouped(list, lib->page()));
    EXPECT_EQ(p->cards().size(), n / 2 + 1);
    ASSERT_TRUE(p->banner());
    EXPECT_EQ(p->banner()->movie().id(), lib->db().featured()->id());
    EXPECT_TRUE(p->banner()->movie().url.path().endsWith(QStringLiteral("Show S01E01.mkv")));
    EXPECT_EQ(p->state(), LibraryPage::State::grid);
}
