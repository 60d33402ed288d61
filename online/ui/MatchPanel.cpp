/*
 * Searches the film catalog for a title, shows the answers as poster tiles and has the library
 * store the clicked one as the film's match. A search or a match is a coroutine, and loading_
 * admits one of them at a time while the tiles and the search button are disabled. A successful
 * search replaces results_, from which new tiles and a queue of missing thumbnails are built. A
 * few parallel loads drain that queue into a small cache and onto the tiles with the same id. The
 * panel can be destroyed while a coroutine waits, so each checks a weak pointer before touching
 * members again.
 */
#include "online/ui/MatchPanel.h"

#include "library/Library.h"
#include "widgets/Style.h"
#include "platform/Json.h"
#include "widgets/ReturnPress.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace {

// Column width used for the first estimate of the column count. It is smaller than a tile (116),
// which is why columnsFor corrects the estimate afterwards.
constexpr int minColumn = 112;
constexpr int columnGap = 14;
constexpr int rowGap = 15;
constexpr int cacheLimit = 48;

QString describe(std::exception_ptr error)
{
    return describeFailure(error, QStringLiteral("影片目录的回应无法识别："));
}

// The picture scaled to fill the tile's poster, the overflow cut off in the middle.
QImage posterImage(const QByteArray &bytes, qreal ratio)
{
    // Runs on a worker thread, hence QImage and not QPixmap. Bytes that do not decode give a null
    // image, which the caller takes as no picture.
    QImage image;
    if (!image.loadFromData(bytes) || image.isNull())
        return {};
    const QSize target(qRound(MatchTile::posterWidth * ratio), qRound(MatchTile::posterHeight * ratio));
    // Expanding makes the picture cover the target on both axes, so one axis may overflow. At
    // ratio 2 the target is 232 x 348; a 300 x 300 picture becomes 348 x 348 and loses 58 pixels
    // on the left and on the right.
    const QImage scaled = image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage out = scaled.copy((scaled.width() - target.width()) / 2, (scaled.height() - target.height()) / 2,
                             target.width(), target.height());
    out.setDevicePixelRatio(ratio);
    return out;
}

QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(alpha);
    return c;
}

} // namespace

// ---- tiles

MatchTile::MatchTile(Listing listing, QWidget *parent) : QAbstractButton(parent), listing_(std::move(listing))
{
    setObjectName(QStringLiteral("matchTile"));
    setAccessibleName(listing_.name);
    setAccessibleDescription(listing_.year());
    setCursor(Qt::PointingHandCursor);
    // Tab reaches a tile but a click does not give it the focus, so clicking draws no focus ring.
    setFocusPolicy(Qt::TabFocus);
    // TileGrid relies on this fixed size: it takes the first tile's height for the height of each
    // row.
    setFixedSize(sizeHint());
}

void MatchTile::setPoster(const QPixmap &poster)
{
    poster_ = poster;
    update();
}

QSize MatchTile::sizeHint() const
{
    // Poster, a gap of 6, two text lines (name and year) and 2 spare pixels. paintEvent places the
    // text by the same gap and line spacing, so the two must change together.
    const QFontMetrics body(Style::font(Style::Text::body));
    return {posterWidth, posterHeight + 6 + body.lineSpacing() * 2 + 2};
}

void MatchTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QRectF art(0, 0, posterWidth, posterHeight);
    QPainterPath clip;
    clip.addRoundedRect(art, 8, 8);
    const QColor text = palette().color(QPalette::WindowText);
    // The rounded clip holds for the picture, the placeholder and the hover tint. It is dropped
    // before the focus ring and the text, which lies below the poster and would be cut away.
    p.save();
    p.setClipPath(clip);
    if (!poster_.isNull()) {
        p.drawPixmap(art.toRect(), poster_);
    } else {
        p.fillRect(art, withAlpha(text, 0.10));
        const QIcon film = QIcon::fromTheme(QStringLiteral("video-x-generic"));
        const QRect symbol(int(art.center().x()) - 16, int(art.center().y()) - 16, 32, 32);
        if (!film.isNull()) {
            film.paint(&p, symbol);
        } else {
            // Without a themed icon, a simple film frame is drawn by hand: a rounded box with a
            // vertical line near either side.
            p.setPen(QPen(withAlpha(text, 0.45), 2));
            p.drawRoundedRect(symbol.adjusted(2, 5, -2, -5), 3, 3);
            p.drawLine(symbol.left() + 10, symbol.top() + 5, symbol.left() + 10, symbol.bottom() - 5);
            p.drawLine(symbol.right() - 10, symbol.top() + 5, symbol.right() - 10, symbol.bottom() - 5);
        }
    }
    if (underMouse() && isEnabled())
        p.fillRect(art, withAlpha(palette().color(QPalette::Highlight), 0.18));
    p.restore();
    if (hasFocus()) {
        // The pen is 2 wide and centred on its path, so the path is inset by 1 to keep the ring
        // inside the widget.
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawRoundedRect(art.adjusted(1, 1, -1, -1), 8, 8);
    }

    const QFont body = Style::font(Style::Text::body);
    const QFontMetrics fm(body);
    p.setFont(body);
    p.setPen(text);
    const int y = posterHeight + 6;
    p.drawText(QRect(0, y, posterWidth, fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fm.elidedText(listing_.name, Qt::ElideRight, posterWidth));
    p.setPen(withAlpha(text, 0.55));
    p.drawText(QRect(0, y + fm.lineSpacing(), posterWidth, fm.lineSpacing()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, listing_.year());
}

// ---- the grid

TileGrid::TileGrid(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TileGrid::setTiles(const QVector<MatchTile *> &tiles)
{
    // The previous tiles are deleted here, so `tiles` must hold none of them.
    for (MatchTile *old : tiles_) {
        // Later: the click that led here may come from that tile.
        old->hide();
        old->deleteLater();
    }
    tiles_ = tiles;
    for (MatchTile *t : tiles_) {
        t->setParent(this);
        // A child added to a widget that is already visible stays hidden until it is shown
        // explicitly.
        t->show();
    }
    place();
    updateGeometry();
}

int TileGrid::columnsFor(int width) const
{
    // n columns have n - 1 gaps, so one gap is added to the width before dividing. At width 490
    // this gives 504 / 126 = 4, but four columns would be (490 - 42) / 4 = 112 wide, less than a
    // tile's 116, so the loop settles on 3. One column remains even when the width is too small
    // for a tile.
    int columns = std::max(1, (width + columnGap) / (minColumn + columnGap));
    // Never narrower than a tile.
    while (columns > 1 && (width - (columns - 1) * columnGap) / columns < MatchTile::posterWidth)
        --columns;
    return columns;
}

int TileGrid::heightForWidth(int width) const
{
    if (tiles_.isEmpty())
        return 0;
    const int columns = columnsFor(width);
    // Rounds up, so a part-filled last row counts: 9 tiles in 4 columns give (9 + 3) / 4 = 3 rows,
    // with two gaps between them.
    const int rows = int((tiles_.size() + columns - 1) / columns);
    const int tile = tiles_.first()->height();
    return rows * tile + (rows - 1) * rowGap;
}

QSize TileGrid::sizeHint() const { return {MatchTile::posterWidth, heightForWidth(width())}; }

void TileGrid::resizeEvent(QResizeEvent *) { place(); }

void TileGrid::place()
{
    columns_ = columnsFor(width());
    // At width 536 there are 4 columns of (536 - 42) / 4 = 123. A tile sits (123 - 116) / 2 = 3
    // pixels into its column, so the second one starts at 137 + 3 = 140.
    const int column = (width() - (columns_ - 1) * columnGap) / columns_;
    for (int i = 0; i < tiles_.size(); ++i) {
        MatchTile *t = tiles_[i];
        const int row = i / columns_, col = i % columns_;
        t->move(col * (column + columnGap) + (column - t->width()) / 2, row * (t->height() + rowGap));
    }
    // The minimum height keeps the scroll area from squeezing the grid into its viewport; the rows
    // that do not fit are scrolled instead.
    const int h = heightForWidth(width());
    if (minimumHeight() != h)
        setMinimumHeight(h);
}

// ---- the panel

MatchPanel::MatchPanel(Library &library, const Film &film, QWidget *parent)
    : QDialog(parent), library_(library), film_(film), online_(Online::shared()), query_(film.queryTitle()),
      note_(QStringLiteral("仅将搜索词发送给 Cinemeta"))
{
    returnPressesButtons();
    setObjectName(QStringLiteral("MatchPanel"));
    setWindowTitle(QStringLiteral("匹配海报"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(580, 480);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(14);

    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("匹配海报"), this);
    title->setFont(Style::font(17, QFont::Bold));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("matchClose"));
    // An auto-default button in a dialog is pressed by Return in a line edit. With this off here
    // and on the search button, Return in the field searches once and does not close the sheet.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject); // Escape rejects too
    titleRow->addWidget(close);
    stack->addLayout(titleRow);

    auto *searchRow = new QHBoxLayout;
    searchRow->setSpacing(8);
    field_ = new QLineEdit(query_, this);
    field_->setObjectName(QStringLiteral("matchQuery"));
    field_->setPlaceholderText(QStringLiteral("输入片名"));
    field_->setClearButtonEnabled(true);
    field_->setAccessibleName(field_->placeholderText());
    // The field's own clear button says what it does.
    for (QToolButton *clear : field_->findChildren<QToolButton *>())
        clear->setAccessibleName(QStringLiteral("清除"));
    // The handler uses searchButton_, which is created further down, so the field's text must not
    // change before then.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString &text) {
        query_ = text;
        searchButton_->setEnabled(!loading_ && !query_.isEmpty());
    });
    // Return searches even with an empty field.
    connect(field_, &QLineEdit::returnPressed, this, &MatchPanel::search);
    searchRow->addWidget(field_, 1);
    searchButton_ = new QPushButton(QStringLiteral("搜索"), this);
    searchButton_->setObjectName(QStringLiteral("matchSearch"));
    searchButton_->setAutoDefault(false);
    searchButton_->setEnabled(!query_.isEmpty());
    connect(searchButton_, &QPushButton::clicked, this, &MatchPanel::search);
    searchRow->addWidget(searchButton_);
    stack->addLayout(searchRow);

    noteLabel_ = new QLabel(note_, this);
    noteLabel_->setObjectName(QStringLiteral("matchNote"));
    // The note can carry the text of a failure; as plain text, markup in it is shown literally.
    noteLabel_->setTextFormat(Qt::PlainText);
    noteLabel_->setFont(Style::font(Style::Text::caption));
    noteLabel_->setWordWrap(true);
    Style::makeSecondary(noteLabel_);
    stack->addWidget(noteLabel_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("matchResults"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so the grid lays itself out again when the scroll
    // bar appears. Four columns fit down to 4 * 116 + 42 = 506 of the 536 pixels inside the
    // margins.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar only when the tiles overflow: an empty grid has nothing to scroll.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The tiles take the focus, not the area around them (it still scrolls to
    // the tile the keyboard reaches).
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAccessibleName(QStringLiteral("搜索结果"));
    scroll_->verticalScrollBar()->setAccessibleName(QStringLiteral("搜索结果"));
    auto *content = new QWidget(scroll_);
    auto *contentStack = new QVBoxLayout(content);
    contentStack->setContentsMargins(0, 0, 0, 0);
    grid_ = new TileGrid(content);
    grid_->setObjectName(QStringLiteral("matchGrid"));
    grid_->hide(); // until there are tiles
    contentStack->addWidget(grid_);
    contentStack->addStretch(1);
    scroll_->setWidget(content);
    stack->addWidget(scroll_, 1);
}

MatchPanel::~MatchPanel() { stopThumbnails(); }

QByteArray MatchPanel::thumbnailUrl(const Listing &listing) const
{
    // The id goes into the path as it is, so an entry that fails safe() gets no address and keeps
    // its placeholder.
    if (!listing.safe())
        return {};
    return "https://" + online_->hosts().posters.toUtf8() + "/poster/small/" + listing.id.toUtf8() + "/img";
}

void MatchPanel::done(int result)
{
    // Accepting and rejecting both end here, so either way of closing stops the thumbnails.
    stopThumbnails();
    QDialog::done(result);
}

void MatchPanel::showEvent(QShowEvent *event)
{
    // Shown again after a close: the thumbnails still missing may load again.
    if (thumbnailCancel_.cancelled()) {
        // Loads begun before the close keep their copy of the old cancel object, so their pictures
        // are still dropped. Their ids are not in the cache and are therefore queued again.
        thumbnailCancel_ = OnlineCancel();
        for (const Listing &l : results_)
            if (!thumbnails_.contains(l.id) && !waiting_.contains(l.id) && !thumbnailUrl(l).isEmpty())
                waiting_.append(l.id);
        pumpThumbnails();
    }
    QDialog::showEvent(event);
}

void MatchPanel::setLoading(bool loading)
{
    loading_ = loading;
    searchButton_->setEnabled(!loading_ && !query_.isEmpty());
    for (MatchTile *t : grid_->tiles())
        t->setEnabled(!loading_);
    emit stateChanged();
}

void MatchPanel::setNote(const QString &note)
{
    note_ = note;
    noteLabel_->setText(note);
    emit stateChanged();
}

void MatchPanel::search()
{
    if (loading_)
        return;
    // Set before the coroutine starts, so a second Return or click is turned away by the check
    // above.
    setLoading(true);
    setNote(QStringLiteral("正在搜索…"));
    runSearch(query_);
}

QCoro::Task<> MatchPanel::runSearch(QString query)
{
    QPointer<MatchPanel> self(this);
    // This copy keeps the client alive for the request even if the panel is destroyed meanwhile.
    const std::shared_ptr<Online> online = online_;
    const bool series = film_.episode();
    std::exception_ptr failure;
    QVector<Listing> found;
    try {
        // Sent as typed: the service decides what blanks mean.
        QCoro::Task<QVector<Listing>> searching = online->search(query, series);
        found = co_await searching;
    } catch (...) {
        // Kept for later, so that success and failure both pass the check of `self` before a
        // member is used.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        setNote(describe(failure));
    } else {
        // A failed search does not come here: the earlier results and their tiles stay usable.
        results_ = found;
        showResults();
        setNote(found.isEmpty() ? QStringLiteral("没有找到，试试原片名") : QStringLiteral("选择与影片年份相符的海报"));
    }
    // Comes after showResults(), which creates the tiles disabled while loading_ is still true;
    // this call enables them.
    setLoading(false);
}

void MatchPanel::choose(const Listing &listing)
{
    if (loading_)
        return;
    setLoading(true);
    // The coroutine takes its own copy of the listing, because the one passed in may belong to a
    // tile's click handler that goes away with the tile.
    runMatch(listing);
}

QCoro::Task<> MatchPanel::runMatch(Listing listing)
{
    QPointer<MatchPanel> self(this);
    // The library may also go away during the wait, so afterwards it is reached through this
    // pointer and not through library_.
    QPointer<Library> library(&library_);
    std::exception_ptr failure;
    try {
        QCoro::Task<> matching = library_.match(std::move(listing), film_);
        co_await matching;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A film that left the catalog meanwhile has nothing left to match: the
    // panel closes, as after a match.
    const bool gone = !library || !library->index(film_.url);
    // Only a failure for a film still in the catalog keeps the sheet open, with the reason shown
    // and the tiles enabled for another try.
    if (failure && !gone) {
        setNote(describe(failure));
        setLoading(false);
        co_return;
    }
    accept();
    setLoading(false);
}

void MatchPanel::showResults()
{
    QVector<MatchTile *> tiles;
    // Ids queued for the previous results are dropped. Loads already running go on, and their
    // pictures still enter the cache.
    waiting_.clear();
    for (const Listing &listing : results_) {
        auto *tile = new MatchTile(listing, grid_);
        tile->setEnabled(!loading_);
        // The handler captures a copy of the listing, so it does not depend on results_, which the
        // next search replaces.
        connect(tile, &MatchTile::clicked, this, [this, listing] { choose(listing); });
        if (auto cached = thumbnails_.constFind(listing.id); cached != thumbnails_.constEnd())
            tile->setPoster(*cached);
        else if (!waiting_.contains(listing.id) && !thumbnailUrl(listing).isEmpty())
            waiting_.append(listing.id);
        tiles.append(tile);
    }
    grid_->setTiles(tiles);
    grid_->setVisible(!tiles.isEmpty());
    scroll_->verticalScrollBar()->setValue(0);
    pumpThumbnails();
}

void MatchPanel::pumpThumbnails()
{
    if (thumbnailCancel_.cancelled())
        return;
    // With ten ids queued, four loads start and six ids wait; each load that ends calls this again
    // to fill its place.
    while (loadingThumbnails_ < thumbnailsAtOnce && !waiting_.isEmpty()) {
        const QString id = waiting_.takeFirst();
        // A load started for earlier results may have brought this picture while the id was
        // waiting.
        if (thumbnails_.contains(id))
            continue;
        QByteArray url;
        for (const Listing &l : results_)
            if (l.id == id)
                url = thumbnailUrl(l);
        if (url.isEmpty())
            continue;
        // Counted before the call, because a coroutine runs at once up to its first suspension and
        // may even finish there, lowering the count and entering this function again.
        ++loadingThumbnails_;
        loadThumbnail(id, url);
    }
}

void MatchPanel::stopThumbnails()
{
    waiting_.clear();
    thumbnailCancel_.cancel();
}

QCoro::Task<> MatchPanel::loadThumbnail(QString id, QByteArray url)
{
    QPointer<MatchPanel> self(this);
    const std::shared_ptr<Online> online = online_;
    const OnlineCancel cancel = thumbnailCancel_;
    // Widget state is read here on the main thread; the worker gets only copies of the bytes and
    // the ratio.
    const qreal ratio = devicePixelRatioF();
    QImage image;
    try {
        QCoro::Task<QByteArray> fetching = online->fetch(url, Online::imageLimit, cancel);
        const QByteArray bytes = co_await fetching;
        QFuture<QImage> decoding = QtConcurrent::run([bytes, ratio] { return posterImage(bytes, ratio); });
        image = co_await decoding;
    } catch (...) {
        // The placeholder stays.
    }
    if (!self)
        co_return;
    // Reached after a failure or a cancellation too, otherwise the slot would stay taken and,
    // after four of them, no thumbnail would load.
    --loadingThumbnails_;
    if (!image.isNull() && !cancel.cancelled()) {
        // Makes room so the cache stays at 48 entries. A QHash has no useful order, so the entry
        // dropped is arbitrary, not the oldest; a tile showing that picture keeps its own QPixmap.
        if (thumbnails_.size() >= cacheLimit)
            thumbnails_.erase(thumbnails_.begin());
        // A QPixmap belongs to the GUI thread, so the conversion waits until the decoding on the
        // worker is done.
        const QPixmap poster = QPixmap::fromImage(image);
        thumbnails_.insert(id, poster);
        for (MatchTile *t : grid_->tiles())
            if (t->listing().id == id)
                t->setPoster(poster);
    }
    pumpThumbnails();
}
