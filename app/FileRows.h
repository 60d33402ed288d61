#pragma once
// The rows of a drive folder: a list model keyed by the entries' fid, a delegate
// that paints the three row forms (folder, video, other file) with their
// controls, and the list view that turns clicks on those painted controls into
// the drive controller's operations.
//
// What a video row shows of the library (its film, whether the library holds
// it, its catalog poster) is derived when the row is first painted after a
// listing or catalog change and kept until the next one, never per draw: a
// listing of 10,000 entries costs only the rows in view.
#include "cloud/QItem.h"
#include "library/Catalog.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <optional>

class Library;
class QDrive;
class QMenu;

class FileRowModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { folder, video, other };
    // What a row shows, derived once per listing or catalog change.
    struct Facts {
        bool derived = false;
        Film film;
        bool inLibrary = false;
        std::optional<Listing> poster; // the match whose "art" file is the poster
        QString detail;                // size, with " · 已在片库"
    };

    FileRowModel(QDrive &drive, Library &library, QObject *parent = nullptr);
    ~FileRowModel() override;

    // The entries shown, in row order (the controller's visible rows). A listing
    // that is not the last one (another folder, a refresh) drops the derived facts.
    void setRows(const QVector<QItem> &rows, bool newListing);
    // The selection or its emptiness changed: repaints the rows it concerns.
    void setSelection(const QSet<QString> &selection);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const QItem &item(int row) const { return rows_[row]; }
    static Kind kindOf(const QItem &item);
    Kind kind(int row) const { return kinds_[row]; }
    int videoCount() const { return videoCount_; }
    const Facts &facts(int row) const;
    bool ticked(int row) const { return selection_.contains(rows_[row].fid); }
    bool selectionEmpty() const { return selection_.isEmpty(); }
    // The "导入影片" button: the film is not in the library and nothing is selected.
    bool offersImport(int row) const;
    // The poster of a video row at this pixel size, once decoded on the artwork
    // threads; none while it loads or when there is none.
    std::optional<QImage> poster(int row, QSize pixels) const;
    int row(const QString &fid) const { return byFid_.value(fid, -1); }

    int derivations() const { return derivations_; } // for tests and the benchmark

private:
    void forget();
    void releasePosters();
    void posterReady(const QString &key);

    QDrive &q_;
    Library &lib_;
    QVector<QItem> rows_;
    QHash<QString, int> byFid_;
    QVector<Kind> kinds_; // per row, made with the rows
    int videoCount_ = 0;
    QSet<QString> selection_;
    mutable QHash<QString, Facts> facts_; // by fid, for the rows painted since the last change
    mutable QHash<QString, QString> posterKeys_; // picture key -> fid, wanted from the artwork jobs
    mutable int derivations_ = 0;
};

// Where the parts of a row lie inside its rectangle.
struct FileRowLayout {
    QRect main;     // folder: the whole entering button
    QRect check;    // video: the checkbox
    QRect picture;  // video: poster or film symbol; other: doc symbol; folder: folder symbol
    QRect name;
    QRect detail;
    QRect import;   // video: "导入影片" (empty when not offered)
    QRect play;     // video: "播放"
    QRect menu;     // folder and video: the "ellipsis.circle" menu button
    QRect size;     // other: the size text
};

class FileRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int folderHeight = 44, videoHeight = 64, otherHeight = 38;

    static FileRowLayout layout(const FileRowModel &model, int row, const QRect &rect, const QFont &font);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The painted controls are keyboard controls and accessible objects too: the
// list takes the focus once (Tab), the arrows move it from control to control
// (Left and Right in reading order, Up and Down to the next row), Space and
// Return act; screen readers see each row with its controls as children.
class FileRowList final : public QListView {
    Q_OBJECT
public:
    // The painted controls (none: no control; row: a video row outside them).
    enum class Hit { none, main, check, import, play, menu, row };

    FileRowList(QDrive &drive, Library &library, QWidget *parent = nullptr);

    FileRowModel &rows() const { return *model_; }
    // A row's control in viewport coordinates, for clicks (tests use it too).
    FileRowLayout rowLayout(int row) const;
    QRect controlRect(int row, Hit control) const;
    // The controls a row shows, in reading order.
    QVector<Hit> controls(int row) const;
    // A control's accessible name.
    QString controlName(int row, Hit control) const;
    // Does what a click on the control does.
    void activate(int row, Hit control);
    // The control that takes the keys while the list has the focus (row -1: none).
    int focusRow() const;
    Hit focusControl() const { return focusRow() < 0 ? Hit::none : focusPart_; }
    void setFocusControl(int row, Hit control);
    // The menu of a row's "ellipsis.circle" button (folder or video), as it opens.
    QMenu *menuFor(int row);
    QPointer<QMenu> openMenu() const { return menu_; }
    qint64 paints() const { return paints_; }

signals:
    void painted();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Hit hitAt(const QPoint &point, int *row) const;
    void enter(const QItem &folder, bool selectFolder, bool asSeries);
    void openMenuOf(int row);
    void moveFocus(int key);
    void repaintRow(int row);
    void announceFocus();

    QDrive &q_;
    FileRowModel *model_;
    QPointer<QMenu> menu_;
    int pressedRow_ = -1;
    Hit pressed_ = Hit::none;
    QString focusFid_; // the focused control's row, by entry: it outlives a new listing
    Hit focusPart_ = Hit::none;
    qint64 paints_ = 0;
};
