#pragma once
// The library destination's content: the empty library, no match for the search,
// or one scroll view with the featured banner, the heading row and the grid.
// Recomputed when the catalog, the page, the search text or the order changes,
// and only then. A large catalog is worked out on a thread (names, order, cards)
// while the page goes on showing what it showed; the newest state lands when
// it is ready.
#include "app/WallModel.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>

#include <cstdint>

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
    // From this many films on, the page is worked out off the main thread.
    static constexpr int inBackgroundFrom = 5000;
    // A state of the catalog, page, search or order is still being worked out.
    bool working() const { return working_; }

    // What one state of the page is worked out into.
    struct Worked {
        WallModel model;
        QVector<int> list;
        QVector<Card> cards;
    };

private:
    // The state the page is to show: the catalog (by the number of its change),
    // the page, the search text and the order.
    struct Wanted {
        uint64_t catalog = 0;
        std::optional<QString> page;
        QString query;
        bool newest = true;
        friend bool operator==(const Wanted &, const Wanted &) = default;
    };
    Wanted wanted() const;
    void catalogChanged();
    void recompute();
    // Whether this state is worked out on a thread.
    bool inBackground() const;
    void workInBackground();
    void landed();
    // Shows list_ and cards_ of model_.
    void present();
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

    uint64_t catalogChanges_ = 0; // raised with every change of the catalog
    uint64_t modelCatalog_ = 0;   // the change model_ was made from
    bool working_ = false;        // a state is being worked out
    Wanted workingFor_;           // which one
    // The newest worked-out model not shown (its state was overtaken): the base
    // of the next one, so that its names are not derived again.
    std::optional<WallModel> base_;
    uint64_t baseCatalog_ = 0;
    QFutureWatcher<Worked> watcher_;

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
