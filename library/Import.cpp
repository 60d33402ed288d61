// Importing prepared lists of films (single films or one named series), the
// series folder picker, and the grouping of dated variety-show files.
#include "library/Library.h"

#include "library/AppData.h"
#include "platform/NaturalOrder.h"

#include <QHash>
#include <QPointer>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <limits>

namespace {

const QString varietyPrefix = QStringLiteral("综艺合集 · ");

// A whole text as a decimal integer: an optional sign, then ASCII digits only.
std::optional<int64_t> wholeInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate negatively so that the lowest value fits as well.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests whether the next step would pass the lowest value, before it can overflow.
        // Division rounds towards zero, which makes the bound exact: from -922337203685477580 a
        // digit 8 is accepted and gives the minimum itself, a digit 9 is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart in int64_t, so it is accepted only with a
        // minus sign.
        if (value == std::numeric_limits<int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

// The episode number an import gives an item when the list's numbers hold.
std::optional<int64_t> itemNumber(const Film &item, const std::optional<Episode> &inferred)
{
    // The part parsed from the name comes first, then a cloud item's leading number, and last a
    // name that is nothing but a number.
    if (inferred)
        return inferred->number;
    if (item.cloud)
        if (auto n = item.cloud->leadingNumber())
            return n;
    return wholeInteger(item.name());
}

} // namespace

SeriesDraft::SeriesDraft(QVector<Film> items_, QString title_)
    : id(QUuid::createUuid()), items(std::move(items_)), title(std::move(title_))
{
}

// Works on a copy of the catalog, which replaces db_ in one step after the last item. `series`
// makes the items episodes of that title; `standalone` counts only without it and marks them as
// single films. With neither, the collection fields stay as they are.
void Library::importItems(const QVector<Film> &items, const std::optional<QString> &series, bool standalone)
{
    if (items.isEmpty())
        return;

    CollectionData next = db_;
    QHash<QString, qsizetype> position;
    position.reserve(next.titles.size() + items.size());
    // Where the catalog holds an id twice, the first entry is the one an import updates.
    for (qsizetype i = 0; i < next.titles.size(); ++i)
        if (!position.contains(next.titles.at(i).id()))
            position.insert(next.titles.at(i).id(), i);

    // Numbers from the names: all of them or none. One missing, repeated or
    // out-of-range number numbers the whole list by its order instead.
    QVector<std::optional<Episode>> inferred;
    QVector<std::optional<int64_t>> numbers;
    inferred.reserve(items.size());
    numbers.reserve(items.size());
    bool valid = true;
    QSet<QString> seen;
    for (const Film &item : items) {
        inferred.append(item.inferredPart());
        numbers.append(itemNumber(item, inferred.last()));
        const auto &n = numbers.last();
        if (!n || *n < 1 || *n > 9999) {
            valid = false;
            // The loop goes on after a bad number so that `inferred` and `numbers` keep one entry
            // per item; both are read by item index below.
            continue;
        }
        const int64_t season = inferred.last() ? inferred.last()->season : 1;
        // Numbers may repeat across seasons: 1-5 and 2-5 are two episodes, while a second 1-5
        // makes the numbers invalid.
        const QString pair = QString::number(season) + QLatin1Char('-') + QString::number(*n);
        if (seen.contains(pair))
            valid = false;
        seen.insert(pair);
    }

    QVector<Film> imported;
    imported.reserve(items.size());
    for (qsizetype p = 0; p < items.size(); ++p) {
        const Film &item = items.at(p);
        const auto known = position.constFind(item.id());
        // A film already in the catalog is updated from its own entry, not from the item, so its
        // watched state and position survive a repeated import.
        Film w = known != position.cend() ? next.titles.at(*known) : item;
        if (series) {
            if (w.url.isFile() && item.source)
                w.source = item.source;
            w.single = false;
            w.collectionTitle = *series;
            if (valid) {
                w.collectionSeason = inferred.at(p) ? inferred.at(p)->season : 1;
                w.collectionNumber = *numbers.at(p);
            } else {
                w.collectionSeason = 1;
                // Names numbered 1, 2, 2 become episodes 1, 2, 3 of season 1, in the order of the
                // list.
                w.collectionNumber = p + 1;
            }
        } else if (standalone) {
            w.single = true;
            w.collectionTitle.reset();
            w.collectionSeason.reset();
            w.collectionNumber.reset();
        }
        if (known != position.cend()) {
            next.titles[*known] = w;
        } else {
            position.insert(w.id(), next.titles.size());
            next.titles.append(w);
        }
        // Importing a film takes its URL off the exclusion list.
        if (next.excluded)
            next.excluded->erase(w.url);
        imported.append(std::move(w));
    }

    db_ = std::move(next);
    dbEdited();
    save();

    // An import of cloud items started on the cloud page leaves the user there.
    if (!(destination_ == Destination::cloud && items.first().cloud)) {
        const QString section = series ? QStringLiteral("剧集")
                                : standalone ? QStringLiteral("影片")
                                             : QStringLiteral("首页");
        navigate(Destination::library, section);
    }

    if (Preferences::onlineArt()) {
        // One film per catalog key is enough to look up, so a series is matched once, by its first
        // imported episode.
        QVector<Film> firsts;
        QSet<QString> keys;
        for (const Film &f : std::as_const(imported)) {
            const QString k = f.catalogKey();
            if (!keys.contains(k)) {
                keys.insert(k);
                firsts.append(f);
            }
        }
        matchInOrder(std::move(firsts));
    }
}

QCoro::Task<> Library::matchInOrder(QVector<Film> films)
{
    QPointer<Library> self(this);
    for (const Film &film : films) {
        // Each match is awaited before the next starts. The library may be destroyed during the
        // wait, hence the check of `self` before another call on it.
        QCoro::Task<> step = autoMatch(film);
        co_await step;
        if (!self)
            co_return;
    }
}

void Library::selectSeries()
{
    PickRequest request;
    request.folders = true;
    request.prompt = QStringLiteral("选择剧集文件夹");
    QPointer<Library> self(this);
    services_.picker->pick(request, [self](const QVector<Url> &chosen) {
        // The serial rises only when a folder was chosen, so a cancelled picker leaves a scan
        // already under way valid.
        if (self && !chosen.isEmpty())
            self->runSelectSeries(chosen.first(), ++self->seriesSerial_);
    });
}

QCoro::Task<> Library::runSelectSeries(Url folder, quint64 serial)
{
    QPointer<Library> self(this);
    QFuture<std::optional<QVector<Film>>> scanned = scanInBackground(folder);
    std::optional<QVector<Film>> result = co_await scanned;
    // A later pick replaces this one.
    if (!self || serial != seriesSerial_)
        co_return;
    if (!result || result->isEmpty()) {
        setMessage(QStringLiteral("没有找到可读取的视频。"));
        co_return;
    }
    // The draft is named after the show parsed from the first video found, or after the folder if
    // that name gives no part. The catalog itself is not changed here.
    const auto part = result->first().part();
    const QString title = part ? part->show : folder.lastPathComponent();
    setSeriesDraft(SeriesDraft(std::move(*result), title));
}

void Library::groupLegacyShows()
{
    QHash<QString, QVector<qsizetype>> groups;
    // A QHash has no fixed order; this list keeps the folders in the order the catalog first names
    // them.
    QVector<QString> order;
    for (qsizetype i = 0; i < db_.titles.size(); ++i) {
        const Film &f = db_.titles.at(i);
        if (!f.cloud || f.single || !f.dateNamed() || f.episode())
            continue;
        const QString parent = f.collectionParent().string();
        auto it = groups.find(parent);
        if (it == groups.end()) {
            order.append(parent);
            it = groups.insert(parent, {});
        }
        it->append(i);
    }

    bool grouped = false;
    for (const QString &parent : std::as_const(order)) {
        QVector<qsizetype> members = groups.value(parent);
        // A folder is grouped only with at least three dated files, of which one or more has 期 in
        // its name; that one name qualifies the whole folder.
        if (members.size() < 3)
            continue;
        const bool issues = std::any_of(members.cbegin(), members.cend(), [&](qsizetype i) {
            return db_.titles.at(i).name().contains(QStringLiteral("期"));
        });
        if (!issues)
            continue;
        // Episode numbers follow this order, so it must come before the title and the numbering.
        // Names that compare equal keep their catalog order.
        std::stable_sort(members.begin(), members.end(), [&](qsizetype a, qsizetype b) {
            return naturalCompare(db_.titles.at(a).name(), db_.titles.at(b).name()) < 0;
        });
        // The title takes the first four characters of the first name in order: 20230105 would
        // give 综艺合集 · 2023.
        const QString title = varietyPrefix + db_.titles.at(members.first()).name().left(4);
        for (qsizetype k = 0; k < members.size(); ++k) {
            // The stored indexes stay valid throughout because films are only changed in place,
            // never added, removed or moved.
            Film &f = db_.titles[members.at(k)];
            f.collectionTitle = title;
            f.collectionNumber = k + 1;
        }
        grouped = true;
    }
    // Kept in memory only: the next save of any change writes it.
    if (grouped)
        dbEdited();
}
