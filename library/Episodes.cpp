// Episodes of a series, the search for the episode after the playing one, and
// the player's "next".
#include "library/Library.h"

#include "library/AppData.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// The films the next episode is chosen from. A file opened directly (outside
// every media source, not imported as a series) has only its folder's other
// videos to go by; every other film, the catalog's episodes of its series.
// Runs on a worker: reads the file system, nothing shared.
QVector<Film> candidatesFor(const Film &film, const QVector<Film> &episodes)
{
    if (film.source || film.collectionTitle)
        return episodes;
    QVector<Film> listed;
    // A cloud URL or a link is no folder to list.
    if (!film.url.isFile())
        return listed;
    // The folder as the film's own URL spells it, so that the series keys of the
    // files found compare equal to the film's.
    // Listed by the folder's bytes and each name's bytes: a name that is not UTF-8
    // keeps its own URL, the one the file is played by.
    const Url folder = film.url.deletingLastPathComponent();
    DIR *dir = ::opendir(folder.rawPath().constData());
    if (!dir)
        return listed;
    const int fd = ::dirfd(dir);
    const QString key = film.catalogKey();
    while (const dirent *entry = ::readdir(dir)) {
        // Hidden files are no episodes (nor "." and "..").
        if (entry->d_name[0] == '.')
            continue;
        // Regular files and links to them.
        if (entry->d_type != DT_REG) {
            struct stat st;
            if ((entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) || ::fstatat(fd, entry->d_name, &st, 0) != 0
                || !S_ISREG(st.st_mode))
                continue;
        }
        Film candidate;
        candidate.url = folder.appendingRaw(QByteArrayView(entry->d_name));
        if (!formats().contains(candidate.url.pathExtension().toLower()))
            continue;
        if (candidate.catalogKey() == key)
            listed.append(std::move(candidate));
    }
    ::closedir(dir);
    return listed;
}

} // namespace

std::optional<Film> nextEpisodeAmong(const QVector<Film> &candidates, int64_t season, int64_t number)
{
    struct Entry {
        const Film *film;
        Episode part;
    };
    std::vector<Entry> parted;
    parted.reserve(size_t(candidates.size()));
    bool laterInSeason = false;
    for (const Film &c : candidates) {
        if (std::optional<Episode> p = c.part()) {
            laterInSeason = laterInSeason || (p->season == season && p->number > number);
            parted.push_back({&c, std::move(*p)});
        }
    }
    // Season and number come from names and imports: adding one must not overflow.
    int64_t targetSeason = season, targetNumber = 1;
    if (laterInSeason) {
        if (__builtin_add_overflow(number, int64_t(1), &targetNumber))
            return std::nullopt;
    } else if (__builtin_add_overflow(season, int64_t(1), &targetSeason)) {
        return std::nullopt;
    }
    const Film *best = nullptr;
    for (const Entry &e : parted)
        if (e.part.season == targetSeason && e.part.number == targetNumber && (!best || e.film->id() < best->id()))
            best = e.film;
    if (!best)
        return std::nullopt;
    return *best;
}

QVector<Film> Library::showEpisodes(const Film &film) const
{
    const std::optional<Episode> own = film.part();
    if (!own)
        return {};
    const QString key = film.catalogKey();
    struct Entry {
        const Film *film;
        int64_t season, number;
    };
    std::vector<Entry> kept;
    for (const Film &t : db_.titles) {
        const std::optional<Episode> p = t.part();
        if (!p)
            continue;
        // Film::catalogKey from the part already parsed.
        const Url base = t.source ? *t.source : t.url.deletingLastPathComponent();
        const QString k = QStringLiteral("tv|") + base.string() + QLatin1Char('|') + foldedName(p->show);
        if (k == key)
            kept.push_back({&t, p->season, p->number});
    }
    // URL strings are ASCII, so QString's order is their character order.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry &a, const Entry &b) {
        if (a.season != b.season)
            return a.season < b.season;
        if (a.number != b.number)
            return a.number < b.number;
        return a.film->id() < b.film->id();
    });
    QVector<Film> out;
    out.reserve(qsizetype(kept.size()));
    for (const Entry &e : kept)
        out.append(*e.film);
    return out;
}

void Library::prepareNext(const std::shared_ptr<PlaybackControl> &player)
{
    setNextEpisode(std::nullopt);
    if (!player)
        return;
    const Film film = player->film();
    const std::optional<Episode> part = film.part();
    if (!part)
        return;
    // Direct network links get no next episode.
    if (!film.url.isFile() && !film.cloud)
        return;
    QVector<Film> episodes = showEpisodes(film);
    searchNext(player, std::move(episodes), film, part->season, part->number);
}

QCoro::Task<> Library::searchNext(std::weak_ptr<PlaybackControl> player, QVector<Film> episodes, Film film,
                                  int64_t season, int64_t number)
{
    QPointer<Library> self(this);
    std::optional<Film> found;
    try {
        QFuture<std::optional<Film>> search = QtConcurrent::run(&scanPool_, [episodes, film, season, number] {
            return nextEpisodeAmong(candidatesFor(film, episodes), season, number);
        });
        found = co_await search;
    } catch (...) {
        found.reset();
    }
    if (!self)
        co_return;
    // Only for the player it was started for: another film may play by now.
    const std::shared_ptr<PlaybackControl> current = player.lock();
    if (!current || current != player_)
        co_return;
    setNextEpisode(std::move(found));
}

void Library::advance()
{
    if (!queue_.isEmpty()) {
        QVector<Url> rest = queue_;
        const Url first = rest.takeFirst();
        setQueue(std::move(rest));
        play(first);
    } else if (nextEpisode_) {
        const Url next = nextEpisode_->url;
        play(next, true);
    }
}
