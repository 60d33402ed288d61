// Media sources: the periodic refresh, the rescan of one folder and its merge,
// removing a film or a source, and importing chosen files as single films.
#include "library/Library.h"

#include "library/AppData.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace {

// A folder's path as the prefix of the paths inside it: "/a/b/" for "file:///a/b"
// and "file:///a/b/" alike. Bytes, as the file system has them: two names that
// differ only in bytes that are not UTF-8 are two folders.
QByteArray insidePrefix(const Url &folder)
{
    QByteArray p = folder.rawPath();
    while (p.endsWith('/'))
        p.chop(1);
    return p + '/';
}

bool liesIn(const Url &item, const Url &folder) { return item.rawPath().startsWith(insidePrefix(folder)); }

// A film the user never did anything with: the only kind a rescan may drop when
// its file is gone. Marking it watched, naming it in a series or importing it as
// a single film is as much the user's work as playing it or making it a favourite.
bool untouched(const Film &f)
{
    return !f.favorite && f.recent == distantPast && !f.watched && !f.single && !f.collectionTitle;
}

// Whether the scan of `root` reaches the file at `item`: no hidden entry on the
// way, every folder below the root a real folder (the scan follows no link to a
// folder), and the file itself a regular file or a link to one.
bool scanReaches(const Url &item, const Url &root)
{
    const QByteArray prefix = insidePrefix(root);
    const QByteArray path = item.rawPath();
    if (!path.startsWith(prefix))
        return false;
    const QList<QByteArray> parts = path.mid(prefix.size()).split('/');
    QByteArray at = prefix.chopped(1);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray &part = parts.at(i);
        if (part.isEmpty() || part.startsWith('.'))
            return false;
        at += '/' + part;
        struct stat st;
        const bool last = i == parts.size() - 1;
        if (::lstat(at.constData(), &st) != 0)
            return false;
        if (!last && !S_ISDIR(st.st_mode))
            return false;
        if (last && !S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && ::stat(at.constData(), &st) == 0 && S_ISREG(st.st_mode)))
            return false;
    }
    return true;
}

} // namespace

MergeOutcome mergeScan(CollectionData &db, const Url &root, const QVector<Film> &found, bool prune)
{
    // First decide what changes, touching nothing; the catalog is copied only when
    // something does, once, into a list of the final size.
    MergeOutcome outcome;
    const QVector<Film> &old = db.titles;
    const bool newRoot = !db.roots.contains(root);

    std::vector<bool> dropped(size_t(old.size()), false);
    bool anyDropped = false;
    if (prune) {
        QSet<QString> present;
        present.reserve(found.size());
        for (const Film &f : found)
            present.insert(f.id());
        for (qsizetype i = 0; i < old.size(); ++i) {
            const Film &f = old.at(i);
            if (f.source && *f.source == root && !present.contains(f.id()) && untouched(f)) {
                dropped[size_t(i)] = true;
                anyDropped = true;
            }
        }
    }

    // URL -> place: a kept catalog film (>= 0) or the k-th appended film (-1 - k).
    // The first film of a URL wins, as index() finds it.
    QHash<QString, qsizetype> place;
    place.reserve(old.size() + found.size());
    for (qsizetype i = 0; i < old.size(); ++i)
        if (!dropped[size_t(i)] && !place.contains(old.at(i).id()))
            place.insert(old.at(i).id(), i);

    std::vector<qsizetype> posterFrom(size_t(old.size()), -1); // known film -> scanned film
    bool anyUpdated = false;
    std::vector<qsizetype> appended;       // scanned films to append, in scan order
    std::vector<qsizetype> appendedPoster; // the scanned film whose poster each one takes
    const std::set<Url> *excluded = db.excluded ? &*db.excluded : nullptr;
    for (qsizetype j = 0; j < found.size(); ++j) {
        const Film &scanned = found.at(j);
        if (excluded && excluded->count(scanned.url))
            continue;
        const auto at = place.constFind(scanned.id());
        if (at == place.cend()) {
            place.insert(scanned.id(), -1 - qsizetype(appended.size()));
            appended.push_back(j);
            appendedPoster.push_back(j);
        } else if (*at < 0) {
            appendedPoster[size_t(-1 - *at)] = j;
        } else {
            const Film &known = old.at(*at);
            posterFrom[size_t(*at)] = j;
            if (!known.source || known.poster != scanned.poster)
                anyUpdated = true;
        }
    }

    outcome.appended = int(appended.size());
    outcome.changed = newRoot || anyDropped || anyUpdated || !appended.empty();
    if (!outcome.changed)
        return outcome;

    QVector<Film> titles;
    titles.reserve(old.size() + qsizetype(appended.size()));
    for (qsizetype i = 0; i < old.size(); ++i) {
        if (dropped[size_t(i)])
            continue;
        titles.append(old.at(i));
        if (const qsizetype j = posterFrom[size_t(i)]; j >= 0) {
            Film &f = titles.last();
            if (!f.source)
                f.source = root;
            f.poster = found.at(j).poster;
        }
    }
    for (size_t k = 0; k < appended.size(); ++k) {
        titles.append(found.at(appended[k]));
        if (appendedPoster[k] != appended[k])
            titles.last().poster = found.at(appendedPoster[k]).poster;
    }
    if (newRoot)
        db.roots.append(root);
    db.titles = std::move(titles);
    return outcome;
}

void Library::refreshLists(double after)
{
    if (failedLoad_)
        return;
    const Date t = now();
    if (t - lastRefresh_ < after)
        return;
    lastRefresh_ = t;
    const QVector<Url> roots = db_.roots;
    for (const Url &root : roots)
        rescan(root, true);
}

void Library::rescan(const Url &root, bool background)
{
    // The scan already running for this folder answers this request too.
    if (scanning_.contains(root))
        return;
    scanning_.insert(root);
    notify(&Library::scanningChanged);
    runRescan(root, background);
}

QFuture<std::optional<QVector<Film>>> Library::scanInBackground(const Url &root)
{
    return QtConcurrent::run(&scanPool_, [scan = services_.scan, root]() -> std::optional<QVector<Film>> {
        try {
            return scan(root);
        } catch (...) {
            // A scan that broke off is a folder we could not read completely.
            return std::nullopt;
        }
    });
}

QCoro::Task<> Library::runRescan(Url root, bool background)
{
    QPointer<Library> self(this);
    // GCC 12 destroys temporaries of a co_await expression twice: every awaited
    // future or task in this library is a named local for that reason.
    QFuture<std::optional<QVector<Film>>> scanned = scanInBackground(root);
    std::optional<QVector<Film>> result = co_await scanned;
    // The films are held once, by `result`: they are let go of on a thread below.
    scanned = QFuture<std::optional<QVector<Film>>>();
    if (!self)
        co_return;

    // An unmounted share leaves its mount point as an empty folder: a scan that
    // finds nothing where the catalog holds films of this source was not reading
    // the source at all.
    if (result && result->isEmpty()
        && std::any_of(db_.titles.cbegin(), db_.titles.cend(), [&](const Film &f) { return f.source && *f.source == root; }))
        result.reset();
    if (!result) {
        scanning_.remove(root);
        notify(&Library::scanningChanged);
        if (background) {
            if (!offline_.contains(root)) {
                offline_.insert(root);
                notify(&Library::offlineChanged);
            }
        } else {
            setMessage(QStringLiteral("无法完整读取「") + root.lastPathComponent()
                       + QStringLiteral("」。请检查连接或文件权限，原片库已保留。"));
        }
        co_return;
    }

    // The merge of a large folder takes a while: it is worked out off the main
    // thread on a copy of the catalog as it is now, and applied only when the
    // catalog is still that one; a change in between (the user's, another
    // scan's) has it worked out again on the newer catalog. The folder stays in
    // `scanning` until then, so it cannot be removed as a source meanwhile.
    std::shared_ptr<const QVector<Film>> found = std::make_shared<const QVector<Film>>(std::move(*result));
    // The worker also makes the new catalog's URL index, which index() would
    // otherwise build here at its first call.
    struct Merged {
        CollectionData db;
        MergeOutcome outcome;
        QHash<QString, int> index;
    };
    std::optional<Merged> merged;
    for (int attempt = 0; attempt < 3 && !merged; ++attempt) {
        const uint64_t generation = dbGeneration_;
        QFuture<Merged> working = QtConcurrent::run(&scanPool_, [base = db_, root, found, prune = !background]() mutable {
            const MergeOutcome outcome = mergeScan(base, root, *found, prune);
            QHash<QString, int> index;
            if (outcome.changed)
                index = urlIndexOf(base.titles);
            return Merged{std::move(base), outcome, std::move(index)};
        });
        Merged done = co_await working;
        working = QFuture<Merged>();
        if (!self)
            co_return;
        if (dbGeneration_ == generation)
            merged = std::move(done);
    }
    if (!merged) {
        // The catalog kept changing under the merge: the last one is done here.
        CollectionData next = db_;
        const MergeOutcome outcome = mergeScan(next, root, *found, !background);
        merged = Merged{std::move(next), outcome, {}};
    }

    scanning_.remove(root);
    notify(&Library::scanningChanged);
    if (offline_.remove(root))
        notify(&Library::offlineChanged);

    const MergeOutcome outcome = merged->outcome;
    // A large folder's films, and the catalog a merge replaces with its index,
    // may hold the last references to 100,000s of names: they are let go of on
    // the pool.
    CollectionData replaced;
    QHash<QString, int> replacedIndex;
    if (outcome.changed) {
        replaced = std::exchange(db_, std::move(merged->db));
        dbEdited();
        if (!merged->index.isEmpty() || db_.titles.isEmpty())
            replacedIndex = adoptUrlIndex(std::move(merged->index));
        // Encoded and written by the writer's thread; the wall is not kept
        // waiting for it, and quitting waits for it (flushSaves).
        saveLater();
    }
    merged.reset();
    scanPool_.start([found = std::move(found), replaced = std::move(replaced),
                     replacedIndex = std::move(replacedIndex)]() mutable {
        found.reset();
        replaced = CollectionData();
        replacedIndex = QHash<QString, int>();
    });
    if (!background)
        navigate(Destination::library, QStringLiteral("首页"));
    if (outcome.appended > 0 && player_)
        prepareNext(player_);
}

void Library::removeFilm(const Film &film)
{
    if (film.cloud && services_.drive)
        services_.drive->pauseJob(film.cloud->file().path());
    if (film.source && !film.cloud) {
        if (!db_.excluded)
            db_.excluded.emplace();
        db_.excluded->insert(film.url);
    }
    db_.titles.removeIf([&](const Film &f) { return f.url == film.url; });
    if (player_)
        removedWhilePlaying_.insert(film.url);
    dbEdited();
    save();
}

void Library::removeSource(const Url &root)
{
    if (!db_.roots.contains(root) || scanning_.contains(root))
        return;
    db_.roots.removeAll(root);

    for (Film &f : db_.titles) {
        if (!f.source || *f.source != root)
            continue;
        for (const Url &other : std::as_const(db_.roots)) {
            if (liesIn(f.url, other)) {
                f.source = other;
                break;
            }
        }
    }
    db_.titles.removeIf([&](const Film &f) { return f.source && *f.source == root; });

    // An exclusion goes only when no remaining source holds its file: an outer
    // source's next scan would otherwise bring back a film the user removed.
    if (db_.excluded) {
        for (auto it = db_.excluded->begin(); it != db_.excluded->end();) {
            const bool held = std::any_of(db_.roots.cbegin(), db_.roots.cend(),
                                          [&](const Url &other) { return liesIn(*it, other); });
            if (liesIn(*it, root) && !held)
                it = db_.excluded->erase(it);
            else
                ++it;
        }
    }
    dbEdited();

    if (offline_.remove(root))
        notify(&Library::offlineChanged);
    if (page_ && *page_ == root.string())
        setPage(QStringLiteral("首页"));
    save();
}

void Library::importFilms(const QVector<Url> &urls)
{
    QVector<Film> films;
    for (const Url &url : urls) {
        if (url.hasDirectoryPath() || !formats().contains(url.pathExtension().toLower()))
            continue;
        Film film;
        film.url = url;
        // A source the scan would not reach (a hidden folder, a folder link) would
        // see the file as vanished and drop it at the next rescan.
        for (const Url &root : std::as_const(db_.roots)) {
            if (liesIn(url, root) && scanReaches(url, root)) {
                film.source = root;
                break;
            }
        }
        film.added = now();
        films.append(std::move(film));
    }
    importItems(films, std::nullopt, true);
}
