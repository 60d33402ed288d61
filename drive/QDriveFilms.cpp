// The drive controller: the cloud films of the rows, selection and import.
#include "drive/QDrive.h"

#include "library/AppData.h"
#include "library/Library.h"

#include <algorithm>

namespace {

// The last path component of a drive file name (names come from the peer).
QString lastComponent(const QString &name)
{
    // Trailing slashes go first, so "a/b.mkv/" becomes "a/b.mkv" and then "b.mkv". A name without
    // a slash comes back whole; one made only of slashes comes back empty.
    QString n = name;
    while (n.endsWith(u'/'))
        n.chop(1);
    const qsizetype slash = n.lastIndexOf(u'/');
    return slash < 0 ? n : n.mid(slash + 1);
}

} // namespace

// Cloud films.

Url QDrive::streamUrl(const QString &prefix, const QItem &entry)
{
    // The digest covers prefix, fid and size but not the name, which is only appended as the path.
    // A renamed file therefore gets another URL, and film() needs its second lookup by fid and
    // size to recognise it.
    const QString digest = key(prefix + u'|' + entry.fid + u'|' + QString::number(entry.size));
    const Url host = *Url::parse(QStringLiteral("pelluquark://") + digest + u'/');
    return host.appending(lastComponent(entry.file_name));
}

Url QDrive::folderUrl(const QString &prefix, const QString &parent)
{
    return *Url::parse(QStringLiteral("pelluquark://folder-") + key(prefix + parent) + u'/');
}

// Rebuilds both lookup tables if they are marked stale, otherwise returns at once. film() calls it
// for each row.
void QDrive::indexCatalog() const
{
    Library &lib = library();
    // Connected once, at first use. The slot only clears the flag, so a burst of catalog changes
    // costs one rebuild, at the next lookup.
    if (!catalogWatch_)
        catalogWatch_ = connect(&lib, &Library::dbChanged, this, [this] { indexed_ = false; });
    if (indexed_)
        return;
    byUrl_.clear();
    byFile_.clear();
    const QVector<Film> &titles = std::as_const(lib).db().titles;
    byUrl_.reserve(titles.size());
    for (int i = 0; i < titles.size(); ++i) {
        const Film &f = titles[i];
        // The first film with a given URL wins, so duplicates resolve to the lowest position; the
        // fid and size table below does the same.
        if (!byUrl_.contains(f.url.string()))
            byUrl_.insert(f.url.string(), i);
        if (f.cloud && !f.cloud->share) {
            const QPair<QString, int64_t> k(f.cloud->fid, f.cloud->size);
            if (!byFile_.contains(k))
                byFile_.insert(k, i);
        }
    }
    indexed_ = true;
    indexedCount_ = titles.size();
}

// Gives the catalog's own film when the row is already there, otherwise a new one built from the
// entry. Callers then tell the two apart by looking up the URL of the result.
Film QDrive::film(const QItem &entry) const
{
    QMedia m;
    m.fid = entry.fid;
    m.size = entry.size;
    m.name = entry.file_name;
    if (mode_ == QMode::share && link_)
        m.share = link_->code;
    m.parent = parent();
    const QString prefix = m.share.value_or(QStringLiteral("own"));

    Film f;
    f.url = streamUrl(prefix, entry);
    // Every row of a folder has the same folder URL: made once.
    if (folderKey_ != prefix + u'|' + m.parent) {
        folderKey_ = prefix + u'|' + m.parent;
        folderUrl_ = folderUrl(prefix, m.parent);
    }
    f.source = folderUrl_;
    f.added = dateNow();
    f.cloud = m;

    const QVector<Film> &titles = std::as_const(library()).db().titles;
    // The tables hold positions, which may be stale, so a hit counts only after the film at that
    // position is compared again.
    auto matches = [&](int i) {
        if (i < 0 || i >= titles.size())
            return false;
        const Film &c = titles[i];
        if (c.url == f.url)
            return true;
        // Fid and size identify a file only within the own drive; a shared film has to match by
        // URL.
        return !m.share && c.cloud && !c.cloud->share && c.cloud->fid == m.fid && c.cloud->size == m.size;
    };
    // The index follows the catalog's change signal; a change that came without
    // one (a film appended by a playback checkpoint) is caught by the count and by
    // checking what the index points at.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (indexedCount_ != titles.size())
            indexed_ = false;
        indexCatalog();
        int found = -1;
        if (const auto it = byUrl_.constFind(f.url.string()); it != byUrl_.constEnd())
            found = *it;
        if (!m.share) {
            // With hits in both tables the earlier film wins, as in a scan from the front: URL at
            // 7 and file at 3 gives 3.
            if (const auto it = byFile_.constFind({m.fid, m.size}); it != byFile_.constEnd())
                found = found < 0 ? *it : std::min(found, *it);
        }
        if (found < 0)
            return f;
        if (matches(found))
            return titles[found];
        // The hit was stale: rebuild and look once more. A second mismatch ends the loop, and the
        // new film is returned.
        indexed_ = false;
    }
    return f;
}

QVector<QItem> QDrive::videos() const
{
    QVector<QItem> out;
    for (const QItem &e : rows_)
        if (e.video())
            out.append(e);
    return out;
}

QVector<QItem> QDrive::visibleRows() const
{
    if (filter_.isEmpty())
        return rows_;
    QVector<QItem> out;
    for (const QItem &e : rows_)
        if (e.file_name.contains(filter_, Qt::CaseInsensitive))
            out.append(e);
    return out;
}

// Only selected videos that pass the filter, in row order; a selected fid hidden by the filter is
// left out.
QVector<QItem> QDrive::chosen() const
{
    QVector<QItem> out;
    for (const QItem &e : visibleRows())
        if (e.video() && selection_.contains(e.fid))
            out.append(e);
    return out;
}

void QDrive::toggleAll()
{
    QSet<QString> visible;
    for (const QItem &e : visibleRows())
        if (e.video())
            visible.insert(e.fid);
    // Clears only when exactly the visible videos are selected. With two of three selected, the
    // first call selects all three and the next none.
    setSelection(selection_ == visible ? QSet<QString>() : visible);
    setEditingSeries(false);
    setImported(QString());
}

void QDrive::toggle(const QItem &entry)
{
    if (!entry.video())
        return;
    QSet<QString> s = selection_;
    if (!s.remove(entry.fid))
        s.insert(entry.fid);
    setSelection(s);
    if (selection_.isEmpty())
        setEditingSeries(false);
    setImported(QString());
}

void QDrive::applySeries()
{
    const QString title = series_.trimmed();
    // Taken before the selection is emptied below, since chosen() reads it.
    const QVector<QItem> c = chosen();
    if (c.isEmpty() || title.isEmpty())
        return;
    // film() records only the link's code, not its password, so the pass code is stored
    // separately.
    if (mode_ == QMode::share && link_)
        rememberPasscode(*link_);
    QVector<Film> films;
    for (const QItem &e : c)
        films.append(film(e));
    library().importItems(films, title, false);
    setSelection({});
    setEditingSeries(false);
    setImported(QStringLiteral("已加入「") + title + QStringLiteral("」 · ") + QString::number(c.size())
                + QStringLiteral(" 集"));
}

void QDrive::importMovies(const QVector<QItem> &entries)
{
    Library &lib = library();
    QVector<Film> fresh;
    for (const QItem &e : entries) {
        if (!e.video())
            continue;
        Film f = film(e);
        // film() returns the catalog's record for a known file, so an own-drive file renamed since
        // its import is skipped too.
        if (!lib.index(f.url))
            fresh.append(std::move(f));
    }
    if (!fresh.isEmpty()) {
        if (mode_ == QMode::share && link_)
            rememberPasscode(*link_);
        lib.importItems(fresh, std::nullopt, true);
    }
    setSelection({});
    setEditingSeries(false);
    setImported(fresh.isEmpty() ? QStringLiteral("所选影片已在片库")
                                : QStringLiteral("已加入片库 · ") + QString::number(fresh.size())
                                      + QStringLiteral(" 部影片"));
}

void QDrive::importOne(const QItem &entry) { importMovies({entry}); }

void QDrive::select(const QItem &entry, bool play)
{
    if (mode_ == QMode::share && link_)
        rememberPasscode(*link_);
    const Film f = film(entry);
    Library &lib = library();
    if (!lib.index(f.url))
        lib.importItems({f}, std::nullopt, true);
    proceed(f, play, false);
}
