/*
 * Draws the player screen's white symbols and the controls that use them, all with their own
 * painting rather than the desktop style's. An icon button asks for its symbol at paint time; the
 * pixmap comes from a shared cache, filled on a miss from an icon theme or else by hand-drawn
 * paths. The slider turns pointer positions into whole-number values through the inherited slider
 * state, so Qt's own pressed, moved and released signals report the drag. Its hit-testing and
 * painting assume the same knob width and must change together. The check box style replaces a
 * single primitive and leaves the rest to the style it wraps. Everything here works on widgets and
 * pixmaps, so it belongs on the GUI thread.
 */
#include "player/CinemaParts.h"

#include "widgets/Style.h"

#include <QCheckBox>
#include <QEnterEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Symbols the theme has nothing for: the 30-second skips and the captions bubble.
void drawSymbol(QPainter &p, const QString &symbol, const QRectF &box)
{
    QPen pen(Qt::white, std::max(1.5, box.width() / 11));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The 10 % inset leaves room for the stroke, half of which falls outside the path it follows.
    const QRectF r = box.adjusted(box.width() * 0.1, box.height() * 0.1, -box.width() * 0.1, -box.height() * 0.1);
    if (symbol == QLatin1String("gobackward.30") || symbol == QLatin1String("goforward.30")) {
        const bool back = symbol.startsWith(QLatin1String("goback"));
        // An open circle with an arrowhead at its top, the "30" inside.
        const int start = back ? 110 : 70, span = back ? 290 : -290;
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. Back
        // starts at 110° and sweeps 290° to 40°, leaving a 70° gap; forward is its mirror image,
        // starting at 70° and sweeping clockwise.
        p.drawArc(r, start * 16, span * 16);
        // The arrow's tip sits where the arc starts: cos 110° is about -0.34, which on a radius of
        // half the width is 0.17 of the width left of centre. Changing the start angle means
        // changing this factor too.
        const QPointF top(r.center().x() + (back ? -1 : 1) * r.width() * 0.17, r.top() + r.height() * 0.02);
        const double a = r.width() * 0.2;
        QPainterPath head;
        head.moveTo(top + QPointF(back ? a : -a, -a * 0.7));
        head.lineTo(top);
        head.lineTo(top + QPointF(back ? a : -a, a * 0.7));
        p.drawPath(head);
        QFont font = p.font();
        font.setPixelSize(std::max(6, int(r.height() * 0.42)));
        font.setWeight(QFont::DemiBold);
        p.setFont(font);
        p.drawText(r, Qt::AlignCenter, QStringLiteral("30"));
        return;
    }
    if (symbol == QLatin1String("captions.bubble")) {
        QPainterPath bubble;
        const QRectF body(r.left(), r.top() + r.height() * 0.1, r.width(), r.height() * 0.68);
        bubble.addRoundedRect(body, r.width() * 0.16, r.width() * 0.16);
        QPainterPath tail;
        tail.moveTo(body.left() + body.width() * 0.22, body.bottom() - 1);
        tail.lineTo(body.left() + body.width() * 0.18, r.bottom());
        tail.lineTo(body.left() + body.width() * 0.42, body.bottom() - 1);
        // The tail starts one pixel inside the body so that the two shapes overlap; uniting them
        // drops the edge between them and leaves one outline.
        p.drawPath(bubble.united(tail));
        const double y1 = body.top() + body.height() * 0.42, y2 = body.top() + body.height() * 0.68;
        p.drawLine(QPointF(body.left() + body.width() * 0.22, y1), QPointF(body.left() + body.width() * 0.5, y1));
        p.drawLine(QPointF(body.left() + body.width() * 0.6, y1), QPointF(body.right() - body.width() * 0.22, y1));
        p.drawLine(QPointF(body.left() + body.width() * 0.22, y2), QPointF(body.right() - body.width() * 0.35, y2));
        return;
    }
    // Anything else: a dot, so a missing symbol is seen rather than empty.
    p.setBrush(Qt::white);
    p.drawEllipse(r.center(), r.width() * 0.15, r.width() * 0.15);
}

} // namespace

// The ratio is part of the cache key, so a window moved to a screen with another scale gets a
// sharp pixmap of its own. Entries stay for the life of the process, and a later change of desktop
// theme does not redraw symbols already cached.
QPixmap symbolPixmap(const QString &symbol, int pointSize, qreal ratio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = symbol + QLatin1Char('/') + QString::number(pointSize) + QLatin1Char('/') + QString::number(ratio);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    // Rounded up to whole device pixels: 15 at a ratio of 1.25 is 18.75, so the side is 19.
    const int side = std::max(1, int(std::ceil(pointSize * ratio)));
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    const QStringList names = Style::themeNames(symbol);
    bool drawn = false;
    if (!names.isEmpty()) {
        // The desktop's theme, else the installed one (a theme icon is resolved
        // again when painted, so it is painted while its theme is the current one).
        const QString saved = QIcon::themeName();
        for (const QString &theme : {saved, QStringLiteral("breeze-dark"), QStringLiteral("breeze")}) {
            if (theme.isEmpty())
                continue;
            QIcon::setThemeName(theme);
            for (const QString &name : names) {
                const QIcon icon = QIcon::fromTheme(name);
                // An icon can be non-null and still have no sizes to paint; taking it would leave
                // the symbol blank and stop the search.
                if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
                    icon.paint(&p, QRect(0, 0, side, side));
                    drawn = true;
                    break;
                }
            }
            if (drawn)
                break;
        }
        // The theme name is global to the application, so it has to be put back whether or not an
        // icon was found.
        QIcon::setThemeName(saved);
    }
    if (drawn) {
        // Symbols are white on the player's dark bars, whatever the theme's colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(out.rect(), Qt::white);
    } else {
        drawSymbol(p, symbol, QRectF(0, 0, side, side));
    }
    p.end();
    // Set only after painting, since all the drawing above is in device pixels; set earlier, the
    // painter would scale the coordinates by the ratio.
    out.setDevicePixelRatio(ratio);
    cache.insert(key, out);
    return out;
}

IconButton::IconButton(const QString &symbol, const QString &help, int pointSize, QWidget *parent)
    : QAbstractButton(parent), symbol_(symbol), pointSize_(pointSize)
{
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(32, 32);
    setHelp(help);
}

void IconButton::setSymbol(const QString &symbol)
{
    if (symbol_ == symbol)
        return;
    symbol_ = symbol;
    update();
}

void IconButton::setHelp(const QString &help)
{
    setToolTip(help);
    setAccessibleName(help);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.35);
    if (isEnabled() && (hovered_ || isDown())) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, isDown() ? 60 : 34));
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
    const QPixmap pixmap = symbolPixmap(symbol_, pointSize_, devicePixelRatioF());
    // Back to logical units for centring: 19 device pixels at 1.25 are 15.2 wide, which puts the
    // left edge at 8.4 in a width of 32.
    const QSizeF size = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
    p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
}

void IconButton::enterEvent(QEnterEvent *)
{
    hovered_ = true;
    update();
}

void IconButton::leaveEvent(QEvent *)
{
    hovered_ = false;
    update();
}

JumpSlider::JumpSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(18);
}

// An unknown or non-finite duration counts as one second, so the range is never empty. A two-hour
// film gives a step of 0.001 and a range of 0 to 7,200,000; at 3,000,000 seconds the step grows to
// about 0.0014 so that the end still fits an int. Setting the value also moves a knob that is
// being held, so a caller that refreshes during a drag pulls it from the pointer.
void JumpSlider::setTimes(double position, double duration)
{
    const double length = std::isfinite(duration) ? std::max(duration, 1.0) : 1.0;
    constexpr double most = double(std::numeric_limits<int>::max() - 1);
    step_ = std::max(0.001, length / most);
    const double at = std::isfinite(position) ? std::clamp(position, 0.0, length) : 0.0;
    const auto units = [this](double seconds) {
        return int(std::clamp(std::llround(seconds / step_), 0ll, (long long)(most)));
    };
    // The range goes first because setValue limits its argument to the range in force; the other
    // way round, a longer film's position would be cut to the old length.
    setRange(0, units(length));
    setValue(units(at));
}

// The knob's centre travels from 6 to width - 6. In a width of 212 the span is 200, so a press at
// x = 106 gives 100, half the range. Positions beyond either end yield the minimum or maximum.
int JumpSlider::valueAt(const QPoint &pos) const
{
    const int knob = 12;
    const int span = std::max(1, width() - knob);
    return QStyle::sliderValueFromPosition(minimum(), maximum(), pos.x() - knob / 2, span);
}

void JumpSlider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !isEnabled()) {
        event->ignore();
        return;
    }
    event->accept();
    // Must precede the new position: QSlider emits sliderMoved only while the slider is down. A
    // press exactly on the current position emits no move, just pressed and later released.
    setSliderDown(true);
    setSliderPosition(valueAt(event->position().toPoint()));
}

void JumpSlider::mouseMoveEvent(QMouseEvent *event)
{
    // Moves without a held knob, such as plain hovering with mouse tracking on, are left to the
    // parent.
    if (!isSliderDown()) {
        event->ignore();
        return;
    }
    event->accept();
    setSliderPosition(valueAt(event->position().toPoint()));
}

void JumpSlider::mouseReleaseEvent(QMouseEvent *event)
{
    if (!isSliderDown() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    // The final position is stored before the release is signalled, so a sliderReleased handler
    // already reads where the pointer let go.
    setSliderPosition(valueAt(event->position().toPoint()));
    setSliderDown(false); // sliderReleased, once
}

void JumpSlider::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.4);
    const double knob = 12;
    const double y = height() / 2.0;
    const double left = knob / 2, right = width() - knob / 2;
    // Uses the slider position rather than the value, so the knob follows the pointer even with
    // tracking turned off. An empty range draws it at the left end instead of dividing by zero.
    const double span = maximum() > minimum() ? double(sliderPosition() - minimum()) / (maximum() - minimum()) : 0;
    const double x = left + (right - left) * std::clamp(span, 0.0, 1.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 70));
    p.drawRoundedRect(QRectF(left, y - 2, right - left, 4), 2, 2);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRoundedRect(QRectF(left, y - 2, x - left, 4), 2, 2);
    p.drawEllipse(QPointF(x, y), isSliderDown() ? 6.5 : 5.5, isSliderDown() ? 6.5 : 5.5);
}

void DarkCheckStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                   const QWidget *widget) const
{
    if (element != PE_IndicatorCheckBox) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // A partly checked box is filled like a checked one; below, it gets a dash in place of the
    // tick.
    const bool on = option->state & (State_On | State_NoChange);
    const bool enabled = option->state & State_Enabled;
    const double side = std::min(option->rect.width(), option->rect.height()) - 1.0;
    const QRectF box(option->rect.x() + 0.5, option->rect.center().y() - side / 2 + 0.5, side, side);
    QColor accent = option->palette.color(QPalette::Highlight);
    QColor frame(255, 255, 255, enabled ? 150 : 60);
    // The painter belongs to the caller, which goes on drawing with it, so its pen, brush and
    // hints are restored at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (on) {
        if (!enabled)
            accent.setAlphaF(0.4);
        painter->setPen(QPen(accent, 1));
        painter->setBrush(accent);
    } else {
        painter->setPen(QPen(frame, 1));
        painter->setBrush(QColor(255, 255, 255, (option->state & State_Sunken) ? 50 : 20));
    }
    painter->drawRoundedRect(box, 3, 3);
    if (option->state & State_On) {
        QPainterPath tick;
        tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
        tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
        tick.lineTo(box.left() + side * 0.78, box.top() + side * 0.30);
        painter->setPen(QPen(QColor(255, 255, 255, enabled ? 255 : 150), std::max(1.5, side * 0.13), Qt::SolidLine,
                             Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
    } else if (option->state & State_NoChange) {
        painter->setPen(QPen(Qt::white, std::max(1.5, side * 0.13), Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                          QPointF(box.right() - side * 0.25, box.center().y()));
    }
    painter->restore();
}

// Reaches only the check boxes that exist when it is called, at any depth; ones added later need
// another call.
void DarkCheckStyle::apply(QWidget *root)
{
    for (QCheckBox *box : root->findChildren<QCheckBox *>()) {
        auto *style = new DarkCheckStyle;
        // QWidget::setStyle does not take ownership, so the box is made the parent and the style
        // is deleted with it.
        style->setParent(box);
        box->setStyle(style);
    }
}
