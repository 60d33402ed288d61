#pragma once
// The library destination's content: the empty library, no match for the search,
// or one scroll view with the featured banner, the heading row and the grid.
// Recomputed when the catalog, the page, the search text or the order changes,
// and only then.
#include "app/WallModel.h"

#include <QPointer>
#include <QWidget>

class Banner;
class Library;
class QLabel;
class QVBoxLayout;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class WallGrid;

class LibraryPage final : public QWidget {
    Q_OBJECT
public:
    enum class State { emptyLibrary, noMatch, grid };

    explicit LibraryPage(Library &library, QWidget *parent = nullptr);

    bool newest() const { return newest_; }
    void setNewest(bool newest);

    State state() const { return state_; }
    WallModel &model() { return model_; }
    const QVector<int> &films() const { return list_; }
    const QVector<Card> &cards() const { return cards_; }
    WallGrid *grid() const { return grid_; }
    QScrollArea *scrollArea() const { return scroll_; }
    Banner *banner() const;
    QLabel *heading() const { return heading_; }
    QLabel *count() const { return count_; }
    QToolButton *sortToggle() const { return sort_; }
    // How often the list was recomputed (tests check what does not trigger it).
    int recomputed() const { return recomputed_; }

private:
    void catalogChanged();
    void recompute();
    void showBanner();
    void dropBanner();
    // The focus goes through the banner's buttons, the sort toggle and the grid,
    // in the order they are seen, whenever the banner is made anew.
    void orderFocus();
    QWidget *makeEmptyLibrary();
    QWidget *makeNoMatch();

    Library &lib_;
    WallModel model_;
    bool newest_ = true;
    State state_ = State::emptyLibrary;
    QVector<int> list_;
    QVector<Card> cards_;
    std::optional<QString> shownPage_;
    bool first_ = true;
    int recomputed_ = 0;

    QStackedWidget *stack_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *column_ = nullptr;
    QPointer<Banner> banner_;
    QVBoxLayout *bannerSlot_ = nullptr;
    QLabel *heading_ = nullptr;
    QLabel *count_ = nullptr;
    QToolButton *sort_ = nullptr;
    WallGrid *grid_ = nullptr;
};

// A centred "content unavailable" view: a symbol, a title, a description and
// optional actions below.
QWidget *unavailableView(const QString &symbol, const QString &title, const QString &description,
                         QWidget *actions, QWidget *parent);
