#pragma once
// The controller of the cloud page: one object for the whole process whose fields
// the drive screens show and whose operations they call. It runs one drive
// operation at a time (a newer one supersedes the older), lists shares and the own
// drive, turns drive entries into library films, saves a shared film into the own
// drive before it plays, and holds the registry of download jobs.
//
// Main thread only. Drive calls are QCoro tasks of the drive client that resume on
// the main thread; every one gets a QStop, so cancelling reaches the transfer in
// progress. Blocking work (the pass-code store on D-Bus, the trash, file copies)
// runs on workers.
//
// This header is the one entry point; the class is written in files by concern:
//   QDrive.cpp         fields, the operation runner, tabs and the page openers,
//                      share links and pass codes, the download registry's calls
//   QDriveBrowse.cpp   listing a share or the own drive, the automatic descent,
//                      the order of the rows
//   QDriveFilms.cpp    the films of the rows, selection, series and import
//   QDrivePrepare.cpp  preparing a cloud film for play: save, request, generation
//   QDriveLogin.cpp    verifying the login, and logout
#include "cloud/QItem.h"
#include "drive/QJobs.h"
#include "cloud/QLink.h"
#include "cloud/QProvider.h"
#include "cloud/QService.h"
#include "library/Catalog.h"
#include "library/Services.h"

#include <QFuture>
#include <QHash>
#include <QMap>
#include <QThreadPool>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class Library;
class QJob;
class QJobs;
class QWebStore;

// The tabs of the cloud page, in this order.
enum class QMode { share, drive, downloads, login };
// "分享链接", "我的网盘", "下载管理", "登录".
QString modeText(QMode mode);
// The tab of a title text; none for any other text.
std::optional<QMode> modeFromText(const QString &text);
const QVector<QMode> &allModes();
size_t qHash(QMode mode, size_t seed = 0);

// What the controller reaches outside itself. Members left empty take the live
// services (QService::shared(), QBrowser, QPasscodes, the user's Trash); tests put
// fakes in their place.
struct QDriveSeams {
    // The drive client's calls.
    std::function<QCoro::Task<QVector<QItem>>(QString fid, QStop stop)> list;
    std::function<QCoro::Task<QVector<QItem>>(QLink link, QString parent, QStop stop)> share;
    std::function<QCoro::Task<QItem>(QItem entry, QLink link, QString parent, QStop stop)> save;
    std::function<QCoro::Task<DownloadRequest>(QString fid, QStop stop)> request;
    std::function<QCoro::Task<>(QString cookie)> authorize;
    // The login page's cookie harvest (QBrowser::session) and its data store,
    // which logout empties.
    std::function<QCoro::Task<QString>()> session;
    std::function<std::shared_ptr<QWebStore>()> webStore;
    // The pass-code store (blocking; called on a worker thread).
    std::function<void(const QLink &link)> remember;
    std::function<std::optional<QString>(const QString &code)> readPasscode;
    std::function<void()> clearPasscodes;
    // Moves a folder to the user's Trash (blocking; on a worker). Gives the path it
    // now has in the Trash, or throws OnlineError. Empty: the registry's own.
    std::function<QString(const QString &path)> trash;
    // Asks for a folder: starting in `start`, the confirm button reading `prompt`.
    // None when the user cancels. Main thread; runs modally. Empty: the registry's
    // own (which always cancels).
    QJobs::FolderPicker pickFolder;
    // Shows a file selected in the file manager.
    std::function<void(const Url &file)> reveal;
    // The library the controller works on (Library::shared()).
    std::function<Library &()> library;
    // The download registry. Empty: a registry of the controller's own (the shared
    // controller takes QJobs::shared(), which the player's bridge uses too).
    std::shared_ptr<QJobs> jobs;

    // Every member of the drive client's calls over one client.
    static QDriveSeams over(QService &service);
    QDriveSeams completed() const;
};

class QDrive final : public QObject, public DriveService {
    Q_OBJECT
public:
    // The one controller, made at first use with the seams given to setSharedSeams
    // (the live services when none were given).
    static QDrive &shared();
    // The same object as the library's drive service (never deleted).
    static std::shared_ptr<QDrive> sharedService();
    // Before the first shared(); later calls have no effect and return false.
    static bool setSharedSeams(QDriveSeams seams);

    explicit QDrive(QDriveSeams seams = {}, QObject *parent = nullptr);
    ~QDrive() override;

    // Published fields; each write that changes a value emits its signal and changed().
    QMode mode() const { return mode_; }
    const QString &text() const { return text_; }
    void setText(QString text);
    const QString &password() const { return password_; }
    void setPassword(QString password);
    const QString &notice() const { return notice_; }
    void setNotice(QString notice);
    const QString &series() const { return series_; }
    void setSeries(QString series);
    // A different value empties the selection and closes the series form.
    const QString &filter() const { return filter_; }
    void setFilter(QString filter);
    const QSet<QString> &selection() const { return selection_; }
    void setSelection(QSet<QString> selection);
    bool editingSeries() const { return editingSeries_; }
    void setEditingSeries(bool editing);
    const QString &imported() const { return imported_; }
    bool busy() const { return busy_; }
    bool loggedIn() const { return loggedIn_; }
    const QVector<QItem> &rows() const { return rows_; }
    const QVector<QItem> &path() const { return path_; }
    const std::optional<QLink> &link() const { return link_; }
    const std::optional<Film> &pending() const { return pending_; }
    bool preparing() const { return preparing_; }
    bool needsLogin() const { return needsLogin_; }
    const QString &transferError() const { return transferError_; }
    // Logout is removing the login page's website data: a page opened meanwhile
    // would lose its storage under it.
    bool signingOut() const { return signingOut_; }
    // Download jobs by the local file path (QMedia::file().path()).
    QMap<QString, std::shared_ptr<QJob>> jobs() const;
    QJobs &registry() const { return *seams_.jobs; }

    // Not published.
    const QVector<QItem> &lastFolder() const { return lastFolder_; }
    int64_t generation() const { return generation_; }
    // The fid of the last folder of path(), or "0" (the root).
    QString parent() const;

    // The operation runner: cancels the current operation and runs this one; its
    // failure goes to notice() unless it was superseded or cancelled.
    using Operation = std::function<QCoro::Task<>(QStop stop)>;
    void work(Operation operation);
    void cancel() override;
    void stopWaiting() override;

    // Tabs and the page.
    void tab(QMode mode);
    void openShare() override;
    void open(const std::optional<QString> &link) override;
    void manage();
    void parse();

    // Browsing, login and logout.
    void browse(QVector<QItem> folders, bool descend = false, bool selectFolder = false, bool asSeries = false);
    QString suggestedTitle() const;
    void verifyLogin();
    void logout();
    // Folders first, then by file name in natural order; equal names keep their order.
    static QVector<QItem> ordered(QVector<QItem> entries);

    // Cloud films and import.
    Film film(const QItem &entry) const;
    QVector<QItem> videos() const;
    QVector<QItem> visibleRows() const;
    QVector<QItem> chosen() const;
    void toggleAll();
    void toggle(const QItem &entry);
    void importOne(const QItem &entry);
    void importMovies(const QVector<QItem> &entries);
    void applySeries();
    void select(const QItem &entry, bool play);
    // "pelluquark://<key(prefix|fid|size)>/<name>" and "pelluquark://folder-<key(prefix + parent)>/".
    static Url streamUrl(const QString &prefix, const QItem &entry);
    static Url folderUrl(const QString &prefix, const QString &parent);

    // Preparing a cloud film for play.
    bool needsRequest(const QMedia &media) override;
    void proceed(const Film &film, bool play, bool fromStart, std::shared_ptr<const DownloadRequest> initial = {});
    void prepare(const Film &film, bool play, bool fromStart) override;
    // Saves the record's shared file into the own drive; `stop` is the save's own
    // (only logout cancels a save).
    using SaveFunction = std::function<QCoro::Task<QItem>(QMedia media, QStop stop)>;
    // The library's film once it lives in the own drive (a running save of it is
    // joined). `waiting` is the caller's cancellation, checked after the save.
    QCoro::Task<Film> resolve(Film film, SaveFunction save, QStop waiting = {});
    void loginForPending();
    void retry();

    // The download registry (forwarded to QJobs; forget and exportFile report in
    // notice() and run their file work as operations of the runner).
    std::shared_ptr<QJob> job(const QMedia &media);
    std::shared_ptr<QJob> start(const QMedia &media, bool playback, std::shared_ptr<const DownloadRequest> initial = {});
    void forget(const QMedia &media);
    void exportFile(const QMedia &media);
    // Shows the finished file in the file manager.
    void reveal(const QMedia &media);
    bool pauseJob(const QString &path) override;
    // Pauses and lets go of every job, waiting at most `ms` for their threads (quitting).
    void shutdown(int ms = 3000);

    // For the screens' tests: set a field as the controller would.
    void setModeForTesting(QMode mode);
    void setNoticeForTesting(QString notice) { setNotice(std::move(notice)); }
    void setImportedForTesting(QString imported);
    void setBusyForTesting(bool busy);
    void setLoggedInForTesting(bool loggedIn);
    void setRowsForTesting(QVector<QItem> rows);
    void setPathForTesting(QVector<QItem> path);
    void setLinkForTesting(std::optional<QLink> link);
    void setPendingForTesting(std::optional<Film> film);
    void setPreparingForTesting(bool preparing);
    void setNeedsLoginForTesting(bool needsLogin);
    void setTransferErrorForTesting(QString error);
    void setLastFolderForTesting(QVector<QItem> folders) { lastFolder_ = std::move(folders); }
    const QDriveSeams &seams() const { return seams_; }

signals:
    void changed();
    void modeChanged();
    void textChanged();
    void passwordChanged();
    void noticeChanged();
    void seriesChanged();
    void filterChanged();
    void selectionChanged();
    void editingSeriesChanged();
    void importedChanged();
    void busyChanged();
    void loggedInChanged();
    void rowsChanged();
    void pathChanged();
    void jobsChanged();
    void linkChanged();
    void pendingChanged();
    void preparingChanged();
    void needsLoginChanged();
    void transferErrorChanged();
    void signingOutChanged();

private:
    struct Transfer;

    Library &library() const;
    void notify(void (QDrive::*signal)());
    template <typename T> void assign(T &field, T value, void (QDrive::*signal)());
    void setMode(QMode mode);
    void setImported(QString imported);
    void setBusy(bool busy);
    void setLoggedIn(bool loggedIn);
    void setRows(QVector<QItem> rows);
    void setPath(QVector<QItem> path);
    void setLink(std::optional<QLink> link);
    void setPending(std::optional<Film> film);
    void setPreparing(bool preparing);
    void setNeedsLogin(bool needsLogin);
    void setTransferError(QString error);
    void setSigningOut(bool signingOut);
    void resetSelection();
    void rememberPasscode(const QLink &link);
    QCoro::Task<std::optional<QString>> readPasscode(QString code);

    // What an operation's failure shows.
    static QString describe(const std::exception_ptr &error);
    QCoro::Task<> runWork(Operation operation, quint64 id, QStop stop);
    static QCoro::Task<QVector<QItem>> sortedOffThread(QVector<QItem> entries);
    // A listing's last steps: sorted off the thread, then kept with its path
    // unless the operation stopped meanwhile (false then, and for a controller
    // gone). `first` runs just before the rows are kept.
    QCoro::Task<bool> keepListing(QVector<QItem> entries, QVector<QItem> folders, QStop stop,
                                  std::function<void()> first);
    QCoro::Task<> listShare(QVector<QItem> folders, QLink link, bool descend, bool selectFolder, bool asSeries,
                            QStop stop);
    QCoro::Task<> listOwn(QVector<QItem> folders, bool selectFolder, bool asSeries, QStop stop);
    void listed(bool selectFolder, bool asSeries);
    QCoro::Task<> runVerify(QStop stop);
    QCoro::Task<> runLogout(QFuture<void> cleared, quint64 serial);
    QCoro::Task<> runParse(QString text, QLink link, QStop stop);
    void parsed(QLink link);
    void indexCatalog() const;
    QCoro::Task<> runPreparation(Film film, bool play, bool fromStart, quint64 serial, QStop stop);
    QCoro::Task<QItem> saveShared(QMedia media, QStop stop);
    // Stops every save of a shared film in progress (logout).
    void stopSaves();
    QCoro::Task<> runSave(std::shared_ptr<Transfer> transfer, int64_t generation, Film film, QMedia media,
                          SaveFunction save);

    QDriveSeams seams_;

    // Published.
    QMode mode_ = QMode::share;
    QString text_;
    QString password_;
    QString notice_;
    QString series_;
    QString filter_;
    QSet<QString> selection_;
    bool editingSeries_ = false;
    QString imported_;
    bool busy_ = false;
    bool loggedIn_ = false;
    QVector<QItem> rows_;
    QVector<QItem> path_;
    std::optional<QLink> link_;
    std::optional<Film> pending_;
    bool preparing_ = false;
    bool needsLogin_ = false;
    QString transferError_;
    bool signingOut_ = false;

    // Private.
    QVector<QItem> lastFolder_;
    std::optional<QStop> preparation_;
    quint64 preparationSerial_ = 0;
    quint64 logoutSerial_ = 0; // the latest logout, whose end clears signingOut
    QMap<QString, std::shared_ptr<Transfer>> transfers_; // by the film URL's string
    int64_t generation_ = 0;
    QMap<QString, QString> passcodes_;
    std::optional<QStop> operation_;
    quint64 taskID_ = 0;
    // The folder URL of the rows last made into films (one per folder).
    mutable QString folderKey_;
    mutable Url folderUrl_;
    // The catalog's films by URL and by (fid, size) of own-drive records, rebuilt
    // after a change of the catalog, never per row.
    mutable bool indexed_ = false;
    mutable qsizetype indexedCount_ = -1;
    mutable QHash<QString, int> byUrl_;
    mutable QHash<QPair<QString, int64_t>, int> byFile_;
    mutable QMetaObject::Connection catalogWatch_;
    std::unique_ptr<QThreadPool> passcodePool_; // one thread: reads and writes land in order
    QMetaObject::Connection jobsWatch_;
    bool resumeAfterSave_ = false;
    bool playAfterSave_ = true;
};
