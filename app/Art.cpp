/*
 * Brings a film's picture to the screen without decoding it on the main thread, and remembers the
 * result. A view compares picture identities in reload(); on a change load() starts fetch(), which
 * may show a poster first and then asks ArtJobs for the picture under a key. A worker loads and
 * scales it and posts it back, finished() caches it and announces the key, and placed() reads it
 * from the cache. The serial number and the wanted key let a view ignore outdated answers. The
 * cache and the job table have no locks, so both belong to the main thread.
 */
#include "app/Art.h"

#include "widgets/Style.h"
#include "library/AppData.h"
#include "library/Artwork.h"
#include "library/Library.h"
#include "platform/PrefStore.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRunnable>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <malloc.h>

// ---- cache

ArtCache &ArtCache::shared()
{
    static ArtCache *cache = new ArtCache;
    return *cache;
}

bool ArtCache::find(const QString &key, QImage *image)
{
    const auto it = index_.constFind(key);
    if (it == index_.cend())
        return false;
    // Splicing moves the node without invalidating list iterators, so the one stored in index_
    // stays good.
    entries_.splice(entries_.begin(), entries_, *it);
    if (image)
        *image = entries_.front().image;
    return true;
}

void ArtCache::insert(const QString &key, const QImage &image)
{
    const auto it = index_.constFind(key);
    if (it != index_.cend()) {
        // The old entry's cost comes off first, or replacing a key would count it twice.
        bytes_ -= (*it)->cost;
        entries_.erase(*it);
        index_.erase(it);
    }
    // A "none found" answer costs a little, so misses cannot grow without bound.
    const qint64 cost = image.isNull() ? 256 : image.sizeInBytes() + 256;
    entries_.push_front({key, image, cost});
    index_.insert(key, entries_.begin());
    bytes_ += cost;
    // A 100 x 150 picture at 4 bytes a pixel costs 60000 + 256 = 60256; an entry that exceeds the
    // limit alone is evicted again at once.
    trim();
}

void ArtCache::dropMisses()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->image.isNull()) {
            bytes_ -= it->cost;
            index_.remove(it->key);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void ArtCache::clear()
{
    entries_.clear();
    index_.clear();
    bytes_ = 0;
}

void ArtCache::setLimit(qint64 limit)
{
    limit_ = limit;
    trim();
}

void ArtCache::trim()
{
    while (bytes_ > limit_ && !entries_.empty()) {
        const Entry &last = entries_.back();
        bytes_ -= last.cost;
        index_.remove(last.key);
        entries_.pop_back();
    }
}

// ---- identity

std::optional<Listing> artListing(const Library &library, const Film &film)
{
    const CollectionData &db = library.db();
    const QString k = film.catalogKey();
    if (!db.matches)
        return std::nullopt;
    const auto m = db.matches->constFind(k);
    if (m == db.matches->cend())
        return std::nullopt;
    // No choice on record counts as permission, whether the whole table or just this film's key is
    // absent.
    const bool allowed = !db.useOnlineCover || db.useOnlineCover->value(k, true);
    return allowed ? std::optional<Listing>(*m) : std::nullopt;
}

QString artIdentity(const Library &library, const Film &film)
{
    return artIdentity(library, film, Preferences::onlineArt());
}

QString artIdentity(const Library &library, const Film &film, bool onlineArt)
{
    const CollectionData &db = library.db();
    const QString k = film.catalogKey();
    QString match;
    if (db.matches) {
        const auto m = db.matches->constFind(k);
        if (m != db.matches->cend())
            match = m->id;
    }
    const bool allowed = !db.useOnlineCover || db.useOnlineCover->value(k, true);
    // For id f1, revision 3, match m7 and both switches on this gives f1|3|m7|true|true; with no
    // match the third field is empty but keeps its separators.
    return film.id() + QLatin1Char('|') + QString::number(library.artRevision()) + QLatin1Char('|') + match +
           QLatin1Char('|') + (allowed ? QLatin1String("true") : QLatin1String("false")) + QLatin1Char('|') +
           (onlineArt ? QLatin1String("true") : QLatin1String("false"));
}

QImage fillTo(const QImage &image, QSize pixels, double radius)
{
    if (image.isNull() || pixels.isEmpty())
        return image;
    QImage scaled = image.scaled(pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // A 400 x 600 image for 200 x 200 is scaled to 200 x 300, so y = 50 and the middle 200 rows
    // are kept.
    const int x = (scaled.width() - pixels.width()) / 2, y = (scaled.height() - pixels.height()) / 2;
    if (x || y || scaled.size() != pixels)
        scaled = scaled.copy(x, y, pixels.width(), pixels.height());
    // An opaque picture stays opaque, so drawing it is a copy rather than a blend.
    if (radius > 0 || scaled.hasAlphaChannel())
        scaled = scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    else if (scaled.format() != QImage::Format_RGB32)
        scaled = scaled.convertToFormat(QImage::Format_RGB32);
    if (radius > 0) {
        QImage round(pixels, QImage::Format_ARGB32_Premultiplied);
        round.fill(Qt::transparent);
        QPainter p(&round);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, pixels.width(), pixels.height()), radius, radius);
        // The picture is used as a brush on the path because filling a path antialiases its edge.
        p.fillPath(path, QBrush(scaled));
        p.end();
        scaled = round;
    }
    return scaled;
}

void paintArtPlaceholder(QPainter &p, const QRectF &rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    QColor indigo(75, 0, 130);
    indigo.setAlphaF(0.5);
    // Indigo at half strength over black reads as the original's gradient on any background.
    g.setColorAt(0, QColor::fromRgbF(indigo.redF() * 0.5, indigo.greenF() * 0.5, indigo.blueF() * 0.5));
    g.setColorAt(1, Qt::black);
    p.fillRect(rect, g);
    const double side = std::min(26.0, std::min(rect.width(), rect.height()) * 0.5);
    const QRectF icon(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    static QPixmap film;
    static int filmSide = 0;
    // A 40 x 60 rect gives a side of 20, which at a ratio of 1.5 is 30 pixels. One tinted symbol
    // is kept, for the last size drawn, so a different size makes it again.
    const int px = int(side * p.device()->devicePixelRatioF() + 0.5);
    if (film.isNull() || filmSide != px) {
        // The film symbol in white at 60 %.
        QPixmap source = Style::symbol(QStringLiteral("film")).pixmap(px, px);
        QPixmap white(source.size());
        white.fill(Qt::transparent);
        QPainter w(&white);
        w.drawPixmap(0, 0, source);
        w.setCompositionMode(QPainter::CompositionMode_SourceIn);
        w.fillRect(white.rect(), QColor(255, 255, 255, 153));
        w.end();
        film = white;
        filmSide = px;
    }
    p.drawPixmap(icon, film, QRectF(film.rect()));
}

// ---- jobs

ArtJobs &ArtJobs::shared()
{
    static ArtJobs *jobs = new ArtJobs;
    return *jobs;
}

std::optional<QImage> ArtJobs::want(const QString &key, const ArtRequest &request, const FrameSources &frames)
{
    QImage cached;
    // A hit can be a null image, meaning the search is known to have found nothing; the caller
    // then gets an optional that has a value, but a null picture. No job is counted for a hit, so
    // a later release() finds nothing to count down.
    if (ArtCache::shared().find(key, &cached))
        return cached;
    auto it = jobs_.find(key);
    if (it != jobs_.end()) {
        ++it->wanted;
        // Wanted again before it started: it runs after all. (Had the worker
        // already dropped it, finished() starts it again.)
        it->cancelled->store(false);
        return std::nullopt;
    }
    Job job;
    job.wanted = 1;
    job.request = request;
    job.frames = frames;
    // start() sets the cancel flag, so it must come before the copy into jobs_: release() writes
    // through that pointer. A fast worker cannot overtake the insert, as its answer is queued to
    // the event loop.
    start(key, job);
    jobs_.insert(key, job);
    return std::nullopt;
}

void ArtJobs::start(const QString &key, Job &job)
{
    job.cancelled = std::make_shared<std::atomic<bool>>(false);
    auto cancelled = job.cancelled;
    // Copies, since the entry in jobs_ may move or be erased while the worker runs.
    const ArtRequest request = job.request;
    const FrameSources frames = job.frames;
    artQueue().start([key, request, frames, cancelled] {
        // A job whose view went away before it started does nothing: a fast
        // scroll must not leave the visible cards waiting behind departed ones.
        if (cancelled->load()) {
            QMetaObject::invokeMethod(
                &ArtJobs::shared(), [key] { ArtJobs::shared().finished(key, QImage(), false); }, Qt::QueuedConnection);
            return;
        }
        const QImage placed =
            fillTo(::artwork(request.film, request.listing, request.wide, frames), request.pixels, request.radius);
        QMetaObject::invokeMethod(
            &ArtJobs::shared(), [key, placed] { ArtJobs::shared().finished(key, placed, true); }, Qt::QueuedConnection);
    });
}

void ArtJobs::release(const QString &key)
{
    auto it = jobs_.find(key);
    if (it == jobs_.end())
        return;
    // The entry stays until the worker answers. If the job had already begun, it runs to its end
    // and its picture is cached all the same.
    if (--it->wanted <= 0)
        it->cancelled->store(true);
}

void ArtJobs::finished(const QString &key, const QImage &image, bool ran)
{
    const auto it = jobs_.find(key);
    if (it == jobs_.end())
        return;
    // With wanted going 1, 0, 1, the worker may read the flag at 0 and drop the job just before
    // the second want() clears it; so the count, not the flag, decides here.
    if (!ran) {
        ++dropped_;
        if (it->wanted > 0)
            start(key, *it); // wanted again after the worker dropped it
        else
            jobs_.erase(it);
        return;
    }
    // Removed and cached before ready() goes out, because receivers look in the cache and may call
    // want() or release() right away.
    jobs_.erase(it);
    ++ran_;
    // Small batches add up: 20 pictures and then 12 more reach 32 and lead to one trim when no job
    // is left.
    ++ranSinceTrim_;
    ArtCache::shared().insert(key, image);
    emit ready(key);
    // A burst of pictures (a wall scrolled, a folder's stills taken) leaves the
    // decoders' full-size frames and buffers freed across the allocator's
    // arenas, where they stay resident: once the queue has drained, their
    // pages go back, on the queue's own thread.
    if (jobs_.isEmpty() && ranSinceTrim_ >= 32) {
        ranSinceTrim_ = 0;
        artQueue().start([] { malloc_trim(0); });
    }
}

// ---- the view

Art::Art(Library &library, Film film, bool wide, QWidget *parent)
    : QWidget(parent), lib_(library), film_(std::move(film)), wide_(wide)
{
    // paintEvent() covers the whole rectangle while the corners are square, so Qt need not clear
    // it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&lib_, &Library::dbChanged, this, &Art::reload);
    connect(&lib_, &Library::artRevisionChanged, this, &Art::reload);
    connect(&Preferences::store(), &PrefStore::changed, this, [this](const QString &key) {
        if (key == QLatin1String("onlineArt"))
            reload();
    });
    connect(&ArtJobs::shared(), &ArtJobs::ready, this, &Art::placed);
}

Art::~Art()
{
    matching_.cancel();
    if (!wantedKey_.isEmpty())
        ArtJobs::shared().release(wantedKey_);
}

QSize Art::pixels() const
{
    const double dpr = devicePixelRatioF();
    // Rounded to the nearest pixel: 333 wide at 1.5 is 499.5, hence 500. The floor of 1 keeps the
    // size from being empty.
    return QSize(std::max(1, int(width() * dpr + 0.5)), std::max(1, int(height() * dpr + 0.5)));
}

void Art::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reload();
}

void Art::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Out of sight the view's match is given up, and shown again it starts afresh.
    matching_.cancel();
    identity_.clear();
}

void Art::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (isVisible()) {
        identity_.clear(); // another pixel size is another picture
        reload();
    }
}

void Art::reload()
{
    // A hidden or empty view loads nothing; showEvent() and resizeEvent() call again once there is
    // something to fill.
    if (!isVisible() || width() <= 0 || height() <= 0)
        return;
    const QString identity = artIdentity(lib_, film_);
    if (identity == identity_)
        return;
    identity_ = identity;
    load(++serial_);
}

void Art::load(quint64 serial)
{
    matching_.cancel();
    // The catalog's own copy of the film: its match and cover may have changed.
    if (const auto i = lib_.index(film_.url))
        film_ = lib_.db().titles[*i];
    const std::optional<Listing> listing = artListing(lib_, film_);
    const QSize size = pixels();
    // A member coroutine: its arguments live in its frame. (The captures of a
    // lambda coroutine die with the lambda object when this function returns.)
    fetch(QPointer<Art>(this), serial, listing, size);
}

QCoro::Task<> Art::fetch(QPointer<Art> self, quint64 serial, std::optional<Listing> listing, QSize size)
{
    if (wide_ && listing && Preferences::onlineArt()) {
        // The cached catalog poster first, decoded on the artwork threads.
        const QString poster = listing->art().path();
        auto decoding = QtConcurrent::run(&artQueue(), [poster, size] { return fillTo(loadPicture(poster), size); });
        const QImage first = co_await decoding;
        // The view may have been deleted during the wait, so `self` is tested before any member,
        // serial_ included. A different serial means a newer load has taken over. The same holds
        // after the fetch below.
        if (!self || serial != serial_)
            co_return;
        if (!first.isNull()) {
            image_ = first;
            update();
            emit imageChanged();
        }
        // A failed fetch does not end the load: the job below still runs with what can be found.
        try {
            QCoro::Task<> fetching = lib_.services().catalog->picture(*listing, true);
            co_await fetching;
        } catch (...) {
        }
        if (!self || serial != serial_)
            co_return;
    }
    const QString key = identity_ + (wide_ ? QStringLiteral("|wide|") : QStringLiteral("|poster|")) +
                        QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
    if (!wantedKey_.isEmpty())
        ArtJobs::shared().release(wantedKey_);
    wantedKey_ = key;
    const std::optional<QImage> now =
        ArtJobs::shared().want(key, {film_, listing, wide_, size}, lib_.services().frames);
    // For a cached key no ready() follows, so the picture is placed directly.
    if (now)
        placed(key);
}

void Art::placed(const QString &key)
{
    if (key != wantedKey_)
        return;
    QImage found;
    if (!ArtCache::shared().find(key, &found))
        return;
    ArtJobs::shared().release(wantedKey_);
    wantedKey_.clear();
    image_ = found; // none found: the placeholder shows again
    update();
    emit imageChanged();
    // load() cancelled the previous token, so the match started here gets a new one; the next
    // load, hiding or destruction cancels it.
    matching_ = CancelToken();
    lib_.autoMatch(film_, matching_);
}

void Art::setRadius(double radius)
{
    radius_ = radius;
    // Cut corners leave pixels unpainted, so what lies behind the view must be drawn first.
    setAttribute(Qt::WA_OpaquePaintEvent, radius <= 0);
    update();
}

void Art::setVeil(bool veil)
{
    veil_ = veil;
    update();
}

void Art::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (radius_ > 0) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), radius_, radius_);
        p.setClipPath(clip);
    }
    paintArtPlaceholder(p, rect());
    if (!image_.isNull())
        p.drawImage(QRectF(rect()), image_);
    if (veil_) {
        QLinearGradient g(rect().topLeft(), rect().topRight());
        g.setColorAt(0, QColor(0, 0, 0, 204));
        g.setColorAt(1, QColor(0, 0, 0, 5));
        p.fillRect(rect(), g);
    }
}
