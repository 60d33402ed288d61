#include "app/FileRows.h"

#include "app/Art.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/AppData.h"
#include "library/Library.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>

namespace {

const QString importText = QStringLiteral("导入影片");
const QString playText = QStringLiteral("播放");
const QString otherHelp = QStringLiteral("此文件无法作为视频导入");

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
        forget();
        if (!rows_.isEmpty())
            emit dataChanged(index(0), index(int(rows_.size()) - 1));
    });
    connect(&ArtJobs::shared(), &ArtJobs::ready, this, &FileRowModel::posterReady);
}

FileRowModel::~FileRowModel() { releasePosters(); }

void FileRowModel::releasePosters()
{
    for (auto it = posterKeys_.cbegin(); it != posterKeys_.cend(); ++it)
        ArtJobs::shared().release(it.key());
    posterKeys_.clear();
}

void FileRowModel::forget()
{
    facts_.clear();
    releasePosters();
}

void FileRowModel::setRows(const QVector<QItem> &rows, bool newListing)
{
    beginResetModel();
    if (newListing)
        forget();
    rows_ = rows;
    byFid_.clear();
    byFid_.reserve(rows_.size());
    kinds_.resize(rows_.size());
    videoCount_ = 0;
    for (int i = 0; i < rows_.size(); ++i) {
        byFid_.insert(rows_[i].fid, i);
        kinds_[i] = kindOf(rows_[i]);
        videoCount_ += kinds_[i] == Kind::video;
    }
    endResetModel();
}

void FileRowModel::setSelection(const QSet<QString> &selection)
{
    if (selection == selection_)
        return;
    const bool emptinessChanged = selection.isEmpty() != selection_.isEmpty();
    QSet<QString> changed = selection;
    changed.unite(selection_);
    changed.subtract(selection & selection_);
    selection_ = selection;
    if (rows_.isEmpty())
        return;
    if (emptinessChanged) {
        // The import buttons of every row come or go.
        emit dataChanged(index(0), index(int(rows_.size()) - 1));
        return;
    }
    for (const QString &fid : std::as_const(changed))
        if (const int r = byFid_.value(fid, -1); r >= 0)
            emit dataChanged(index(r), index(r));
}

int FileRowModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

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

FileRowModel::Kind FileRowModel::kindOf(const QItem &item)
{
    if (item.dir)
        return Kind::folder;
    return item.video() ? Kind::video : Kind::other;
}

const FileRowModel::Facts &FileRowModel::facts(int row) const
{
    const QItem &it = rows_[row];
    Facts &f = facts_[it.fid];
    if (f.derived)
        return f;
    ++derivations_;
    f.derived = true;
    f.film = q_.film(it);
    f.inLibrary = lib_.index(f.film.url).has_value();
    const CollectionData &db = lib_.db();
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

bool FileRowModel::offersImport(int row) const
{
    return kind(row) == Kind::video && selection_.isEmpty() && !facts(row).inLibrary;
}

std::optional<QImage> FileRowModel::poster(int row, QSize pixels) const
{
    const Facts &f = facts(row);
    if (!f.poster)
        return std::nullopt;
    // Only the catalog poster of the match: the request's film is a name-only
    // stand-in, so the pipeline finds no cover, poster file or frame of its own.
    const QString art = f.poster->art().path();
    const QString pictureKey = QStringLiteral("drive-row|") + f.poster->id + QLatin1Char('|') + art + QLatin1Char('|') +
                        QString::number(lib_.artRevision()) + QLatin1Char('|') + QString::number(pixels.width()) +
                        QLatin1Char('x') + QString::number(pixels.height());
    QImage cached;
    if (ArtCache::shared().find(pictureKey, &cached))
        return cached.isNull() ? std::nullopt : std::optional<QImage>(cached);
    if (posterKeys_.contains(pictureKey))
        return std::nullopt;
    Film standIn;
    standIn.url = *Url::parse(QStringLiteral("tarv-drive-poster:") + key(f.poster->id));
    ArtRequest request{standIn, f.poster, false, pixels, 5.0 * pixels.width() / 38.0};
    posterKeys_.insert(pictureKey, rows_[row].fid);
    if (auto now = ArtJobs::shared().want(pictureKey, request, FrameSources{})) {
        ArtJobs::shared().release(pictureKey);
        posterKeys_.remove(pictureKey);
        return now->isNull() ? std::nullopt : now;
    }
    return std::nullopt;
}

void FileRowModel::posterReady(const QString &key)
{
    const auto it = posterKeys_.find(key);
    if (it == posterKeys_.end())
        return;
    const QString fid = *it;
    posterKeys_.erase(it);
    ArtJobs::shared().release(key);
    if (const int r = byFid_.value(fid, -1); r >= 0)
        emit dataChanged(index(r), index(r));
}

// ---- delegate

FileRowLayout FileRowDelegate::layout(const FileRowModel &model, int row, const QRect &r, const QFont &font)
{
    FileRowLayout l;
    const QFontMetrics fm(font);
    const int cy = r.center().y();
    const int menuSide = 22;
    const int right = r.right() - 8;
    switch (model.kind(row)) {
    case FileRowModel::Kind::folder: {
        l.menu = QRect(right - menuSide + 1, cy - menuSide / 2, menuSide, menuSide);
        l.main = QRect(r.left(), r.top(), l.menu.left() - 8 - r.left(), r.height());
        l.picture = QRect(r.left() + 8, cy - 13, 38, 26);
        l.name = QRect(l.picture.right() + 13, r.top(), l.main.right() - 24 - (l.picture.right() + 13), r.height());
        break;
    }
    case FileRowModel::Kind::video: {
        l.check = QRect(r.left() + 8, cy - 9, 18, 18);
        const bool poster = model.facts(row).poster.has_value();
        l.picture = poster ? QRect(l.check.right() + 13, cy - 27, 38, 54) : QRect(l.check.right() + 13, cy - 23, 38, 46);
        l.menu = QRect(right - menuSide + 1, cy - menuSide / 2, menuSide, menuSide);
        const int h = fm.height() + 10;
        const int playW = buttonWidth(fm, playText, true);
        l.play = QRect(l.menu.left() - 12 - playW, cy - h / 2, playW, h);
        int textRight = l.play.left() - 12;
        if (model.offersImport(row)) {
            const int importW = buttonWidth(fm, importText, false);
            l.import = QRect(l.play.left() - 12 - importW, cy - h / 2, importW, h);
            textRight = l.import.left() - 12;
        }
        const int x = l.picture.right() + 13;
        const int lineH = fm.height();
        l.name = QRect(x, cy - lineH - 2, std::max(0, textRight - x), lineH);
        l.detail = QRect(x, cy + 2, std::max(0, textRight - x), lineH);
        break;
    }
    case FileRowModel::Kind::other: {
        l.picture = QRect(r.left() + 8, cy - 12, 38, 24);
        const int sizeW = fm.horizontalAdvance(model.item(row).readableSize()) + 4;
        l.size = QRect(right - sizeW + 1, r.top(), sizeW, r.height());
        l.name = QRect(l.picture.right() + 13, r.top(), std::max(0, l.size.left() - 12 - (l.picture.right() + 13)),
                       r.height());
        break;
    }
    }
    return l;
}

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

void drawButton(QPainter *p, const QStyleOptionViewItem &option, const QRect &rect, const QString &text,
                const QIcon &icon)
{
    QStyleOptionButton b;
    b.initFrom(option.widget);
    b.rect = rect;
    b.text = text;
    b.icon = icon;
    b.iconSize = QSize(14, 14);
    b.state = (option.state & QStyle::State_Enabled) ? (QStyle::State_Enabled | QStyle::State_Raised) : QStyle::State_Raised;
    QApplication::style()->drawControl(QStyle::CE_PushButton, &b, p, option.widget);
}

void drawSymbol(QPainter *p, const QString &name, const QRect &rect, bool enabled, int side)
{
    const QIcon icon = Style::symbol(name);
    const QRect box(rect.center().x() - side / 2 + 1, rect.center().y() - side / 2 + 1, side, side);
    icon.paint(p, box, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

} // namespace

void FileRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *m = static_cast<const FileRowModel *>(index.model());
    const int row = index.row();
    const QItem &item = m->item(row);
    const bool enabled = option.state & QStyle::State_Enabled;
    const FileRowLayout l = layout(*m, row, option.rect, option.font);
    const QPalette &pal = option.palette;
    const QColor ink = pal.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    QColor secondary = ink;
    secondary.setAlphaF(ink.alphaF() * 0.55);
    QColor tertiary = ink;
    tertiary.setAlphaF(ink.alphaF() * 0.30);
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
        const int side = int(std::min(l.picture.width(), l.picture.height()) * dpr + 0.5);
        QPixmap glyph = Style::symbol(QStringLiteral("folder.fill")).pixmap(side, side);
        {
            QPainter tint(&glyph);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QColor accent = pal.color(QPalette::Highlight);
            if (!enabled)
                accent.setAlphaF(0.35);
            tint.fillRect(glyph.rect(), accent);
        }
        glyph.setDevicePixelRatio(dpr);
        const QSizeF drawn = QSizeF(glyph.size()) / dpr;
        p->drawPixmap(QPointF(l.picture.center().x() - drawn.width() / 2 + 1, l.picture.center().y() - drawn.height() / 2 + 1),
                      glyph);
        name(l.name, ink);
        drawSymbol(p, QStringLiteral("chevron.right"), QRect(l.main.right() - 20, l.main.top(), 14, l.main.height()),
                   enabled, 10);
        drawSymbol(p, QStringLiteral("ellipsis.circle"), l.menu, enabled, 18);
        break;
    }
    case FileRowModel::Kind::video: {
        QStyleOptionButton check;
        check.initFrom(option.widget);
        check.rect = l.check;
        check.state = (enabled ? QStyle::State_Enabled : QStyle::State_None) |
                      (m->ticked(row) ? QStyle::State_On : QStyle::State_Off);
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, p, option.widget);
        const double dpr = p->device()->devicePixelRatioF();
        const QSize pixels(int(l.picture.width() * dpr + 0.5), int(l.picture.height() * dpr + 0.5));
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
        p->setFont(option.font);
        if (!l.import.isEmpty())
            drawButton(p, option, l.import, importText, {});
        drawButton(p, option, l.play, playText, Style::symbol(QStringLiteral("play.fill")));
        drawSymbol(p, QStringLiteral("ellipsis.circle"), l.menu, enabled, 18);
        break;
    }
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
    p->setOpacity(0.4);
    p->drawLine(option.rect.left() + 8, option.rect.bottom(), option.rect.right() - 8, option.rect.bottom());
    p->restore();
}

// ---- view

FileRowList::FileRowList(QDrive &drive, Library &library, QWidget *parent)
    : QListView(parent), q_(drive), model_(new FileRowModel(drive, library, this))
{
    setObjectName(QStringLiteral("fileRows"));
    setModel(model_);
    setItemDelegate(new FileRowDelegate(this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformItemSizes(false);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(true);
    setAccessibleName(QStringLiteral("文件列表"));
}

FileRowLayout FileRowList::rowLayout(int row) const
{
    return FileRowDelegate::layout(*model_, row, visualRect(model_->index(row)), font());
}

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
        if (l.check.adjusted(-4, -4, 4, 4).contains(point))
            return Hit::check;
        if (!l.import.isEmpty() && l.import.contains(point))
            return Hit::import;
        if (l.play.contains(point))
            return Hit::play;
        if (l.menu.contains(point))
            return Hit::menu;
        return Hit::row;
    case FileRowModel::Kind::other: return Hit::none;
    }
    return Hit::none;
}

void FileRowList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    pressed_ = hitAt(event->position().toPoint(), &pressedRow_);
}

void FileRowList::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    int row = -1;
    const Hit hit = hitAt(event->position().toPoint(), &row);
    const Hit pressed = pressed_;
    pressed_ = Hit::none;
    // A control acts when pressed and released on it, as a button does.
    if (hit != pressed || row != pressedRow_ || row < 0)
        return;
    const QItem item = model_->item(row);
    switch (hit) {
    case Hit::main: enter(item, false, false); break;
    case Hit::check: q_.toggle(item); break;
    case Hit::import: q_.importOne(item); break;
    case Hit::play: q_.select(item, true); break;
    case Hit::menu:
        if (QMenu *menu = menuFor(row))
            menu->popup(viewport()->mapToGlobal(rowLayout(row).menu.bottomLeft()));
        break;
    case Hit::row:
    case Hit::none: break; // a single click on a row selects nothing
    }
}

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
        pressed_ = Hit::none;
        return;
    }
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
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    return QListView::viewportEvent(event);
}

void FileRowList::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    ++paints_;
    emit painted();
}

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
    if (menu_)
        menu_->deleteLater();
    const QItem item = model_->item(row);
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<FileRowList> self(this);
    // The actions capture the entry as the row showed it.
    if (model_->kind(row) == FileRowModel::Kind::folder) {
        menu->addAction(QStringLiteral("浏览文件夹"), this, [this, item] { enter(item, false, false); });
        menu->addAction(QStringLiteral("选择影片…"), this, [this, item] { enter(item, true, false); });
        menu->addAction(QStringLiteral("整理为剧集…"), this, [this, item] { enter(item, true, true); });
    } else if (model_->kind(row) == FileRowModel::Kind::video) {
        menu->addAction(QStringLiteral("下载到本机"), this, [this, item] { q_.select(item, false); });
    }
    menu_ = menu;
    return menu;
}
