/*
 * Builds the folder browsing page and keeps it in step with the drive controller. The handlers of
 * its own buttons and fields change no widget: they call the controller, and refresh() later
 * copies the controller's state back into the widgets. The controller's rowsChanged signal merely
 * marks the rows stale, and the next refresh() reloads them. Within refresh() the path and the
 * rows come first, because the video section, the placeholder and the footer counts depend on what
 * they leave behind. Path and rows are compared with the last ones shown, so a refresh that
 * changes neither rebuilds nothing there.
 */
#include "app/FolderBrowser.h"

#include "app/FileRows.h"
#include "widgets/Style.h"
#include "drive/QDrive.h"
#include "library/Library.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Plain text is forced because QLabel's default format guesses: a string that looks like HTML
// would be rendered as markup instead of shown as written.
QLabel *plain(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The button has an icon and no text, so the help string serves twice: as the tooltip and as the
// name a screen reader announces.
QToolButton *iconButton(const QString &symbol, const QString &help, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setIcon(Style::symbol(symbol));
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setAutoRaise(true);
    b->setIconSize(QSize(16, 16));
    return b;
}

// A button title that shows a name from a share: "&" would be a mnemonic.
QString buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The visible title is escaped while the accessible name takes the raw text: a folder "A&B" gets
// the title "A&&B", is drawn as "A&B" and is announced as "A&B".
QPushButton *plainButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(buttonText(text), parent);
    b->setFlat(true);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 2px; text-align: left; }"));
    return b;
}

} // namespace

// Creates each widget once with its fixed texts and connections. Whatever depends on the
// controller's state is left empty or default here and filled by the refresh() at the end, which
// therefore has to come after all widgets exist.
FolderBrowser::FolderBrowser(QDrive &drive, Library &library, QWidget *parent)
    : QWidget(parent), q_(drive), lib_(library)
{
    setObjectName(QStringLiteral("FolderBrowser"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);

    // Toolbar.
    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(10);
    back_ = iconButton(QStringLiteral("chevron.backward"), QStringLiteral("返回上一级"), this);
    back_->setObjectName(QStringLiteral("back"));
    toolbar->addWidget(back_);
    pathArea_ = new QScrollArea(this);
    pathArea_->setObjectName(QStringLiteral("pathBar"));
    // Neither scroll bar is shown, yet the horizontal one still holds the scroll position:
    // refreshPath() moves it to bring the last crumb into view.
    pathArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pathArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pathArea_->setFrameShape(QFrame::NoFrame);
    // The path row fills the viewport when the path is short and can grow wider than it when the
    // path is long, which is what makes scrolling possible.
    pathArea_->setWidgetResizable(true);
    pathArea_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pathBar_ = new QWidget(pathArea_);
    pathRow_ = new QHBoxLayout(pathBar_);
    pathRow_->setContentsMargins(0, 0, 0, 0);
    pathRow_->setSpacing(7);
    root_ = plainButton(QString(), pathBar_);
    root_->setObjectName(QStringLiteral("root"));
    pathRow_->addWidget(root_);
    // The root button at index 0 and this stretch at the end are permanent. refreshPath() relies
    // on that: it inserts and removes crumbs strictly between them.
    pathRow_->addStretch(1);
    pathArea_->setWidget(pathBar_);
    pathArea_->setFixedHeight(root_->sizeHint().height() + 4);
    toolbar->addWidget(pathArea_, 1);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("搜索当前文件夹"));
    search_->setAccessibleName(QStringLiteral("搜索当前文件夹"));
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(160);
    toolbar->addWidget(search_);
    reload_ = iconButton(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), this);
    reload_->setObjectName(QStringLiteral("refresh"));
    toolbar->addWidget(reload_);
    v->addLayout(toolbar);

    // Video section: the bar and the series row.
    videoSection_ = new QWidget(this);
    videoSection_->setObjectName(QStringLiteral("videoSection"));
    auto *section = new QVBoxLayout(videoSection_);
    section->setContentsMargins(0, 0, 0, 0);
    videoBar_ = new QWidget(videoSection_);
    videoBar_->setObjectName(QStringLiteral("videoBar"));
    auto *bar = new QHBoxLayout(videoBar_);
    bar->setContentsMargins(0, 0, 0, 0);
    selectAll_ = new QPushButton(videoBar_);
    selectAll_->setObjectName(QStringLiteral("selectAll"));
    selectAll_->setFlat(true);
    selectAll_->setCursor(Qt::PointingHandCursor);
    selectAll_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 2px 0px; color: palette(highlight); text-align: left; }"
                       "QPushButton:disabled { color: palette(mid); }"));
    bar->addWidget(selectAll_);
    count_ = plain(QString(), videoBar_);
    count_->setObjectName(QStringLiteral("selectedCount"));
    Style::makeSecondary(count_);
    bar->addWidget(count_);
    bar->addStretch(1);
    importMovies_ = new QPushButton(QStringLiteral("导入影片"), videoBar_);
    importMovies_->setObjectName(QStringLiteral("importMovies"));
    bar->addWidget(importMovies_);
    makeSeries_ = new QPushButton(QStringLiteral("整理为剧集"), videoBar_);
    makeSeries_->setObjectName(QStringLiteral("makeSeries"));
    bar->addWidget(makeSeries_);
    result_ = new QWidget(videoBar_);
    result_->setObjectName(QStringLiteral("imported"));
    auto *resultRow = new QHBoxLayout(result_);
    resultRow->setContentsMargins(0, 0, 0, 0);
    resultRow->setSpacing(4);
    auto *tick = new QLabel(result_);
    tick->setPixmap(Style::symbol(QStringLiteral("checkmark.circle.fill")).pixmap(14, 14));
    resultRow->addWidget(tick);
    resultText_ = plain(QString(), result_);
    Style::makeSecondary(resultText_);
    resultRow->addWidget(resultText_);
    bar->addWidget(result_);
    hint_ = plain(QStringLiteral("可多选影片，也可将选中的视频合为一部剧"), videoBar_);
    hint_->setObjectName(QStringLiteral("hint"));
    hint_->setFont(Style::font(Style::Text::callout));
    Style::makeSecondary(hint_);
    bar->addWidget(hint_);
    section->addWidget(videoBar_);
    seriesRow_ = new QWidget(videoSection_);
    seriesRow_->setObjectName(QStringLiteral("seriesRow"));
    auto *series = new QHBoxLayout(seriesRow_);
    series->setContentsMargins(0, 0, 0, 0);
    seriesTitle_ = new QLineEdit(seriesRow_);
    seriesTitle_->setObjectName(QStringLiteral("seriesTitle"));
    seriesTitle_->setPlaceholderText(QStringLiteral("剧集或综艺名称"));
    seriesTitle_->setAccessibleName(QStringLiteral("剧集或综艺名称"));
    series->addWidget(seriesTitle_, 1);
    importSeries_ = new QPushButton(seriesRow_);
    importSeries_->setObjectName(QStringLiteral("importSeries"));
    // Should this widget sit in a QDialog, Return typed in the title field must not press this
    // button as the dialog's default and start an import.
    importSeries_->setDefault(false);
    importSeries_->setAutoDefault(false);
    series->addWidget(importSeries_);
    section->addWidget(seriesRow_);
    v->addWidget(videoSection_);

    // The list or its placeholder.
    body_ = new QStackedWidget(this);
    list_ = new FileRowList(q_, lib_, body_);
    list_->setStyleSheet(QStringLiteral("QListView#fileRows { border-radius: 10px; }"));
    body_->addWidget(list_);
    placeholder_ = new QWidget(body_);
    placeholder_->setObjectName(QStringLiteral("placeholder"));
    auto *ph = new QVBoxLayout(placeholder_);
    ph->addStretch(1);
    auto *folder = new QLabel(placeholder_);
    folder->setPixmap(Style::symbol(QStringLiteral("folder")).pixmap(40, 40));
    folder->setAlignment(Qt::AlignCenter);
    ph->addWidget(folder);
    placeholderTitle_ = plain(QString(), placeholder_);
    placeholderTitle_->setObjectName(QStringLiteral("placeholderTitle"));
    placeholderTitle_->setFont(Style::font(Style::Text::title2));
    placeholderTitle_->setAlignment(Qt::AlignCenter);
    ph->addWidget(placeholderTitle_);
    ph->addStretch(1);
    body_->addWidget(placeholder_);
    v->addWidget(body_, 1);

    // Footer.
    auto *footer = new QHBoxLayout;
    footNote_ = plain(QString(), this);
    footNote_->setObjectName(QStringLiteral("footNote"));
    counts_ = plain(QString(), this);
    counts_->setObjectName(QStringLiteral("counts"));
    for (QLabel *l : {footNote_, counts_}) {
        l->setFont(Style::font(Style::Text::caption));
        Style::makeSecondary(l);
    }
    footer->addWidget(footNote_);
    footer->addStretch(1);
    footer->addWidget(counts_);
    v->addLayout(footer);

    // Controls: each calls one operation or sets one field.
    connect(back_, &QToolButton::clicked, this, [this] {
        // Works on its own copy of the path, since the last folder is removed before browsing.
        // With A / B open it browses to A; with A open the path becomes empty, the same path the
        // root button uses. The empty check matters because removeLast() requires an element.
        QVector<QItem> path = q_.path();
        if (path.isEmpty())
            return;
        path.removeLast();
        q_.browse(path, false, false, false);
    });
    connect(root_, &QPushButton::clicked, this, [this] { q_.browse({}, false, false, false); });
    connect(reload_, &QToolButton::clicked, this, [this] { q_.browse(q_.path(), false, false, false); });
    // textEdited reports the user's edits and not setText(), so a filter written into the field by
    // refresh() is not sent back to the controller.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString &text) { q_.setFilter(text); });
    connect(selectAll_, &QPushButton::clicked, this, [this] { q_.toggleAll(); });
    connect(importMovies_, &QPushButton::clicked, this, [this] { q_.importMovies(q_.chosen()); });
    connect(makeSeries_, &QPushButton::clicked, this, [this] { q_.setEditingSeries(!q_.editingSeries()); });
    connect(seriesTitle_, &QLineEdit::textEdited, this, [this](const QString &text) { q_.setSeries(text); });
    connect(importSeries_, &QPushButton::clicked, this, [this] { q_.applySeries(); });

    // Any new rows (a listing, a refresh of the same folder) are a new listing.
    connect(&q_, &QDrive::rowsChanged, this, [this] { rowsDirty_ = true; });
    // built_ is still false during this first call, which forces the rows to be loaded and keeps
    // the initial path from scrolling.
    refresh();
}

// Rebuilds the crumb buttons when the sequence of folder fids differs from the one last shown.
// Otherwise it returns early, so the existing buttons and the user's scroll position survive
// refreshes that are not about navigation.
void FolderBrowser::refreshPath()
{
    const QVector<QItem> &path = q_.path();
    QStringList fids;
    fids.reserve(path.size());
    for (const QItem &f : path)
        fids << f.fid;
    if (fids == pathFids_)
        return;
    // Taken before pathFids_ is overwritten, to tell further below whether the last folder really
    // changed.
    const QString lastBefore = pathFids_.isEmpty() ? QString() : pathFids_.last();
    pathFids_ = fids;
    // Drop the crumbs after the root button, then add one chevron and button per folder.
    while (pathRow_->count() > 2) {
        // Index 1 is the first item after the root button. For the path A / B the row holds root,
        // chevron, A, chevron, B and stretch: six items, of which four are taken until two remain.
        QLayoutItem *item = pathRow_->takeAt(1);
        if (QWidget *w = item->widget()) {
            w->hide(); // a crumb may be the button being clicked: deleted later
            w->deleteLater();
        }
        // takeAt() hands over the layout item but not its widget, so the two are released
        // separately.
        delete item;
    }
    QPushButton *last = nullptr;
    for (int i = 0; i < path.size(); ++i) {
        auto *chevron = new QLabel(pathBar_);
        chevron->setPixmap(Style::symbol(QStringLiteral("chevron.right")).pixmap(9, 9));
        // Position count() - 1 is just before the stretch, so chevrons and crumbs line up in path
        // order.
        pathRow_->insertWidget(pathRow_->count() - 1, chevron);
        QPushButton *crumb = plainButton(path[i].file_name, pathBar_);
        crumb->setObjectName(QStringLiteral("crumb:") + path[i].fid);
        crumb->setToolTip(path[i].file_name.toHtmlEscaped());
        connect(crumb, &QPushButton::clicked, this, [this, i] {
            // The path is read again at the click and cut after this crumb: with i = 1 and four
            // folders open, the first two remain. The bound covers a path that has become shorter
            // than i + 1 by then.
            const QVector<QItem> &now = q_.path();
            q_.browse(now.mid(0, std::min<qsizetype>(i + 1, now.size())), false, false, false);
        });
        pathRow_->insertWidget(pathRow_->count() - 1, crumb);
        last = crumb;
    }
    // A new last folder scrolls into view at the trailing edge; the root does not scroll.
    if (last && built_ && fids.last() != lastBefore) {
        // The scroll waits for the event loop, when the new crumbs can be laid out. Another
        // rebuild may delete this crumb before that, hence the guarded pointer.
        QPointer<QPushButton> target(last);
        QTimer::singleShot(0, this, [this, target] {
            if (!target)
                return;
            pathBar_->adjustSize();
            QScrollBar *bar = pathArea_->horizontalScrollBar();
            // Puts the crumb's right edge on the viewport's right edge. QRect::right() is the last
            // pixel inside, hence the + 1: a right of 499 in a viewport 300 wide gives 200,
            // showing pixels 200 to 499. A crumb that already fits gives a negative value, raised
            // to 0.
            bar->setValue(std::max(0, target->geometry().right() - pathArea_->viewport()->width() + 1));
        });
    }
}

// Hands the rows to the list when the listing, the filter or the folder changed. A refresh for
// anything else, such as a tick, returns early and leaves the list's position alone.
void FolderBrowser::refreshRows()
{
    const QVector<QItem> &rows = q_.rows();
    const QString filter = q_.filter();
    const QString parent = q_.parent();
    if (built_ && !rowsDirty_ && filter == rowsFilter_ && parent == rowsParent_)
        return;
    // Both flags compare with the remembered state, so they have to be computed before the three
    // assignments below overwrite it. A filter change alone is not a new listing, so the model may
    // keep the facts it has derived.
    const bool newListing = !built_ || rowsDirty_ || parent != rowsParent_;
    const bool newFolder = parent != rowsParent_;
    rowsDirty_ = false;
    rowsFilter_ = filter;
    rowsParent_ = parent;
    // These totals cover the whole listing, whatever the filter, while visibleVideos_ counts the
    // rows shown. With 3 folders and 8 videos and a filter matching 2 videos, the footer still
    // says 3 and 8, and visibleVideos_ is 2.
    if (newListing) {
        folders_ = 0;
        videos_ = 0;
        for (const QItem &it : rows) {
            if (it.dir)
                ++folders_;
            else if (it.video())
                ++videos_;
        }
    }
    list_->rows().setRows(filter.isEmpty() ? rows : q_.visibleRows(), newListing);
    visibleVideos_ = list_->rows().videoCount();
    // Another folder is a new list, at its top.
    if (newFolder || newListing)
        list_->scrollToTop();
}

// Brings every state-dependent widget in line with the controller. It can be called at any time
// after construction and as often as needed, since it derives everything from current state.
void FolderBrowser::refresh()
{
    const QMode mode = q_.mode();
    const bool share = mode == QMode::share;
    const bool busy = q_.busy();
    const bool preparing = q_.preparing();
    const bool noLink = share && !q_.link().has_value();

    refreshPath();
    refreshRows();
    // Set after both calls above, because each of them reads it to recognise the first pass.
    built_ = true;

    back_->setEnabled(!q_.path().isEmpty() && !busy);
    root_->setText(share ? QStringLiteral("分享内容") : QStringLiteral("我的网盘"));
    root_->setAccessibleName(root_->text());
    root_->setEnabled(!noLink);
    // Disabling the bar disables its children too, so the root button and all crumbs are locked
    // while the controller is busy, whatever their own enabled state.
    pathBar_->setEnabled(!busy);
    reload_->setEnabled(!busy && !noLink);
    // Written only when different: setText() moves the cursor to the end and drops the undo
    // history, which would disturb someone typing.
    if (search_->text() != q_.filter()) {
        const QSignalBlocker block(search_);
        search_->setText(q_.filter());
    }

    // The video section.
    const QSet<QString> selection = q_.selection();
    const int s = int(selection.size());
    // Depends on the filtered rows, so a filter that leaves no video hides the section as well.
    // That also keeps the label below from showing its 0 == 0 case.
    videoSection_->setVisible(visibleVideos_ > 0);
    videoBar_->setEnabled(!preparing);
    selectAll_->setText(s == visibleVideos_ ? QStringLiteral("取消全选") : QStringLiteral("全选视频"));
    selectAll_->setAccessibleName(selectAll_->text());
    count_->setText(QStringLiteral("已选 ") + QString::number(s) + QStringLiteral(" 项"));
    count_->setVisible(s > 0);
    importMovies_->setVisible(s > 0);
    makeSeries_->setVisible(s > 0);
    const QString imported = q_.imported();
    resultText_->setText(imported);
    // The bar has three exclusive states: with a selection, the count and the two actions; without
    // one, the last import's result if there is one, otherwise the hint.
    result_->setVisible(s == 0 && !imported.isEmpty());
    hint_->setVisible(s == 0 && imported.isEmpty());
    seriesRow_->setVisible(q_.editingSeries() && s > 0);
    if (seriesTitle_->text() != q_.series()) {
        const QSignalBlocker block(seriesTitle_);
        seriesTitle_->setText(q_.series());
    }
    importSeries_->setText(QStringLiteral("导入剧集（") + QString::number(s) + QStringLiteral(" 集）"));
    // A title of nothing but spaces counts as empty.
    importSeries_->setEnabled(!q_.series().trimmed().isEmpty() && !preparing);

    // The list, or the placeholder of the first rule that holds.
    list_->rows().setSelection(selection);
    list_->setEnabled(!busy && !preparing);
    // Rows already present stay visible, though disabled, while the controller is busy; the
    // reading message appears when there are no rows to show.
    if (list_->rows().rowCount() > 0) {
        body_->setCurrentWidget(list_);
    } else {
        QString title;
        // The order decides when several reasons hold: with a notice set and a filter that matches
        // nothing, the title asks for a refresh rather than reporting no match.
        if (busy)
            title = QStringLiteral("正在读取…");
        else if (!q_.notice().isEmpty())
            title = QStringLiteral("请刷新重试");
        else if (!q_.filter().isEmpty())
            title = QStringLiteral("没有匹配的文件");
        else if (noLink)
            title = QStringLiteral("粘贴分享链接");
        else
            title = QStringLiteral("文件夹为空");
        placeholderTitle_->setText(title);
        body_->setCurrentWidget(placeholder_);
    }

    footNote_->setText(share ? QStringLiteral("首次播放或下载时自动转存到「Pellu 晴屿」。")
                             : QStringLiteral("导入只保存影片信息和海报，播放时再缓存。"));
    counts_->setText(QString::number(folders_) + QStringLiteral(" 个文件夹 · ") + QString::number(videos_) +
                     QStringLiteral(" 个视频"));
}
