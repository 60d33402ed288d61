#include "platform/Regex.h"

#include <QtGlobal>
#include <unicode/regex.h>
#include <unicode/uregex.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

static_assert(uint32_t(Regex::CaseInsensitive) == uint32_t(UREGEX_CASE_INSENSITIVE));
static_assert(uint32_t(Regex::Comments) == uint32_t(UREGEX_COMMENTS));
static_assert(uint32_t(Regex::Multiline) == uint32_t(UREGEX_MULTILINE));
static_assert(uint32_t(Regex::Literal) == uint32_t(UREGEX_LITERAL));
static_assert(uint32_t(Regex::DotAll) == uint32_t(UREGEX_DOTALL));
static_assert(uint32_t(Regex::UnicodeWord) == uint32_t(UREGEX_UWORD));
static_assert(sizeof(UChar) == sizeof(QChar));

namespace {

// A read-only alias of the QString's buffer: no copy. The QString must outlive
// every matcher that reads it, which holds because matchers live inside one call.
// constData(), not utf16(): utf16() reallocates a literal's buffer in place to
// add a terminator, which races when threads share one const QString.
icu::UnicodeString alias(const QString &text)
{
    if (text.size() > INT32_MAX)
        qFatal("Regex: text of %lld UTF-16 units is beyond ICU's string length", qlonglong(text.size()));
    return icu::UnicodeString(false, reinterpret_cast<const UChar *>(text.constData()), int32_t(text.size()));
}

QString toQString(const icu::UnicodeString &s)
{
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

// A matcher over one text. ICU keeps a pointer to the UnicodeString it was given,
// so the alias lives beside the matcher and the pair never moves.
class Matcher {
public:
    Matcher(const icu::RegexPattern &pattern, const QString &text) : input(alias(text))
    {
        UErrorCode status = U_ZERO_ERROR;
        m.reset(pattern.matcher(input, status));
        if (U_FAILURE(status) || !m)
            qFatal("Regex: cannot make a matcher (%s)", u_errorName(status));
    }
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    const icu::UnicodeString input;
    std::unique_ptr<icu::RegexMatcher> m;
};

} // namespace

// ---- RegexMatch

bool RegexMatch::matched(int group) const
{
    return group >= 0 && group < spans_.size() && spans_[group].start >= 0;
}

QString RegexMatch::captured(int group) const
{
    if (!matched(group))
        return QString();
    const Span &s = spans_[group];
    // mid() of an empty capture gives an empty, non-null string: "took part, matched nothing".
    QString out = subject_.mid(s.start, s.end - s.start);
    if (out.isNull())
        out = QLatin1String("");
    return out;
}

qsizetype RegexMatch::capturedStart(int group) const { return matched(group) ? spans_[group].start : -1; }

qsizetype RegexMatch::capturedEnd(int group) const { return matched(group) ? spans_[group].end : -1; }

qsizetype RegexMatch::capturedLength(int group) const
{
    return matched(group) ? spans_[group].end - spans_[group].start : 0;
}

// ---- Regex

Regex::Regex(const QString &pattern, uint32_t flags) : pattern_(pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const icu::UnicodeString source(reinterpret_cast<const UChar *>(pattern.constData()), int32_t(pattern.size()));
    compiled_ = icu::RegexPattern::compile(source, flags, where, status);
    if (U_FAILURE(status) || !compiled_)
        qFatal("Regex: pattern \"%s\" does not compile (%s at offset %d)", qPrintable(pattern),
               u_errorName(status), int(where.offset));
    // The pattern object does not tell its group count; a matcher does.
    const QString empty;
    Matcher probe(*compiled_, empty);
    groups_ = probe.m->groupCount();
}

Regex::~Regex() { delete compiled_; }

// The spans of the matcher's current match.
RegexMatch Regex::snapshot(const icu::RegexMatcher &m, const QString &text, int groups)
{
    RegexMatch out;
    out.subject_ = text;
    out.spans_.resize(groups + 1);
    for (int g = 0; g <= groups; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int64_t start = m.start64(g, status);
        const int64_t end = m.end64(g, status);
        if (U_SUCCESS(status) && start >= 0)
            out.spans_[g] = {qsizetype(start), qsizetype(end)};
    }
    return out;
}

RegexMatch Regex::match(const QString &text, qsizetype from) const
{
    if (from < 0 || from > text.size())
        return {};
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = mm.m->find(int64_t(from), status);
    if (U_FAILURE(status) || !found)
        return {};
    return snapshot(*mm.m, text, groups_);
}

QVector<RegexMatch> Regex::matchAll(const QString &text) const
{
    QVector<RegexMatch> out;
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    // find() itself steps past an empty match, so this always ends.
    while (mm.m->find(status) && U_SUCCESS(status))
        out.append(snapshot(*mm.m, text, groups_));
    return out;
}

bool Regex::contains(const QString &text) const { return indexIn(text) >= 0; }

qsizetype Regex::indexIn(const QString &text) const
{
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    if (!mm.m->find(status) || U_FAILURE(status))
        return -1;
    const int64_t start = mm.m->start64(status);
    return U_SUCCESS(status) ? qsizetype(start) : -1;
}

bool Regex::matchesWhole(const QString &text) const
{
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    const bool whole = mm.m->matches(status);
    return U_SUCCESS(status) && whole;
}

QString Regex::replaceFirst(const QString &text, const QString &replacement) const
{
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = mm.m->replaceFirst(alias(replacement), status);
    if (U_FAILURE(status))
        qFatal("Regex: replacement \"%s\" for \"%s\" is not valid (%s)", qPrintable(replacement),
               qPrintable(pattern_), u_errorName(status));
    return toQString(result);
}

QString Regex::replaceAll(const QString &text, const QString &replacement) const
{
    Matcher mm(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = mm.m->replaceAll(alias(replacement), status);
    if (U_FAILURE(status))
        qFatal("Regex: replacement \"%s\" for \"%s\" is not valid (%s)", qPrintable(replacement),
               qPrintable(pattern_), u_errorName(status));
    return toQString(result);
}

QString Regex::escapeReplacement(const QString &literal)
{
    QString out;
    out.reserve(literal.size());
    for (const QChar c : literal) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('$'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

QString Regex::escape(const QString &literal)
{
    // A backslash before any ASCII character that is not a letter or digit makes
    // it literal in ICU; letters and digits after a backslash mean something else,
    // and nothing outside ASCII is special.
    QString out;
    out.reserve(literal.size() * 2);
    for (const QChar c : literal) {
        const char16_t u = c.unicode();
        const bool plain = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!plain)
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}
