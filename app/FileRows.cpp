/*
 * Shows a drive listing as painted rows and turns clicks, keys and accessible actions on the
 * controls drawn in them into drive actions. The model keeps the entries and derives what a video
 * row needs from the library when it is first asked. One static layout gives the rectangles for
 * painting, hit testing and accessibility, so the three agree on where a control is. Pressing a
 * control, by whatever means, ends in activate(), which checks that the row still offers it.
 * Keyboard focus and accessible items remember an entry's fid, not its row number, so they follow
 * the entry through a new listing.
 */
#include "app/FileRows.h"

#include "app/Art.h"
#include "widgets/AccessibleChildren.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/AppData.h"
#include "library/Library.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionButton>
#include <QToolTip>

namespace {

// The layout measures the import and play texts, paint() draws them and controlName() reads them
// out. One shared string keeps a button's width in step with its text.
const QString importText = QStringLiteral("导入影片");
const QString playText = QStringLiteral("播放");
const QString otherHelp = QStringLiteral("此文件无法作为视频导入");
const QString checkName = QStringLiteral("选择");
const QString folderMenuName = QStringLiteral("文件夹操作");
const QString videoMenuName = QStringLiteral("更多操作");

// 24 pixels of padding, and 20 more for the 14-pixel icon of drawButton() with its gap: a text 30
// pixels wide gives 54 without an icon and 74 with one.
int buttonWidth(const QFontMetrics &fm, const QString &text, bool icon)
{
    return fm.horizontalAdvance(text) + 24 + (icon ? 20 : 0);
}

} // namespace

// ---- model

FileRowModel::FileRowModel(QDrive &drive, Library &library, QObject *parent)
    : QAbstractListModel(parent), q_(drive), lib_(library)
{
    // A film imported or matched changes what the rows say: derive again when painted.
    connect(&lib_, &Library::dbChanged, this, [this] {
        // Forgotten before the signal goes out, so that whoever answers dataChanged by reading a
        // row gets new facts and not the old ones.
        forget();
        if (!rows_.isEmpty())
            emit dataChanged(index(0), index(int(rows_.size()) - 1));
    });
    // The art jobs are shared, so this signal can carry keys the model never asked for;
    // posterReady() ignores those.
    connect(&ArtJobs::shared(), &ArtJobs::ready, this, &FileRowModel::posterReady);
}

// The shared jobs are not the model's own, so the requests still open have to be given back before
// it goes.
FileRowModel::~FileRowModel() { releasePosters(); }

// Every key in posterKeys_ stands for a want() that has had no release() yet. This pairs them all
// off, and the table must be emptied with it or a key would be released twice.
void FileRowModel::releasePosters()
{
    for (auto it = posterKeys_.cbegin(); it != posterKeys_.cend(); ++it)
        ArtJobs::shared().release(it.key());
    posterKeys_.clear();
}

// Facts and open requests go together: a picture key is built from the poster in the facts, so a
// request made from old facts may be for the wrong picture.
void FileRowModel::forget()
{
    facts_.clear();
    releasePosters();
}

// With newListing false the facts and open poster requests stay. They are kept by fid, so entries
// that are still there are not derived again, even at another row number. The selection is left
// alone in both cases.
void FileRowModel::setRows(const QVector<QItem> &rows, bool newListing)
{
    // A full reset, which also makes the view's accessible list forget its items (see the
    // modelReset connection in FileRowList).
    beginResetModel();
    if (newListing)
        forget();
    rows_ = rows;
    byFid_.clear();
    byFid_.reserve(rows_.size());
    kinds_.resize(rows_.size());
    videoCount_ = 0;
    // kinds_ runs parallel to rows_ and must be filled in the same pass. Should a fid occur twice,
    // byFid_ points to the later row.
    for (int i = 0; i < rows_.size(); ++i) {
        byFid_.insert(rows_[i].fid, i);
        kinds_[i] = kindOf(rows_[i]);
        videoCount_ += kinds_[i] == Kind::video;
    }
    endResetModel();
}

// Repaints no more rows than needed. Going from {a, b} to {b, c}, the union {a, b, c} less the
// common {b} leaves a and c, the two rows whose tick changed.
void FileRowModel::setSelection(const QSet<QString> &selection)
{
    if (selection == selection_)
        return;
    // Must be worked out before selection_ is overwritten. offersImport() depends on whether
    // anything is selected at all, so the first tick and the last untick change every video row.
    const bool emptinessChanged = selection.isEmpty() != selection_.isEmpty();
    QSet<QString> changed = selection;
    changed.unite(selection_);
    changed.subtract(selection & selection_);
    // Stored before the check for rows, so a selection set on an empty model still shows once rows
    // arrive.
    selection_ = selection;
    if (rows_.isEmpty())
        return;
    if (emptinessChanged) {
        // The import buttons of every row come or go.
        emit dataChanged(index(0), index(int(rows_.size()) - 1));
        return;
    }
    // A selected fid may belong to an entry outside this listing; it has no row here and is passed
    // over.
    for (const QString &fid : std::as_const(changed))
        if (const int r = byFid_.value(fid, -1); r >= 0)
            emit dataChanged(index(r), index(r));
}

// A list has no children below its rows, so any valid parent has none.
int FileRowModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// Asking a video for its accessible description derives its facts. The tool tip escapes the file
// name because Qt would otherwise read a name such as "<b>x</b>" as rich text.
QVariant FileRowModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const QItem &it = rows_[index.row()];
    const Kind k = kinds_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return it.file_name;
    case Qt::AccessibleDescriptionRole:
        return k == Kind::video ? facts(index.row()).detail : it.dir ? QString() : it.readableSize();
    case Qt::ToolTipRole: return k == Kind::other ? otherHelp : it.file_name.toHtmlEscaped();
    case Qt::UserRole: return it.fid;
    default: return {};
    }
}

// The folder test comes first, so a folder stays a folder whatever its name makes video() say.
FileRowModel::Kind FileRowModel::kindOf(const QItem &item)
{
    if (item.dir)
        return Kind::folder;
    return item.video() ? Kind::video : Kind::other;
}

// Derives once per fid and then answers from facts_ until forget() clears it. It is const because
// painting calls it, so the cache changes behind a const interface.
const FileRowModel::Facts &FileRowModel::facts(int row) const
{
    const QItem &it = rows_[row];
    // operator[] puts in an empty entry for a new fid; the derived flag tells that entry from a
    // filled one.
    Facts &f = facts_[it.fid];
    if (f.derived)
        return f;
    // Counts real derivations, not calls: a second call for the same fid returned above.
    ++derivations_;
    f.derived = true;
    f.film = q_.film(it);
    f.inLibrary = lib_.index(f.film.url).has_value();
    const CollectionData &db = lib_.db();
    // There may be no match table at all, and then the film simply has no poster.
    if (db.matches) {
        const auto m = db.matches->constFind(f.film.catalogKey());
        if (m != db.matches->cend())
            f.poster = *m;
    }
    f.detail = it.readableSize();
    if (f.inLibrary)
        f.detail += QStringLiteral(" · 已在片库");
    return f;
}

// The layout, paint() and controls() all depend on this answer, so the button is drawn, clickable
// and reachable by keyboard under the same conditions. It goes away while anything is selected,
// and once the film is in the library.
bool FileRowModel::offersImport(int row) const
{
    return kind(row) == Kind::video && selection_.isEmpty() && !facts(row).inLibrary;
}

// Returns the picture if it is at hand, else asks for it once and returns nothing. The caller
// draws a symbol meanwhile, and posterReady() repaints the row, which leads back here. The size is
// in device pixels.
std::optional<QImage> FileRowModel::poster(int row, QSize pixels) const
{
    const Facts &f = facts(row);
    if (!f.poster)
        return std::nullopt;
    // Only the catalog poster of the match: the request's film is a name-only
    // stand-in, so the pipeline finds no cover, poster file or frame of its own.
    const QString art = f.poster->art().path();
    // The key holds everything that decides the picture, so a new poster, art revision or size
    // misses the cache instead of showing the old image. A 38 by 54 poster at a pixel ratio of 2
    // ends in "76x108".
    const QString pictureKey = QStringLiteral("drive-row|") + f.poster->id + QLatin1Char('|') + art + QLatin1Char('|') +
                        QString::number(lib_.artRevision()) + QLatin1Char('|') + QString::number(pixels.width()) +
                        QLatin1Char('x') + QString::number(pixels.height());
    // A null image in the cache means there is no picture to show. It counts as an answer, so the
    // row keeps its symbol and does not ask again on every paint.
    QImage cached;
    if (ArtCache::shared().find(pictureKey, &cached))
        return cached.isNull() ? std::nullopt : std::optional<QImage>(cached);
    // Already asked for and not yet answered; painting again must not add a second want() for one
    // release().
    if (posterKeys_.contains(pictureKey))
        return std::nullopt;
    Film standIn;
    standIn.url = *Url::parse(QStringLiteral("tarv-drive-poster:") + key(f.poster->id));
    // The last value grows with the picture width: 5 at 38 pixels, 10 at 76.
    ArtRequest request{standIn, f.poster, false, pixels, 5.0 * pixels.width() / 38.0};
    // Entered before want(), so that a ready signal sent while it runs would find the key.
    posterKeys_.insert(pictureKey, rows_[row].fid);
    // The picture came at once, so there is nothing to wait for: the request is given back here,
    // because posterReady() will not find the key any more.
    if (auto now = ArtJobs::shared().want(pictureKey, request, FrameSources{})) {
        ArtJobs::shared().release(pictureKey);
        posterKeys_.remove(pictureKey);
        return now->isNull() ? std::nullopt : now;
    }
    return std::nullopt;
}

// The signal brings only the key. The row is repainted, and poster() then looks for the picture in
// the cache.
void FileRowModel::posterReady(const QString &key)
{
    const auto it = posterKeys_.find(key);
    if (it == posterKeys_.end())
        return;
    // Copied, because erasing the entry ends the iterator's use. The entry may have left the
    // listing since the request; then no row is repainted.
    const QString fid = *it;
    posterKeys_.erase(it);
    ArtJobs::shared().release(key);
    if (const int r = byFid_.value(fid, -1); r >= 0)
        emit dataChanged(index(r), index(r));
}

// ---- delegate

FileRowLayout FileRowDelegate::layout(const FileRowModel &model, int row, const QRect &r, const QFont &font)
{
    // Fixed pieces are placed from both edges and the name gets what is left between them.
    // Rectangles a kind does not use stay empty; paint() and hitAt() tell from this that there is
    // no import button.
    FileRowLayout l;
    const QFontMetrics fm(font);
    const int cy = r.center().y();
    const int menuSide = 22;
    // QRect::right() is the last pixel inside, hence the "+ 1" for boxes that end at this edge. In
    // a row from 0 to 399 it is 391, and the 22-pixel menu button covers 370 to 391.
    const int right = r.right() - 8;
    switch (model.kind(row)) {
    case FileRowModel::Kind::folder: {
        l.menu = QRect(right - menuSide + 1, cy - menuSide / 2, menuSide, menuSide);
        // Ends 8 pixels short of the menu button: with the menu at 370 it covers 0 to 361, and a
        // press in the gap hits neither.
        l.main = QRect(r.left(), r.top(), l.menu.left() - 8 - r.left(), r.height());
        l.picture = QRect(r.left() + 8, cy - 13, 38, 26);
        // 24 pixels at the right are kept free of the name for the chevron, which paint() draws
        // from 20 pixels before the end of main.
        l.name = QRect(l.picture.right() + 13, r.top(), l.main.right() - 24 - (l.picture.right() + 13), r.height());
        break;
    }
    case FileRowModel::Kind::video: {
        l.check = QRect(r.left() + 8, cy - 9, 18, 18);
        // The shape depends on the film having a matched poster, not on the picture being loaded,
        // so nothing moves when it arrives. Laying out a video row thus derives its facts.
        const bool poster = model.facts(row).poster.has_value();
        l.picture = poster ? QRect(l.check.right() + 13, cy - 27, 38, 54) : QRect(l.check.right() + 13, cy - 23, 38, 46);
        l.menu = QRect(right - menuSide + 1, cy - menuSide / 2, menuSide, menuSide);
        const int h = fm.height() + 10;
        const int playW = buttonWidth(fm, playText, true);
        // The buttons are placed from right to left, each against the left edge of the one before,
        // 12 pixels apart.
        l.play = QRect(l.menu.left() - 12 - playW, cy - h / 2, playW, h);
        int textRight = l.play.left() - 12;
        // Without an import button its space goes to the two text lines.
        if (model.offersImport(row)) {
            const int importW = buttonWidth(fm, importText, false);
            l.import = QRect(l.play.left() - 12 - importW, cy - h / 2, importW, h);
            textRight = l.import.left() - 12;
        }
        const int x = l.picture.right() + 13;
        const int lineH = fm.height();
        // The name ends 2 pixels above the middle and the detail starts 2 below it. In a very
        // narrow row the width stops at 0 rather than going negative.
        l.name = QRect(x, cy - lineH - 2, std::max(0, textRight - x), lineH);
        l.detail = QRect(x, cy + 2, std::max(0, textRight - x), lineH);
        break;
    }
    case FileRowModel::Kind::other: {
        l.picture = QRect(r.left() + 8, cy - 12, 38, 24);
        // Measured per row, so the name may run up to 12 pixels before the size, however short
        // that is.
        const int sizeW = fm.horizontalAdvance(model.item(row).readableSize()) + 4;
        l.size = QRect(right - sizeW + 1, r.top(), sizeW, r.height());
        l.name = QRect(l.picture.right() + 13, r.top(), std::max(0, l.size.left() - 12 - (l.picture.right() + 13)),
                       r.height());
        break;
    }
    }
    return l;
}

// The height depends on the kind alone, so no facts are derived to size a row. The cast needs the
// view to sit directly on a FileRowModel, with no proxy between them.
QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    const auto *m = static_cast<const FileRowModel *>(index.model());
    switch (m->kind(index.row())) {
    case FileRowModel::Kind::folder: return {200, folderHeight};
    case FileRowModel::Kind::video: return {200, videoHeight};
    case FileRowModel::Kind::other: return {200, otherHeight};
    }
    return {200, otherHeight};
}

namespace {

// Lets the application style draw a push button where there is no widget.
void drawButton(QPainter *p, const QStyleOptionViewItem &option, const QRect &rect, const QString &text,
                const QIcon &icon, bool focused)
{
    QStyleOptionButton b;
    // initFrom() copies the list's own state, focus included, so the state is set anew below.
    // Otherwise every button would look focused while the list is.
    b.initFrom(option.widget);
    b.rect = rect;
    b.text = text;
    b.icon = icon;
    b.iconSize = QSize(14, 14);
    b.state = (option.state & QStyle::State_Enabled) ? (QStyle::State_Enabled | QStyle::State_Raised) : QStyle::State_Raised;
    // Styles may hide the focus mark unless the focus came by keyboard; the second flag asks for
    // it in any case.
    if (focused)
        b.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    else
        b.state &= ~QStyle::State_HasFocus;
    QApplication::style()->drawControl(QStyle::CE_PushButton, &b, p, option.widget);
}

// For controls that are not push buttons. The caller chooses how far the frame stands off the
// control.
void drawFocus(QPainter *p, const QStyleOptionViewItem &option, const QRect &rect)
{
    QStyleOptionFocusRect f;
    f.initFrom(option.widget);
    f.rect = rect;
    f.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    f.backgroundColor = option.palette.color(QPalette::Base);
    QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, p, option.widget);
}

void drawSymbol(QPainter *p, const QString &name, const QRect &rect, bool enabled, int side)
{
    const QIcon icon = Style::symbol(name);
    // The "+ 1" makes up for QRect::center() rounding down on even sizes: for pixels 370 to 391
    // the centre is 380, and an 18-pixel box covers 372 to 389, 2 pixels from either side.
    const QRect box(rect.center().x() - side / 2 + 1, rect.center().y() - side / 2 + 1, side, side);
    icon.paint(p, box, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

} // namespace

// Takes all its rectangles from layout(), with the option's rectangle and font, so it must not
// shift a control on its own or clicks would miss it.
void FileRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *m = static_cast<const FileRowModel *>(index.model());
    const int row = index.row();
    const QItem &item = m->item(row);
    const bool enabled = option.state & QStyle::State_Enabled;
    const FileRowLayout l = layout(*m, row, option.rect, option.font);
    // The control that has the keyboard shows it.
    const auto *list = qobject_cast<const FileRowList *>(option.widget);
    // At most one row gets a control here; every other row, and all of them while the list lacks
    // the focus, gets none.
    const FileRowList::Hit focus = list && list->hasFocus() && list->focusRow() == row ? list->focusControl()
                                                                                      : FileRowList::Hit::none;
    const QPalette &pal = option.palette;
    const QColor ink = pal.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    QColor secondary = ink;
    // Scaled from the ink's own alpha, so the fainter texts fade further when the palette's
    // disabled colour is already translucent.
    secondary.setAlphaF(ink.alphaF() * 0.55);
    QColor tertiary = ink;
    tertiary.setAlphaF(ink.alphaF() * 0.30);
    // Pen, font, opacity and render hint are changed below; without the matching restore() they
    // would carry over into the next row.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(option.font);
    // Names are drawn as plain text, shortened in the middle.
    auto name = [&](const QRect &rect, const QColor &colour) {
        p->setPen(colour);
        p->setFont(option.font);
        p->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    fm.elidedText(item.file_name, Qt::ElideMiddle, rect.width()));
    };
    switch (m->kind(row)) {
    case FileRowModel::Kind::folder: {
        // The folder symbol in the accent colour (greyed while the list is disabled).
        const double dpr = p->device()->devicePixelRatioF();
        // The smaller side in device pixels, rounded: 26 at a pixel ratio of 2 gives 52.
        const int side = int(std::min(l.picture.width(), l.picture.height()) * dpr + 0.5);
        QPixmap glyph = Style::symbol(QStringLiteral("folder.fill")).pixmap(side, side);
        {
            // SourceIn keeps the glyph's transparency and replaces its colour. The inner scope
            // ends this painter before the pixmap is changed and drawn.
            QPainter tint(&glyph);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QColor accent = pal.color(QPalette::Highlight);
            if (!enabled)
                accent.setAlphaF(0.35);
            tint.fillRect(glyph.rect(), accent);
        }
        // Set after tinting, so the fill above covers the pixmap in its own pixels. A 52-pixel
        // glyph at a ratio of 2 is then drawn 26 wide.
        glyph.setDevicePixelRatio(dpr);
        const QSizeF drawn = QSizeF(glyph.size()) / dpr;
        p->drawPixmap(QPointF(l.picture.center().x() - drawn.width() / 2 + 1, l.picture.center().y() - drawn.height() / 2 + 1),
                      glyph);
        name(l.name, ink);
        drawSymbol(p, QStringLiteral("chevron.right"), QRect(l.main.right() - 20, l.main.top(), 14, l.main.height()),
                   enabled, 10);
        drawSymbol(p, QStringLiteral("ellipsis.circle"), l.menu, enabled, 18);
        // The frame round main goes inwards, as main reaches the row's edges; the one round the
        // menu button has room to go outwards.
        if (focus == FileRowList::Hit::main)
            drawFocus(p, option, l.main.adjusted(2, 2, -2, -2));
        else if (focus == FileRowList::Hit::menu)
            drawFocus(p, option, l.menu.adjusted(-2, -2, 2, 2));
        break;
    }
    case FileRowModel::Kind::video: {
        QStyleOptionButton check;
        check.initFrom(option.widget);
        check.rect = l.check;
        // Assigned, not added to, so the list's own focus and hover flags do not show up on the
        // check box.
        check.state = (enabled ? QStyle::State_Enabled : QStyle::State_None) |
                      (m->ticked(row) ? QStyle::State_On : QStyle::State_Off);
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, p, option.widget);
        const double dpr = p->device()->devicePixelRatioF();
        // Rounded to the nearest device pixel: 38 by 54 at a ratio of 1.25 is 47.5 by 67.5 and
        // becomes 48 by 68.
        const QSize pixels(int(l.picture.width() * dpr + 0.5), int(l.picture.height() * dpr + 0.5));
        // The first paint of a row may only start the request; the film symbol stands in until the
        // row is repainted.
        if (auto poster = m->poster(row, pixels)) {
            p->drawImage(QRectF(l.picture), *poster);
        } else {
            const QIcon::Mode mode = QIcon::Disabled; // secondary: the symbol greyed
            Style::symbol(QStringLiteral("film")).paint(p, l.picture.adjusted(5, 9, -5, -9), Qt::AlignCenter, mode);
        }
        name(l.name, ink);
        p->setPen(secondary);
        p->setFont(Style::font(Style::Text::caption));
        p->drawText(l.detail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m->facts(row).detail);
        // Back to the font the layout measured the button texts with.
        p->setFont(option.font);
        if (!l.import.isEmpty())
            drawButton(p, option, l.import, importText, {}, focus == FileRowList::Hit::import);
        drawButton(p, option, l.play, playText, Style::symbol(QStringLiteral("play.fill")),
                   focus == FileRowList::Hit::play);
        drawSymbol(p, QStringLiteral("ellipsis.circle"), l.menu, enabled, 18);
        if (focus == FileRowList::Hit::check)
            drawFocus(p, option, l.check.adjusted(-3, -3, 3, 3));
        else if (focus == FileRowList::Hit::menu)
            drawFocus(p, option, l.menu.adjusted(-2, -2, 2, 2));
        break;
    }
    // Everything is drawn faint and no focus is looked at, because controls() gives such a row
    // nothing to focus.
    case FileRowModel::Kind::other: {
        Style::symbol(QStringLiteral("doc")).paint(p, l.picture, Qt::AlignCenter, QIcon::Disabled);
        name(l.name, secondary);
        p->setPen(secondary);
        p->setFont(Style::font(Style::Text::caption));
        p->drawText(l.size, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, item.readableSize());
        break;
    }
    }
    // A hairline between rows, as an inset list draws it.
    p->setPen(tertiary);
    // Multiplies with the pen's own alpha: for opaque ink 0.30 times 0.4 leaves about 0.12.
    p->setOpacity(0.4);
    p->drawLine(option.rect.left() + 8, option.rect.bottom(), option.rect.right() - 8, option.rect.bottom());
    p->restore();
}

// ---- accessibility: the list, one child per row, one grandchild per control

namespace {

using Hit = FileRowList::Hit;

class RowsAccessible;

// A row or one of its controls. Both are found by the entry's fid, so an
// interface a screen reader holds stays right (or turns invalid) when the
// listing changes.
class RowPart : public AccessibleItem<FileRowList> {
public:
    RowPart(FileRowList *list, QString fid) : AccessibleItem(list), fid_(std::move(fid)) {}
    FileRowList *list() const { return owner(); }
    // Looked up afresh on each call. A screen reader can keep a part longer than the list or the
    // entry lives, and both cases give -1.
    int row() const { return list() ? list()->rows().row(fid_) : -1; }
    const QString &fid() const { return fid_; }

protected:
    // What a row and its controls show alike, and the row (-1 when the part is
    // gone: the state then says only that).
    QAccessible::State partState(int &r) const
    {
        QAccessible::State s;
        // isValid() is virtual, so a control also counts as gone when its row remains but no
        // longer offers it. Callers have to stop when r comes back negative.
        r = isValid() ? row() : -1;
        if (r < 0) {
            s.invalid = true;
            return s;
        }
        s.disabled = !list()->isEnabled();
        s.offscreen = !list()->viewport()->rect().intersects(list()->visualRect(list()->rows().index(r)));
        return s;
    }
    // A rectangle of the list's viewport, on screen.
    QRect onScreen(const QRect &inViewport) const { return AccessibleItem::onScreen(list()->viewport(), inViewport); }

private:
    QString fid_;
};

// One painted control, shown to screen readers as a button, menu button or check box. Its actions
// go through the list's activate(), the same way as clicks.
class ControlAccessible final : public RowPart, public QAccessibleActionInterface {
public:
    ControlAccessible(FileRowList *list, QString fid, Hit control) : RowPart(list, std::move(fid)), control_(control) {}
    bool isValid() const override
    {
        // The import control, for example, turns invalid as soon as something is selected, though
        // its row is still there.
        const int r = row();
        return r >= 0 && list()->controls(r).contains(control_);
    }
    QAccessibleInterface *parent() const override;
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return list()->controlName(row(), control_);
        if (t == QAccessible::Help && control_ == Hit::main)
            return list()->rows().item(row()).file_name;
        return {};
    }
    QRect rect() const override { return isValid() ? onScreen(list()->controlRect(row(), control_)) : QRect(); }
    QAccessible::Role role() const override
    {
        switch (control_) {
        case Hit::check: return QAccessible::CheckBox;
        case Hit::menu: return QAccessible::ButtonMenu;
        default: return QAccessible::Button;
        }
    }
    QAccessible::State state() const override
    {
        int r = -1;
        QAccessible::State s = partState(r);
        if (r < 0)
            return s;
        s.focusable = true;
        s.focused = list()->hasFocus() && list()->focusRow() == r && list()->focusControl() == control_;
        if (control_ == Hit::check) {
            s.checkable = true;
            s.checked = list()->rows().ticked(r);
        }
        if (control_ == Hit::menu)
            s.hasPopup = true;
        return s;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast to the action base has to come before the change to void*: with two base
        // classes its address differs from that of this object.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    QStringList actionNames() const override
    {
        // Since doAction() checks against this list, a disabled list or a control that is gone
        // also refuses to act.
        if (!isValid() || !list()->isEnabled())
            return {};
        switch (control_) {
        case Hit::check: return {toggleAction()};
        // Both names open the menu, as doAction() passes on the control and not the name of the
        // action.
        case Hit::menu: return {showMenuAction(), pressAction()};
        default: return {pressAction()};
        }
    }
    void doAction(const QString &name) override
    {
        // Names that are not offered are ignored.
        if (actionNames().contains(name))
            list()->activate(row(), control_);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    Hit control() const { return control_; }

private:
    Hit control_;
};

// One entry of the listing. Its children are the controls it offers at the moment, in the order of
// controls(), so their number can change while the row stays.
class RowAccessible final : public RowPart {
public:
    using RowPart::RowPart;
    bool isValid() const override { return row() >= 0; }
    int childCount() const override { return isValid() ? int(list()->controls(row()).size()) : 0; }
    QAccessibleInterface *child(int index) const override
    {
        if (!isValid())
            return nullptr;
        const QVector<Hit> controls = list()->controls(row());
        if (index < 0 || index >= controls.size())
            return nullptr;
        return control(controls[index]);
    }
    QAccessibleInterface *control(Hit c) const
    {
        // Kept by control and not by index: play is child 2 beside an import button and child 1
        // without it, yet remains the same interface.
        return controls_.get(int(c), [&] { return new ControlAccessible(list(), fid(), c); });
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *c = dynamic_cast<const ControlAccessible *>(child);
        // A control of another row can have the same kind, so the fid has to match too.
        if (!c || c->fid() != fid() || !isValid())
            return -1;
        return int(list()->controls(row()).indexOf(c->control()));
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        if (!isValid())
            return nullptr;
        // Screen readers ask in screen coordinates, while the control rectangles are the
        // viewport's. A point between controls gives no child, which leaves the row itself.
        const QPoint at = list()->viewport()->mapFromGlobal(QPoint(x, y));
        for (Hit c : list()->controls(row()))
            if (list()->controlRect(row(), c).contains(at))
                return control(c);
        return nullptr;
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        const QModelIndex index = list()->rows().index(row());
        if (t == QAccessible::Name)
            return index.data(Qt::AccessibleTextRole).toString();
        if (t == QAccessible::Description) {
            // Says why the row offers nothing, in place of the size that the model's description
            // would give.
            if (list()->rows().kind(row()) == FileRowModel::Kind::other)
                return otherHelp;
            return index.data(Qt::AccessibleDescriptionRole).toString();
        }
        return {};
    }
    QRect rect() const override { return isValid() ? onScreen(list()->visualRect(list()->rows().index(row()))) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        int r = -1;
        QAccessible::State s = partState(r);
        // An other file is greyed and offers nothing.
        if (r >= 0 && list()->rows().kind(r) == FileRowModel::Kind::other)
            s.disabled = true;
        return s;
    }

private:
    // Mutable because child() is const but creates the interfaces when they are first asked for.
    mutable AccessibleChildren<int> controls_;
};

// Goes through the list's interface, so the parent is the same object that the list hands out as
// its child. When the row is gone, the list itself answers.
QAccessibleInterface *ControlAccessible::parent() const
{
    auto *rows = QAccessible::queryAccessibleInterface(list());
    const int r = row();
    return rows && r >= 0 ? rows->child(r) : rows;
}

// The root of the accessible tree. Row interfaces are made on demand and kept by fid, so after
// rows move an interface still speaks for its own entry.
class RowsAccessible final : public AccessibleList<FileRowList, QString> {
public:
    using AccessibleList::AccessibleList;
    FileRowList *list() const { return owner(); }
    int childCount() const override { return list()->rows().rowCount(); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= list()->rows().rowCount())
            return nullptr;
        const QString fid = list()->rows().item(index).fid;
        return items_.get(fid, [&] { return new RowAccessible(list(), fid); });
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *r = dynamic_cast<const RowAccessible *>(child);
        // The row as it is now, not the one the interface was made for. A null or foreign child
        // gives -1.
        return r ? r->row() : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QModelIndex index = list()->indexAt(list()->viewport()->mapFromGlobal(QPoint(x, y)));
        // Stops at the row; the row's own childAt() goes on to the control.
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        // The focus is on a control, so this skips the row level and returns the grandchild.
        // focusRow() already makes sure that the row still offers that control.
        const int r = list()->focusRow();
        if (!list()->hasFocus() || r < 0)
            return nullptr;
        auto *row = static_cast<RowAccessible *>(child(r));
        return row ? row->control(list()->focusControl()) : nullptr;
    }
    // The control with the keyboard, for focus events.
    QAccessibleInterface *focused() const { return focusChild(); }
};

} // namespace

// ---- view

FileRowList::FileRowList(QDrive &drive, Library &library, QWidget *parent)
    : QListView(parent), q_(drive), model_(new FileRowModel(drive, library, this))
{
    setObjectName(QStringLiteral("fileRows"));
    setModel(model_);
    setItemDelegate(new FileRowDelegate(this));
    // What is selected is the model's own set, shown by the painted check boxes; the view's
    // selection would be a second one beside it.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The three kinds differ in height, so the view may not take the first row's size for all.
    setUniformItemSizes(false);
    // A function-local static runs its initialiser once, so the factory is installed with the
    // first list and not again for each further one.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory<FileRowList, RowsAccessible>);
        return true;
    }();
    (void)installed;
    // Without tracking, move events come only while a button is held, and the hand cursor would
    // not appear on hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(true);
    setAccessibleName(QStringLiteral("文件列表"));
    // The cast gives null when there is no accessible interface, and then there is nothing to
    // forget.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        if (auto *a = dynamic_cast<RowsAccessible *>(QAccessible::queryAccessibleInterface(this)))
            a->forget();
    });
}

// A control the row does not have gives an empty rectangle, while Hit::row gives the whole row.
QRect FileRowList::controlRect(int row, Hit control) const
{
    const FileRowLayout l = rowLayout(row);
    switch (control) {
    case Hit::main: return l.main;
    case Hit::check: return l.check;
    case Hit::import: return l.import;
    case Hit::play: return l.play;
    case Hit::menu: return l.menu;
    case Hit::row: return visualRect(model_->index(row));
    case Hit::none: break;
    }
    return {};
}

// The one list of what a row offers, from left to right. Keyboard steps, accessible children and
// activate() all rely on it, so a new control has to be added here as well as in the layout and
// hitAt(). A row out of range, or a file of another kind, offers nothing.
QVector<FileRowList::Hit> FileRowList::controls(int row) const
{
    if (row < 0 || row >= model_->rowCount())
        return {};
    switch (model_->kind(row)) {
    case FileRowModel::Kind::folder: return {Hit::main, Hit::menu};
    case FileRowModel::Kind::video:
        if (model_->offersImport(row))
            return {Hit::check, Hit::import, Hit::play, Hit::menu};
        return {Hit::check, Hit::play, Hit::menu};
    case FileRowModel::Kind::other: return {};
    }
    return {};
}

// The row must be in the listing: only the control is checked here.
QString FileRowList::controlName(int row, Hit control) const
{
    switch (control) {
    case Hit::main: return model_->item(row).file_name;
    case Hit::check: return checkName;
    case Hit::import: return importText;
    case Hit::play: return playText;
    case Hit::menu: return model_->kind(row) == FileRowModel::Kind::folder ? folderMenuName : videoMenuName;
    case Hit::row:
    case Hit::none: break;
    }
    return {};
}

// Does nothing when the list is disabled or the row does not offer the control, so callers may
// pass any hit, Hit::row and Hit::none included.
void FileRowList::activate(int row, Hit control)
{
    if (!isEnabled() || !controls(row).contains(control))
        return;
    // A copy, because the action may lead to a new listing, and a reference into the model's rows
    // would not survive that.
    const QItem item = model_->item(row);
    switch (control) {
    case Hit::main: enter(item, false, false); break;
    case Hit::check: {
        q_.toggle(item);
        if (QAccessible::isActive())
            if (auto *rows = QAccessible::queryAccessibleInterface(this))
                if (auto *r = static_cast<RowAccessible *>(rows->child(row))) {
                    // In a state change event a set flag means "this state changed", not its new
                    // value, so it is true after an untick too. The reader asks the control for
                    // the value.
                    QAccessible::State changed;
                    changed.checked = true;
                    QAccessibleStateChangeEvent event(r->control(Hit::check), changed);
                    QAccessible::updateAccessibility(&event);
                }
        break;
    }
    case Hit::import: q_.importOne(item); break;
    case Hit::play: q_.select(item, true); break;
    case Hit::menu: openMenuOf(row); break;
    case Hit::row:
    case Hit::none: break;
    }
}

void FileRowList::openMenuOf(int row)
{
    // popup() returns at once, so callers go on while the menu is open. It hangs from the lower
    // left corner of the menu button.
    if (QMenu *menu = menuFor(row))
        menu->popup(viewport()->mapToGlobal(rowLayout(row).menu.bottomLeft()));
}

// Returns -1 when the entry has left the listing or its focused control is no longer offered. The
// fid and control are kept, so the focus is back if both return.
int FileRowList::focusRow() const
{
    const int r = focusFid_.isEmpty() ? -1 : model_->row(focusFid_);
    return r >= 0 && controls(r).contains(focusPart_) ? r : -1;
}

void FileRowList::setFocusControl(int row, Hit control)
{
    if (!controls(row).contains(control))
        return;
    // Read before the focus moves; afterwards the old row could not be found to wipe its focus
    // frame.
    const int before = focusRow();
    focusFid_ = model_->item(row).fid;
    focusPart_ = control;
    if (before >= 0 && before != row)
        repaintRow(before);
    repaintRow(row);
    scrollTo(model_->index(row));
    // Without keyboard focus the place is only remembered, and focusInEvent() announces it later.
    if (hasFocus())
        announceFocus();
}

void FileRowList::repaintRow(int row) { viewport()->update(visualRect(model_->index(row))); }

void FileRowList::announceFocus()
{
    if (!QAccessible::isActive())
        return;
    // The event goes out for the control. For Qt the focus widget is the list throughout, so moves
    // between controls would otherwise go unheard.
    if (auto *rows = dynamic_cast<RowsAccessible *>(QAccessible::queryAccessibleInterface(this)))
        if (QAccessibleInterface *control = rows->focused()) {
            QAccessibleEvent event(control, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
}

void FileRowList::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    // Back to the control that had the keyboard, else the first one in view.
    if (focusRow() < 0) {
        // The row at the top of the viewport. An empty listing gives no valid index, and the loop
        // then ends at once without setting a focus.
        const QModelIndex top = indexAt(QPoint(1, 1));
        for (int r = top.isValid() ? top.row() : 0; r < model_->rowCount(); ++r)
            if (!controls(r).isEmpty()) {
                focusFid_ = model_->item(r).fid;
                focusPart_ = controls(r).first();
                break;
            }
    }
    if (const int r = focusRow(); r >= 0) {
        repaintRow(r);
        // Scrolling on a mouse press would move another row under the pointer before the button is
        // released.
        if (event->reason() != Qt::MouseFocusReason)
            scrollTo(model_->index(r));
    }
    announceFocus();
}

void FileRowList::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    // Takes the frame away but keeps the place, so the next focusInEvent() can go back to it.
    if (const int r = focusRow(); r >= 0)
        repaintRow(r);
}

// Moves between controls, not rows. Rows that offer nothing are skipped, and at either end the
// focus stays where it is.
void FileRowList::moveFocus(int key)
{
    const int count = model_->rowCount();
    int r = focusRow();
    if (r < 0)
        return;
    const Hit part = focusPart_;
    auto firstWithControls = [&](int from, int step) {
        for (int i = from; i >= 0 && i < count; i += step)
            if (!controls(i).isEmpty())
                return i;
        return -1;
    };
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
        // Reading order: along the row, then on to the next row's first control.
        const int step = key == Qt::Key_Right ? 1 : -1;
        const QVector<Hit> here = controls(r);
        // In a row with check, play and menu, Right from menu gives 3 and Left from check gives
        // -1; both lie outside, so the move goes on into the neighbouring row.
        const int at = int(here.indexOf(part)) + step;
        if (at >= 0 && at < here.size()) {
            setFocusControl(r, here[at]);
            return;
        }
        const int next = firstWithControls(r + step, step);
        if (next >= 0)
            setFocusControl(next, step > 0 ? controls(next).first() : controls(next).last());
        return;
    }
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: {
        // Page Up and Page Down jump first and then search back towards the present row. From row
        // 10 with a page of 4, Page Up tries 6, 7 and so on. It ends at row 10 at the latest,
        // because that row has controls.
        int target = -1;
        // Counted in video rows, the height used for every kind here; at least 1, so a very low
        // viewport still moves.
        const int page = std::max(1, viewport()->height() / FileRowDelegate::videoHeight);
        if (key == Qt::Key_Up)
            target = firstWithControls(r - 1, -1);
        else if (key == Qt::Key_Down)
            target = firstWithControls(r + 1, 1);
        else if (key == Qt::Key_PageUp)
            target = firstWithControls(std::max(0, r - page), 1);
        else if (key == Qt::Key_PageDown)
            target = firstWithControls(std::min(count - 1, r + page), -1);
        else if (key == Qt::Key_Home)
            target = firstWithControls(0, 1);
        else
            target = firstWithControls(count - 1, -1);
        if (target < 0)
            return;
        // The same control in the other row when it has one; the menu stays the
        // menu; else the row's first control.
        const QVector<Hit> there = controls(target);
        setFocusControl(target, there.contains(part) ? part : there.first());
        return;
    }
    default: return;
    }
}

void FileRowList::keyPressEvent(QKeyEvent *event)
{
    // Keys on the number pad carry this modifier; dropping it makes its arrows and Enter count as
    // plain keys.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int r = focusRow();
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        if (mods == Qt::NoModifier) {
            moveFocus(event->key());
            // Accepted even when the focus could not move, and not passed on, so QListView does
            // not move a current row of its own.
            event->accept();
            return;
        }
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (mods == Qt::NoModifier) {
            // Holding the key down must not toggle or play again and again. The repeats are still
            // accepted, so they do not reach the base class.
            if (r >= 0 && !event->isAutoRepeat())
                activate(r, focusPart_);
            event->accept();
            return;
        }
        break;
    case Qt::Key_Menu:
        // Opens the row's menu whichever of its controls has the focus.
        if (r >= 0 && model_->kind(r) != FileRowModel::Kind::other) {
            openMenuOf(r);
            event->accept();
            return;
        }
        break;
    case Qt::Key_F10:
        if (mods == Qt::ShiftModifier && r >= 0 && model_->kind(r) != FileRowModel::Kind::other) {
            openMenuOf(r);
            event->accept();
            return;
        }
        break;
    default: break;
    }
    QListView::keyPressEvent(event);
}

FileRowLayout FileRowList::rowLayout(int row) const
{
    // The same rectangle and font that paint() gets in its option, so what is hit is what was
    // drawn.
    return FileRowDelegate::layout(*model_, row, visualRect(model_->index(row)), font());
}

// Sets *row in every case, so the pointer may not be null. A row can come with Hit::none, as in
// the gap beside a folder's menu button.
FileRowList::Hit FileRowList::hitAt(const QPoint &point, int *row) const
{
    const QModelIndex index = indexAt(point);
    *row = index.isValid() ? index.row() : -1;
    if (*row < 0)
        return Hit::none;
    const FileRowLayout l = rowLayout(*row);
    switch (model_->kind(*row)) {
    case FileRowModel::Kind::folder:
        if (l.menu.contains(point))
            return Hit::menu;
        return l.main.contains(point) ? Hit::main : Hit::none;
    case FileRowModel::Kind::video:
        // 4 pixels more on each side make the 18-pixel box a target of 26.
        if (l.check.adjusted(-4, -4, 4, 4).contains(point))
            return Hit::check;
        if (!l.import.isEmpty() && l.import.contains(point))
            return Hit::import;
        if (l.play.contains(point))
            return Hit::play;
        if (l.menu.contains(point))
            return Hit::menu;
        // Only videos report the row itself, which is why a double click there can go straight to
        // playing.
        return Hit::row;
    case FileRowModel::Kind::other: return Hit::none;
    }
    return Hit::none;
}

void FileRowList::mousePressEvent(QMouseEvent *event)
{
    // The base class is not called here or in the release, so QListView starts no selection or
    // drag of its own.
    if (event->button() != Qt::LeftButton)
        return;
    // The row is kept together with the control, as the same control exists in many rows.
    pressed_ = hitAt(event->position().toPoint(), &pressedRow_);
    // The keyboard goes on from the control the pointer pressed.
    if (pressedRow_ >= 0 && controls(pressedRow_).contains(pressed_)) {
        // Not scrolled into view: the click must end on the control it began on.
        if (const int before = focusRow(); before >= 0)
            repaintRow(before);
        focusFid_ = model_->item(pressedRow_).fid;
        focusPart_ = pressed_;
        repaintRow(pressedRow_);
    }
}

void FileRowList::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    int row = -1;
    const Hit hit = hitAt(event->position().toPoint(), &row);
    const Hit pressed = pressed_;
    // Cleared before acting, so the press is used up whatever the action does.
    pressed_ = Hit::none;
    // A control acts when pressed and released on it, as a button does; a
    // single click on a row itself selects nothing.
    if (hit != pressed || row != pressedRow_ || row < 0)
        return;
    activate(row, hit);
}

// Qt sends the second press of a double click here instead of to mousePressEvent().
void FileRowList::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    int row = -1;
    const Hit hit = hitAt(event->position().toPoint(), &row);
    // The second press of a double click on the row itself plays; on a control it
    // is that control's second press.
    if (hit == Hit::row) {
        q_.select(model_->item(row), true);
        // Keeps the release that follows from matching this press.
        pressed_ = Hit::none;
        return;
    }
    // Recorded like a normal press, so the release acts again: two quick clicks on a check box
    // toggle it twice.
    pressed_ = hit;
    pressedRow_ = row;
}

void FileRowList::mouseMoveEvent(QMouseEvent *event)
{
    int row = -1;
    const Hit hit = hitAt(event->position().toPoint(), &row);
    viewport()->setCursor(hit == Hit::none || hit == Hit::row ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

bool FileRowList::viewportEvent(QEvent *event)
{
    // Handled here and not through the model's tool tip role, because the text depends on which
    // part of the row is under the pointer.
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        int row = -1;
        const Hit hit = hitAt(help->pos(), &row);
        QString tip;
        if (row >= 0) {
            const QItem &item = model_->item(row);
            const FileRowLayout l = rowLayout(row);
            switch (model_->kind(row)) {
            case FileRowModel::Kind::folder:
                tip = hit == Hit::menu ? QStringLiteral("文件夹操作") : item.file_name.toHtmlEscaped();
                break;
            case FileRowModel::Kind::video:
                if (l.name.contains(help->pos()))
                    tip = item.file_name.toHtmlEscaped();
                break;
            case FileRowModel::Kind::other: tip = otherHelp; break;
            }
        }
        // An empty tip also takes down one still showing from another part.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // Handled, so the base class does not put up the model's tip as well.
        return true;
    }
    return QListView::viewportEvent(event);
}

void FileRowList::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    // Counted after the rows are drawn and before the signal, so a slot reading the count sees
    // this paint included.
    ++paints_;
    emit painted();
}

// Goes one level down from the drive's present path. The two flags tell plain browsing (both
// false) from choosing films (the first) and arranging as a series (both).
void FileRowList::enter(const QItem &folder, bool selectFolder, bool asSeries)
{
    QVector<QItem> path = q_.path();
    path.append(folder);
    q_.browse(path, false, selectFolder, asSeries);
}

QMenu *FileRowList::menuFor(int row)
{
    if (row < 0 || row >= model_->rowCount())
        return nullptr;
    // Deleted later and not at once, because one of its own actions may have led here.
    if (menu_)
        menu_->deleteLater();
    const QItem item = model_->item(row);
    // A row of another kind would get a menu with no entries; activate() and the menu keys do not
    // ask for one there.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<FileRowList> self(this);
    // The actions capture the entry as the row showed it.
    if (model_->kind(row) == FileRowModel::Kind::folder) {
        menu->addAction(QStringLiteral("浏览文件夹"), this, [this, item] { enter(item, false, false); });
        menu->addAction(QStringLiteral("选择影片…"), this, [this, item] { enter(item, true, false); });
        menu->addAction(QStringLiteral("整理为剧集…"), this, [this, item] { enter(item, true, true); });
    } else if (model_->kind(row) == FileRowModel::Kind::video) {
        // Passes false where the play button passes true.
        menu->addAction(QStringLiteral("下载到本机"), this, [this, item] { q_.select(item, false); });
    }
    menu_ = menu;
    return menu;
}
