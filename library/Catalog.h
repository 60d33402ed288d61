#pragma once
// The catalog records kept in Library.json, the names derived from them, and the
// error value that carries a message for the user.
#include "library/QMedia.h"
#include "platform/Url.h"

#include <QByteArray>
#include <QException>
#include <QMap>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>
#include <set>

// Dates are seconds since 2001-01-01 00:00:00 UTC, as the library file stores them.
using Date = double;
// 0001-01-01 00:00:00 UTC. Stored as a constant: a proleptic-Gregorian year 1
// computed by a date library is two days off the value the file format uses.
inline constexpr Date distantPast = -63114076800.0;
Date dateNow();

// The error value of the whole system: a message for the user, shown unchanged.
class OnlineError : public QException {
public:
    explicit OnlineError(QString message);
    const std::optional<QString> &errorDescription() const { return description_; }
    QString message() const { return description_.value_or(QString()); }
    const char *what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    OnlineError *clone() const override { return new OnlineError(*this); }

private:
    std::optional<QString> description_;
    QByteArray utf8_;
};

struct Episode {
    QString show;
    int64_t season = 0;
    int64_t number = 0;

    QString label() const; // "第 2 季 · 第 5 集"
    // The series position that a file's name and folders give.
    static std::optional<Episode> parse(const Url &url);

    friend bool operator==(const Episode &, const Episode &) = default;
};

struct Film {
    Url url;
    std::optional<Url> source;
    std::optional<Url> poster;
    bool favorite = false;
    double position = 0;
    double duration = 0;
    bool watched = false;
    Date recent = distantPast;
    Date added = dateNow();
    std::optional<QMedia> cloud;
    std::optional<QString> titleOverride;
    std::optional<bool> single;
    std::optional<QString> collectionTitle;
    std::optional<int64_t> collectionSeason;
    std::optional<int64_t> collectionNumber;

    const QString &id() const { return url.string(); }

    // Names (computed on demand, never stored).
    QString name() const;
    QString title() const;
    std::optional<Episode> inferredPart() const;
    std::optional<Episode> part() const;
    bool episode() const { return part().has_value(); }
    QString catalogTitle() const;
    QString catalogKey() const;
    QString queryTitle() const;
    std::optional<QString> year() const;
    Url collectionParent() const;
    bool dateNamed() const;
    bool canResume() const { return !watched && position > 0; }
    QString playLabel() const;
    QString length() const;
    static QString timeLabel(double seconds);

    // Cache files named by key().
    Url cache() const;       // Art/<key(id)>.jpg
    Url localSub() const;    // Subs/<key(id)>.srt
    Url manualCover() const; // Art/manual-<key(catalogKey)>.jpg

    friend bool operator==(const Film &, const Film &) = default;
};

size_t qHash(const Film &f, size_t seed = 0);

struct Listing {
    QString id;
    QString name;
    std::optional<QString> releaseInfo;
    QString type;

    bool safe() const;   // id is "tt" and 5-12 ASCII digits
    QString year() const; // first four characters of releaseInfo
    Url art() const;     // Art/<key(id)>.webp
    Url still() const;   // Art/wide-<key(id)>.webp

    friend bool operator==(const Listing &, const Listing &) = default;
};

size_t qHash(const Listing &l, size_t seed = 0);

struct CollectionData {
    std::optional<QMap<QString, Listing>> matches;
    std::optional<QMap<QString, bool>> useOnlineCover;
    std::optional<std::set<Url>> excluded;
    QVector<Url> roots;
    QVector<Film> titles;

    std::optional<Film> featured() const;

    friend bool operator==(const CollectionData &, const CollectionData &) = default;
};

// Tidy display form of a name piece; comparison form of a name.
QString cleaned(const QString &text);
QString foldedName(const QString &text);
