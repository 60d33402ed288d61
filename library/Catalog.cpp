#include "library/Catalog.h"

#include "library/AppData.h"

#include <QHashFunctions>
#include <QTextBoundaryFinder>

#include <chrono>

// Seconds from 1970-01-01 to 2001-01-01, both UTC.
static constexpr double kReferenceOffset = 978307200.0;

OnlineError::OnlineError(QString message) : description_(std::move(message)), utf8_(description_->toUtf8()) {}

Date dateNow()
{
    using namespace std::chrono;
    const auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return double(since1970) / 1e6 - kReferenceOffset;
}

QString Episode::label() const
{
    return QStringLiteral("第 %1 季 · 第 %2 集").arg(season).arg(number);
}

// ---------------------------------------------------------------------------
// Hashing: every field in order; an absent optional adds a marker of its own so
// that "absent" and "present with a zero-like value" differ.

namespace {

constexpr size_t kAbsent = size_t(0x6a09e667f3bcc908ull);
constexpr size_t kPresent = size_t(0xbb67ae8584caa73bull);

struct Hasher {
    size_t seed;

    void mix(size_t h) { seed ^= h + size_t(0x9e3779b97f4a7c15ull) + (seed << 6) + (seed >> 2); }

    void add(const QString &s) { mix(qHash(s)); }
    void add(const Url &u) { mix(qHash(u)); }
    void add(bool b) { mix(b ? 0x51u : 0x2au); }
    void add(int64_t i) { mix(qHash(qint64(i))); }
    void add(double d)
    {
        if (d == 0)
            d = 0.0; // -0 and 0 are equal, so they hash alike
        mix(qHash(d));
    }
    void add(const QMedia &m) { mix(qHash(m)); }

    template <class T> void add(const std::optional<T> &o)
    {
        if (!o) {
            mix(kAbsent);
        } else {
            mix(kPresent);
            add(*o);
        }
    }
};

} // namespace

size_t qHash(const Film &f, size_t seed)
{
    Hasher h{seed};
    h.add(f.url);
    h.add(f.source);
    h.add(f.poster);
    h.add(f.favorite);
    h.add(f.position);
    h.add(f.duration);
    h.add(f.watched);
    h.add(f.recent);
    h.add(f.added);
    h.add(f.cloud);
    h.add(f.titleOverride);
    h.add(f.single);
    h.add(f.collectionTitle);
    h.add(f.collectionSeason);
    h.add(f.collectionNumber);
    return h.seed;
}

size_t qHash(const Listing &l, size_t seed)
{
    Hasher h{seed};
    h.add(l.id);
    h.add(l.name);
    h.add(l.releaseInfo);
    h.add(l.type);
    return h.seed;
}

size_t qHash(const QMedia &m, size_t seed)
{
    Hasher h{seed};
    h.add(m.fid);
    h.add(m.size);
    h.add(m.name);
    h.add(m.share);
    h.add(m.parent);
    h.add(m.show);
    h.add(m.number);
    return h.seed;
}

// ---------------------------------------------------------------------------
// Listing

bool Listing::safe() const
{
    // The whole id: "tt" and 5 to 12 ASCII digits. Nothing may follow the digits,
    // not even a line break: the id goes into download addresses.
    if (id.size() < 7 || id.size() > 14 || !id.startsWith(QLatin1String("tt")))
        return false;
    for (qsizetype i = 2; i < id.size(); ++i) {
        const char16_t c = id.at(i).unicode();
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

QString Listing::year() const
{
    if (!releaseInfo)
        return QString();
    // Four user-perceived characters, so a character made of several code units
    // is never cut in half.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, *releaseInfo);
    qsizetype end = 0;
    for (int n = 0; n < 4; ++n) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return releaseInfo->left(end);
}

Url Listing::art() const
{
    return appData().appending(QStringLiteral("Art/") + key(id) + QStringLiteral(".webp"));
}

Url Listing::still() const
{
    return appData().appending(QStringLiteral("Art/wide-") + key(id) + QStringLiteral(".webp"));
}

// ---------------------------------------------------------------------------
// CollectionData

std::optional<Film> CollectionData::featured() const
{
    if (titles.isEmpty())
        return std::nullopt;

    // The most recently played film; of equal dates the first in catalog order.
    qsizetype played = -1;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        if (titles[i].recent == distantPast)
            continue;
        if (played < 0 || titles[i].recent > titles[played].recent)
            played = i;
    }
    if (played >= 0)
        return titles[played];

    qsizetype newest = 0;
    for (qsizetype i = 1; i < titles.size(); ++i)
        if (titles[i].added > titles[newest].added)
            newest = i;

    const auto newestPart = titles[newest].part();
    if (!newestPart)
        return titles[newest];

    // A newly imported series is shown by its first episode. A series key is
    // "tv|" + the film's collection parent + "|" + the folded show, and URLs hold
    // no "|", so films under another parent are skipped before the (costly) name
    // parsing.
    const QString series = titles[newest].catalogKey();
    const Url parent = titles[newest].collectionParent();
    qsizetype best = newest;
    Episode bestPart = *newestPart;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        if (titles[i].collectionParent() != parent)
            continue;
        const auto p = titles[i].part();
        if (!p || titles[i].catalogKey() != series)
            continue;
        const bool lower = p->season < bestPart.season || (p->season == bestPart.season && p->number < bestPart.number);
        const bool tieEarlier = p->season == bestPart.season && p->number == bestPart.number && i < best;
        if (lower || tieEarlier) {
            best = i;
            bestPart = *p;
        }
    }
    return titles[best];
}
