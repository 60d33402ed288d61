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
    using FolderPicker = std::function<std::optional<QString>(const QString &start, const QString &confirm)>;
    // Moves `folder` to the user's Trash (blocking; runs on a worker). Gives the
    // path it now has there, or throws OnlineError with the message to show. The
    // default uses QFile::moveToTrash and checks that the path lies in a Trash.
    using Trash = std::function<QString(const QString &folder)>;
    // Makes the job of a record (tests hand in scripted sessions and providers).
    using Maker = std::function<std::shared_ptr<QJob>(const QMedia &media)>;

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

    // Download jobs keyed by the local file path. Entries leave only by forget()
    // (and are replaced by job() when a finished file has gone).
    const Map &jobs() const { return jobs_; }
    // The job registered under this path, or null.
    std::shared_ptr<QJob> find(const QString &path) const;

    // The registered job of the video, or a new registered one. A finished job
    // whose file is gone (or has another size) is replaced by a fresh one.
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
    // Trash. The result goes to the notice; the returned task ends after it.
    QCoro::Task<> forget(QMedia media);
    // Asks for a folder (starting in Downloads, confirm "保存副本") and copies the
    // finished file into it as one operation of the runner. The copy never replaces
    // a file and never leaves a partial one under the chosen name; the success text
    // is shown once the copy is on disk. The returned task ends with the operation.
    QCoro::Task<> exportFile(QMedia media);

    // Quitting: pauses every job and lets go of them, waiting at most `bound` in
    // all for their threads and files to be released. Runs once.
    void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

    static QString forgotten() { return QStringLiteral("已将本机下载移至回收站，夸克网盘文件未改动。"); }
    static QString confirmExport() { return QStringLiteral("保存副本"); }
    static QString saved(const QString &folderName) { return QStringLiteral("已保存到「") + folderName + QStringLiteral("」。"); }

signals:
    // `jobs` changed (an entry added, replaced or removed).
    void jobsChanged();
    // The notice the default Notice shows (also emitted when one is set).
    void noticed(const QString &text);

private:
    void show(const QString &text);
    static QCoro::Task<> copyOperation(QPointer<QJobs> self, QMedia media, QString folder, QStop stop,
                                       std::shared_ptr<QPromise<void>> ended);
    QCoro::Task<> runAlone(Operation operation);

    Map jobs_;
    std::shared_ptr<QJob> running_; // the job started last, until it is paused
    Runner runner_;
    Notice notice_;
    FolderPicker picker_;
    Trash trash_;
    Maker maker_;
    bool shutDown_ = false;
};
