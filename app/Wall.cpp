/*
 * Builds the library window's widgets and then follows Library through its signals. Controls do
 * not change the view directly: a click or typed text calls Library, and the answering signal runs
 * showDestination, followPage, followToolbar or followOutput, which read Library afresh and set
 * the widgets. showDestination leads into followPage, and that into followToolbar and
 * titleChanged, so a change of destination refreshes everything that depends on the page. The flag
 * echo_ is raised while the code itself changes the sidebar selection or the search text, so those
 * changes are not sent back to Library as if the user had made them. The sidebar and toolbar must
 * be built before the first follow call, which uses their pointers unchecked.
 */
#include "app/Wall.h"

#include "app/Brand.h"
#include "app/Connect.h"
#include "app/Detail.h"
#include "app/ImportActions.h"
#include "app/LibraryPage.h"
#include "app/QuarkPanel.h"
#include "app/SeriesForm.h"
#include "app/Sheets.h"
#include "app/TransferStatus.h"
#include "app/WallModel.h"
#include "drive/QDrive.h"
#include "library/Library.h"
#include "widgets/Spinner.h"
#include "widgets/Style.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <sys/stat.h>

namespace {

// The key help: nine lines, 7 pixels between them, plain text.
class KeyHelp final : public QFrame {
public:
    // As a Qt::Popup it is a window of its own and closes on a click outside it. The text never
    // changes, so its size is worked out once, here.
    explicit KeyHelp(QWidget *parent) : QFrame(parent, Qt::Popup)
    {
        setObjectName(QStringLiteral("keyHelp"));
        setFrameShape(QFrame::StyledPanel);
        // The click that closes the popup is not passed on to what lies under it. Otherwise
        // pressing the keyboard button while the help is open would close it and then at once open
        // it again through toggleTips.
        setAttribute(Qt::WA_NoMouseReplay);
        lines_ = Wall::keyHelp().split(QLatin1Char('\n'));
        // The lines are painted, not held in labels, so a screen reader gets the text only from
        // this name.
        setAccessibleName(Wall::keyHelp());
        const QFontMetrics fm(Style::font(Style::Text::body));
        int w = 0;
        for (const QString &line : std::as_const(lines_))
            w = std::max(w, fm.horizontalAdvance(line));
        // With nine lines of height h this is 9h + 8 × 7 + 2 × 16 = 9h + 88 high, and the widest
        // line plus 32 wide. paintEvent steps by the same height and spacing, so change both
        // together or the last line is cut off.
        setFixedSize(w + 2 * inset, int(lines_.size()) * fm.height() + int(lines_.size() - 1) * spacing + 2 * inset);
    }
    QStringList lines() const { return lines_; }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
        QPainter p(this);
        p.setFont(Style::font(Style::Text::body));
        p.setPen(palette().color(QPalette::WindowText));
        const QFontMetrics fm(p.font());
        int y = inset;
        for (const QString &line : std::as_const(lines_)) {
            p.drawText(QRect(inset, y, width() - 2 * inset, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += fm.height() + spacing;
        }
    }

private:
    static constexpr int inset = 16, spacing = 7;
    QStringList lines_;
};

// Text fields take Ctrl+K and Ctrl+U for themselves (line editing); in the
// search field the menu's commands win.
class MenuKeysWin final : public QObject {
public:
    using QObject::QObject;
    // Qt sends ShortcutOverride to the focused widget before it tries shortcuts, and a widget that
    // accepts it gets the key as plain input. Returning true keeps the event from the line edit,
    // and leaving it ignored lets the shortcut run. Other modifiers such as the keypad flag are
    // masked out first, while Ctrl+Shift+K does not match and goes the usual way.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride) {
            auto *key = static_cast<QKeyEvent *>(event);
            const auto mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
            if (mods == Qt::ControlModifier && (key->key() == Qt::Key_K || key->key() == Qt::Key_U)) {
                event->ignore();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = Style::font(Style::Text::caption);
    f.setBold(true);
    l->setFont(f);
    Style::makeSecondary(l);
    l->setContentsMargins(10, 8, 0, 2);
    return l;
}

} // namespace

// The title is more than a label: makeSidebar stores it in the row and passes it to navigate(),
// and followPage compares it with Library's page string. The home title is also written out in
// makeToolbar and title(), so a renamed page must be changed there too.
const QList<std::pair<QString, QString>> &Wall::sections()
{
    static const QList<std::pair<QString, QString>> list{
        {QStringLiteral("首页"), QStringLiteral("house")},
        {QStringLiteral("影片"), QStringLiteral("film")},
        {QStringLiteral("剧集"), QStringLiteral("tv")},
        {QStringLiteral("收藏"), QStringLiteral("heart")},
        {QStringLiteral("观看记录"), QStringLiteral("clock")},
    };
    return list;
}

QString Wall::keyHelp()
{
    return QStringLiteral("空格\u3000播放或暂停\n"
                          "← →\u3000后退或前进 30 秒\n"
                          "F\u3000全屏\u3000\u3000A\u3000切换音轨\n"
                          "S\u3000切换字幕\u3000\u3000V\u3000显隐字幕\n"
                          "Z / X\u3000字幕时间微调\n"
                          "↑ ↓\u3000设备音量\n"
                          "M\u3000设备静音\u3000\u3000F4\u3000截图\n"
                          "Esc\u3000退出全屏或返回片库\n"
                          "Q\u3000返回片库");
}

// For example, 0.0125 seconds is 12.5 ms, which rounds to 13 and reads "立体声 · 自动同步 13 ms".
QString Wall::latencyText(double seconds)
{
    // Halves away from zero, as llround does.
    const long long ms = std::llround(seconds * 1000.0);
    return QStringLiteral("立体声 · 自动同步 ") + QString::number(ms) + QStringLiteral(" ms");
}

// Keeps the order of the drop and leaves out entries it cannot use, so the result can be shorter
// than the input, or empty. A local path is decoded to raw bytes: /a/%C4%E3 becomes "/a/" followed
// by the two bytes C4 E3.
QVector<Url> Wall::dropped(const QList<QUrl> &urls)
{
    QVector<Url> out;
    for (const QUrl &u : urls) {
        if (u.isLocalFile()) {
            // By the path's bytes: QUrl keeps a byte that is not UTF-8 (an old
            // share's GBK or Big5 name) percent-encoded, and toLocalFile() would
            // turn it into U+FFFD, a name no file has.
            const QByteArray path = QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1());
            // Only absolute paths are taken; an empty or relative one is skipped and the rest of
            // the drop goes on.
            if (!path.startsWith('/'))
                continue;
            struct stat st;
            // The second argument says whether the path is a folder. stat() follows symbolic
            // links, so a link to a folder counts as one; a path that cannot be read is still
            // added, as a plain file.
            out.append(Url::fromRawPath(path, ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)));
        } else if (const auto parsed = Url::parse(QString::fromLatin1(u.toEncoded()))) {
            out.append(*parsed);
        }
    }
    return out;
}

Wall::Wall(Library &library, QWidget *parent) : QWidget(parent), lib_(library)
{
    setObjectName(QStringLiteral("Wall"));
    setAcceptDrops(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    split_ = new QSplitter(Qt::Horizontal, this);
    // Dragging the handle cannot hide the sidebar; it stops at the minimum width set in
    // makeSidebar.
    split_->setChildrenCollapsible(false);
    split_->addWidget(makeSidebar());
    // The toolbar stands over the detail column, beside the full-height sidebar:
    // what the eye and assistive technology meet in turn is the sidebar, the
    // toolbar, then the page.
    auto *detailColumn = new QWidget(split_);
    detailColumn->setObjectName(QStringLiteral("detailColumn"));
    auto *column = new QVBoxLayout(detailColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Creates toolbar_, so it has to run before the next line puts the toolbar into the column.
    makeToolbar(detailColumn);
    column->addWidget(toolbar_);
    pane_ = new QStackedWidget(detailColumn);
    pane_->setObjectName(QStringLiteral("detailPane"));
    library_ = new LibraryPage(lib_, pane_);
    pane_->addWidget(library_);
    column->addWidget(pane_, 1);
    split_->addWidget(detailColumn);
    detailColumn->raise(); // after the sidebar among the splitter's children too
    // Extra window width goes to the detail column, and the sidebar keeps the width the user gave
    // it.
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({212, 900});
    // Assistive technology lists the split view and its handle: both say what they are.
    split_->setAccessibleName(QStringLiteral("片库"));
    // Handle 1 is the one between the two columns; a splitter's handle 0 is never shown.
    if (QSplitterHandle *handle = split_->handle(1))
        handle->setAccessibleName(QStringLiteral("侧栏宽度"));
    outer->addWidget(split_, 1);

    auto *inset = new QHBoxLayout;
    inset->addStretch();
    inset->addWidget(new TransferStatus(lib_, this));
    inset->addStretch();
    outer->addLayout(inset);

    // Each binding gets the signal to follow, a function naming what is to be shown (an empty
    // string for nothing), a function making the dialog, and one clearing the value in Library.
    // The making function dereferences the optional unchecked, so it may run only while the value
    // is set.
    detailSheet_ = new SheetBinding(this, lib_,
                                    {&Library::infoChanged,
                                     [this] { return lib_.info() ? lib_.info()->id() : QString(); },
                                     [this](QWidget *window) -> QDialog * { return new Detail(lib_, *lib_.info(), window); },
                                     [this] { lib_.setInfo(std::nullopt); }});
    seriesSheet_ = new SheetBinding(
        this, lib_,
        {&Library::seriesDraftChanged,
         [this] { return lib_.seriesDraft() ? lib_.seriesDraft()->id.toString() : QString(); },
         [this](QWidget *window) -> QDialog * { return new SeriesForm(lib_, *lib_.seriesDraft(), window); },
         [this] { lib_.setSeriesDraft(std::nullopt); }});
    // The message text serves as its own key here, so the same message set twice gives the same
    // key.
    alert_ = new SheetBinding(this, lib_,
                              {&Library::messageChanged, [this] { return lib_.message().value_or(QString()); },
                               [this](QWidget *window) -> QDialog * {
                                   auto *box = new QMessageBox(window);
                                   box->setObjectName(QStringLiteral("alert"));
                                   box->setWindowTitle(Brand::name());
                                   // Keeps a message that contains angle brackets, a file name for
                                   // instance, from being read as rich text.
                                   box->setTextFormat(Qt::PlainText);
                                   box->setText(*lib_.message());
                                   box->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
                                   return box;
                               },
                               [this] { lib_.setMessage(std::nullopt); }});

    connect(&lib_, &Library::destinationChanged, this, &Wall::showDestination);
    connect(&lib_, &Library::pageChanged, this, &Wall::followPage);
    // root() looks the page up among the catalog's roots, so a change of the catalog can alter the
    // title and the toolbar even when the page string stays the same.
    connect(&lib_, &Library::dbChanged, this, &Wall::followPage);
    connect(&lib_, &Library::scanningChanged, this, &Wall::followToolbar);
    connect(&lib_, &Library::outputChanged, this, &Wall::followOutput);
    connect(&lib_, &Library::queryChanged, this, [this] {
        // While the user types, the field already holds the new query and is left alone, since
        // setText would move the cursor to the end. Only a query changed elsewhere is written in,
        // with echo_ raised so that textChanged does not send it back.
        if (search_->text() != lib_.query()) {
            echo_ = true;
            search_->setText(lib_.query());
            echo_ = false;
        }
    });
    // Signals tell only of later changes, so what Library already holds is read once here. The
    // output needs its own call because showDestination does not reach it.
    showDestination();
    followOutput();
}

Wall::~Wall()
{
    // The popup is also a child of this widget; deleting it here removes it while Wall's members
    // still exist. If it was never opened the pointer is null and nothing happens.
    delete tips_;
}

// Also sets pages_, outputName_ and latency_, which the follow methods use. The returned widget
// passes to the splitter, which becomes its parent.
QWidget *Wall::makeSidebar()
{
    auto *side = new QWidget(this);
    side->setObjectName(QStringLiteral("sidebar"));
    side->setMinimumWidth(185);
    side->setMaximumWidth(290);
    auto *box = new QVBoxLayout(side);
    box->setContentsMargins(8, 8, 8, 0);
    box->setSpacing(2);

    box->addWidget(sectionLabel(QStringLiteral("媒体库"), side));
    pages_ = new QListWidget(side);
    pages_->setObjectName(QStringLiteral("pages"));
    pages_->setAccessibleName(QStringLiteral("媒体库"));
    pages_->setFrameShape(QFrame::NoFrame);
    pages_->setSelectionMode(QAbstractItemView::SingleSelection);
    pages_->setIconSize(QSize(16, 16));
    pages_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pages_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pages_->viewport()->setAutoFillBackground(false);
    pages_->setAutoFillBackground(false);
    pages_->setStyleSheet(QStringLiteral("QListWidget{background:transparent}QListWidget::item{padding:4px 2px}"));
    for (const auto &[title, symbol] : sections()) {
        // Drawn in the row's text colour (white on the selected row), one style for all.
        auto *item = new QListWidgetItem(Style::inked(symbol), title, pages_);
        item->setData(Qt::UserRole, title);
        item->setData(Qt::AccessibleTextRole, title);
    }
    // Room for all rows, as the scroll bars are off: five rows of 26 pixels give 5 × 26 + 4 = 134.
    // It must come after the rows and the style sheet, because the row height is measured from row
    // 0 with its padding.
    pages_->setFixedHeight(pages_->sizeHintForRow(0) * int(sections().size()) + 4);
    // This fires for selections made by code as well as by the user. Without the echo_ test,
    // followPage marking the current page's row would itself start a navigation.
    connect(pages_, &QListWidget::itemSelectionChanged, this, [this] {
        if (echo_)
            return;
        const QList<QListWidgetItem *> chosen = pages_->selectedItems();
        if (chosen.isEmpty())
            return; // a change to none is ignored
        lib_.navigate(Library::Destination::library, chosen.first()->data(Qt::UserRole).toString());
    });
    box->addWidget(pages_);

    box->addSpacing(6);
    box->addWidget(sectionLabel(QStringLiteral("管理"), side));
    auto *import = new ImportMenu(lib_, side);
    box->addWidget(import, 0, Qt::AlignLeft);
    auto *connectButton = new QToolButton(side);
    connectButton->setObjectName(QStringLiteral("sidebarConnect"));
    connectButton->setText(QStringLiteral("连接服务器"));
    connectButton->setAccessibleName(connectButton->text());
    connectButton->setIcon(Style::symbol(QStringLiteral("network")));
    connectButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connectButton->setAutoRaise(true);
    connect(connectButton, &QToolButton::clicked, this,
            [this] { lib_.navigate(Library::Destination::connections); });
    box->addWidget(connectButton, 0, Qt::AlignLeft);
    box->addStretch();

    // The output card, pinned at the bottom.
    auto *card = new QWidget(side);
    card->setObjectName(QStringLiteral("outputCard"));
    card->setToolTip(QStringLiteral("使用系统默认输出，显示音频流上报的延迟"));
    card->setAccessibleDescription(card->toolTip());
    auto *c = new QVBoxLayout(card);
    c->setContentsMargins(10, 18, 10, 18);
    c->setSpacing(6);
    auto *about = new QToolButton(card);
    about->setObjectName(QStringLiteral("aboutButton"));
    about->setText(QStringLiteral("关于晴屿"));
    about->setAccessibleName(about->text());
    about->setIcon(Style::symbol(QStringLiteral("info.circle")));
    about->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    about->setAutoRaise(true);
    connect(about, &QToolButton::clicked, this, [this] { lib_.setAbout(true); });
    c->addWidget(about, 0, Qt::AlignLeft);
    c->addSpacing(4);
    auto *line = new QFrame(card);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setAccessibleName(QStringLiteral("分隔线"));
    c->addWidget(line);
    c->addSpacing(4);
    auto *outRow = new QHBoxLayout;
    outRow->setSpacing(6);
    auto *speaker = new QLabel(card);
    speaker->setPixmap(Style::symbol(QStringLiteral("speaker.wave.2")).pixmap(14, 14));
    speaker->setAccessibleName(QStringLiteral("输出设备"));
    outputName_ = new QLabel(card);
    outputName_->setObjectName(QStringLiteral("outputName"));
    outputName_->setTextFormat(Qt::PlainText);
    outputName_->setFont(Style::font(Style::Text::callout));
    // The label's text does not count towards the width, so a long device name cannot widen the
    // sidebar. It is cut off instead, and followOutput puts the full name in the tooltip.
    outputName_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outRow->addWidget(speaker);
    outRow->addWidget(outputName_, 1);
    c->addLayout(outRow);
    latency_ = new QLabel(card);
    latency_->setObjectName(QStringLiteral("outputLatency"));
    latency_->setTextFormat(Qt::PlainText);
    latency_->setFont(Style::font(Style::Text::caption));
    Style::makeSecondary(latency_);
    c->addWidget(latency_);
    box->addWidget(card);
    return side;
}

void Wall::makeToolbar(QWidget *parent)
{
    toolbar_ = new QToolBar(QStringLiteral("工具栏"), parent);
    toolbar_->setObjectName(QStringLiteral("wallToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(18, 18));
    // Together with the hidden toggle action below, this leaves no menu from which the toolbar
    // could be switched off; the right click is not handed to the parent either.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->toggleViewAction()->setVisible(false);

    // Adds a button whose tooltip falls back to its label when help is empty. The label also forms
    // the object name, "toolbar:刷新" for example, so changing a label changes the name the button
    // is found by.
    auto item = [this](const QString &symbol, const QString &label, const QString &help) {
        auto *a = toolbar_->addAction(Style::symbol(symbol), label);
        a->setToolTip(help.isEmpty() ? label : help);
        if (QWidget *w = toolbar_->widgetForAction(a)) {
            w->setAccessibleName(label);
            w->setObjectName(QStringLiteral("toolbar:") + label);
            // A tool bar's buttons take no focus by default; the keys reach them
            // in turn (a click still leaves the focus where it was).
            w->setFocusPolicy(Qt::TabFocus);
        }
        return a;
    };

    auto *spinner = new Spinner({.side = 18, .margin = 3, .stepMs = 50}, toolbar_);
    spinner->setObjectName(QStringLiteral("scanning"));
    spinner->setAccessibleName(QStringLiteral("正在扫描"));
    // The action is kept because a widget in a QToolBar is shown and hidden through its action;
    // calling setVisible on the widget itself does not work. The search field is handled the same
    // way.
    scanningAction_ = toolbar_->addWidget(spinner);
    home_ = item(QStringLiteral("house"), QStringLiteral("返回首页"), {});
    // Leaves the source page and drops the search as well. followToolbar shows this button only on
    // a source page, so the destination is already the library.
    connect(home_, &QAction::triggered, this, [this] {
        lib_.setPage(QStringLiteral("首页"));
        lib_.setQuery(QString());
    });
    refresh_ = item(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), {});
    connect(refresh_, &QAction::triggered, this, [this] {
        // The root is looked up at the click, not when the button is made, so the folder now on
        // show is the one scanned. If the page is no longer a root, nothing happens.
        if (const auto r = root())
            lib_.rescan(*r, true);
    });
    auto *spacer = new QWidget(toolbar_);
    // Takes up the free width and so pushes everything added after it to the right end.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    downloads_ = item(QStringLiteral("arrow.down.circle"), QStringLiteral("下载管理"), QStringLiteral("下载管理"));
    connect(downloads_, &QAction::triggered, this, [] { QDrive::shared().manage(); });
    settings_ = item(QStringLiteral("gearshape"), QStringLiteral("设置"), QStringLiteral("设置与媒体来源"));
    connect(settings_, &QAction::triggered, this, &Wall::settingsRequested);
    keys_ = item(QStringLiteral("keyboard"), QStringLiteral("播放快捷键"), {});
    // toggleTips places the popup under this button, and falls back to the whole Wall if the cast
    // gives null.
    keysButton_ = qobject_cast<QToolButton *>(toolbar_->widgetForAction(keys_));
    connect(keys_, &QAction::triggered, this, &Wall::toggleTips);
    open_ = item(QStringLiteral("plus"), QStringLiteral("打开影片"), QStringLiteral("打开影片 Ctrl+O"));
    connect(open_, &QAction::triggered, this, [this] { lib_.select(false, false); });

    search_ = new QLineEdit(toolbar_);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("搜索影片"));
    search_->setAccessibleName(QStringLiteral("搜索影片"));
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(200);
    // Set before textChanged is connected, so filling in the starting query does not write it back
    // to Library.
    search_->setText(lib_.query());
    // The filter is a child of the field it watches, so the two are deleted together.
    search_->installEventFilter(new MenuKeysWin(search_));
    connect(search_, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!echo_)
            lib_.setQuery(text);
    });
    auto *gap = new QWidget(toolbar_);
    gap->setFixedWidth(6);
    toolbar_->addWidget(gap);
    searchAction_ = toolbar_->addWidget(search_);
}

// The popup is made on first use and then only hidden, also when a click outside closes it, so
// later calls show the same object again.
void Wall::toggleTips()
{
    if (tips_ && tips_->isVisible()) {
        tips_->hide();
        return;
    }
    if (!tips_)
        tips_ = new KeyHelp(this);
    QWidget *anchor = keysButton_ ? static_cast<QWidget *>(keysButton_) : this;
    // A popup is placed in screen coordinates, hence the mapping. If the button's bottom middle is
    // at (900, 60) and the popup is 240 wide, it goes to (780, 64): centred, four pixels below.
    const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
    tips_->move(below.x() - tips_->width() / 2, below.y() + 4);
    tips_->show();
}

// Gives the source folder whose URL string equals the current page. The result is empty when no
// page is set, for the named sidebar pages, and for a root no longer in the catalog. It does not
// look at the destination, so callers must check that themselves.
std::optional<Url> Wall::root() const
{
    // The library's own roots: the page's model of a large catalog may still be
    // on its way.
    const std::optional<QString> &page = lib_.page();
    if (!page)
        return std::nullopt;
    for (const Url &r : lib_.db().roots)
        if (r.string() == *page)
            return r;
    return std::nullopt;
}

bool Wall::newest() const { return library_->newest(); }

// A source page's string is a whole URL, so its last path component is shown instead. Named pages
// show their own title, and the home page shows the application's name. followPage emits
// titleChanged whenever the answer may differ.
QString Wall::title() const
{
    switch (lib_.destination()) {
    case Library::Destination::connections: return QStringLiteral("连接服务器");
    case Library::Destination::cloud: return Brand::name();
    case Library::Destination::library: break;
    }
    const std::optional<QString> page = lib_.page();
    if (!page || *page == QStringLiteral("首页"))
        return Brand::name();
    if (const auto r = root())
        return r->lastPathComponent();
    return *page;
}

QWidget *Wall::detail() const { return pane_->currentWidget(); }

void Wall::showDestination()
{
    const Library::Destination d = lib_.destination();
    // The form may itself have caused this change, so it is deleted later, once control is back in
    // the event loop, and not inside its own signal. The pointer is cleared at once: until the
    // deletion it would still be set, and a quick return would show the dying form.
    if (d != Library::Destination::connections && connectForm_) {
        pane_->removeWidget(connectForm_);
        connectForm_->deleteLater();
        connectForm_ = nullptr;
    }
    // The cloud page lives only while it shows.
    if (d != Library::Destination::cloud && cloud_) {
        pane_->removeWidget(cloud_);
        cloud_->deleteLater();
        cloud_ = nullptr;
    }
    switch (d) {
    // This page is never removed from the stack, so it keeps its state while another destination
    // shows.
    case Library::Destination::library: pane_->setCurrentWidget(library_); break;
    case Library::Destination::connections:
        // An existing form is reused, so a repeated signal for the same destination does not throw
        // away what has been typed.
        if (!connectForm_) {
            connectForm_ = new Connect(lib_, pane_);
            pane_->addWidget(connectForm_);
        }
        pane_->setCurrentWidget(connectForm_);
        break;
    case Library::Destination::cloud:
        if (!cloud_) {
            cloud_ = new QuarkPanel(lib_, pane_);
            pane_->addWidget(cloud_);
        }
        pane_->setCurrentWidget(cloud_);
        break;
    }
    // The selected row, the toolbar buttons and the title all depend on the destination too.
    followPage();
}

void Wall::followPage()
{
    // The sidebar shows the page only on the library destination; a source page
    // matches no row.
    echo_ = true;
    QListWidgetItem *match = nullptr;
    if (lib_.destination() == Library::Destination::library && lib_.page())
        for (int i = 0; i < pages_->count(); ++i)
            if (pages_->item(i)->data(Qt::UserRole).toString() == *lib_.page())
                match = pages_->item(i);
    if (match)
        pages_->setCurrentItem(match);
    else
        pages_->clearSelection();
    // clearSelection removes only the highlight. The current item is cleared as well, so the list
    // does not keep the old row as its keyboard position.
    if (!match)
        pages_->setCurrentItem(nullptr);
    // Lowered before the signal below goes out. While the flag is up, both the sidebar and the
    // search field are mute, and a change made by a listener would be lost.
    echo_ = false;
    followToolbar();
    emit titleChanged();
}

// The spinner shows while any source is scanned, but refresh is greyed only when the source on
// show is. With A scanning and B on the page, the spinner turns and B can still be refreshed.
void Wall::followToolbar()
{
    const bool onLibrary = lib_.destination() == Library::Destination::library;
    const std::optional<Url> r = onLibrary ? root() : std::nullopt;
    scanningAction_->setVisible(!lib_.scanning().isEmpty());
    home_->setVisible(r.has_value());
    refresh_->setVisible(r.has_value());
    refresh_->setEnabled(r && !lib_.scanning().contains(*r));
    searchAction_->setVisible(onLibrary);
}

void Wall::followOutput()
{
    const Output &out = lib_.output();
    outputName_->setText(out.name);
    outputName_->setToolTip(out.name);
    latency_->setText(latencyText(out.seconds()));
}

// Qt delivers no drop unless the drag is accepted here. Any list of URLs passes; sorting out the
// unusable ones waits for dropEvent.
void Wall::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void Wall::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void Wall::dropEvent(QDropEvent *event)
{
    const QVector<Url> urls = dropped(event->mimeData()->urls());
    // The drop is accepted even if no URL in it could be used; in that case Library is not called.
    event->acceptProposedAction();
    if (!urls.isEmpty())
        lib_.open(urls);
}
