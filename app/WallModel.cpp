#include "app/WallModel.h"

#include "platform/NaturalOrder.h"

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace {

FilmFacts derive(const Film &f)
{
    FilmFacts facts;
    // A film's names all start from its series position and its title, and each
    // of Film's accessors parses them again (the position four times): take them
    // once and hand them to the others through a copy that carries them, as a
    // series field and a title override would.
    const std::optional<Episode> p = f.part();
    Film known = f;
    known.titleOverride = f.title();
    if (!p) {
        known.single = true; // no position: none is looked for again
    } else if (!(f.collectionTitle && f.collectionNumber)) {
        known.collectionTitle = p->show;
        known.collectionSeason = p->season;
        known.collectionNumber = p->number;
    }
    facts.title = *known.titleOverride;
    facts.catalogTitle = known.catalogTitle();
    facts.catalogKey = known.catalogKey();
    if (p) {
        facts.episode = true;
        facts.season = p->season;
        facts.number = p->number;
    }
    facts.year = known.year().value_or(QString());
    facts.foldedTitle = facts.title.toCaseFolded();
    facts.foldedCatalogTitle = facts.catalogTitle.toCaseFolded();
    // Made here, on the deriving threads, rather than one by one on the main
    // thread at the first sort by title (each collator key costs microseconds).
    facts.titleKey = naturalSortKey(facts.title);
    return facts;
}

// Below this many films to derive, threads cost more than they save.
constexpr int kParallelFrom = 512;

} // namespace

void WallModel::setCatalog(const CollectionData &db)
{
    QVector<FilmFacts> facts;
    facts.reserve(db.titles.size());
    QHash<QString, int> index;
    index.reserve(db.titles.size());
    derived_ = 0;
    std::vector<int> fresh; // films whose facts are derived anew
    // Facts shared with a copy of this model (the one the page shows while this
    // one is worked on a thread) are copied, which is cheap; own ones are moved.
    const bool own = facts_.isDetached();
    for (int i = 0; i < db.titles.size(); ++i) {
        const Film &f = db.titles[i];
        const auto was = previous_.constFind(f.id());
        // A moved-from entry (an id seen twice) has no key any more: derive it again.
        if (was != previous_.cend() && *was < db_.titles.size() && std::as_const(db_.titles)[*was] == f &&
            !std::as_const(facts_)[*was].catalogKey.isEmpty()) {
            if (own)
                facts.append(std::move(facts_[*was]));
            else
                facts.append(std::as_const(facts_)[*was]);
        } else {
            facts.append(FilmFacts{});
            fresh.push_back(i);
        }
        index.insert(f.id(), i);
    }
    // A whole catalog (the first frame of a large library) is derived on all
    // cores: each film's facts are its own, and the name patterns serve any thread.
    derived_ = int(fresh.size());
    FilmFacts *out = facts.data(); // detached once, here, before the threads write
    auto one = [&](int i) { out[i] = derive(db.titles[i]); };
    if (fresh.size() >= size_t(kParallelFrom))
        QtConcurrent::blockingMap(fresh, one);
    else
        std::for_each(fresh.begin(), fresh.end(), one);
    // Catalog keys as numbers, so grouping needs no hashing of strings.
    QHash<QString, int> ids;
    ids.reserve(facts.size());
    for (FilmFacts &f : facts) {
        auto it = ids.constFind(f.catalogKey);
        if (it == ids.cend())
            it = ids.insert(f.catalogKey, int(ids.size()));
        f.keyId = *it;
    }
    keys_ = int(ids.size());
    db_ = db;
    facts_ = std::move(facts);
    previous_ = std::move(index);
    featured_ = featuredFilm();
}

std::optional<int> WallModel::featuredFilm() const
{
    // CollectionData::featured, with the facts in place of the names it parses.
    const QVector<Film> &t = db_.titles;
    if (t.isEmpty())
        return std::nullopt;
    int played = -1;
    for (int i = 0; i < t.size(); ++i) {
        const Date recent = t[i].recent;
        if (recent != distantPast && (played < 0 || recent > t[played].recent))
            played = i;
    }
    if (played >= 0)
        return played;
    int newest = 0;
    for (int i = 1; i < t.size(); ++i)
        if (t[i].added > t[newest].added)
            newest = i;
    const FilmFacts &n = facts_[newest];
    if (!n.episode)
        return newest;
    // The series' first episode; of equal positions the first in catalog order.
    int best = newest;
    for (int i = 0; i < t.size(); ++i) {
        const FilmFacts &k = facts_[i];
        if (!k.episode || k.keyId != n.keyId)
            continue;
        const FilmFacts &b = facts_[best];
        if (std::tuple(k.season, k.number, i) < std::tuple(b.season, b.number, best))
            best = i;
    }
    return best;
}

std::optional<Url> WallModel::root(const std::optional<QString> &page) const
{
    if (!page)
        return std::nullopt;
    for (const Url &r : db_.roots)
        if (r.string() == *page)
            return r;
    return std::nullopt;
}

const QCollatorSortKey &WallModel::titleKey(int film)
{
    // Read first: a write would copy facts shared with another copy of the model.
    if (const FilmFacts &known = std::as_const(facts_)[film]; known.titleKey)
        return *known.titleKey;
    FilmFacts &f = facts_[film];
    f.titleKey = naturalSortKey(f.title);
    return *f.titleKey;
}

QVector<int> WallModel::list(const std::optional<QString> &page, const QString &query, bool newest)
{
    const QString p = page.value_or(QString());
    enum { any, films, series, favourites, history, source } kind = any;
    if (p == QStringLiteral("影片"))
        kind = films;
    else if (p == QStringLiteral("剧集"))
        kind = series;
    else if (p == QStringLiteral("收藏"))
        kind = favourites;
    else if (p == QStringLiteral("观看记录"))
        kind = history;
    const std::optional<Url> r = kind == any ? root(page) : std::nullopt;
    // The folder as the file system names it: two folders whose names differ only
    // in bytes that are not UTF-8 read the same once decoded.
    QByteArray prefix;
    if (r) {
        kind = source;
        prefix = r->rawPath();
        while (prefix.endsWith('/'))
            prefix.chop(1);
        prefix += '/';
    }

    QVector<int> kept;
    kept.reserve(db_.titles.size());
    const QString folded = query.toCaseFolded();
    for (int i = 0; i < db_.titles.size(); ++i) {
        // Read through a const view: a non-const [] would detach the list the
        // library shares with us and copy all its films.
        const Film &f = std::as_const(db_.titles)[i];
        const FilmFacts &k = std::as_const(facts_)[i];
        if (!folded.isEmpty() && !k.foldedTitle.contains(folded) && !k.foldedCatalogTitle.contains(folded))
            continue;
        bool keep = true;
        switch (kind) {
        case films: keep = !k.episode; break;
        case series: keep = k.episode; break;
        case favourites: keep = f.favorite; break;
        case history: keep = f.recent != distantPast; break;
        case source:
            if (f.source && *f.source == *r)
                keep = true;
            else if (f.url.isFile())
                keep = f.url.rawPath().startsWith(prefix);
            else
                keep = false;
            break;
        case any: break;
        }
        if (keep)
            kept.append(i);
    }

    const QVector<Film> &t = db_.titles;
    if (kind == history) {
        std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) { return t[a].recent > t[b].recent; });
    } else if (newest) {
        std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) { return t[a].added > t[b].added; });
    } else {
        for (int i : std::as_const(kept))
            titleKey(i);
        const QVector<FilmFacts> &k = facts_;
        std::stable_sort(kept.begin(), kept.end(),
                         [&](int a, int b) { return k[a].titleKey->compare(*k[b].titleKey) < 0; });
    }
    return kept;
}

QVector<Card> WallModel::grouped(const QVector<int> &list, const std::optional<QString> &page) const
{
    QVector<Card> cards;
    cards.reserve(list.size());
    if (page && *page == QStringLiteral("观看记录")) {
        for (int i : list)
            cards.append({i, 1});
        return cards;
    }
    QVector<int> at(keys_, -1); // catalog key -> card
    const QVector<Film> &t = db_.titles;
    for (int i : list) {
        const FilmFacts &k = facts_[i];
        int &slot = at[k.keyId];
        if (slot < 0) {
            slot = int(cards.size());
            cards.append({i, 1});
            continue;
        }
        Card &card = cards[slot];
        ++card.count;
        const Film &mine = t[i], &theirs = t[card.film];
        const FilmFacts &o = facts_[card.film];
        if (mine.recent > theirs.recent ||
            (mine.recent == theirs.recent && std::pair(k.season, k.number) < std::pair(o.season, o.number)))
            card.film = i;
    }
    return cards;
}

QString wallHeading(const std::optional<QString> &page, bool newest)
{
    const QString p = page.value_or(QString());
    if (p == QStringLiteral("首页"))
        return newest ? QStringLiteral("最近添加") : QStringLiteral("全部内容");
    if (p == QStringLiteral("剧集"))
        return QStringLiteral("全部剧集");
    if (p == QStringLiteral("影片"))
        return QStringLiteral("全部影片");
    return QStringLiteral("全部内容");
}
