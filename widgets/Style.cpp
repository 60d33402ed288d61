/*
 * Turns symbol names into icons and supplies the fonts and faded text colours that go with them. A
 * name is looked up in a table of theme names; the first one the icon theme has is used, and
 * otherwise an icon engine paints the picture itself. A second engine recolours either kind to
 * match row text. Finished icons stay in per-process caches, and fonts derive from the application
 * font, so `setUp()` has to run before the first symbol or font is requested.
 */
#include "widgets/Style.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {

// Theme names for each symbol, the freedesktop name first and then names the
// installed theme (breeze) uses for the same picture.
const QHash<QString, QStringList> &themeNames()
{
    // Built on the first call and shared afterwards. A symbol without an entry, such as "heart" or
    // "drive", yields an empty list and is therefore always painted.
    static const QHash<QString, QStringList> names{
        {"play.fill", {"media-playback-start"}},
        {"film", {"video-x-generic"}},
        {"film.stack", {"folder-videos"}},
        // Breeze's video-display is a 64-pixel colour picture only; its monitor is the
        // line symbol the other rows use.
        {"tv", {"monitor", "video-display"}},
        // No "heart.fill" here: the themes' emblem-favorite is a star; the heart is painted.
        {"clock", {"document-open-recent"}},
        {"house", {"go-home"}},
        // Breeze's network-workgroup and preferences-system are a filled box and a
        // colour picture at toolbar sizes; its plug and sliders are line symbols.
        {"network", {"network-connect", "network-workgroup"}},
        {"info.circle", {"help-about"}},
        {"speaker.wave.2", {"audio-volume-medium"}},
        {"arrow.clockwise", {"view-refresh"}},
        {"arrow.down.circle", {"folder-download"}},
        {"gearshape", {"configure", "preferences-system"}},
        {"keyboard", {"input-keyboard"}},
        {"plus", {"list-add"}},
        {"checkmark", {"object-select", "checkmark"}},
        {"checkmark.circle", {"emblem-default", "emblem-success"}},
        {"rectangle.stack", {"view-paged", "dialog-layers"}},
        {"folder", {"folder"}},
        {"folder.badge.plus", {"folder-new"}},
        {"ellipsis.circle", {"view-more", "overflow-menu", "view-more-symbolic"}},
        // Breeze's folder-remote is a globe; its cloud is folder-cloud (cloudstatus at
        // small sizes only).
        {"icloud", {"folder-cloud", "cloudstatus"}},
        // Breeze's insert-link is a chain with a plus that falls apart at 22 pixels;
        // its link is the same chain whole.
        {"link", {"link", "insert-link"}},
        {"chevron.right", {"go-next"}},
        {"chevron.left", {"go-previous"}},
        {"arrow.up.arrow.down", {"view-sort-ascending"}},
        {"person.crop.circle", {"avatar-default", "user-identity"}},
        {"exclamationmark.circle", {"dialog-warning"}},
        {"xmark.circle.fill", {"window-close"}},
        {"play.circle", {"media-playback-start"}},
        {"folder.fill", {"folder", "folder-blue"}},
        {"doc", {"text-x-generic"}},
        {"trash", {"user-trash", "edit-delete"}},
        {"chevron.backward", {"go-previous"}},
        {"checkmark.circle.fill", {"emblem-default", "emblem-success"}},
        // The player's bars.
        {"pause.fill", {"media-playback-pause"}},
        {"forward.end.fill", {"media-skip-forward"}},
        {"speaker.slash.fill", {"audio-volume-muted"}},
        {"speaker.wave.2.fill", {"audio-volume-high"}},
        {"arrow.up.left.and.arrow.down.right", {"view-fullscreen"}},
        {"arrow.down.right.and.arrow.up.left", {"view-restore"}},
    };
    return names;
}

// The first of a symbol's theme names the theme has, or "".
QString themeName(const QString &symbol)
{
    // List order is the preference: for "tv", "video-display" is tried only when the theme lacks
    // "monitor".
    for (const QString &name : themeNames().value(symbol))
        if (QIcon::hasThemeIcon(name))
            return name;
    return {};
}

// A painted symbol, drawn in the palette's text colour at any size.
class PaintedIcon final : public QIconEngine {
public:
    explicit PaintedIcon(QString name) : name_(std::move(name)) {}
    // QIcon calls this when a shared icon has to detach; the name is the engine's whole state, so
    // copying it is enough.
    QIconEngine *clone() const override { return new PaintedIcon(name_); }
    void paint(QPainter *p, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The palette is read at every paint rather than stored, so an icon kept in the cache
        // still follows a later change of colours.
        QColor ink = QApplication::palette().color(mode == QIcon::Selected ? QPalette::HighlightedText
                                                                           : QPalette::WindowText);
        if (mode == QIcon::Disabled)
            ink.setAlphaF(0.35);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // An 8 % margin on each side, then the largest centred square inside it, keeps shapes
        // undistorted in an oblong rectangle. For 100 x 50 at the origin, `r` is 84 x 42, so `s`
        // is 42 and `sq` starts at (29, 4). All shapes below are fractions of `s`.
        const QRectF r = QRectF(rect).adjusted(rect.width() * 0.08, rect.height() * 0.08, -rect.width() * 0.08,
                                               -rect.height() * 0.08);
        const double s = std::min(r.width(), r.height());
        const QRectF sq(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
        p->setPen(Qt::NoPen);
        p->setBrush(ink);
        if (name_ == "heart" || name_ == "heart.fill") {
            QPainterPath heart;
            const double x = sq.x(), y = sq.y();
            // Starts at the bottom tip, curves up the left side to the notch at 0.28 of the
            // height, then returns down the mirrored right side.
            heart.moveTo(x + s * 0.5, y + s * 0.9);
            heart.cubicTo(x - s * 0.1, y + s * 0.45, x + s * 0.15, y - s * 0.05, x + s * 0.5, y + s * 0.28);
            heart.cubicTo(x + s * 0.85, y - s * 0.05, x + s * 1.1, y + s * 0.45, x + s * 0.5, y + s * 0.9);
            if (name_ == "heart") {
                p->setBrush(Qt::NoBrush);
                // The outline scales with the icon but never gets thinner than one unit: `s` = 20
                // gives 1.8, while `s` = 10 would give 0.9 and is raised to 1.
                p->setPen(QPen(ink, std::max(1.0, s * 0.09)));
            }
            p->drawPath(heart);
        } else if (name_ == "play.fill" || name_ == "play.circle.fill" || name_ == "play.circle") {
            const bool circle = name_ != "play.fill";
            if (circle) {
                if (name_ == "play.circle") {
                    p->setBrush(Qt::NoBrush);
                    p->setPen(QPen(ink, std::max(1.0, s * 0.08)));
                }
                p->drawEllipse(sq.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
            }
            QPainterPath tri;
            // Inside a circle the triangle shrinks to 55 % so that it stays clear of the rim.
            const double k = circle ? 0.55 : 1.0;
            const QPointF c = sq.center();
            // The tip reaches 0.42 to the right but the back edge only 0.3 to the left, which
            // balances the triangle's heavier left side.
            tri.moveTo(c.x() - s * 0.3 * k, c.y() - s * 0.4 * k);
            tri.lineTo(c.x() + s * 0.42 * k, c.y());
            tri.lineTo(c.x() - s * 0.3 * k, c.y() + s * 0.4 * k);
            tri.closeSubpath();
            if (circle && name_ == "play.circle.fill") {
                // The triangle is cut out of the filled disc instead of being drawn on it, since
                // both would have the same ink. Only the brush's alpha counts in this mode, so
                // black merely means fully opaque; the `restore()` at the end brings the normal
                // mode back.
                p->setCompositionMode(QPainter::CompositionMode_DestinationOut);
                p->setBrush(Qt::black);
            } else {
                // For "play.circle" the outline pen is still set from the ellipse and would
                // thicken the triangle.
                p->setPen(Qt::NoPen);
                p->setBrush(ink);
            }
            p->drawPath(tri);
        } else if (name_ == "checkmark" || name_ == "checkmark.circle") {
            p->setBrush(Qt::NoBrush);
            p->setPen(QPen(ink, std::max(1.5, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            if (name_ == "checkmark.circle")
                p->drawEllipse(sq.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
            // The same tick serves both names, at 60 % size when it has to fit inside the circle.
            const double k = name_ == "checkmark" ? 1.0 : 0.6;
            const QPointF c = sq.center();
            QPainterPath tick;
            tick.moveTo(c.x() - s * 0.35 * k, c.y());
            tick.lineTo(c.x() - s * 0.1 * k, c.y() + s * 0.28 * k);
            tick.lineTo(c.x() + s * 0.38 * k, c.y() - s * 0.3 * k);
            p->drawPath(tick);
        } else if (name_ == "drive") {
            // The badge of a cloud film: a small cloud.
            QPainterPath cloud;
            cloud.addEllipse(QRectF(sq.x() + s * 0.1, sq.y() + s * 0.4, s * 0.4, s * 0.4));
            cloud.addEllipse(QRectF(sq.x() + s * 0.3, sq.y() + s * 0.2, s * 0.45, s * 0.45));
            cloud.addEllipse(QRectF(sq.x() + s * 0.55, sq.y() + s * 0.4, s * 0.35, s * 0.35));
            // Fills the space between the circles down to 0.8 of the square, level with the lowest
            // point of the left circle, to give the cloud a flat base.
            cloud.addRect(QRectF(sq.x() + s * 0.3, sq.y() + s * 0.55, s * 0.45, s * 0.25));
            p->drawPath(cloud.simplified());
        } else {
            // Anything else: a rounded frame, so a missing symbol is still visible.
            p->setBrush(Qt::NoBrush);
            p->setPen(QPen(ink, std::max(1.0, s * 0.08)));
            p->drawRoundedRect(sq.adjusted(s * 0.1, s * 0.2, -s * 0.1, -s * 0.2), s * 0.1, s * 0.1);
        }
        p->restore();
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pm(size);
        // A new pixmap's contents are undefined, so it has to be cleared before a shape with
        // transparent surroundings is painted.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(), size), mode, state);
        return pm;
    }

private:
    QString name_;
};

// Another icon's shape (its alpha) filled with the colour a row's text has in
// each mode.
class InkedIcon final : public QIconEngine {
public:
    explicit InkedIcon(QIcon source) : source_(std::move(source)) {}
    QIconEngine *clone() const override { return new InkedIcon(source_); }
    void paint(QPainter *p, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The pixmap is made in device pixels and then tagged with the ratio, so it stays sharp
        // and still covers the logical rectangle: 16 x 16 at ratio 2 gives 32 x 32 pixels drawn
        // over 16 x 16.
        const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = pixmap(rect.size() * dpr, mode, state);
        pm.setDevicePixelRatio(dpr);
        p->drawPixmap(rect.topLeft(), pm);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // Asks for the Normal picture whatever the mode, because the mode's effect is applied
        // below; a source already faded for Disabled would fade twice.
        QPixmap shape = source_.pixmap(size, QIcon::Normal, state);
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        // Drawing into the full rectangle scales the shape when the source returns a pixmap of
        // another size.
        p.drawPixmap(QRect(QPoint(), size), shape);
        // From here on, painting keeps the new colour but multiplies its alpha by what is already
        // there. A half-transparent edge pixel filled with disabled ink (0.35) ends at about
        // 0.175, and empty pixels stay empty.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor ink = QApplication::palette().color(mode == QIcon::Selected ? QPalette::HighlightedText
                                                                           : QPalette::WindowText);
        if (mode == QIcon::Disabled)
            ink.setAlphaF(0.35);
        p.fillRect(pm.rect(), ink);
        return pm;
    }
    // Reports the requested size as it is, since `pixmap()` above fills any size, even one the
    // source has no picture for.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

private:
    QIcon source_;
};

} // namespace

QFont Style::font(int pixels, QFont::Weight weight)
{
    // Starts from the current application font, so the family chosen in `setUp()` carries over;
    // only size and weight are replaced. A font made earlier keeps the old family.
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QFont Style::font(Text style)
{
    switch (style) {
    case Text::largeTitle: return font(26);
    case Text::title: return font(22);
    case Text::title2: return font(17);
    case Text::title3: return font(15);
    case Text::headline: return font(13, QFont::DemiBold);
    case Text::body: return font(13);
    case Text::callout: return font(12);
    case Text::caption: return font(10);
    }
    // Reached only by a value outside the enumerators, which then looks like body text.
    return font(13);
}

QColor Style::secondary(const QPalette &palette)
{
    QColor c = palette.color(QPalette::WindowText);
    // Sets the alpha outright instead of scaling it, so a text colour that was already translucent
    // also ends at 0.55.
    c.setAlphaF(0.55);
    return c;
}

QColor Style::tertiary(const QPalette &palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.30);
    return c;
}

void Style::makeSecondary(QWidget *widget)
{
    // Each colour group from its own text colour, so a disabled label fades from
    // the disabled ink, not the active one.
    QPalette pal = widget->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QColor c = pal.color(group, QPalette::WindowText);
        c.setAlphaF(0.55);
        pal.setColor(group, QPalette::WindowText, c);
        // Both roles get the colour because some widgets draw their text with WindowText and
        // others with Text. The source is always WindowText and the alpha is absolute, so a second
        // call on the same widget changes nothing.
        pal.setColor(group, QPalette::Text, c);
    }
    widget->setPalette(pal);
}

bool Style::themed(const QString &name) { return !themeName(name).isEmpty(); }

// The leading `::` reaches the table function above; without it the name would resolve to this
// function.
QStringList Style::themeNames(const QString &symbol) { return ::themeNames().value(symbol); }

QIcon Style::symbol(const QString &name)
{
    static QHash<QString, QIcon> made;
    const auto found = made.constFind(name);
    if (found != made.cend())
        return *found;
    QIcon icon;
    if (const QString theme = themeName(name); !theme.isEmpty())
        icon = QIcon::fromTheme(theme);
    else
        icon = QIcon(new PaintedIcon(name));
    made.insert(name, icon);
    return icon;
}

QIcon Style::inked(const QString &name)
{
    // Kept apart from the cache in `symbol()`, as the same name maps to a different icon here.
    // Only the icon is cached, not its colour, which the engine looks up whenever it renders.
    static QHash<QString, QIcon> made;
    const auto found = made.constFind(name);
    if (found != made.cend())
        return *found;
    const QIcon icon(new InkedIcon(symbol(name)));
    made.insert(name, icon);
    return icon;
}

#include <QFontDatabase>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>

void Style::setUp()
{
    // Platform plugins without a desktop theme (offscreen, a bare Wayland) give no
    // search paths: the XDG data folders' icons are where the themes live.
    QStringList paths = QIcon::themeSearchPaths();
    // Folders are appended after the platform's own, so those keep priority, and the check avoids
    // duplicates when this runs again.
    for (const QString &dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(dir))
            paths.append(dir);
    QIcon::setThemeSearchPaths(paths);
    const QString theme = QIcon::themeName();
    // "hicolor" is only the base theme that others fall back to, so it is treated like having no
    // theme.
    if (theme.isEmpty() || theme == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("breeze"));
    QIcon::setFallbackThemeName(QStringLiteral("breeze"));

    static bool translated = false;
    if (!translated) {
        // Marked before loading, so a failed load is not retried and a second call never installs
        // the translator twice.
        translated = true;
        // Installing does not transfer ownership; the application object as parent keeps the
        // translator alive as long as it is needed. One that failed to load is deleted at once.
        auto *qt = new QTranslator(qApp);
        if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qt);
        else
            delete qt;
    }

    const QStringList families = QFontDatabase::families();
    // The first installed family in this order wins: with "Noto Sans SC" and "WenQuanYi Micro Hei"
    // present, the former is taken. If none is installed, the application font keeps its own
    // family and size.
    for (const char *family : {"Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "WenQuanYi Micro Hei"}) {
        if (families.contains(QString::fromLatin1(family))) {
            QFont f = QApplication::font();
            f.setFamilies({QString::fromLatin1(family)});
            // The same 13 pixels as `Text::body`, so widgets that never ask for a style match body
            // text.
            f.setPixelSize(13);
            QApplication::setFont(f);
            break;
        }
    }
}
