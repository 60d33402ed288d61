#pragma once
// The library store: the one live catalog, kept in Library.json, and the state the
// library window shows. Everything here runs on the main thread; folder scans and
// image decoding run on workers and report back through main-thread coroutines.
#include "library/Catalog.h"
#include "library/CatalogWriter.h"
#include "library/Output.h"
#include "library/Services.h"

#include <qcoro/qcorotask.h>

#include <QByteArrayView>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

// A pending series import: the films in import order and the proposed title.
struct SeriesDraft {
    QUuid id; // new for every draft
    QVector<Film> items;
    QString title;

    SeriesDraft(QVector<Film> items, QString title);
    friend bool operator==(const SeriesDraft &, const SeriesDraft &) = default;
};

// What merging one scan result did.
struct MergeOutcome {
    bool changed = false; // roots or titles differ: the catalog must be saved
    int appended = 0;     // films new to the catalog
};

// Merges the films a scan of `root` found into `db`: adds the root, updates known
// films' source and poster, appends new ones (skipping excluded URLs) and, when
// `prune`, drops the root's vanished films that were never played and are not
// favourites. `db` is assigned only when something changed.
MergeOutcome mergeScan(CollectionData &db, const Url &root, const QVector<Film> &found, bool prune);

// Each URL string of `titles` -> the position of its first film.
QHash<QString, int> urlIndexOf(const QVector<Film> &titles);

// The host of the cloud drive's share links (the drive's web-site setting).
QString shareLinkHost();
// A share link of the cloud drive: that host exactly and a path under "/s/".
bool isShareLink(const Url &url);

// Whether the player may be handed this URL: a file URL of an absolute path, or an
// http, https, ftp or cloud-stream ("pelluquark") link. libmpv opens many more
// schemes (av://, lavf://, fd://, edl://...), none of which a film may reach.
bool loadable(const Url &url);

// The episode after (season, number) of `film` among `candidates` (the next-episode
// search's rule): (season, number + 1) when a candidate of that season has a
// higher number, else (season + 1, 1); of several, the smallest URL string. None
// when there is no such candidate or the numbers would overflow.
std::optional<Film> nextEpisodeAmong(const QVector<Film> &candidates, int64_t season, int64_t number);

// The image format of a manual cover, decided from the bytes: "jpeg", "png",
// "webp" or "heic" when they decode as an image of that kind, else empty.
// Decodes the whole picture: run it off the main thread.
QString coverImageFormat(QByteArrayView bytes);

class Library final : public QObject {
    Q_OBJECT
public:
    enum class Destination { library, connections, cloud };

    // Loads Library.json from appData(). Services left empty take their stand-ins.
    explicit Library(LibraryServices services = {}, QObject *parent = nullptr);
    ~Library() override;

    // The single instance, made at first use with the services given to
    // setSharedServices (stand-ins when none were given).
    static Library &shared();
    // Before the first shared(); later calls have no effect and return false.
    static bool setSharedServices(LibraryServices services);

    // Published fields (each write emits its signal and changed()).
    const CollectionData &db() const { return db_; }
    void setDb(CollectionData db); // no save: callers save
    const Output &output() const { return output_; }
    const std::optional<QString> &page() const { return page_; }
    void setPage(std::optional<QString> page);
    const QString &query() const { return query_; }
    void setQuery(QString query);
    const std::optional<Film> &info() const { return info_; }
    void setInfo(std::optional<Film> film);
    const std::optional<QString> &message() const { return message_; }
    void setMessage(std::optional<QString> message);
    const QSet<Url> &scanning() const { return scanning_; }
    const std::optional<SeriesDraft> &seriesDraft() const { return seriesDraft_; }
    void setSeriesDraft(std::optional<SeriesDraft> draft);
    Destination destination() const { return destination_; }
    const std::optional<Url> &active() const { return active_; }
    const QVector<Url> &queue() const { return queue_; }
    void setQueue(QVector<Url> queue);
    const std::optional<Film> &nextEpisode() const { return nextEpisode_; }
    void setNextEpisode(std::optional<Film> film);
    int artRevision() const { return artRevision_; }
    const QSet<Url> &offline() const { return offline_; }
    bool about() const { return about_; }
    void setAbout(bool shown);
    const std::shared_ptr<PlaybackControl> &player() const { return player_; }

    // Not published.
    const QSet<QString> &attempted() const { return attempted_; }
    // The detail sheet's "cancel online match": no automatic match for this key in this run.
    void markAttempted(const QString &catalogKey) { attempted_.insert(catalogKey); }
    Date lastRefresh() const { return lastRefresh_; }
    const Url &dbFile() const { return dbFile_; }
    bool failedLoad() const { return failedLoad_; }
    std::optional<double> checkpoint() const { return checkpoint_; }
    const LibraryServices &services() const { return services_; }

    // The store. Library.json is written on a thread of its own, one snapshot at
    // a time and never an older one after a newer one; nothing is written after
    // a failed load. A failed write leaves the file as it was and puts its
    // reason in message().
    // Writes the catalog as it is now: when save() returns the file holds it, or
    // message() says why not.
    void save();
    // Writes the catalog soon without making the main thread wait: every request
    // made in one turn of the event loop becomes one write. For results that
    // come in bursts (matches found in the background, playback checkpoints).
    void saveLater();
    // Waits until every save asked for so far is on disk or has failed (and
    // been reported). stop(), quitting and the destructor do it.
    void flushSaves();
    void tick();
    void navigate(Destination destination, std::optional<QString> section = std::nullopt);
    std::optional<int> index(const Url &url) const;
    void edit(const Url &url, const std::function<void(Film &)> &change);

    // Opening and playing.
    // An open panel for files (or folders); what is chosen goes to open(), or to
    // importFilms() when `importOnly`.
    void select(bool folders = false, bool importOnly = false);
    // Share links go to the drive page (and nothing else of the list happens);
    // folders (URLs ending in "/") are scanned, subtitle files go to the player,
    // everything else is played in turn.
    void open(const QVector<Url> &urls);
    // Loads a subtitle file into the current player.
    void attach(const Url &subtitle);
    // An open panel for one subtitle file, then attach().
    void chooseSub();
    // Stops what plays and plays this film, from its stored position unless
    // `fromStart` or watched.
    void play(const Url &url, bool fromStart = false, std::shared_ptr<const DownloadRequest> initial = {});
    // Hands a player over (play() does it; tests of the tick use it directly).
    void setPlayer(std::shared_ptr<PlaybackControl> player);
    // Writes the last progress and shuts the player down.
    void stop(bool done = false);
    // The test video shipped beside the program: played, never written to the catalog.
    void setTestVideo(std::optional<Url> url) { testVideo_ = std::move(url); }

    // Episodes.
    // The catalog films of the film's series, by season, number and URL string.
    QVector<Film> showEpisodes(const Film &film) const;
    // Looks for the episode after the player's film in the background; the answer
    // lands in nextEpisode while that player is still the current one.
    void prepareNext(const std::shared_ptr<PlaybackControl> &player);
    // The player's "next": the first queued file, else the next episode from its start.
    void advance();

    // Artwork: the picture of a film, found on the artwork queue with this
    // library's frame extractors; the future finishes there (null image: none).
    QFuture<QImage> artwork(Film film, std::optional<Listing> listing, bool wide) const;

    // Media sources.
    void refreshLists(double after = 0);
    void rescan(const Url &root, bool background = false);
    void removeFilm(const Film &film);
    void removeSource(const Url &root);
    void importFilms(const QVector<Url> &urls);

    // Importing.
    void importItems(const QVector<Film> &items, const std::optional<QString> &series, bool standalone);
    void selectSeries();
    void groupLegacyShows();

    // Catalog matching and manual covers.
    // Stores the listing for the film's catalog key once its poster is in place.
    // Throws the poster download's error, or OnlineError when the film left the
    // catalog or changed its key meanwhile (nothing is stored then).
    QCoro::Task<> match(Listing listing, Film film);
    // Looks the film's series up online at most once per run; never throws.
    QCoro::Task<> autoMatch(Film film, CancelToken cancel = {});
    // Asks for a picture and makes it the film's (or series') cover.
    QCoro::Task<> localCover(Film film);

signals:
    void changed();
    void dbChanged();
    void outputChanged();
    void pageChanged();
    void queryChanged();
    void infoChanged();
    void messageChanged();
    void scanningChanged();
    void seriesDraftChanged();
    void destinationChanged();
    void activeChanged();
    void queueChanged();
    void nextEpisodeChanged();
    void artRevisionChanged();
    void offlineChanged();
    void aboutChanged();
    void playerChanged();

private:
    void notify(void (Library::*signal)());
    // Takes urlIndexOf(db_.titles), worked out elsewhere, as index()'s lookup;
    // returns the one it replaces.
    QHash<QString, int> adoptUrlIndex(QHash<QString, int> index);
    void dbEdited() { notify(&Library::dbChanged); }
    Date now() const { return services_.clock(); }
    void removeStaleTemporaries();
    void load();
    // `soon`: a checkpoint, written with saveLater().
    void remember(PlaybackControl &playback, bool done, bool soon = false);
    void writeQueued();
    void reportSaveErrors();
    void playerEnded(const std::shared_ptr<PlaybackControl> &player, const Film &film, bool done);
    QCoro::Task<> searchNext(std::weak_ptr<PlaybackControl> player, QVector<Film> episodes, Film film,
                             int64_t season, int64_t number);
    // The folder scan on the scan pool; a scan that throws gives none.
    QFuture<std::optional<QVector<Film>>> scanInBackground(const Url &root);
    QCoro::Task<> runRescan(Url root, bool background);
    QCoro::Task<> runSelectSeries(Url folder, quint64 serial);
    QCoro::Task<> matchInOrder(QVector<Film> films);
    // match() without the failure for a film that changed: true when stored.
    QCoro::Task<bool> storeMatch(Listing listing, Film film);

    LibraryServices services_;
    QThreadPool scanPool_;

    CollectionData db_;
    Output output_;
    std::optional<QString> page_ = QStringLiteral("首页");
    QString query_;
    std::optional<Film> info_;
    std::optional<QString> message_;
    QSet<Url> scanning_;
    std::optional<SeriesDraft> seriesDraft_;
    Destination destination_ = Destination::library;
    std::optional<Url> active_;
    QVector<Url> queue_;
    std::optional<Film> nextEpisode_;
    int artRevision_ = 0;
    QSet<QString> attempted_;
    QSet<Url> offline_;
    bool about_ = false;
    Date lastRefresh_ = distantPast;
    std::shared_ptr<PlaybackControl> player_;
    QTimer timer_;
    Url dbFile_;
    bool failedLoad_ = false;
    std::optional<double> checkpoint_;
    // None after a failed load: that file is never written.
    std::unique_ptr<CatalogWriter> writer_;
    bool saveQueued_ = false; // a saveLater() waits for the end of this turn

    std::optional<Url> testVideo_;
    // index()'s lookup by URL string.
    mutable QHash<QString, int> urlIndex_;
    mutable const Film *urlIndexData_ = nullptr;
    mutable qsizetype urlIndexSize_ = -1;
    mutable bool urlIndexDirty_ = true;
    // Raised with every change of the catalog: a merge worked out off the main
    // thread applies only to the catalog it was worked out from.
    uint64_t dbGeneration_ = 0;
    // Films the user removed while the current player runs: its checkpoints must
    // not append them again.
    QSet<Url> removedWhilePlaying_;
    quint64 seriesSerial_ = 0;
};
