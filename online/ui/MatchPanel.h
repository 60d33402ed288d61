#pragma once
// The sheet that matches one film to a catalog entry by hand: a catalog search
// with an editable title, the answers as poster tiles with name and year, and the
// chosen tile stored through the library (poster first, then the match).
//
// Thumbnails come through the online client's guarded fetch (the image limit), a
// few at a time, from a small cache kept while the sheet is open; closing the
// sheet cancels the thumbnails still loading, never a search or a match.
#include "library/Catalog.h"
#include "online/Online.h"

#include <QAbstractButton>
#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QVector>

class Library;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

// One poster tile: the thumbnail (or the placeholder while it loads), the name
// on one line and the year.
class MatchTile final : public QAbstractButton {
    Q_OBJECT
public:
    MatchTile(Listing listing, QWidget *parent = nullptr);
    const Listing &listing() const { return listing_; }
    void setPoster(const QPixmap &poster);
    bool hasPoster() const { return !poster_.isNull(); }
    QSize sizeHint() const override;

    static constexpr int posterWidth = 116;
    static constexpr int posterHeight = 174;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Listing listing_;
    QPixmap poster_;
};

// The tiles in adaptive columns at least 112 wide, 14 apart, rows 15 apart,
// centred.
class TileGrid final : public QWidget {
    Q_OBJECT
public:
    explicit TileGrid(QWidget *parent = nullptr);
    void setTiles(const QVector<MatchTile *> &tiles);
    const QVector<MatchTile *> &tiles() const { return tiles_; }
    int columns() const { return columns_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    int columnsFor(int width) const;
    void place();

    QVector<MatchTile *> tiles_;
    int columns_ = 1;
};

class MatchPanel final : public QDialog {
    Q_OBJECT
public:
    MatchPanel(Library &library, const Film &film, QWidget *parent = nullptr);
    ~MatchPanel() override;

    const Film &film() const { return film_; }
    const QString &query() const { return query_; }
    const QVector<Listing> &results() const { return results_; }
    bool loading() const { return loading_; }
    const QString &note() const { return note_; }

    // Searches the catalog for the text in the field (even an empty one).
    void search();
    // Stores the tile's entry as the film's match; closes on success.
    void choose(const Listing &listing);

    // At most this many thumbnails load at once.
    static constexpr int thumbnailsAtOnce = 4;
    // The thumbnail address of an entry ("" for an entry whose id is not IMDb-style).
    QByteArray thumbnailUrl(const Listing &listing) const;

signals:
    void stateChanged();

protected:
    void done(int result) override;
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> runSearch(QString query);
    QCoro::Task<> runMatch(Listing listing);
    QCoro::Task<> loadThumbnail(QString id, QByteArray url);
    void setLoading(bool loading);
    void setNote(const QString &note);
    void showResults();
    void pumpThumbnails();
    void stopThumbnails();

    Library &library_;
    Film film_;
    std::shared_ptr<Online> online_;
    QString query_;
    QVector<Listing> results_;
    bool loading_ = false;
    QString note_;

    QLineEdit *field_ = nullptr;
    QPushButton *searchButton_ = nullptr;
    QLabel *noteLabel_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    TileGrid *grid_ = nullptr;

    QHash<QString, QPixmap> thumbnails_; // by id, while the sheet is open
    QStringList waiting_;                // ids whose thumbnail is still to load
    QHash<QString, QByteArray> addresses_;
    int loadingThumbnails_ = 0;
    OnlineCancel thumbnailCancel_;
};
