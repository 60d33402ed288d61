#pragma once
// What the library calls of the subsystems around it, each behind a small
// interface: the drive controller, the catalog client, the update controller, the
// audio output reader, the player and the open panels, so the library links none
// of them. The program fills them (withPlayer); a member left empty gets a
// default from LibraryServices::completed() that does nothing or reports that the
// service is not available, which is all a core test of the library needs.
#include "library/Catalog.h"
#include "library/Output.h"

#include <qcoro/qcorotask.h>

#include <QImage>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct DownloadRequest; // a prepared download request of a cloud film, handed on unchanged

// The drive controller (QDrive): its job registry, its waiting state, and what
// opening and playing ask of it.
class DriveService {
public:
    virtual ~DriveService() = default;
    // Pauses the download job registered under this local file path (the path of
    // QMedia::file()); false when none is registered. The job and its cache stay.
    virtual bool pauseJob(const QString &path) = 0;
    // Cancels the running browse or listing operation of the drive page.
    virtual void cancel() = 0;
    // Gives up a cloud film that waits for its preparation.
    virtual void stopWaiting() = 0;
    // Whether a cloud film must be prepared before it can play: its file is still
    // in a share, or it is not completely downloaded and no running job has it.
    // (Without a drive controller no job runs.)
    virtual bool needsRequest(const QMedia &media) { return media.share.has_value() || !media.complete(); }
    // Takes over a cloud film that needs a request: saves it into the own drive when
    // needed, obtains a request and plays it through Library::play with it.
    virtual void prepare(const Film &film, bool play, bool fromStart)
    {
        (void)film, (void)play, (void)fromStart;
    }
    // Shows the drive page with this share link (as typed), or the own drive.
    virtual void open(const std::optional<QString> &link) { (void)link; }
    // Shows the drive page on its share-link tab with empty fields.
    virtual void openShare() {}
};

// Cancellation of one asynchronous flow. Copies share the flag; it may be set and
// read on any thread, so a transfer on a worker can watch it.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The online film catalog (Online). Calls resume on the main thread; failures are
// thrown (OnlineError for what the user may read).
class CatalogService {
public:
    virtual ~CatalogService() = default;
    // Entries for the text, of type "series" when `series`, else "movie".
    virtual QCoro::Task<QVector<Listing>> search(QString query, bool series) = 0;
    // The same, given up once `cancel` is set: a request still waiting for its
    // connection is dropped and the call throws. A catalog that cannot stop
    // early runs the plain search.
    virtual QCoro::Task<QVector<Listing>> search(QString query, bool series, CancelToken cancel)
    {
        (void)cancel;
        return search(std::move(query), series);
    }
    // The entry judged to be the film's own, or none. No network access.
    virtual std::optional<Listing> best(const QVector<Listing> &listings, const Film &film) = 0;
    // The entry a title-suggestion service confirms, or none.
    virtual QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film film) = 0;
    virtual QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film film, CancelToken cancel)
    {
        (void)cancel;
        return crossCheck(std::move(listings), std::move(film));
    }
    // Puts the entry's poster (or wide still) into Art/; at once when it is there.
    virtual QCoro::Task<> picture(Listing listing, bool wide) = 0;
};

// The update controller (Updates): runs a pending update check when it can.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual void whenIdle() = 0;
};

// Reads the current audio output device (libpulse in the player subsystem).
class OutputReader {
public:
    virtual ~OutputReader() = default;
    virtual Output current() = 0;
};

// What the library reads of and tells the player of the film being played.
class PlaybackControl {
public:
    virtual ~PlaybackControl() = default;
    virtual const Film &film() const = 0; // the catalog film as the player holds it
    virtual bool loaded() const = 0;      // the file has loaded
    virtual double position() const = 0;  // seconds, without the latency lead-in
    virtual double duration() const = 0;
    virtual bool paused() const = 0;
    virtual void sync(double seconds) = 0; // a new output latency to compensate
    virtual void shutdown() = 0;

    // The end report: called on the main thread with true when the file played to
    // its end, false when it ended any other way or cannot be shown. The handler
    // may stop and drop the player.
    virtual void setEnded(std::function<void(bool)> handler) { (void)handler; }
    // Loads the file (the video view calls it once its surface exists). Once.
    virtual void begin() {}
    // Adds a subtitle file (a local path or a network link) and selects it, as the
    // user's own choice; before the file has loaded it waits for the load.
    virtual void attach(const QString &subtitle) { (void)subtitle; }
    // The issue text of the cloud download job feeding this player, when it has one.
    virtual std::optional<QString> issue() const { return std::nullopt; }
    // A read of the cloud stream failed, so an end of file is no real end.
    virtual bool streamFailed() const { return false; }
};

// Makes the player of one film: `delay` is the output latency to compensate,
// `resume` where playback starts (0: the beginning), `initial` a prepared download
// request of a cloud film. Null when the player cannot be made.
using PlayerFactory = std::function<std::shared_ptr<PlaybackControl>(
    const Film &film, double delay, double resume, std::shared_ptr<const DownloadRequest> initial)>;

// Frame extraction for artwork, on the artwork threads (never the main thread).
struct FrameSources {
    // The picture 2 s into the local video at this path, upright; null when there
    // is none. Video paths are the file system's bytes (Url::rawPath), which need
    // not be UTF-8.
    std::function<QImage(const QByteArray &video)> still;
    // The fallback extractor (tarv_thumbnail): writes a frame of `video` to the
    // image file `image`, or leaves no file there.
    std::function<void(const QByteArray &video, const QString &image)> thumbnail;
};

// One open panel: what may be chosen and what the panel says.
struct PickRequest {
    bool folders = false;   // folders instead of files
    bool multiple = false;  // more than one item
    QStringList extensions; // files: accepted extensions, lower case; empty = any
    QString prompt;         // the confirm button's title
    QString message;        // the text shown above the list
};

// Open panels (QFileDialog once the window exists). `pick` shows the panel and
// returns at once, without an event loop of its own: `done` runs later on the main
// thread with what the user chose, and only then. A cancelled panel, or one that
// goes away with the window it was opened over, drops `done` without calling it.
class Picker {
public:
    virtual ~Picker() = default;
    virtual void pick(const PickRequest &request, std::function<void(QVector<Url> chosen)> done) = 0;
};

// Everything the library is given at construction. Empty members take the
// stand-ins (services) or the real thing (clock, scan).
struct LibraryServices {
    std::shared_ptr<DriveService> drive;
    std::shared_ptr<CatalogService> catalog;
    std::shared_ptr<UpdateService> updates;
    std::shared_ptr<OutputReader> output;
    std::shared_ptr<Picker> picker;
    // Now, as a date of the library file (seconds since 2001).
    std::function<Date()> clock;
    // The folder scan; called on a worker thread, so it must touch nothing shared.
    std::function<std::optional<QVector<Film>>(const Url &root)> scan;
    // The 1 s tick timer; tests drive tick() themselves.
    bool tickTimer = true;
    // The player (Playback); the stand-in makes none, so nothing plays.
    PlayerFactory makePlayer;
    // Frames taken from videos for artwork; the stand-ins take none.
    FrameSources frames;
    // The test video shipped beside the program: played, never recorded.
    std::optional<Url> testVideo;
    // Replaces the library file whole (writeAtomically); called on the library's
    // writer thread. Tests hold or count writes with it.
    std::function<bool(const QString &path, QByteArrayView data, QString *error)> writeFile;

    // Fills every empty member with its default.
    LibraryServices completed() const;
};
