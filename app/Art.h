#pragma once
// Film pictures as the screens show them. A picture is found by the artwork
// pipeline on the artwork threads and decoded and scaled there to the pixel size
// it is drawn at; the main thread only places the result. Jobs nobody wants any
// more are dropped before they start, and finished pictures stay in a bounded
// least-recently-used cache that outlives the screens (a film's end brings a new
// wall, whose posters are then still there).
#include "library/Catalog.h"
#include "library/Services.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <atomic>
#include <list>
#include <memory>
#include <optional>

class Library;

// The bounded picture cache. Main thread only. The default bound holds a few
// hundred wall posters, many screens of them at any size the window takes:
// enough for a new wall to find its posters, while a whole library scrolled
// past does not stay resident.
class ArtCache {
public:
    static ArtCache &shared();
    explicit ArtCache(qint64 limit = 64ll * 1024 * 1024) : limit_(limit) {}

    // The cached picture (a null image when the pipeline found none) and whether
    // the key is known; a hit becomes the most recently used.
    bool find(const QString &key, QImage *image);
    void insert(const QString &key, const QImage &image);
    // Forgets the "none found" answers, so they are asked again (a new wall does it).
    void dropMisses();
    void clear();
    qint64 bytes() const { return bytes_; }
    qint64 limit() const { return limit_; }
    void setLimit(qint64 limit);
    int size() const { return int(entries_.size()); }

private:
    struct Entry {
        QString key;
        QImage image;
        qint64 cost;
    };
    void trim();
    qint64 limit_;
    qint64 bytes_ = 0;
    std::list<Entry> entries_; // most recent first
    QHash<QString, std::list<Entry>::iterator> index_;
};

// One picture wanted: the film, the catalog entry whose images may be used, wide
// or poster, and the pixel size it is drawn at (scaled to fill, centre cut).
struct ArtRequest {
    Film film;
    std::optional<Listing> listing;
    bool wide = false;
    QSize pixels;
    double radius = 0; // corners cut round (transparent) at this pixel radius
};

// The identity of a film's picture: it changes when the film, the artwork
// revision, its match, the user's cover choice or the online-art setting does.
QString artIdentity(const Library &library, const Film &film);
// The same with the online-art setting as read by the caller.
QString artIdentity(const Library &library, const Film &film, bool onlineArt);
// The listing whose images a film may use: its match, unless the user chose a
// cover of their own.
std::optional<Listing> artListing(const Library &library, const Film &film);

// The artwork jobs of all views, on the artwork queue. Main thread only.
class ArtJobs final : public QObject {
    Q_OBJECT
public:
    static ArtJobs &shared();

    // Wants the picture under `key`: a cached one is returned at once; otherwise
    // a job starts unless one is already on its way, and ready() tells when it
    // is cached. Each want() is balanced by a release().
    std::optional<QImage> want(const QString &key, const ArtRequest &request, const FrameSources &frames);
    // No longer wanted by this caller; a job nobody wants is dropped if it has
    // not started.
    void release(const QString &key);

    // Jobs started on a worker (dropped ones excluded), for tests and benchmarks.
    int ran() const { return ran_; }
    int dropped() const { return dropped_; }
    int pending() const { return int(jobs_.size()); }

signals:
    void ready(const QString &key);

private:
    struct Job {
        std::shared_ptr<std::atomic<bool>> cancelled;
        int wanted = 0;
        ArtRequest request;
        FrameSources frames;
    };
    void start(const QString &key, Job &job);
    void finished(const QString &key, const QImage &image, bool ran);

    QHash<QString, Job> jobs_;
    int ran_ = 0;
    int ranSinceTrim_ = 0;
    int dropped_ = 0;
};

// Scales a picture to fill `pixels` keeping its aspect ratio, cutting off what
// lies outside (centred). Any thread.
QImage fillTo(const QImage &image, QSize pixels, double radius = 0);

// The placeholder every picture starts as: a gradient from indigo at 50 % to
// black with the film symbol, at this size.
void paintArtPlaceholder(class QPainter &painter, const QRectF &rect);

// A view showing one film's picture (the banner's and the detail sheet's wide
// picture). It reloads when the picture's identity changes; a wide picture of a
// matched film shows the cached catalog poster first, fetches the wide still,
// then asks the library for an automatic match.
class Art final : public QWidget {
    Q_OBJECT
public:
    Art(Library &library, Film film, bool wide, QWidget *parent = nullptr);
    // Corners cut round at this radius (pixels of the widget); 0: square.
    void setRadius(double radius);
    // A horizontal veil over the picture: black at 80 % on the leading edge to 2 % on the trailing one.
    void setVeil(bool veil);
    ~Art() override;
    const QImage &image() const { return image_; }
    const Film &film() const { return film_; }

signals:
    void imageChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void reload();
    void load(quint64 serial);
    QCoro::Task<> fetch(QPointer<Art> self, quint64 serial, std::optional<Listing> listing, QSize size);
    void placed(const QString &key);
    QSize pixels() const;

    Library &lib_;
    Film film_;
    bool wide_;
    double radius_ = 0;
    bool veil_ = false;
    QImage image_;
    QString identity_;
    QString wantedKey_;
    quint64 serial_ = 0;
    CancelToken matching_; // the automatic match this view started, given up when it goes
};
