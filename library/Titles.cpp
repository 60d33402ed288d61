// Titles, seasons and episodes: everything the library shows and groups by is
// derived here, on demand, from a film's file name, folders and the few fields
// the user set. Nothing computed here is stored.
#include "library/Catalog.h"
#include "platform/Regex.h"
#include "platform/ShownName.h"

#include <QChar>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// ---- patterns (compiled once, on first use)

const Regex &episodePattern()
{
    static const Regex re(QStringLiteral(
        "(?i)(?:S(\\d{1,3})[ ._-]*E(?:P)?[ ._-]*(\\d{1,4})(?!\\d)"
        "|(?:第\\s*(\\d{1,3})\\s*季[ ._-]*)?第\\s*(\\d{1,4})\\s*[集话話]"
        "|(?:^|[ ._-])EP[ ._-]*(\\d{1,4})(?!\\d))"));
    return re;
}

const Regex &seasonFolderPattern()
{
    static const Regex re(QStringLiteral("(?i)^(?:season\\s*|s|第)\\d+季?$"));
    return re;
}

const Regex &qualityTagPattern()
{
    static const Regex re(QStringLiteral("(?i)[. _-]+(2160p|1080p|720p|bluray|web-dl|x26[45]|hevc)\\b.*"));
    return re;
}

const Regex &trailingYearPattern()
{
    static const Regex re(QStringLiteral("\\s*[\\[(]?(?:19|20)\\d\\d[\\])]?(?:\\s.*)?$"));
    return re;
}

const Regex &yearPattern()
{
    static const Regex re(QStringLiteral("(?<!\\d)(?:19|20)\\d\\d(?!\\d)"));
    return re;
}

const Regex &dateNamePattern()
{
    static const Regex re(QStringLiteral("^20\\d{6}[ ._-]"));
    return re;
}

const Regex &leadingNumberPattern()
{
    static const Regex re(QStringLiteral("^\\d{1,3}(?=[ ._-])"));
    return re;
}

const Regex &dotsAndUnderscores()
{
    static const Regex re(QStringLiteral("[._]+"));
    return re;
}

const Regex &whiteSpaceRuns()
{
    static const Regex re(QStringLiteral("\\s+"));
    return re;
}

// ---- numbers

// A decimal integer as file names spell it: an optional "+" or "-", then ASCII
// digits only, nothing around them. "\d" in the patterns also takes full-width
// and other digits; those do not parse here, so the rules fall through to the
// next form. A value outside int64 does not parse either (it never wraps).
std::optional<int64_t> parseInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number: its range holds INT64_MIN.
    int64_t value = 0;
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (value < (min + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == min)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// The group's integer when the group took part in the match and its text parses.
std::optional<int64_t> groupInteger(const RegexMatch &m, int group)
{
    if (!m.matched(group))
        return std::nullopt;
    return parseInteger(m.captured(group));
}

qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool isSeasonFolder(const QString &name) { return seasonFolderPattern().contains(name); }

// The season a season folder names: its number characters read as one integer;
// 1 when they do not make one (full-width digits, a value beyond int64).
int64_t folderSeason(const QString &name)
{
    QString digits;
    for (const uint cp : name.toUcs4()) {
        if (QChar::isNumber(char32_t(cp)))
            digits.append(QChar::fromUcs4(char32_t(cp)));
    }
    return parseInteger(digits).value_or(1);
}

// White space and line breaks as the trim of names counts them (Unicode
// separators, tab to carriage return, next line), plus the hyphen-minus, the en
// dash and the middle dot that separate names from numbers.
bool isTrimmed(QChar c)
{
    return c.isSpace() || c == u'-' || c == u'\u2013' || c == u'\u00B7';
}

} // namespace

// ---- string helpers

QString cleaned(const QString &text)
{
    QString s = dotsAndUnderscores().replaceAll(text, QStringLiteral(" "));
    s = whiteSpaceRuns().replaceAll(s, QStringLiteral(" "));
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isTrimmed(s.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

QString foldedName(const QString &text)
{
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    for (qsizetype i = 0; i < lower.size(); ++i) {
        const QChar c = lower.at(i);
        if (c.isHighSurrogate() && i + 1 < lower.size() && lower.at(i + 1).isLowSurrogate()) {
            const char32_t cp = QChar::surrogateToUcs4(c, lower.at(i + 1));
            if (QChar::isLetterOrNumber(cp)) {
                out += c;
                out += lower.at(i + 1);
            }
            ++i;
        } else if (c.isLetterOrNumber()) {
            out += c;
        }
    }
    return out;
}

// ---- episodes

namespace {

// The names as `shown` (see shownName) or as UTF-8 with U+FFFD, which is how
// an episode's series, and so its catalog key, has always been read.
QString component(const Url &url, bool shown) { return shown ? shownLastPathComponent(url) : url.lastPathComponent(); }

std::optional<Episode> parseEpisode(const Url &url, bool shown)
{
    const QString base = shown ? shownBaseName(url) : url.baseName();
    const Url folder = url.deletingLastPathComponent();
    const QString parent = component(folder, shown);

    const RegexMatch m = episodePattern().match(base);

    const bool inSeasonFolder = isSeasonFolder(parent);
    const int64_t seasonOfFolder = inSeasonFolder ? folderSeason(parent) : 1;

    std::optional<int64_t> bare;
    if (inSeasonFolder && !base.isEmpty() && graphemeCount(base) < 5)
        bare = parseInteger(base);

    std::optional<int64_t> number = groupInteger(m, 2);
    if (!number)
        number = groupInteger(m, 4);
    if (!number)
        number = groupInteger(m, 5);
    if (!number)
        number = bare;
    if (!number)
        return std::nullopt;

    std::optional<int64_t> season = groupInteger(m, 1);
    if (!season)
        season = groupInteger(m, 3);

    QString show = m ? cleaned(base.left(m.capturedStart())) : QString();
    if (show.isEmpty()) {
        const Url showFolder = inSeasonFolder ? folder.deletingLastPathComponent() : folder;
        show = cleaned(component(showFolder, shown));
    }
    if (show.isEmpty())
        return std::nullopt;
    return Episode{show, season.value_or(seasonOfFolder), *number};
}

// The series of a film's own part as a person reads it. The part (and with it the
// catalog key, the grouping and the season) is the one the names give read as
// UTF-8; a name in GBK shows the same series by its Chinese name.
QString shownShow(const Film &f, const Episode &part)
{
    const bool fromNames = !f.single.value_or(false) && !(f.collectionTitle && f.collectionNumber)
                           && !(f.cloud && f.cloud->show && f.cloud->number);
    if (!fromNames || !f.url.path().contains(QChar(0xFFFD)))
        return part.show;
    const std::optional<Episode> shown = parseEpisode(f.url, true);
    if (!shown || shown->season != part.season || shown->number != part.number)
        return part.show;
    return shown->show;
}

} // namespace

std::optional<Episode> Episode::parse(const Url &url) { return parseEpisode(url, false); }

// ---- films

QString Film::name() const { return shownBaseName(url); }

QString Film::title() const
{
    if (titleOverride)
        return *titleOverride;
    QString t = qualityTagPattern().replaceFirst(name(), QString());
    t.replace(QLatin1Char('.'), QLatin1Char(' '));
    return t;
}

std::optional<Episode> Film::inferredPart() const
{
    if (cloud && cloud->show && cloud->number)
        return Episode{*cloud->show, 1, *cloud->number};
    return Episode::parse(url);
}

std::optional<Episode> Film::part() const
{
    if (single.value_or(false))
        return std::nullopt;
    if (collectionTitle && collectionNumber)
        return Episode{*collectionTitle, collectionSeason.value_or(1), *collectionNumber};
    return inferredPart();
}

QString Film::catalogTitle() const
{
    if (single.value_or(false))
        return title();
    if (const auto p = part())
        return shownShow(*this, *p);
    return title();
}

QString Film::catalogKey() const
{
    const auto p = part();
    if (!p)
        return id();
    const Url base = source ? *source : url.deletingLastPathComponent();
    return QStringLiteral("tv|") + base.string() + QLatin1Char('|') + foldedName(p->show);
}

namespace {
// The name a film is searched by, before the year comes off.
QString searchName(const Film &f)
{
    if (const auto p = f.part())
        return shownShow(f, *p);
    return f.title();
}
} // namespace

QString Film::queryTitle() const
{
    const QString t = searchName(*this);
    const QString result = cleaned(trailingYearPattern().replaceAll(t, QString()));
    return result.isEmpty() ? t : result;
}

std::optional<QString> Film::year() const
{
    const RegexMatch m = yearPattern().match(searchName(*this));
    if (!m)
        return std::nullopt;
    return m.captured();
}

Url Film::collectionParent() const { return source ? *source : url.deletingLastPathComponent(); }

bool Film::dateNamed() const { return dateNamePattern().contains(name()); }

QString Film::playLabel() const
{
    if (watched)
        return QStringLiteral("重新播放");
    if (position > 0)
        return QStringLiteral("继续播放");
    return QStringLiteral("播放");
}

QString Film::length() const
{
    if (duration > 0)
        return timeLabel(duration);
    return url.pathExtension().toUpper();
}

QString Film::timeLabel(double seconds)
{
    // A corrupt or live-stream duration (infinite, beyond int64) shows as the
    // largest time we can count rather than stopping the program.
    int64_t whole = 0;
    if (std::isnan(seconds) || seconds <= 0)
        whole = 0;
    else if (seconds >= 9223372036854775807.0) // 2^63: the first double beyond int64
        whole = std::numeric_limits<int64_t>::max();
    else
        whole = int64_t(seconds);
    const int64_t h = whole / 3600;
    const int64_t m = whole / 60 % 60;
    const int64_t s = whole % 60;
    if (whole < 3600)
        return QString::asprintf("%02lld:%02lld", qlonglong(m), qlonglong(s));
    return QString::asprintf("%lld:%02lld:%02lld", qlonglong(h), qlonglong(m), qlonglong(s));
}

// ---- cloud

std::optional<int64_t> QMedia::leadingNumber() const
{
    const RegexMatch m = leadingNumberPattern().match(name);
    if (!m)
        return std::nullopt;
    return parseInteger(m.captured());
}
