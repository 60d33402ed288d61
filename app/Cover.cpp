#include "app/Cover.h"

#include "app/Desktop.h"
#include "drive/QDrive.h"
#include "library/Catalog.h"
#include "library/Library.h"

#include <QMenu>

QString Cover::title(const FilmFacts &facts, const std::optional<QString> &page)
{
    return page && *page == QStringLiteral("观看记录") ? facts.title : facts.catalogTitle;
}

QString Cover::caption(const Library &library, const Film &film, const FilmFacts &facts, int64_t count,
                       const std::optional<QString> &page)
{
    QString year = facts.year;
    const CollectionData &db = library.db();
    if (db.matches) {
        const auto m = db.matches->constFind(facts.catalogKey);
        // A match found for the catalog key replaces the film's own year, even with an empty one.
        if (m != db.matches->cend())
            year = m->year();
    }
    QString detail;
    const bool history = page && *page == QStringLiteral("观看记录");
    // The order decides: an episode card outside the history page shows its count, "共 12 集" for
    // 12, before cloud storage or progress is looked at.
    if (facts.episode && !history)
        detail = QStringLiteral("共 ") + QString::number(count) + QStringLiteral(" 集");
    else if (film.cloud)
        detail = QStringLiteral("夸克网盘 · ") + film.length();
    else if (!film.canResume())
        detail = film.length();
    else
        detail = QStringLiteral("已播放 ") + Film::timeLabel(film.position);
    if (year.isEmpty())
        return detail;
    if (detail.isEmpty())
        return year;
    return year + QStringLiteral(" · ") + detail;
}

Cover::Badge Cover::badge(const Film &film)
{
    // A film that is both a favorite and watched shows the heart.
    if (film.favorite)
        return Badge::heart;
    if (film.watched)
        return Badge::check;
    return Badge::none;
}

std::optional<double> Cover::progress(const Film &film)
{
    // Position 30 of duration 120 gives 0.25. A zero duration gives no bar and is never divided
    // by; a position past the end is capped at 1.
    if (film.position > 0 && film.duration > 0)
        return std::min(film.position / film.duration, 1.0);
    return std::nullopt;
}

QMenu *Cover::menu(Library &library, const Film &film, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("CoverMenu"));
    Library *lib = &library;
    const Url url = film.url;
    menu->addAction(QStringLiteral("播放"), lib, [lib, url] { lib->open({url}); });
    menu->addAction(QStringLiteral("从头播放"), lib, [lib, url] {
        lib->setQueue({});
        lib->play(url, true);
    });
    // The text comes from the film given here, while the click flips the value stored at that
    // time.
    menu->addAction(film.favorite ? QStringLiteral("取消收藏") : QStringLiteral("收藏"), lib,
                    [lib, url] { lib->edit(url, [](Film &f) { f.favorite = !f.favorite; }); });
    menu->addAction(film.watched ? QStringLiteral("标为未看") : QStringLiteral("标为看过"), lib, [lib, url] {
        lib->edit(url, [](Film &f) {
            f.watched = !f.watched;
            f.position = 0;
        });
    });
    if (film.cloud) {
        if (film.cloud->complete()) {
            const Url file = film.cloud->file();
            menu->addAction(QStringLiteral("在文件管理器中显示下载"), lib, [file] { Desktop::reveal(file); });
        } else {
            const Film f = film;
            menu->addAction(QStringLiteral("下载到本机"), lib, [f] { QDrive::shared().proceed(f, false, false); });
        }
    }
    if (film.url.isFile()) {
        menu->addAction(QStringLiteral("在文件管理器中显示"), lib, [url] { Desktop::reveal(url); });
    }
    if (film.episode()) {
        const Film f = film;
        menu->addAction(QStringLiteral("修改剧集名称…"), lib,
                        [lib, f] { lib->setSeriesDraft(SeriesDraft(lib->showEpisodes(f), f.catalogTitle())); });
    }
    const Film f = film;
    menu->addAction(QStringLiteral("更换本地海报…"), lib, [lib, f] { lib->localCover(f); });
    menu->addAction(QStringLiteral("从片库移除此文件"), lib, [lib, f] { lib->removeFilm(f); });
    return menu;
}
