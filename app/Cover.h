#pragma once
// One poster card of the library grid: what it says and what its menu offers.
// The grid paints the cards itself (it is virtualized); these are the card's
// rules, computed from the card's current film on every redraw.
#include "app/WallModel.h"
#include "library/Catalog.h"

#include <QString>

#include <optional>

class Library;
class QMenu;
class QWidget;

class Cover {
public:
    enum class Badge { none, heart, check };

    // The title line: the film's own title on "观看记录", else its catalog title.
    static QString title(const FilmFacts &facts, const std::optional<QString> &page);
    // The caption line: the year and the detail, joined by " · " when both are there.
    static QString caption(const Library &library, const Film &film, const FilmFacts &facts, int64_t count,
                           const std::optional<QString> &page);
    static Badge badge(const Film &film);
    // The progress bar's fraction, or none when the card shows no bar.
    static std::optional<double> progress(const Film &film);

    // The card's context menu, its texts computed now from `film`.
    static QMenu *menu(Library &library, const Film &film, QWidget *parent);
};
