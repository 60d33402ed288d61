#pragma once
// The login page's website data as the program keeps it: the web engine's
// profile folders and a mirror of its cookies. The engine's cookie store does not
// report cookies persisted by an earlier run, although its pages still send them,
// so the harvest reads this mirror, fed by the store's added and removed
// notifications from the moment the profile exists. Reading the mirror never
// starts the engine. No web engine code here: cloud/ links without it.
#include "cloud/QBrowser.h"

#include <QString>
#include <QThreadPool>
#include <QVector>

#include <functional>
#include <memory>

// A cookie as the mirror keeps it; name, domain and path say which one it is.
struct QMirrorCookie {
    QWebCookie cookie;
    QString path;
};

// The mirror: in memory on the main thread, persisted as a 0600 JSON file written
// atomically on a writer thread of its own (one write per burst of changes).
class QCookieMirror {
public:
    // Reads the file; session cookies (those of the run that wrote it) are dropped.
    // A missing or unreadable file is an empty mirror.
    explicit QCookieMirror(QString file);
    ~QCookieMirror();
    QCookieMirror(const QCookieMirror &) = delete;
    QCookieMirror &operator=(const QCookieMirror &) = delete;

    // Adds the cookie or replaces the one of the same name, domain and path in place.
    void add(const QMirrorCookie &c);
    void remove(const QMirrorCookie &c);
    // The cookies that have not expired at `now`, in order; expired ones leave the mirror.
    QVector<QWebCookie> live(const QDateTime &now);
    QVector<QMirrorCookie> all() const { return cookies_; }
    void clear();
    // Waits until every change so far is on disk.
    void flush();
    const QString &file() const { return file_; }

private:
    void persist();

    QString file_;
    QVector<QMirrorCookie> cookies_;
    QThreadPool writer_;
};

// The real `QBrowser::store()`: the mirror answers `cookies()`; `clear()` drops
// the engine's profile (pages first) through the hook the login page's engine
// sets, removes the profile's folders and empties the mirror, in that order. A
// profile folder that will not go away makes `clear()` fail with `clearFailed`:
// its cookie database would still log the next page in.
class QWebData final : public QWebStore {
public:
    // `folder` holds the profile's folders and the mirror; made 0700.
    explicit QWebData(QString folder);

    QString storagePath() const;
    QString cachePath() const;
    QString profileFolder() const;
    QCookieMirror &mirror() { return mirror_; }

    // Called first by `clear()`: deletes the pages and then the profile, if any.
    void setDropProfile(std::function<void()> drop) { drop_ = std::move(drop); }

    // How `clear()` removes the profile folder (off the main thread), and how long
    // it waits before it looks whether the folder stayed away. Tests stand in a
    // removal that fails; the program keeps the real one.
    using Removal = std::function<void(const QString &folder)>;
    void setRemovalForTesting(Removal remove, int pauseMs);

    static inline const QString clearFailed = QStringLiteral("无法清除网盘登录数据，请重试。");

    QCoro::Task<QVector<QWebCookie>> cookies() override;
    QCoro::Task<> clear() override;

    // Creates the profile's folders (0700) before the engine uses them.
    bool makeFolders() const;

private:
    QString folder_;
    QCookieMirror mirror_;
    std::function<void()> drop_;
    Removal remove_;
    int pauseMs_ = 300;
};
