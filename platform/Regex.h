#pragma once
// Regular expressions with ICU semantics, on QString directly.
//
// The name rules of the library are written for ICU's engine: "(?i)", Unicode
// "\d" and "\s", look-behind, "\b" with Unicode word boundaries. QRegularExpression
// (PCRE2) differs on several of those, so everything goes through ICU here.
//
// A Regex is compiled once and shared; hold it in a function-local static:
//     static const Regex year(QStringLiteral("(?<!\\d)(?:19|20)\\d\\d(?!\\d)"));
// A pattern that does not compile is a fault in our own code, so the constructor
// stops the program with the pattern and the error position.
//
// Every call makes its own matcher, so one Regex may be used from any number of
// threads at once. Positions are UTF-16 code units (QString indices), as ICU counts.
#include <QString>
#include <QVector>
#include <cstdint>
#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
class RegexMatcher;
U_NAMESPACE_END

// The outcome of one search: whether it found anything, and where each group was.
class RegexMatch {
public:
    RegexMatch() = default;

    bool hasMatch() const { return !spans_.isEmpty(); }
    explicit operator bool() const { return hasMatch(); }

    // Capture groups of the pattern, not counting group 0 (the whole match).
    int groupCount() const { return spans_.isEmpty() ? 0 : int(spans_.size()) - 1; }

    // Whether the group took part in the match. Group 0 is the whole match.
    bool matched(int group = 0) const;
    // The group's text; a null QString when it did not take part.
    QString captured(int group = 0) const;
    // [start, end) in UTF-16 units of the searched text; -1 when it did not take part.
    qsizetype capturedStart(int group = 0) const;
    qsizetype capturedEnd(int group = 0) const;
    qsizetype capturedLength(int group = 0) const;

private:
    friend class Regex;
    struct Span {
        qsizetype start = -1;
        qsizetype end = -1;
    };
    QString subject_;
    QVector<Span> spans_; // empty: no match
};

class Regex {
public:
    // ICU's URegexpFlag bits, for callers that prefer flags to inline "(?i)".
    enum Flag : uint32_t {
        CaseInsensitive = 2,
        Comments = 4,
        Multiline = 8,
        Literal = 16,
        DotAll = 32,
        UnicodeWord = 256,
    };

    explicit Regex(const QString &pattern, uint32_t flags = 0);
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    const QString &pattern() const { return pattern_; }
    int groupCount() const { return groups_; }

    // The first match that starts at or after `from`.
    RegexMatch match(const QString &text, qsizetype from = 0) const;
    // Every match, left to right, as ICU's find() steps through them.
    QVector<RegexMatch> matchAll(const QString &text) const;
    // Whether any part of the text matches.
    bool contains(const QString &text) const;
    // Start of the first match, -1 when none.
    qsizetype indexIn(const QString &text) const;
    // Whether the whole text matches (ICU matches(): anchored at both ends).
    bool matchesWhole(const QString &text) const;

    // ICU replacement syntax: "$1" or "${name}" is a group's text, "\" quotes the
    // next character. Pass outside text through escapeReplacement() first.
    QString replaceFirst(const QString &text, const QString &replacement) const;
    QString replaceAll(const QString &text, const QString &replacement) const;

    // A replacement that inserts `literal` as it is.
    static QString escapeReplacement(const QString &literal);
    // A pattern that matches `literal` as it is.
    static QString escape(const QString &literal);

private:
    static RegexMatch snapshot(const icu::RegexMatcher &m, const QString &text, int groups);

    QString pattern_;
    icu::RegexPattern *compiled_ = nullptr;
    int groups_ = 0;
};
