#pragma once
// The one client of the cloud drive's HTTP API. Every call goes through one
// envelope (`api`) that builds the request, judges the answer, keeps the login
// cookie fresh from Set-Cookie and stores a confirmed cookie in the secret store.
//
// Threads: each operation runs whole on a worker thread of the client's own pool
// (blocking libcurl calls, the save flow's pauses); the client's state sits under
// one lock taken only between network waits, so several calls are in flight at
// once and the generation check keeps a late answer from touching a newer login.
// The public operations are QCoro tasks that resume on the main thread; the main
// thread never blocks on the client.
#include "cloud/QCLI.h"
#include "cloud/QItem.h"
#include "cloud/QLink.h"
#include "cloud/QProvider.h"
#include "cloud/QSessionStore.h"
#include "library/Catalog.h"

#include <QByteArray>
#include <QException>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class JsonValue;

// The drive needs a (new) login.
class QLoginRequired : public QException {
public:
    static QString text() { return QStringLiteral("需要登录夸克才能读取这部影片。"); }
    QString message() const { return text(); }
    const char *what() const noexcept override;
    void raise() const override { throw *this; }
    QLoginRequired *clone() const override { return new QLoginRequired(*this); }
};

// Work that was cancelled, or overtaken by a change of login: its result is dropped.
class QCancelled : public QException {
public:
    const char *what() const noexcept override { return "cancelled"; }
    void raise() const override { throw *this; }
    QCancelled *clone() const override { return new QCancelled(*this); }
};

// A transfer that failed before an answer arrived (no connection, time-out, TLS).
class QTransportError : public OnlineError {
public:
    explicit QTransportError(int curlCode);
    int curlCode() const { return code_; }
    void raise() const override { throw *this; }
    QTransportError *clone() const override { return new QTransportError(*this); }

private:
    int code_;
};

// Cancellation handed from the caller into a running operation; copies share it.
// It reaches the transfer in progress and the pauses between save polls.
class QStop {
public:
    QStop();
    void cancel() const;
    bool cancelled() const;
    // Waits up to `ms`; false when cancelled before or meanwhile.
    bool sleep(int ms) const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// A share folder too large to list whole: the entries that were listed travel
// with the message, so the caller can show them and say they are not all.
class QPartialListing : public OnlineError {
public:
    explicit QPartialListing(QVector<QItem> items);
    const QVector<QItem> &items() const { return items_; }
    void raise() const override { throw *this; }
    QPartialListing *clone() const override { return new QPartialListing(*this); }

private:
    QVector<QItem> items_;
};

class QService {
public:
    static const QString ua;
    // The largest JSON answer read; a larger one counts as not JSON. With the
    // reader's own budget for the tree it bounds what one answer can take.
    static constexpr qsizetype answerLimit = 16 * 1024 * 1024;
    // Entries asked for per page, and the most pages a listing reads.
    static constexpr int ownPage = 100, ownPages = 1000;
    static constexpr int sharePage = 50, sharePages = 100;
    // The program's folder at the root of the own drive.
    static QString folderName() { return QStringLiteral("Pellu 晴屿"); }

    // The process-wide client, made on first use; making it also installs its
    // download requests as the transfer engine's default provider.
    static QService &shared();
    explicit QService(std::optional<QSessionStore> vault = QSessionStore::live());
    ~QService();
    QService(const QService &) = delete;
    QService &operator=(const QService &) = delete;

    // Installs a login cookie; an empty value logs out. The login changes at once
    // (calls under way end cancelled); the secret item is deleted on a worker.
    QCoro::Task<> authorize(QString value);

    // A listing takes at most the asked number of entries from a page and leaves
    // out an entry whose name no drive gives (QItem::nameLimit). An own-drive
    // folder that cannot be listed whole fails with "目录过大，请选择子目录。"; a
    // share folder listed only in part ends with QPartialListing, which holds the
    // entries listed.
    QCoro::Task<QVector<QItem>> list(QString fid, QStop stop = {});
    QCoro::Task<QVector<QItem>> share(QLink link, QString parent = QStringLiteral("0"), QStop stop = {});
    QCoro::Task<QItem> save(QItem entry, QLink link, QString parent, QStop stop = {});
    QCoro::Task<DownloadRequest> request(QString fid, QStop stop = {});

    // The same operations, blocking; for worker threads only (the transfer engine
    // asks for fresh download requests from its own threads).
    QVector<QItem> listNow(const QString &fid, const QStop &stop = {});
    QVector<QItem> shareNow(const QLink &link, const QString &parent, const QStop &stop = {});
    QItem saveNow(const QItem &entry, const QLink &link, const QString &parent, const QStop &stop = {});
    // A GET of the file's content with exactly the header lines Cookie, Origin,
    // Referer, User-Agent and "Accept-Encoding: identity".
    DownloadRequest requestNow(const QString &fid, const QStop &stop = {});

    // The fallback lister's settings (tests point it at a fixture).
    void setLister(const QCLI::Options &options);
    // The pause between save-task polls (1 s; tests shorten it).
    void setPollInterval(int ms) { pollMs_ = ms; }
    // The entries asked for per page of the own drive and of a share (ownPage and
    // sharePage; tests shrink them to reach the limits with small folders).
    void setPageSizes(int own, int share)
    {
        ownPage_ = own;
        sharePage_ = share;
    }

    // Read-outs for tests of the login bookkeeping.
    QString cookieForTesting() const;
    QString persistedForTesting() const;
    int64_t generationForTesting() const;

private:
    friend class QServiceProbe; // tests reach the envelope directly
    JsonValue api(const QString &path, const QMap<QString, QString> &query, const JsonValue *body, bool login,
                  const QString &host, const QStop &stop);
    // The cookie a call sends and the login generation it belongs to, taken together.
    struct Login {
        QString cookie;
        int64_t generation = 0;
    };
    Login auth(const QStop &stop);
    // Stores the cookie as confirmed, while the login is still that of `generation`.
    void remember(int64_t generation);
    // Drops the login of `generation`; false when a newer login has replaced it.
    bool invalidate(int64_t generation);
    // Applies the secret-store writes and deletions decided so far, in order;
    // drainVault() does it with vaultLock_ already held.
    void applyVault();
    void drainVault();
    QString token(const QLink &link, bool login, const QStop &stop);
    // A share folder's entries; `whole` tells whether the listing reached its end.
    QVector<QItem> contents(const QLink &link, const QString &parent, const QString &t, bool login, const QStop &stop,
                            bool *whole = nullptr);
    QString harvestOnMainThread(const QStop &stop);

    // State, under lock_.
    mutable std::mutex lock_;
    QString cookie_;
    int64_t generation_ = 0;
    QString persisted_;
    bool signedOut_ = false;
    QCLI::Options lister_;

    // Secret-store writes (a value) and deletions (none), queued under lock_ in
    // the order they were decided, and applied in that order under vaultLock_,
    // which also serialises them with loading.
    std::deque<std::optional<QString>> vaultQueue_;
    std::mutex vaultLock_;
    const std::optional<QSessionStore> vault_;
    std::atomic<int> pollMs_{1000};
    std::atomic<int> ownPage_{ownPage}, sharePage_{sharePage};
    // Tests only (through QServiceProbe): called on the call's thread once a
    // logged-in call holds its cookie ("cookie") and once its answer was found
    // current ("current"), so a test can change the login at exactly those points.
    std::function<void(const char *)> stageForTesting_;
};
