#pragma once
// What the library page shows: the films of the current page and search text in
// display order (list), and the cards they collapse into (grouped). Names and
// sort keys are derived once per film per catalog change (only films whose
// record changed are derived again) and never inside a comparator.
// A model is a value: a copy shares its data, and one may be worked on another
// thread while the original is read here (the library page does so for large
// catalogs).
#include "library/Catalog.h"

#include <QCollatorSortKey>
#include <QHash>
#include <QString>
#include <QVector>

#include <optional>

// One film's derived values.
struct FilmFacts {
    QString title;        // Film::title()
    QString catalogTitle; // Film::catalogTitle()
    QString catalogKey;   // Film::catalogKey()
    bool episode = false;
    int64_t season = 0, number = 0; // Film::part(), 0/0 without one
    QString year;         // Film::year() or empty
    QString foldedTitle, foldedCatalogTitle; // case-folded, for the search
    int keyId = -1;       // the catalog key as a number, the same for films that share it
    std::optional<QCollatorSortKey> titleKey; // natural order of `title`, made with the other facts
};

// A card: the representative film (an index into the catalog's titles) and how
// many films of the page share its catalog key.
struct Card {
    int film = -1;
    int64_t count = 1;
    friend bool operator==(const Card &, const Card &) = default;
};

class WallModel {
public:
    // Takes the catalog; films unchanged since the last call keep their facts.
    void setCatalog(const CollectionData &db);
    const CollectionData &db() const { return db_; }
    const FilmFacts &facts(int film) const { return facts_[film]; }

    // The media source a page names: the first root whose string equals it.
    std::optional<Url> root(const std::optional<QString> &page) const;

    // The films of the page and search, in display order (indices into titles).
    QVector<int> list(const std::optional<QString> &page, const QString &query, bool newest);
    // The cards of a list.
    QVector<Card> grouped(const QVector<int> &list, const std::optional<QString> &page) const;

    // The featured film (CollectionData::featured) as an index into the titles,
    // worked out with setCatalog from the facts: no name is parsed for it.
    std::optional<int> featured() const { return featured_; }

    // How many films had their facts derived by the last setCatalog (benchmarks
    // and tests read it).
    int derivedLastTime() const { return derived_; }

private:
    const QCollatorSortKey &titleKey(int film);
    std::optional<int> featuredFilm() const;

    CollectionData db_;
    QVector<FilmFacts> facts_;
    QHash<QString, int> previous_; // film id -> index into the previous catalog (to reuse facts)
    int keys_ = 0;                 // distinct catalog keys in the catalog
    int derived_ = 0;
    std::optional<int> featured_;
};

// The heading of the grid on a page.
QString wallHeading(const std::optional<QString> &page, bool newest);
