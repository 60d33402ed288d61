#pragma once
// The poster grid: one custom-painted widget for all cards, inside the library
// page's scroll view. It paints only the cards in view, finds the card under the
// pointer by arithmetic, asks for the pictures of the cards in view (and lets go
// of those that left), and exposes every card as an accessible child. The
// keyboard moves a focused card (ringed while the grid has the focus) that
// Return opens, Space plays and the menu key opens the context menu of.
#include "app/WallModel.h"
#include "library/Services.h"

#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QStaticText>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QWidget>

#include <optional>

class Library;
class QScrollArea;

class WallGrid final : public QWidget {
    Q_OBJECT
public:
    WallGrid(Library &library, WallModel &model, QWidget *parent = nullptr);

    // The room the grid keeps around its cards for a card's focus ring: the page
    // takes it from the grid's own margins.
    static constexpr int ringRoom = 6;
    ~WallGrid() override;

    // The cards to show, on this page.
    void setCards(QVector<Card> cards, std::optional<QString> page);
    const QVector<Card> &cards() const { return cards_; }
    // The scroll view the grid sits in: what is in view follows its scrolling.
    void setScrollArea(QScrollArea *area);

    // Geometry (widget coordinates).
    int columns() const { return columns_; }
    QRect cardRect(int card) const;
    QRect posterRect(int card) const;
    // The title row and the caption line under the poster.
    QRect titleRect(int card) const;
    QRect captionRect(int card) const;
    // The card at a point, or -1 (the gaps between cards belong to none).
    int cardAt(const QPoint &point) const;
    // The cards whose rectangles meet the part of the grid in view.
    QVector<int> visibleCards() const;
    int hovered() const { return hovered_; }
    // The keyboard's card (-1: none yet); it follows its film across new cards.
    int current() const { return current_; }
    void setCurrent(int card, bool scroll = true);

    // A card's title and caption as painted (and as read by accessibility).
    QString cardTitle(int card) const;
    QString cardCaption(int card) const;
    // The caption and the marks the poster shows as pictures (favourite, watched,
    // progress), as read by accessibility.
    QString cardDescription(int card) const;
    // The picture shown for a card now (null: the placeholder).
    QImage picture(int card) const;

    // Paint statistics for the benchmark.
    qint64 paints() const { return paints_; }

    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;

    // Re-reads what is in view and asks for its pictures.
    void refreshWanted();
    // The catalog changed: the laid-out texts go.
    void forgetTexts();

signals:
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;

private:
    void layoutCards(int width);
    // The rectangle a card repaints in: the card, its shadow and its focus ring.
    QRect paintRect(int card) const;
    // Scrolls the page so that the card and its ring are in view.
    void reveal(int card);
    void tellFocus();
    void openMenu(int card, const QPoint &global);
    // The card whose poster is under `point` becomes the hovered one.
    void hoverAt(const QPoint &point);
    QString pictureKey(int card) const;
    void arrived(const QString &key);
    void releaseAll();
    void matchShown(int card);
    void stopMatches(const QSet<QString> &shown);
    const QPixmap &placeholder();
    const QPixmap &shadow();
    const QPixmap &frame();
    const QPixmap &corners();
    QColor backdrop() const;
    void paintPoster(class QPainter &p, const QRect &poster, const QImage &image);
    void paintCard(class QPainter &p, int card);

    Library &lib_;
    WallModel &model_;
    QVector<Card> cards_;
    std::optional<QString> page_;
    QPointer<QScrollArea> area_;

    int columns_ = 1;
    int cellWidth_ = 137;
    int posterHeight_ = 195;
    int cellHeight_ = 240;
    int titleHeight_ = 18;
    int captionHeight_ = 14;
    int pressed_ = -1;
    int hovered_ = -1;
    int current_ = -1;
    // The ring shows once the keys have been used on the grid, not after a click.
    bool keyed_ = false;
    QString currentFilm_; // the film id of the current card
    bool onlineArt_ = true;

    // What a card paints, laid out once per card until the cards or the width change.
    struct CardText {
        QStaticText title, caption;
    };
    const CardText &texts(int card);
    const QPixmap &glyph(const QString &name, int side, const QColor &colour);
    // The watched badge's white tick.
    const QPixmap &tick(int side);

    QFont headline_, captionFont_;
    QHash<quint64, CardText> texts_; // by (film, count): a search keeps most of them
    mutable QHash<int, QString> keys_; // per card in or near the view: its picture key
    QHash<QString, QPixmap> glyphs_;
    QHash<QString, QString> wanted_; // film id -> picture key being asked for
    QHash<QString, QString> autoMatched_; // film id -> picture key for which autoMatch ran
    // film id -> the automatic match started for a card in view, given up when it leaves
    QHash<QString, CancelToken> matching_;
    QPixmap placeholder_, shadow_, frame_, corners_;
    QColor frameBackdrop_;
    qint64 paints_ = 0;
};
