#include "app/WallGrid.h"

#include "app/Art.h"
#include "app/Cover.h"
#include "widgets/AccessibleChildren.h"
#include "widgets/Style.h"
#include "library/AppData.h"
#include "library/Library.h"
#include "platform/PrefStore.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace {

constexpr int minCell = 137, maxCell = 195, columnGap = 16, rowGap = 21;
constexpr double aspect = 0.704;
constexpr double posterRadius = 12;
// The card is a stack with 4 between its parts; the title row has 5 more above it.
constexpr int stackSpacing = 4, titlePadding = 5;
// Room around the cards, so the focus ring of a card at the edge is not cut off
// (the page's column gives the grid this much of its own margin).
constexpr int pad = WallGrid::ringRoom;
// The focus ring: this far outside the poster, this thick.
constexpr double ringGap = 2, ringWidth = 3;

// One card as an accessible child of the grid: its title and caption.
class CardAccessible final : public AccessibleItem<WallGrid> {
public:
    CardAccessible(WallGrid *grid, int card) : AccessibleItem(grid), card_(card) {}
    WallGrid *grid() const { return owner(); }
    bool isValid() const override { return grid() && card_ < grid()->cards().size(); }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return grid()->cardTitle(card_);
        // What the poster shows as pictures (the heart, the tick, the bar) is
        // read after the caption.
        if (t == QAccessible::Description)
            return grid()->cardDescription(card_);
        return {};
    }
    QRect rect() const override { return isValid() ? onScreen(grid(), grid()->cardRect(card_)) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid())
            return s;
        s.focusable = true;
        s.selectable = true;
        s.selected = grid()->current() == card_;
        s.focused = s.selected && grid()->hasFocus();
        s.offscreen = !grid()->visibleCards().contains(card_);
        return s;
    }
    int card() const { return card_; }

private:
    int card_;
};

class GridAccessible final : public AccessibleList<WallGrid, int> {
public:
    using AccessibleList::AccessibleList;
    WallGrid *grid() const { return owner(); }
    // Every card is a child, made only when asked for: a reader can walk the
    // whole wall, and the grid pays only for what it is asked.
    int childCount() const override { return grid()->cards().size(); }
    QAccessibleInterface *child(int card) const override
    {
        if (card < 0 || card >= grid()->cards().size())
            return nullptr;
        return items_.get(card, [&] { return new CardAccessible(grid(), card); });
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *c = dynamic_cast<const CardAccessible *>(child);
        return c && c->isValid() ? c->card() : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const int card = grid()->cardAt(grid()->mapFromGlobal(QPoint(x, y)));
        return card < 0 ? nullptr : child(card);
    }
    // The keyboard's card is where the focus is.
    QAccessibleInterface *focusChild() const override
    {
        if (!grid()->hasFocus())
            return nullptr;
        const int card = grid()->current();
        return card < 0 ? QAccessibleWidget::focusChild() : child(card);
    }
};

} // namespace

WallGrid::WallGrid(Library &library, WallModel &model, QWidget *parent)
    : QWidget(parent), lib_(library), model_(model)
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory<WallGrid, GridAccessible>);
        return true;
    }();
    (void)installed;

    setObjectName(QStringLiteral("WallGrid"));
    setAccessibleName(QStringLiteral("影片"));
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    onlineArt_ = Preferences::onlineArt();
    connect(&Preferences::store(), &PrefStore::changed, this, [this](const QString &key) {
        if (key == QLatin1String("onlineArt")) {
            onlineArt_ = Preferences::onlineArt();
            keys_.clear();
            refreshWanted();
            update();
        }
    });
    connect(&ArtJobs::shared(), &ArtJobs::ready, this, &WallGrid::arrived);
    connect(&lib_, &Library::artRevisionChanged, this, [this] {
        keys_.clear();
        refreshWanted();
        update();
    });
    headline_ = Style::font(Style::Text::headline);
    captionFont_ = Style::font(Style::Text::caption);
    QFontMetrics title(headline_), caption(captionFont_);
    titleHeight_ = title.height();
    captionHeight_ = caption.height();
}

WallGrid::~WallGrid()
{
    releaseAll();
}

// The area must not be null, and the grid must sit inside its viewport, because visibleCards maps
// the viewport's corner into the grid's coordinates.
void WallGrid::setScrollArea(QScrollArea *area)
{
    area_ = area;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // The cards moved under a resting pointer: the hover follows them.
        if (hovered_ >= 0 || underMouse())
            hoverAt(mapFromGlobal(QCursor::pos()));
        refreshWanted();
    });
}

void WallGrid::setCards(QVector<Card> cards, std::optional<QString> page)
{
    cards_ = std::move(cards);
    const bool otherPage = page != page_;
    if (otherPage)
        texts_.clear(); // titles and captions read the page
    page_ = std::move(page);
    hovered_ = pressed_ = -1;
    // The keyboard's card stays with its film (a mark, a match, a new film
    // elsewhere); a film that left hands it to the card now in its place. Another
    // page starts over.
    const int before = current_;
    int kept = -1;
    if (!otherPage && !currentFilm_.isEmpty()) {
        for (int i = 0; i < cards_.size() && kept < 0; ++i)
            if (model_.db().titles[cards_.at(i).film].id() == currentFilm_)
                kept = i;
        if (kept < 0 && current_ >= 0 && !cards_.isEmpty())
            kept = std::min(current_, int(cards_.size()) - 1);
    }
    current_ = kept;
    currentFilm_ = kept >= 0 ? model_.db().titles[cards_.at(kept).film].id() : QString();
    keys_.clear();
    if (auto *a = dynamic_cast<GridAccessible *>(QAccessible::queryAccessibleInterface(this)))
        a->forget();
    layoutCards(width());
    update();
    refreshWanted();
    if (hasFocus() && current_ != before)
        tellFocus();
}

void WallGrid::layoutCards(int width)
{
    const int w = std::max(width - 2 * pad, minCell);
    columns_ = std::max(1, (w + columnGap) / (minCell + columnGap));
    cellWidth_ = std::min(maxCell, (w - columnGap * (columns_ - 1)) / columns_);
    posterHeight_ = int(cellWidth_ / aspect + 0.5);
    cellHeight_ = posterHeight_ + stackSpacing + titlePadding + titleHeight_ + stackSpacing + captionHeight_;
    const int h = heightForWidth(width);
    if (height() != h)
        setFixedHeight(h);
}

int WallGrid::heightForWidth(int width) const
{
    const int w = std::max(width - 2 * pad, minCell);
    const int cols = std::max(1, (w + columnGap) / (minCell + columnGap));
    const int cell = std::min(maxCell, (w - columnGap * (cols - 1)) / cols);
    const int poster = int(cell / aspect + 0.5);
    const int cellH = poster + stackSpacing + titlePadding + titleHeight_ + stackSpacing + captionHeight_;
    const int rows = (int(cards_.size()) + cols - 1) / cols;
    return rows == 0 ? 0 : rows * cellH + (rows - 1) * rowGap + 2 * pad;
}

QSize WallGrid::sizeHint() const { return QSize(600, heightForWidth(600)); }

QRect WallGrid::cardRect(int card) const
{
    const int row = card / columns_, col = card % columns_;
    return QRect(pad + col * (cellWidth_ + columnGap), pad + row * (cellHeight_ + rowGap), cellWidth_, cellHeight_);
}

QRect WallGrid::paintRect(int card) const { return cardRect(card).adjusted(-pad, -pad, pad, pad); }

QRect WallGrid::posterRect(int card) const
{
    const QRect r = cardRect(card);
    return QRect(r.topLeft(), QSize(cellWidth_, posterHeight_));
}

QRect WallGrid::titleRect(int card) const
{
    const QRect poster = posterRect(card);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A poster 196 high at
    // the top ends at 195, so its title starts at 195 + 1 + 4 + 5 = 205.
    return QRect(poster.left(), poster.bottom() + 1 + stackSpacing + titlePadding, cellWidth_, titleHeight_);
}

QRect WallGrid::captionRect(int card) const
{
    const QRect title = titleRect(card);
    return QRect(title.left(), title.bottom() + 1 + stackSpacing, cellWidth_, captionHeight_);
}

int WallGrid::cardAt(const QPoint &at) const
{
    const QPoint point = at - QPoint(pad, pad);
    if (point.x() < 0 || point.y() < 0)
        return -1;
    const int col = point.x() / (cellWidth_ + columnGap), row = point.y() / (cellHeight_ + rowGap);
    if (col >= columns_)
        return -1;
    if (point.x() - col * (cellWidth_ + columnGap) >= cellWidth_ ||
        point.y() - row * (cellHeight_ + rowGap) >= cellHeight_)
        return -1;
    const int card = row * columns_ + col;
    return card < cards_.size() ? card : -1;
}

QVector<int> WallGrid::visibleCards() const
{
    QRect view = visibleRegion().boundingRect();
    if (area_) {
        // What the scroll view shows of the grid (also while the grid is not
        // painted yet).
        const QWidget *port = area_->viewport();
        const QPoint top = mapFrom(port, QPoint(0, 0));
        view = QRect(top, port->size()).intersected(rect());
    }
    QVector<int> out;
    if (view.isEmpty() || cards_.isEmpty())
        return out;
    const int pitch = cellHeight_ + rowGap;
    const int first = std::max(0, (view.top() - pad) / pitch), last = std::max(0, view.bottom() - pad) / pitch;
    for (int row = first; row <= last; ++row)
        for (int col = 0; col < columns_; ++col) {
            const int card = row * columns_ + col;
            if (card >= cards_.size())
                return out;
            if (cardRect(card).intersects(view))
                out.append(card);
        }
    return out;
}

QString WallGrid::cardTitle(int card) const
{
    return Cover::title(model_.facts(cards_.at(card).film), page_);
}

QString WallGrid::cardCaption(int card) const
{
    const Card &c = cards_.at(card);
    return Cover::caption(lib_, model_.db().titles[c.film], model_.facts(c.film), c.count, page_);
}

QString WallGrid::cardDescription(int card) const
{
    const Film &film = model_.db().titles[cards_.at(card).film];
    QStringList parts;
    if (const QString caption = cardCaption(card); !caption.isEmpty())
        parts << caption;
    // Both marks, though the poster shows only the heart when a film has both.
    if (film.favorite)
        parts << QStringLiteral("已收藏");
    if (film.watched)
        parts << QStringLiteral("已看完");
    if (const auto fraction = Cover::progress(film))
        parts << QStringLiteral("进度 ") + QString::number(std::lround(*fraction * 100)) + QLatin1Char('%');
    return parts.join(QStringLiteral("，"));
}

QString WallGrid::pictureKey(int card) const
{
    const auto it = keys_.constFind(card);
    if (it != keys_.cend())
        return *it;
    if (keys_.size() > 1024)
        keys_.clear(); // bounded: a scroll over the whole wall must not keep every card's key
    const Film &film = model_.db().titles[cards_.at(card).film];
    const qreal dpr = devicePixelRatioF();
    return *keys_.insert(card, artIdentity(lib_, film, onlineArt_) + QStringLiteral("|poster|") +
                                   QString::number(int(cellWidth_ * dpr + 0.5)) + QLatin1Char('x') +
                                   QString::number(int(posterHeight_ * dpr + 0.5)));
}

void WallGrid::forgetTexts()
{
    texts_.clear();
    keys_.clear();
}

const WallGrid::CardText &WallGrid::texts(int card)
{
    const Card &c = cards_.at(card);
    const quint64 id = (quint64(quint32(c.film)) << 32) | quint32(c.count);
    auto it = texts_.find(id);
    if (it != texts_.end())
        return *it;
    if (texts_.size() > 2048)
        texts_.clear(); // bounded: a long scroll must not keep every card's layout
    const FilmFacts &facts = model_.facts(c.film);
    const int indent = facts.episode ? captionHeight_ - 2 + 5 : 0;
    CardText t;
    t.title.setTextFormat(Qt::PlainText);
    t.caption.setTextFormat(Qt::PlainText);
    t.title.setText(QFontMetrics(headline_).elidedText(cardTitle(card), Qt::ElideRight, cellWidth_ - indent));
    t.caption.setText(QFontMetrics(captionFont_).elidedText(cardCaption(card), Qt::ElideRight, cellWidth_));
    t.title.prepare(QTransform(), headline_);
    t.caption.prepare(QTransform(), captionFont_);
    return *texts_.insert(id, t);
}

const QPixmap &WallGrid::glyph(const QString &name, int side, const QColor &colour)
{
    const QString key = name + QLatin1Char('|') + QString::number(side) + QLatin1Char('|') + colour.name(QColor::HexArgb);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end())
        return *it;
    QPixmap pm = Style::symbol(name).pixmap(side, side);
    QPainter w(&pm);
    // SourceIn keeps the symbol's transparency and replaces its colour, so one symbol serves every
    // tint; the colour is part of the cache key for that reason.
    w.setCompositionMode(QPainter::CompositionMode_SourceIn);
    w.fillRect(pm.rect(), colour);
    w.end();
    return *glyphs_.insert(key, pm);
}

const QPixmap &WallGrid::tick(int side)
{
    const qreal dpr = devicePixelRatioF();
    const QString key = QStringLiteral("tick|") + QString::number(side) + QLatin1Char('|') + QString::number(dpr);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end())
        return *it;
    QPixmap pm(QSize(int(side * dpr + 0.5), int(side * dpr + 0.5)));
    // With the ratio set before painting, the path below is in logical units: for side 12 it runs
    // from (1.44, 6.24) through (4.8, 9.6) to (10.8, 2.64), whatever the screen's scale.
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter w(&pm);
    w.setRenderHint(QPainter::Antialiasing);
    w.setPen(QPen(Qt::white, std::max(1.5, side * 0.16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    path.moveTo(side * 0.12, side * 0.52);
    path.lineTo(side * 0.40, side * 0.80);
    path.lineTo(side * 0.90, side * 0.22);
    w.drawPath(path);
    w.end();
    return *glyphs_.insert(key, pm);
}

// Looks in the cache only and starts no job; an index out of range or a poster not loaded yet
// gives a null image.
QImage WallGrid::picture(int card) const
{
    QImage found;
    if (card >= 0 && card < cards_.size())
        ArtCache::shared().find(pictureKey(card), &found);
    return found;
}

void WallGrid::refreshWanted()
{
    if (!isVisible()) {
        releaseAll();
        return;
    }
    const QVector<int> visible = visibleCards();
    QHash<QString, QString> now;
    now.reserve(visible.size());
    QSet<QString> shown;
    shown.reserve(visible.size());
    const qreal dpr = devicePixelRatioF();
    const QSize pixels(int(cellWidth_ * dpr + 0.5), int(posterHeight_ * dpr + 0.5));
    for (int card : visible) {
        const Film &film = model_.db().titles[cards_.at(card).film];
        const QString key = pictureKey(card);
        shown.insert(film.id());
        now.insert(film.id(), key);
        const auto had = wanted_.constFind(film.id());
        if (had != wanted_.cend() && *had == key)
            continue;
        const std::optional<QImage> ready = ArtJobs::shared().want(
            key, {film, artListing(lib_, film), false, pixels, 0}, lib_.services().frames);
        if (ready) {
            ArtJobs::shared().release(key);
            now.remove(film.id());
            matchShown(card);
        }
    }
    // Cards that left the view let go of their pictures: jobs not started yet are dropped.
    for (auto it = wanted_.cbegin(); it != wanted_.cend(); ++it)
        if (now.value(it.key()) != *it)
            ArtJobs::shared().release(*it);
    wanted_ = std::move(now);
    stopMatches(shown);
}

// Gives up every job and every match, for a grid that is hidden or destroyed; showing it again
// starts afresh through refreshWanted.
void WallGrid::releaseAll()
{
    for (const QString &key : std::as_const(wanted_))
        ArtJobs::shared().release(key);
    wanted_.clear();
    stopMatches({});
}

void WallGrid::matchShown(int card)
{
    const Film &film = model_.db().titles[cards_.at(card).film];
    const QString key = pictureKey(card);
    // The library tries a series at most once a run; asking again for every
    // episode's picture would only cost the main thread.
    if (autoMatched_.value(film.id()) == key || lib_.attempted().contains(model_.facts(cards_.at(card).film).catalogKey))
        return;
    autoMatched_.insert(film.id(), key);
    if (const auto older = matching_.constFind(film.id()); older != matching_.cend())
        older->cancel();
    const CancelToken cancel;
    matching_.insert(film.id(), cancel);
    lib_.autoMatch(film, cancel);
}

void WallGrid::stopMatches(const QSet<QString> &shown)
{
    // A card that leaves the view gives up its match, as its picture job: a fast
    // scroll would otherwise leave a search waiting for every card it passed.
    // The library lets go of a given-up series, so the card tries again when it
    // is shown again.
    for (auto it = matching_.begin(); it != matching_.end();) {
        if (shown.contains(it.key())) {
            ++it;
            continue;
        }
        it->cancel();
        // Without this, the guard in matchShown would still find the old key and refuse the new
        // try when the card comes back.
        autoMatched_.remove(it.key());
        it = matching_.erase(it);
    }
}

void WallGrid::arrived(const QString &key)
{
    for (auto it = wanted_.begin(); it != wanted_.end(); ++it) {
        if (*it != key)
            continue;
        const QString id = it.key();
        ArtJobs::shared().release(key);
        wanted_.erase(it);
        // Repaint the card and let the library try an online match for it.
        for (int card : visibleCards()) {
            if (model_.db().titles[cards_.at(card).film].id() != id)
                continue;
            update(cardRect(card));
            matchShown(card);
        }
        return;
    }
}

const QPixmap &WallGrid::placeholder()
{
    // Square and opaque: the corners come from corners(), so drawing it is a copy.
    const qreal dpr = devicePixelRatioF();
    const QSize px(int(cellWidth_ * dpr + 0.5), int(posterHeight_ * dpr + 0.5));
    if (placeholder_.size() != px) {
        QImage img(px, QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        paintArtPlaceholder(p, QRectF(0, 0, px.width(), px.height()));
        p.end();
        QPixmap pm = QPixmap::fromImage(img);
        // The ratio is set only after painting, so the placeholder is drawn in device pixels
        // across the whole image, and the finished pixmap still covers one poster in logical
        // units.
        pm.setDevicePixelRatio(dpr);
        placeholder_ = pm;
    }
    return placeholder_;
}

const QPixmap &WallGrid::shadow()
{
    // Black at 12 %, radius 4, 2 down: drawn once per card size.
    const QSize size(cellWidth_ + 12, posterHeight_ + 12);
    if (shadow_.size() != size) {
        QImage img(size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Four layers of alpha 8 lie over one another: about 3 % black at the outer rim, building
        // up to 1 - (1 - 8/255)^4, or 12 %, next to the poster.
        for (int i = 4; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 8));
            p.drawRoundedRect(QRectF(6 - i, 6 - i + 2, cellWidth_ + 2 * i, posterHeight_ + 2 * i), posterRadius + i,
                              posterRadius + i);
        }
        p.end();
        shadow_ = QPixmap::fromImage(img);
    }
    return shadow_;
}

QColor WallGrid::backdrop() const
{
    // What the scroll column paints behind the cards: the first ancestor that
    // fills its background.
    for (const QWidget *w = this; w; w = w->parentWidget())
        if (w->autoFillBackground() || w->isWindow())
            return w->palette().color(w->backgroundRole());
    return palette().color(QPalette::Window);
}

const QPixmap &WallGrid::frame()
{
    // The backdrop with the shadow over it, opaque, as large as the shadow: its
    // strips around the poster are plain copies, and its corners under the
    // poster's curves are what the corner patches show.
    const qreal dpr = devicePixelRatioF();
    const QSize px(int((cellWidth_ + 12) * dpr + 0.5), int((posterHeight_ + 12) * dpr + 0.5));
    const QColor back = backdrop();
    // The backdrop's colour is compared as well as the size, so a palette change redraws the frame
    // on the next paint.
    if (frame_.size() != px || frameBackdrop_ != back) {
        QImage img(px, QImage::Format_RGB32);
        img.setDevicePixelRatio(dpr);
        img.fill(back);
        QPainter p(&img);
        p.drawPixmap(QPointF(0, 0), shadow());
        p.end();
        frame_ = QPixmap::fromImage(img);
        frameBackdrop_ = back;
        // The corner patches are cut from this frame, so they must be made again with it.
        corners_ = QPixmap();
    }
    return frame_;
}

const QPixmap &WallGrid::corners()
{
    // The poster's rounded corners as what lies outside them (the backdrop and
    // the shadow over it), to be laid over a square poster: blending four small
    // squares instead of the whole poster keeps the poster a plain copy.
    const QPixmap &under = frame();
    // frame() has to run before this test, since it may just have emptied corners_.
    if (corners_.isNull()) {
        const qreal dpr = devicePixelRatioF();
        QImage img(QSize(int(cellWidth_ * dpr + 0.5), int(posterHeight_ * dpr + 0.5)), QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The frame begins 6 pixels outside the poster, so this shift lines its poster area up
        // with the image's origin. DestinationOut then erases the rounded inside and leaves only
        // the four corner pieces.
        p.drawPixmap(QPointF(-6, -6), under);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        QPainterPath inside;
        inside.addRoundedRect(QRectF(0, 0, cellWidth_, posterHeight_), posterRadius, posterRadius);
        p.fillPath(inside, Qt::black);
        p.end();
        corners_ = QPixmap::fromImage(img);
    }
    return corners_;
}

void WallGrid::paintPoster(QPainter &p, const QRect &poster, const QImage &image)
{
    // The shadow shows only around the poster: the four strips of the opaque
    // frame, copied, never blended under the poster.
    const QPixmap &f = frame();
    const qreal fd = f.devicePixelRatio();
    const int w = poster.width(), h = poster.height();
    const QPointF o = poster.topLeft() - QPoint(6, 6);
    // Target in logical units, source in the frame's device pixels. For a 138 by 196 poster the
    // strips are two of 150 by 6 above and below and two of 6 by 196 at the sides; the square
    // between them is left to the opaque poster.
    auto strip = [&](double x, double y, double sw, double sh) {
        p.drawPixmap(QRectF(o.x() + x, o.y() + y, sw, sh), f, QRectF(x * fd, y * fd, sw * fd, sh * fd));
    };
    strip(0, 0, w + 12, 6);
    strip(0, h + 6, w + 12, 6);
    strip(0, 6, 6, h);
    strip(w + 6, 6, 6, h);

    if (image.isNull())
        p.drawPixmap(poster.topLeft(), placeholder());
    else
        p.drawImage(QRectF(poster), image);
    const QPixmap &c = corners();
    const qreal dpr = c.devicePixelRatio();
    // One pixel more than the radius, so the softened edge of the curve is included: 13 logical
    // pixels, or 20 device pixels at a ratio of 1.5. The right and lower patches are measured back
    // from the pixmap's far edges.
    const int r = int(std::ceil(posterRadius)) + 1, rp = int(std::ceil(r * dpr));
    const int cw = c.width(), ch = c.height();
    p.drawPixmap(QRectF(poster.left(), poster.top(), r, r), c, QRectF(0, 0, rp, rp));
    p.drawPixmap(QRectF(poster.right() + 1 - r, poster.top(), r, r), c, QRectF(cw - rp, 0, rp, rp));
    p.drawPixmap(QRectF(poster.left(), poster.bottom() + 1 - r, r, r), c, QRectF(0, ch - rp, rp, rp));
    p.drawPixmap(QRectF(poster.right() + 1 - r, poster.bottom() + 1 - r, r, r), c, QRectF(cw - rp, ch - rp, rp, rp));
}

void WallGrid::paintEvent(QPaintEvent *event)
{
    ++paints_;
    QPainter p(this);
    const int pitch = cellHeight_ + rowGap;
    // One rectangle of the dirty region at a time, clipped to it: under a clip
    // of several rectangles the raster engine draws every picture as a texture
    // fill split across pool threads, and the frame then waits for the slowest.
    const QRegion region = event->region();
    for (const QRect &area : region) {
        if (region.rectCount() > 1)
            p.setClipRect(area);
        const int first = std::max(0, (area.top() - 2 * pad) / pitch), last = std::max(0, area.bottom()) / pitch;
        for (int row = first; row <= last; ++row)
            for (int col = 0; col < columns_; ++col) {
                const int card = row * columns_ + col;
                if (card >= cards_.size())
                    break;
                if (paintRect(card).intersects(area))
                    paintCard(p, card);
            }
    }
    emit painted();
}

void WallGrid::paintCard(QPainter &p, int card)
{
    const Card &c = cards_.at(card);
    const Film &film = model_.db().titles[c.film];
    const FilmFacts &facts = model_.facts(c.film);
    const QRect poster = posterRect(card);
    QImage image;
    ArtCache::shared().find(pictureKey(card), &image);
    paintPoster(p, poster, image);

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (const auto fraction = Cover::progress(film)) {
        const QRectF track(poster.left() + 10, poster.bottom() - 10 - 4, poster.width() - 20, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 77));
        p.drawRoundedRect(track, 2, 2);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * *fraction, track.height()), 2, 2);
    }
    const Cover::Badge badge = Cover::badge(film);
    if (badge != Cover::Badge::none) {
        const int symbol = 12, side = symbol + 14;
        const QRectF circle(poster.right() + 1 - 8 - side, poster.top() + 8, side, side);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 122));
        p.drawEllipse(circle);
        // The theme's checkmark is a tick cut out of a filled square: tinted white
        // it reads as a stop sign, so the watched badge paints its own tick.
        const QPixmap &mark = badge == Cover::Badge::heart ? glyph(QStringLiteral("heart.fill"), symbol, Qt::white)
                                                           : tick(symbol);
        p.drawPixmap(QRectF(circle.center().x() - symbol / 2.0, circle.center().y() - symbol / 2.0, symbol, symbol),
                     mark, QRectF(mark.rect()));
    }
    if (card == hovered_) {
        const int side = 44;
        const QRectF r(poster.center().x() - side / 2.0, poster.center().y() - side / 2.0, side, side);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 40));
        p.drawEllipse(r.adjusted(-3, -2, 3, 4));
        p.setBrush(Qt::white);
        p.drawEllipse(r);
        QPainterPath tri;
        const QPointF m = r.center();
        tri.moveTo(m.x() - 7, m.y() - 10);
        tri.lineTo(m.x() + 11, m.y());
        tri.lineTo(m.x() - 7, m.y() + 10);
        tri.closeSubpath();
        p.setBrush(QColor(0, 0, 0, 170));
        p.drawPath(tri);
    }
    if (card == current_ && keyed_ && hasFocus()) {
        const double out = ringGap + ringWidth / 2;
        p.setPen(QPen(palette().color(QPalette::Highlight), ringWidth));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(poster).adjusted(-out, -out, out, out), posterRadius + out, posterRadius + out);
    }
    p.restore();

    // Title row and caption.
    const QPalette &pal = palette();
    int x = poster.left();
    const int titleTop = titleRect(card).top();
    if (facts.episode) {
        const int side = captionHeight_ - 2;
        p.drawPixmap(x, titleTop + (titleHeight_ - side) / 2, glyph(QStringLiteral("rectangle.stack"), side, Style::secondary(pal)));
        x += side + 5;
    }
    const CardText &t = texts(card);
    p.setFont(headline_);
    p.setPen(pal.color(QPalette::WindowText));
    p.drawStaticText(x, titleTop + (titleHeight_ - int(t.title.size().height())) / 2, t.title);
    p.setFont(captionFont_);
    p.setPen(Style::secondary(pal));
    const int captionTop = captionRect(card).top();
    p.drawStaticText(poster.left(), captionTop + (captionHeight_ - int(t.caption.size().height())) / 2, t.caption);
}

// A change of height alone, such as the one layoutCards causes, leaves the cell width as it was
// and keeps the pixmaps and texts. When the width differs, the keys are cleared before
// refreshWanted, so that it asks for posters of the new size.
void WallGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int before = cellWidth_;
    layoutCards(width());
    if (before != cellWidth_) {
        placeholder_ = shadow_ = corners_ = frame_ = QPixmap();
        forgetTexts();
    }
    refreshWanted();
}

bool WallGrid::event(QEvent *event)
{
    // Queued, so the refresh runs once control is back in the event loop. If the grid has been
    // hidden again by then, refreshWanted sees that and releases instead.
    if (event->type() == QEvent::Show)
        QMetaObject::invokeMethod(this, &WallGrid::refreshWanted, Qt::QueuedConnection);
    if (event->type() == QEvent::Hide)
        releaseAll();
    return QWidget::event(event);
}

// Moves the hover and repaints only the card that lost it and the one that gained it; staying on
// the same poster costs no repaint.
void WallGrid::hoverAt(const QPoint &point)
{
    int card = cardAt(point);
    if (card >= 0 && !posterRect(card).contains(point))
        card = -1; // hovering is the poster's, not the caption's
    if (card == hovered_)
        return;
    if (hovered_ >= 0 && hovered_ < cards_.size())
        update(cardRect(hovered_));
    hovered_ = card;
    if (card >= 0)
        update(cardRect(card));
}

void WallGrid::mouseMoveEvent(QMouseEvent *event)
{
    hoverAt(event->position().toPoint());
    // The hand covers the caption too, unlike the hover button, because a click anywhere on the
    // card opens it.
    setCursor(cardAt(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void WallGrid::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (hovered_ >= 0 && hovered_ < cards_.size())
        update(cardRect(hovered_));
    hovered_ = -1;
}

void WallGrid::mousePressEvent(QMouseEvent *event)
{
    if (keyed_ && current_ >= 0 && current_ < cards_.size())
        update(paintRect(current_));
    keyed_ = false;
    pressed_ = event->button() == Qt::LeftButton ? cardAt(event->position().toPoint()) : -1;
}

void WallGrid::mouseReleaseEvent(QMouseEvent *event)
{
    const int card = cardAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && card >= 0 && card == pressed_) {
        // The keyboard goes on from the card clicked; the page stays where it is.
        setCurrent(card, false);
        lib_.setInfo(model_.db().titles[cards_.at(card).film]);
    }
    pressed_ = -1;
}

void WallGrid::contextMenuEvent(QContextMenuEvent *event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (current_ >= 0)
            openMenu(current_, mapToGlobal(posterRect(current_).center()));
        return;
    }
    const int card = cardAt(event->pos());
    if (card < 0)
        return;
    openMenu(card, event->globalPos());
}

void WallGrid::openMenu(int card, const QPoint &global)
{
    QMenu *menu = Cover::menu(lib_, model_.db().titles[cards_.at(card).film], this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
}

void WallGrid::setCurrent(int card, bool scroll)
{
    if (card < 0 || card >= cards_.size())
        return;
    const int before = current_;
    if (before >= 0 && before < cards_.size())
        update(paintRect(before));
    current_ = card;
    currentFilm_ = model_.db().titles[cards_.at(card).film].id();
    update(paintRect(card));
    if (scroll)
        reveal(card);
    if (before != card && hasFocus())
        tellFocus();
}

void WallGrid::reveal(int card)
{
    if (!area_ || !area_->widget() || !area_->widget()->isAncestorOf(this))
        return;
    const QRect r = paintRect(card);
    const QPoint centre = mapTo(area_->widget(), r.center());
    area_->ensureVisible(centre.x(), centre.y(), r.width() / 2 + 1, r.height() / 2 + 1);
}

void WallGrid::tellFocus()
{
    if (current_ < 0)
        return;
    if (QAccessibleInterface *face = QAccessible::queryAccessibleInterface(this)) {
        QAccessibleEvent focus(face, QAccessible::Focus);
        focus.setChild(current_);
        QAccessible::updateAccessibility(&focus);
    }
}

void WallGrid::keyPressEvent(QKeyEvent *event)
{
    if (cards_.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int n = int(cards_.size()), at = std::clamp(current_, 0, n - 1);
    if (!keyed_) {
        keyed_ = true;
        update(paintRect(at));
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const Film &film = model_.db().titles[cards_.at(at).film];
    if (mods == Qt::ShiftModifier && event->key() == Qt::Key_F10) {
        openMenu(at, mapToGlobal(posterRect(at).center()));
        return;
    }
    if (mods != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int pitch = cellHeight_ + rowGap;
    const int page = area_ ? std::max(1, area_->viewport()->height() / pitch) * columns_ : columns_;
    int to = -1;
    switch (event->key()) {
    case Qt::Key_Left: to = std::max(0, at - 1); break;
    case Qt::Key_Right: to = std::min(n - 1, at + 1); break;
    case Qt::Key_Up: to = at >= columns_ ? at - columns_ : at; break;
    case Qt::Key_Down:
        // From a row above a shorter last row, to the last card.
        to = at + columns_ < n ? at + columns_ : (at / columns_ < (n - 1) / columns_ ? n - 1 : at);
        break;
    case Qt::Key_Home: to = 0; break;
    case Qt::Key_End: to = n - 1; break;
    case Qt::Key_PageUp: to = at - page >= 0 ? at - page : at % columns_; break;
    case Qt::Key_PageDown: to = std::min(n - 1, at + page); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        setCurrent(at);
        lib_.setInfo(film);
        return;
    case Qt::Key_Space:
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaTogglePlayPause:
    case Qt::Key_Play:
        if (!event->isAutoRepeat()) {
            setCurrent(at);
            lib_.open({film.url});
        }
        return;
    case Qt::Key_Menu: openMenu(at, mapToGlobal(posterRect(at).center())); return;
    default: QWidget::keyPressEvent(event); return;
    }
    setCurrent(to);
}

void WallGrid::focusInEvent(QFocusEvent *event)
{
    // No call to the base: it repaints the whole grid, where only one card changes.
    if (cards_.isEmpty())
        return;
    if (current_ < 0 || current_ >= cards_.size()) {
        const QVector<int> visible = visibleCards();
        current_ = -1;
        setCurrent(visible.isEmpty() ? 0 : visible.first(), false);
    }
    // Tabbing in shows the card, ringed; a click leaves the page where it is, and
    // the window or a menu giving the focus back leaves the ring as it was.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
        keyed_ = true;
        reveal(current_);
    }
    update(paintRect(current_));
    tellFocus();
}

void WallGrid::focusOutEvent(QFocusEvent *)
{
    if (current_ >= 0 && current_ < cards_.size())
        update(paintRect(current_));
}
