/*
 * Builds the settings page that lists the auto-scanned folders, one row per root, and keeps it in
 * step with the Library. dbChanged leads to rebuild, which touches the rows only when the list of
 * roots differs and then always refreshes; the scanning, offline and player signals lead to
 * refresh alone. Rows store no scan state: on each refresh they ask the Library about their root
 * again. A row's rescan button calls the Library directly, while its menu goes through the page,
 * which owns the one removal alert. Confirming a removal edits no rows here; a row goes once
 * dbChanged brings a list without its root.
 */
#include "app/MediaSources.h"

#include "app/Desktop.h"
#include "widgets/Spinner.h"
#include "widgets/Style.h"
#include "library/Library.h"

#include <QAction>
#include <QHBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor orange(0xf0, 0x8a, 0x00);

// Folder names and paths pass through here, so the format is fixed to plain text: QLabel's default
// guesses, and a name that looks like markup would be rendered as such.
QLabel *text(const QString &s, Style::Text style, QWidget *parent)
{
    auto *l = new QLabel(s, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Style::font(style));
    return l;
}

// The icon's shape filled with one colour, the way tinted symbols look.
QPixmap tinted(const QIcon &icon, int size, const QColor &colour, qreal dpr)
{
    QPixmap pm = icon.pixmap(QSize(size, size), dpr);
    QPainter p(&pm);
    // SourceIn keeps the alpha already in the pixmap and replaces only the colour, so a
    // half-transparent edge pixel stays half transparent in the new colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // rect() counts device pixels while the painter works in logical ones. At a ratio of 2 the
    // fill is twice as wide and high as needed and is clipped, so the icon is still fully covered.
    p.fillRect(pm.rect(), colour);
    return pm;
}

QIcon themeIcon(const QString &name, const QString &fallbackSymbol)
{
    const QIcon icon = QIcon::fromTheme(name);
    return icon.isNull() ? Style::symbol(fallbackSymbol) : icon;
}

// A folder, or (offline) a drive with an exclamation badge.
QPixmap rowIcon(bool offline, const QPalette &palette, qreal dpr)
{
    const int size = 22;
    if (!offline)
        return tinted(themeIcon(QStringLiteral("folder"), QStringLiteral("folder")), size,
                      palette.color(QPalette::Highlight), dpr);
    // Without a drive icon in the theme this falls back to the folder symbol; the colour and the
    // badge still set it apart from a readable folder.
    QPixmap pm = tinted(themeIcon(QStringLiteral("drive-harddisk"), QStringLiteral("folder")), size, orange, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The badge sits flush in the bottom right corner: with size 22 it starts at 11.44 and is
    // 10.56 wide, which ends at 22.
    const QRectF badge(size * 0.52, size * 0.52, size * 0.48, size * 0.48);
    p.setPen(Qt::NoPen);
    p.setBrush(orange);
    p.drawEllipse(badge);
    // The round cap matters for the dot as well: drawPoint then paints a disc as wide as the pen
    // (1.76 here). The stroke runs from about 13.8 to 17.6 and the dot sits at about 19.7.
    p.setPen(QPen(Qt::white, std::max(1.5, size * 0.08), Qt::SolidLine, Qt::RoundCap));
    const double x = badge.center().x();
    p.drawLine(QPointF(x, badge.top() + badge.height() * 0.22), QPointF(x, badge.top() + badge.height() * 0.58));
    p.drawPoint(QPointF(x, badge.top() + badge.height() * 0.78));
    return pm;
}

// The folder's path as the file system names it (no trailing "/" but for the root).
QString displayPath(const Url &root)
{
    // "/media/films//" becomes "/media/films"; the size test stops at one character, so "/" stays
    // as it is.
    QString path = root.path();
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

} // namespace

// One folder of the list.
class MediaSourceRow final : public QWidget {
public:
    // The menu's handlers hold the page by reference. That holds up because rows are children of
    // the page's list and so cannot outlive it.
    MediaSourceRow(MediaSources &page, Library &library, const Url &root, QWidget *parent)
        : QWidget(parent), l_(library), root_(root)
    {
        setObjectName(root.string());
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(12, 6, 12, 6);
        h->setSpacing(12);
        icon_ = new QLabel(this);
        icon_->setFixedSize(26, 26);
        icon_->setAlignment(Qt::AlignCenter);
        h->addWidget(icon_);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        QLabel *name = text(root.lastPathComponent(), Style::Text::headline, this);
        texts->addWidget(name);
        path_ = text(QString(), Style::Text::caption, this);
        path_->setObjectName(QStringLiteral("path"));
        path_->setToolTip(displayPath(root));
        path_->setMinimumWidth(40);
        // Ignored keeps the label's text out of the width calculation. With an ordinary policy a
        // long path would widen the row instead of being shortened to fit it.
        path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        Style::makeSecondary(path_);
        texts->addWidget(path_);
        offline_ = text(QStringLiteral("暂时无法读取，已保留片库记录"), Style::Text::caption, this);
        offline_->setObjectName(QStringLiteral("offlineNote"));
        QPalette pal = offline_->palette();
        pal.setColor(QPalette::WindowText, orange);
        offline_->setPalette(pal);
        texts->addWidget(offline_);
        h->addLayout(texts, 1);

        spinner_ = new Spinner({.shape = Spinner::Shape::spokes}, this);
        spinner_->setObjectName(QStringLiteral("scanning"));
        h->addWidget(spinner_);
        rescan_ = new QToolButton(this);
        rescan_->setAutoRaise(true);
        rescan_->setIcon(Style::symbol(QStringLiteral("arrow.clockwise")));
        rescan_->setToolTip(QStringLiteral("重新扫描"));
        rescan_->setAccessibleName(QStringLiteral("重新扫描"));
        QObject::connect(rescan_, &QToolButton::clicked, this, [this] { l_.rescan(root_, true); });
        h->addWidget(rescan_);

        auto *more = new QToolButton(this);
        more->setAutoRaise(true);
        more->setIcon(Style::themed(QStringLiteral("ellipsis.circle"))
                          ? Style::symbol(QStringLiteral("ellipsis.circle"))
                          : themeIcon(QStringLiteral("overflow-menu"), QStringLiteral("ellipsis.circle")));
        more->setToolTip(QStringLiteral("管理来源"));
        more->setAccessibleName(QStringLiteral("管理来源"));
        more->setPopupMode(QToolButton::InstantPopup);
        more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        // setMenu takes no ownership, so the button is made the parent and the menu goes with the
        // row.
        menu_ = new QMenu(more);
        view_ = menu_->addAction(QStringLiteral("查看影片"), this, [&page, this] { page.view(root_); });
        menu_->addAction(QStringLiteral("在文件管理器中显示"), this, [&page, this] { page.reveal(root_); });
        menu_->addSeparator();
        remove_ = menu_->addAction(QStringLiteral("移除来源…"), this, [&page, this] { page.confirmRemoval(root_); });
        more->setMenu(menu_);
        h->addWidget(more);
        // Must stay last: refresh uses the widgets and actions made above, and gives the new row
        // its state without waiting for a signal.
        refresh();
    }

    const Url &root() const { return root_; }
    QMenu *menu() const { return menu_; }

    void refresh()
    {
        const bool scanning = l_.scanning().contains(root_);
        const bool offline = l_.offline().contains(root_);
        icon_->setPixmap(rowIcon(offline, palette(), devicePixelRatioF()));
        // During a scan the note is held back, since the scan may settle the question, but the
        // icon keeps its offline look.
        offline_->setVisible(offline && !scanning);
        spinner_->setVisible(scanning);
        // The button and the spinner take turns: a folder being scanned offers no second rescan.
        rescan_->setVisible(!scanning);
        view_->setEnabled(!l_.player());
        remove_->setEnabled(!scanning);
        elide();
    }

protected:
    void resizeEvent(QResizeEvent *) override { elide(); }

private:
    // The full path, shortened in the middle when the row is too narrow.
    void elide()
    {
        // Starts from the root again, not from the label's text, so a row that grows wider gets
        // back what was cut earlier.
        const QString full = displayPath(root_);
        path_->setText(path_->fontMetrics().elidedText(full, Qt::ElideMiddle, std::max(40, path_->width())));
    }

    Library &l_;
    Url root_;
    QLabel *icon_ = nullptr;
    QLabel *path_ = nullptr;
    QLabel *offline_ = nullptr;
    Spinner *spinner_ = nullptr;
    QToolButton *rescan_ = nullptr;
    QMenu *menu_ = nullptr;
    QAction *view_ = nullptr;
    QAction *remove_ = nullptr;
};

MediaSources::MediaSources(Library &library, QWidget *parent)
    : QWidget(parent), l_(library), reveal_(&Desktop::reveal)
{
    setObjectName(QStringLiteral("MediaSources"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(22, 22, 22, 22);
    v->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->addWidget(text(QStringLiteral("自动扫描的文件夹"), Style::Text::headline, this));
    header->addStretch(1);
    auto *add = new QPushButton(Style::symbol(QStringLiteral("plus")), QStringLiteral("添加文件夹…"), this);
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { l_.select(true, false); });
    header->addWidget(add);
    v->addLayout(header);

    QLabel *about = text(QStringLiteral("晴屿会在启动时、返回前台后和片库空闲时扫描子文件夹。新影片会直接出现在片库中。"),
                         Style::Text::callout, this);
    about->setWordWrap(true);
    Style::makeSecondary(about);
    v->addWidget(about);

    body_ = new QStackedWidget(this);
    // The empty placeholder.
    auto *empty = new QWidget(body_);
    empty->setObjectName(QStringLiteral("noSources"));
    auto *ev = new QVBoxLayout(empty);
    ev->addStretch(1);
    auto *emptyIcon = new QLabel(empty);
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyIcon->setPixmap(tinted(themeIcon(QStringLiteral("folder"), QStringLiteral("folder")), 40,
                                Style::secondary(palette()), devicePixelRatioF()));
    ev->addWidget(emptyIcon);
    QLabel *emptyTitle = text(QStringLiteral("还没有媒体来源"), Style::Text::title3, empty);
    emptyTitle->setFont(Style::font(15, QFont::DemiBold));
    emptyTitle->setAlignment(Qt::AlignCenter);
    ev->addWidget(emptyTitle);
    QLabel *emptyText = text(QStringLiteral("添加本地文件夹或已挂载的共享目录。"), Style::Text::body, empty);
    emptyText->setAlignment(Qt::AlignCenter);
    Style::makeSecondary(emptyText);
    ev->addWidget(emptyText);
    ev->addStretch(1);
    // The order of the two pages is fixed: rebuild selects index 0 for this placeholder and 1 for
    // the list.
    body_->addWidget(empty);

    // The list, in a rounded box.
    auto *scroll = new QScrollArea(body_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setObjectName(QStringLiteral("sourceList"));
    list_ = new QWidget(scroll);
    list_->setObjectName(QStringLiteral("sourceRows"));
    // The selector names the container, so rows and labels inside it do not inherit the background
    // and rounded corners.
    list_->setStyleSheet(QStringLiteral("QWidget#sourceRows { background: palette(base); border-radius: 10px; }"));
    auto *lv = new QVBoxLayout(list_);
    lv->setContentsMargins(0, 4, 0, 4);
    lv->setSpacing(0);
    // Rows get a layout of their own so that rebuild can empty it completely without taking the
    // stretch below, which keeps the rows at the top.
    rows_ = new QVBoxLayout;
    rows_->setSpacing(0);
    lv->addLayout(rows_);
    lv->addStretch(1);
    scroll->setWidget(list_);
    body_->addWidget(scroll);
    v->addWidget(body_, 1);

    connect(&l_, &Library::dbChanged, this, &MediaSources::rebuild);
    connect(&l_, &Library::scanningChanged, this, &MediaSources::refresh);
    connect(&l_, &Library::offlineChanged, this, &MediaSources::refresh);
    connect(&l_, &Library::playerChanged, this, &MediaSources::refresh);
    rebuild();
}

MediaSources::~MediaSources()
{
    if (alert_)
        alert_->deleteLater();
}

void MediaSources::rebuild()
{
    const QVector<Url> roots = l_.db().roots;
    // The comparison includes order, so a mere reordering is laid out again too. On the first call
    // with no roots both lists are empty and nothing is done; the stack already shows its first
    // page, the placeholder.
    if (roots != shown_) {
        shown_ = roots;
        // Rows whose root remains are reused. Going from A, B, C to C, A deletes B and the lines,
        // then places the existing C and A in the new order.
        QHash<Url, MediaSourceRow *> kept;
        while (QLayoutItem *item = rows_->takeAt(0)) {
            QWidget *w = item->widget();
            // Tells rows from separator lines. The row class has no Q_OBJECT, so qobject_cast
            // cannot be used on it.
            auto *row = dynamic_cast<MediaSourceRow *>(w);
            if (!row) {
                delete w; // a separator line
            } else {
                if (roots.contains(row->root()) && !kept.contains(row->root())) {
                    kept.insert(row->root(), row);
                } else if (!row->menu()->isVisible()) {
                    delete row;
                } else {
                    // Its menu is open: let the menu finish first.
                    row->hide();
                    row->deleteLater();
                }
            }
            // A layout item does not own its widget, so the two are disposed of separately.
            delete item;
        }
        // Some of these pointers may now refer to deleted rows; the map has to be refilled before
        // refresh walks it.
        byUrl_.clear();
        for (int i = 0; i < roots.size(); ++i) {
            const Url &root = roots.at(i);
            // take yields null for a root that has no row yet.
            MediaSourceRow *row = kept.take(root);
            if (!row)
                row = new MediaSourceRow(*this, l_, root, list_);
            if (i > 0) {
                auto *line = new QFrame(list_);
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Plain);
                line->setStyleSheet(QStringLiteral("color: palette(midlight); margin-left: 50px;"));
                rows_->addWidget(line);
            }
            rows_->addWidget(row);
            row->show();
            byUrl_.insert(root, row);
        }
        body_->setCurrentIndex(roots.isEmpty() ? 0 : 1);
    }
    refresh();
}

void MediaSources::refresh()
{
    for (MediaSourceRow *row : std::as_const(byUrl_))
        row->refresh();
    // 移除 would silently do nothing while that folder scans.
    if (remove_ && removing_)
        remove_->setEnabled(!l_.scanning().contains(*removing_));
}

void MediaSources::confirmRemoval(const Url &root)
{
    if (alert_)
        alert_->close();
    // Set only after the old alert has closed, because closing it runs its finished handler, which
    // clears this value.
    removing_ = root;
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), QStringLiteral("移除媒体来源？"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("removeSource"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QStringLiteral("将停止扫描「") + root.lastPathComponent()
                            + QStringLiteral("」，并从片库移除仅属于该来源的影片及观看记录。磁盘上的文件会保留。"));
    // A folder's name is outside text: never rich text.
    if (auto *detail = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        detail->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    // The box deletes itself after closing; alert_ and remove_ are QPointers and become null with
    // it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton *remove = box->addButton(QStringLiteral("移除"), QMessageBox::DestructiveRole);
    // Both Enter and Escape lead to cancelling, so removal takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The root is captured by value: the row that passed the reference may be deleted while the
    // box is open, and removing_ may already be reset when this runs.
    connect(remove, &QPushButton::clicked, this, [this, root] { l_.removeSource(root); });
    connect(box, &QMessageBox::finished, this, [this, box] {
        // Only the current alert may clear the state, so a late signal from a replaced box cannot
        // wipe that of its successor.
        if (alert_ == box) {
            removing_.reset();
            alert_ = nullptr;
        }
    });
    // The text has no spaces to break at, and the box would wrap it in a column
    // so narrow that its last line holds a single character: a strut across the
    // box's grid (after the last change of its layout) gives it room for about
    // 26 characters a line.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        // Measured in the box's own font, so the width follows the user's font size.
        const int wide = box->fontMetrics().horizontalAdvance(QString(30, QChar(0x5B57)));
        grid->addItem(new QSpacerItem(wide, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    alert_ = box;
    remove_ = remove;
    // Applies the scanning check to the new button before it is shown; from then on
    // scanningChanged keeps it current.
    refresh();
    // Returns at once, without a nested event loop; the answer arrives through the connections
    // above.
    box->open();
}

void MediaSources::reveal(const Url &root)
{
    // An empty function may have been set through setRevealer, and calling one would throw.
    if (reveal_)
        reveal_(root);
}

void MediaSources::view(const Url &root)
{
    // The same condition disables the menu entry; it is repeated here because the method is
    // public.
    if (l_.player())
        return;
    l_.navigate(Library::Destination::library, root.string());
    // Closes the whole window that holds this page, so the films just navigated to are not left
    // behind it.
    window()->close();
}
