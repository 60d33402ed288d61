#pragma once
// The registry of download jobs: one QJob per local download file (the path of
// QMedia::file()), kept while paused or finished so its progress stays visible
// and its piece cache is reused when it starts again. Starting one job pauses
// every other, so only one film downloads at a time. Also removes a film's local
// copy (to the Trash) and copies a finished download into a folder the user picks.
//
// Main thread only. The process has one, QJobs::shared(): the drive controller
// forwards its `jobs`, `job`, `start`, `forget` and `exportFile` to it and wires
// its operation runner and notice line in through setRunner() and setNotice(); the
// player's cloud bridge starts its jobs there. Tests make registries of their own.
#include "cloud/QJob.h"
#include "cloud/QService.h" // QStop, QCancelled
#include "library/QMedia.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QJobs : public QObject {
    Q_OBJECT
public:
    using Map = QMap<QString, std::shared_ptr<QJob>>;

    // An operation of the controller's runner: runs on the main thread, watches
    // `stop`, and throws OnlineError with the user's message (QCancelled when it
    // was stopped, which shows nothing).
    using Operation = std::function<QCoro::Task<>(QStop stop)>;
    // Runs `operation` as the controller's current operation (cancelling the
    // previous one, clearing the notice, showing a failure). The default runs it
    // alone and shows its failure through the notice.
    using Runner = std::function<void(Operation operation)>;
    // Sets the page's message line. The default only emits noticed().
    using Notice = std::function<void(const QString &text)>;
    // The folder asked for an export, modally: starts in `start`, its confirm
    // button reads `confirm`. None when the user cancels. The default (no window
    // system here) always cancels; the program wires a QFileDialog.
    // Asks for a folder without waiting: `done` gets the folder, or none when the
    // panel was cancelled or went away with its window (called once either way).
    using FolderPicker = std::function<void(const QString &start, const QString &confirm,
                                            std::function<void(std::optional<QString>)> done)>;
    // Moves `folder` to the user's Trash (blocking; runs on a worker). Gives the
    // path it now has there, or throws OnlineError with the message to show. The
    // default uses QFile::moveToTrash and checks that the path lies in a Trash.
    using Trash = std::function<QString(const QString &folder)>;
    // Makes the job of a record (tests hand in scripted sessions and providers).
    using Maker = std::function<std::shared_ptr<QJob>(const QMedia &media)>;
    // Whether a film of the catalog other than `media` downloads into, or plays
    // from, `folder` (the download folder of `media`). Main thread. The default
    // knows of no other film.
    using SharedFolder = std::function<bool(const QMedia &media, const QString &folder)>;
    // Called on the copying thread after each step of an export with the
    // temporary's path and the bytes copied so far (tests hold a copy there).
    using CopyStep = std::function<void(const QString &temporary, int64_t copied)>;

    // The process's registry, made on first use (main thread). It shuts down when
    // the application is about to quit.
    static QJobs &shared();

    explicit QJobs(QObject *parent = nullptr);
    ~QJobs() override; // shutdown()

    void setRunner(Runner runner);
    void setNotice(Notice notice);
    void setFolderPicker(FolderPicker picker);
    void setTrash(Trash trash);
    void setMaker(Maker maker);
    void setSharedFolder(SharedFolder shared);
    void setCopyStepForTesting(CopyStep step);

    // Download jobs keyed by the local file path. Entries leave only by forget()
    // (and are replaced by job() when a finished file has gone). Films of one
    // drive file under two names share one download folder, and so one job: it
    // is listed under each film's path.
    const Map &jobs() const { return jobs_; }
    // The job registered under this path, or null.
    std::shared_ptr<QJob> find(const QString &path) const;

    // The registered job of the video's download folder, or a new registered one.
    // A finished job whose file is gone (or has another size) is replaced by a
    // fresh one.
    std::shared_ptr<QJob> job(const QMedia &media);
    // Asks every other job to pause, then starts this video's job and returns it.
    std::shared_ptr<QJob> start(const QMedia &media, bool playback,
                                std::shared_ptr<const DownloadRequest> initial = {});
    // Pauses the job under `path`; false when none is registered (removing a film
    // from the library). The job and its cache stay.
    bool pause(const QString &path);
    // Pauses every job and keeps them (logout).
    void pauseAll();

    // Drops and pauses the video's job, waits off the main thread until it has let
    // go of its files, then moves exactly the film's own folder under Quark/ to the
    // Trash. A stream still reading the job fails at once. While another film of
    // the catalog uses the same folder, only this film's entry is dropped and the
    // folder stays. The result goes to the notice; the returned task ends after it.
    QCoro::Task<> forget(QMedia media);
    // Asks for a folder (starting in Downloads, else the home folder; confirm
    // "保存副本") and copies the finished file into it as one operation of the
    // runner. The copy never replaces a file and never leaves a partial one under
    // the chosen name. It is the export's own: the runner moving on to another
    // operation does not stop it (only quitting does), and every export shows its
    // success or failure when it ends. Before copying, the folder's own stale
    // temporaries of exports killed earlier are removed. The returned task ends
    // with the copy.
    QCoro::Task<> exportFile(QMedia media);

    // Quitting: pauses every job and lets go of them, stops every export and
    // removes its temporary, waiting at most `bound` in all. Runs once.
    void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

    static QString forgotten() { return QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。"); }
    static QString confirmExport() { return QStringLiteral("保存副本"); }
    static QString saved(const QString &folderName) { return QStringLiteral("已保存到「") + folderName + QStringLiteral("」。"); }

    // One export under way (its stop, its temporary), shared with its copying thread.
    struct Copy;

signals:
    // `jobs` changed (an entry added, replaced or removed).
    void jobsChanged();
    // The notice the default Notice shows (also emitted when one is set).
    void noticed(const QString &text);

private:
    void show(const QString &text);
    static QCoro::Task<> copyOperation(QPointer<QJobs> self, QMedia media, QString folder,
                                       std::shared_ptr<Copy> copy, CopyStep step,
                                       std::shared_ptr<QPromise<void>> ended);
    QCoro::Task<> runAlone(Operation operation);

    Map jobs_;
    std::shared_ptr<QJob> running_; // the job started last, until it is paused
    Runner runner_;
    Notice notice_;
    FolderPicker picker_;
    Trash trash_;
    Maker maker_;
    SharedFolder sharedFolder_;
    CopyStep step_;
    std::vector<std::shared_ptr<Copy>> copies_; // exports under way
    bool shutDown_ = false;
};
