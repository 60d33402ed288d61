#pragma once
// What the library calls of the subsystems around it, each behind a small
// interface: the drive controller, the catalog client, the update controller, the
// audio output reader, the player and the open panels. The real objects take
// these places as their subsystems land; until then the stand-ins that
// LibraryServices::completed() fills in do nothing or report that the service is
// not available, so that the program links and runs without them.
#include "library/Catalog.h"
#include "library/Output.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

// The drive controller (QDrive): its job registry and its waiting state.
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
};

// The online film catalog (Online). Calls resume on the main thread; failures are
// thrown (OnlineError for what the user may read).
class CatalogService {
public:
    virtual ~CatalogService() = default;
    // Entries for the text, of type "series" when `series`, else "movie".
    virtual QCoro::Task<QVector<Listing>> search(QString query, bool series) = 0;
    // The entry judged to be the film's own, or none. No network access.
    virtual std::optional<Listing> best(const QVector<Listing> &listings, const Film &film) = 0;
    // The entry a title-suggestion service confirms, or none.
    virtual QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film film) = 0;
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
};

// One open panel: what may be chosen and what the panel says.
struct PickRequest {
    bool folders = false;   // folders instead of files
    bool multiple = false;  // more than one item
    QStringList extensions; // files: accepted extensions, lower case; empty = any
    QString prompt;         // the confirm button's title
    QString message;        // the text shown above the list
};

// Open panels (QFileDialog once the window exists). Runs modally; an empty list
// means the user cancelled.
class Picker {
public:
    virtual ~Picker() = default;
    virtual QVector<Url> pick(const PickRequest &request) = 0;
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

    // Fills every empty member with its default.
    LibraryServices completed() const;
};
