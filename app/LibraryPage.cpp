#include "app/LibraryPage.h"

#include "app/Art.h"
#include "app/Banner.h"
#include "app/ImportActions.h"
#include "widgets/Style.h"
#include "app/WallGrid.h"
#include "library/Library.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// One thread works the page's large states out; it derives their names on all cores.
Q_GLOBAL_STATIC(QThreadPool, pagePoolInstance)

QThreadPool &pagePool()
{
    static const bool ready = [] {
        pagePoolInstance()->setMaxThreadCount(1);
        return true;
    }();
    (void)ready;
    return *pagePoolInstance();
}

// A model of a large catalog may hold the last reference to its films and
// names: letting go of them is left to a thread.
void disposeLater(WallModel model)
{
    pagePool().start([model = std::move(model)]() mutable { model = WallModel(); });
}

} // namespace

// The stretches above and below keep the content centred vertically. The actions widget may be
// null; otherwise adding it to the layout makes it a child of the view, so the caller can create
// it without a parent.
QWidget *unavailableView(const QString &symbol, const QString &title, const QString &description, QWidget *actions,
                         QWidget *parent)
{
    auto *view = new QWidget(parent);
    auto *box = new QVBoxLayout(view);
    box->addStretch();
    auto *icon = new QLabel(view);
    icon->setPixmap(Style::symbol(symbol).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    Style::makeSecondary(icon);
    box->addWidget(icon);
    auto *heading = new QLabel(title, view);
    heading->setObjectName(QStringLiteral("unavailableTitle"));
    heading->setTextFormat(Qt::PlainText);
    QFont f = Style::font(Style::Text::title2);
    f.setBold(true);
    heading->setFont(f);
    heading->setAlignment(Qt::AlignCenter);
    box->addWidget(heading);
    auto *text = new QLabel(description, view);
    text->setObjectName(QStringLiteral("unavailableDescription"));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    Style::makeSecondary(text);
    box->addWidget(text);
    if (actions) {
        box->addSpacing(8);
        box->addWidget(actions, 0, Qt::AlignHCenter);
    }
    box->addStretch();
    return view;
}

LibraryPage::LibraryPage(Library &library, QWidget *parent) : QWidget(parent), lib_(library)
{
    // The pictures found stay across walls; a picture not found is looked for
    // again by a new wall (a frame may be there by now).
    ArtCache::shared().dropMisses();
    setObjectName(QStringLiteral("LibraryPage"));
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    box->addWidget(stack_);
    stack_->addWidget(makeEmptyLibrary());
    stack_->addWidget(makeNoMatch());

    scroll_ = new QScrollArea(stack_);
    scroll_->setObjectName(QStringLiteral("wallScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->verticalScrollBar()->setSingleStep(40);
    // The keys go to the banner's buttons, the sort toggle and the cards; the
    // view itself is no stop of its own, and follows them (below).
    scroll_->setFocusPolicy(Qt::NoFocus);
    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("wallColumn"));
    // Opaque, so scrolling moves the painted pixels and repaints only what comes into view.
    column_->setAutoFillBackground(true);
    auto *col = new QVBoxLayout(column_);
    // 24 on every side, of which the grid keeps its ring room itself: the banner
    // and the heading row take it back as margins of their own.
    const int room = WallGrid::ringRoom;
    col->setContentsMargins(24 - room, 24, 24 - room, 24 - room);
    col->setSpacing(18);
    bannerSlot_ = new QVBoxLayout;
    bannerSlot_->setContentsMargins(room, 0, room, 0);
    col->addLayout(bannerSlot_);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(room, 0, room, 0);
    heading_ = new QLabel(column_);
    heading_->setObjectName(QStringLiteral("wallHeading"));
    heading_->setTextFormat(Qt::PlainText);
    QFont h = Style::font(Style::Text::title2);
    h.setBold(true);
    heading_->setFont(h);
    count_ = new QLabel(column_);
    count_->setObjectName(QStringLiteral("wallCount"));
    count_->setTextFormat(Qt::PlainText);
    count_->setFont(Style::font(Style::Text::title2));
    Style::makeSecondary(count_);
    sort_ = new QToolButton(column_);
    sort_->setObjectName(QStringLiteral("sortToggle"));
    sort_->setIcon(Style::symbol(QStringLiteral("arrow.up.arrow.down")));
    sort_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sort_->setAutoRaise(true);
    Style::makeSecondary(sort_);
    connect(sort_, &QToolButton::clicked, this, [this] { setNewest(!newest_); });
    row->addWidget(heading_);
    row->addWidget(count_);
    row->addStretch();
    row->addWidget(sort_);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(18 - room);
    body->addLayout(row);

    grid_ = new WallGrid(lib_, model_, column_);
    grid_->setScrollArea(scroll_);
    body->addWidget(grid_);
    col->addLayout(body);
    col->addStretch();
    scroll_->setWidget(column_);
    stack_->addWidget(scroll_);

    // A part of the page reached by the keys is brought into view (the cards
    // bring their own); a click leaves the page where it is.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && now != grid_ && column_->isAncestorOf(now) && QGuiApplication::mouseButtons() == Qt::NoButton)
            scroll_->ensureWidgetVisible(now, 0, 24);
    });

    connect(&watcher_, &QFutureWatcher<Worked>::finished, this, &LibraryPage::landed);
    connect(&lib_, &Library::dbChanged, this, &LibraryPage::catalogChanged);
    connect(&lib_, &Library::pageChanged, this, &LibraryPage::recompute);
    connect(&lib_, &Library::queryChanged, this, &LibraryPage::recompute);
    catalogChanged();
}

QWidget *LibraryPage::makeEmptyLibrary()
{
    auto *actions = new QWidget;
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    auto *import = new ImportMenu(lib_, actions);
    import->setAutoRaise(false);
    row->addWidget(import);
    // This local name hides QObject::connect inside the function, hence the qualified call below.
    auto *connect = new QPushButton(QStringLiteral("连接服务器"), actions);
    connect->setObjectName(QStringLiteral("emptyConnect"));
    QObject::connect(connect, &QPushButton::clicked, this,
                     [this] { lib_.navigate(Library::Destination::connections); });
    row->addWidget(connect);
    QWidget *view = unavailableView(QStringLiteral("film.stack"), QStringLiteral("添加影片"),
                                    QStringLiteral("导入本地影片和剧集，或连接服务器浏览网盘。"), actions, stack_);
    view->setObjectName(QStringLiteral("emptyLibrary"));
    return view;
}

QWidget *LibraryPage::makeNoMatch()
{
    QWidget *view = unavailableView(QStringLiteral("film"), QStringLiteral("没有匹配的影片"),
                                    QStringLiteral("换个关键词或选择其他分类。"), nullptr, stack_);
    view->setObjectName(QStringLiteral("noMatch"));
    return view;
}

// Null while no banner is shown. QPointer needs the complete Banner type for this conversion, and
// the header only declares the class.
Banner *LibraryPage::banner() const { return banner_; }

void LibraryPage::setNewest(bool newest)
{
    if (newest_ == newest)
        return;
    newest_ = newest;
    recompute();
}

LibraryPage::Wanted LibraryPage::wanted() const
{
    return {catalogChanges_, lib_.page(), lib_.query(), newest_};
}

bool LibraryPage::inBackground() const
{
    // The first state is shown at once, whatever its size: the window has
    // nothing else to show.
    return !first_ && lib_.db().titles.size() >= inBackgroundFrom;
}

void LibraryPage::catalogChanged()
{
    ++catalogChanges_;
    if (inBackground()) {
        workInBackground();
        return;
    }
    model_.setCatalog(lib_.db());
    modelCatalog_ = catalogChanges_;
    grid_->forgetTexts();
    recompute();
}

void LibraryPage::recompute()
{
    if (inBackground()) {
        workInBackground();
        return;
    }
    // A small catalog: model_ is the current one (catalogChanged made it so).
    ++recomputed_;
    const std::optional<QString> page = lib_.page();
    list_ = model_.list(page, lib_.query(), newest_);
    cards_ = model_.grouped(list_, page);
    present();
}

void LibraryPage::workInBackground()
{
    // One state at a time: the one under way, once it lands, starts the newest.
    if (working_)
        return;
    const Wanted want = wanted();
    working_ = true;
    workingFor_ = want;
    // The newest model there is, so that only films that changed since are derived.
    WallModel base = base_ ? std::move(*base_) : model_;
    const bool otherCatalog = (base_ ? baseCatalog_ : modelCatalog_) != want.catalog;
    base_.reset();
    // The catalog and the model are copies that share their data with the
    // library's and the page's: nothing is copied here, and the thread only reads
    // what they share.
    watcher_.setFuture(QtConcurrent::run(&pagePool(), [base = std::move(base), db = lib_.db(), otherCatalog,
                                                       want]() mutable {
        if (otherCatalog)
            base.setCatalog(db);
        Worked w;
        w.list = base.list(want.page, want.query, want.newest);
        w.cards = base.grouped(w.list, want.page);
        w.model = std::move(base);
        return w;
    }));
}

void LibraryPage::landed()
{
    working_ = false;
    QFuture<Worked> future = watcher_.future();
    if (future.isCanceled() || future.resultCount() == 0)
        return;
    Worked w = future.takeResult();
    if (workingFor_ != wanted()) {
        // Overtaken by a newer state: this one's names serve the next.
        base_ = std::move(w.model);
        baseCatalog_ = workingFor_.catalog;
        if (inBackground()) {
            workInBackground();
        } else {
            disposeLater(std::move(*base_));
            base_.reset();
        }
        return;
    }
    const bool otherCatalog = modelCatalog_ != workingFor_.catalog;
    disposeLater(std::exchange(model_, std::move(w.model)));
    modelCatalog_ = workingFor_.catalog;
    list_ = std::move(w.list);
    cards_ = std::move(w.cards);
    if (otherCatalog)
        grid_->forgetTexts();
    ++recomputed_;
    present();
}

void LibraryPage::present()
{
    const std::optional<QString> page = lib_.page();
    if (model_.db().titles.isEmpty())
        state_ = State::emptyLibrary;
    else if (list_.isEmpty())
        state_ = State::noMatch;
    else
        state_ = State::grid;
    stack_->setCurrentIndex(int(state_));

    const bool history = page && *page == QStringLiteral("观看记录");
    heading_->setText(wallHeading(page, newest_));
    count_->setText(QString::number(cards_.size()));
    sort_->setVisible(!history);
    sort_->setText(newest_ ? QStringLiteral("添加时间") : QStringLiteral("片名"));
    sort_->setAccessibleName(sort_->text());
    showBanner();
    grid_->setCards(cards_, page);
    // Another page is another scroll view: it starts at the top.
    if (first_ || page != shownPage_)
        scroll_->verticalScrollBar()->setValue(0);
    first_ = false;
    shownPage_ = page;
}

void LibraryPage::showBanner()
{
    const std::optional<QString> page = lib_.page();
    std::optional<Film> featured;
    if (page && *page == QStringLiteral("首页") && lib_.query().isEmpty())
        if (const std::optional<int> i = model_.featured())
            featured = std::as_const(model_.db().titles)[*i];
    if (!featured) {
        dropBanner();
        return;
    }
    // The banner is the featured film's: a new film is a new banner (its picture
    // starts over); the same film with a new record (a checkpoint, a match) keeps
    // its banner and picture and only shows the new lines.
    if (banner_ && banner_->movie().id() == featured->id()) {
        banner_->setMovie(*featured);
        orderFocus();
        return;
    }
    dropBanner();
    banner_ = new Banner(lib_, *featured, column_);
    bannerSlot_->addWidget(banner_);
    // First among the column's children too, so assistive technology meets it
    // before the heading and the cards, as the eye does.
    banner_->lower();
    orderFocus();
}

void LibraryPage::orderFocus()
{
    // A widget made later joins the end of the window's focus chain; the chain
    // is laid again from the scroll view, which comes after the toolbar.
    QList<QWidget *> chain{scroll_};
    if (banner_)
        chain << banner_->keyParts();
    chain << sort_ << grid_;
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void LibraryPage::dropBanner()
{
    // Later, not now: this may run from a click on the banner's own button.
    if (Banner *old = banner_) {
        banner_ = nullptr;
        bannerSlot_->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
}
