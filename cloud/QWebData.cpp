#include "cloud/QWebData.h"

#include "library/Catalog.h"
#include "platform/AtomicFile.h"
#include "platform/Json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sameCookie(const QMirrorCookie &a, const QMirrorCookie &b)
{
    return a.cookie.name == b.cookie.name && a.cookie.domain == b.cookie.domain && a.path == b.path;
}

QVector<QMirrorCookie> readMirror(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QVector<QMirrorCookie> out;
    try {
        const JsonValue root = parseJson(f.readAll());
        const JsonValue *list = root.find(u"cookies");
        if (!list || !list->isArray())
            return {};
        for (const JsonValue &item : list->items()) {
            const JsonValue *name = item.find(u"name");
            const JsonValue *value = item.find(u"value");
            const JsonValue *domain = item.find(u"domain");
            const JsonValue *path = item.find(u"path");
            const JsonValue *expires = item.find(u"expires");
            if (!name || !name->isString() || !value || !value->isString() || !domain || !domain->isString())
                continue;
            QMirrorCookie c;
            c.cookie.name = name->toString();
            c.cookie.value = value->toString();
            c.cookie.domain = domain->toString();
            c.path = path && path->isString() ? path->toString() : QStringLiteral("/");
            if (expires && expires->isInteger())
                c.cookie.expires = QDateTime::fromMSecsSinceEpoch(expires->toInteger(), QTimeZone::utc());
            out << c;
        }
    } catch (const JsonError &) {
        // A damaged mirror costs the user one login, nothing more: it only
        // repeats what the engine's own cookie database holds.
        return {};
    }
    return out;
}

QByteArray encodeMirror(const QVector<QMirrorCookie> &cookies)
{
    JsonWriter w;
    w.beginObject();
    w.key("cookies");
    w.beginArray();
    for (const QMirrorCookie &c : cookies) {
        w.beginObject();
        w.key("name");
        w.value(c.cookie.name);
        w.key("value");
        w.value(c.cookie.value);
        w.key("domain");
        w.value(c.cookie.domain);
        w.key("path");
        w.value(c.path);
        if (c.cookie.expires) {
            w.key("expires");
            w.value(int64_t(c.cookie.expires->toMSecsSinceEpoch()));
        }
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

bool makePrivateFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    return ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

} // namespace

QCookieMirror::QCookieMirror(QString file)
    : file_(std::move(file))
{
    writer_.setMaxThreadCount(1); // one writer: snapshots reach the disk in the order they were taken
    const QVector<QMirrorCookie> stored = readMirror(file_);
    for (const QMirrorCookie &c : stored)
        if (c.cookie.expires)
            cookies_ << c;
    if (cookies_.size() != stored.size())
        persist();
}

QCookieMirror::~QCookieMirror() { flush(); }

void QCookieMirror::add(const QMirrorCookie &c)
{
    // The engine may report a cookie again as it lets it go (an expiry it
    // noticed late): one already expired is a removal, never a new entry.
    if (c.cookie.expires && !(*c.cookie.expires > QDateTime::currentDateTimeUtc())) {
        remove(c);
        return;
    }
    for (QMirrorCookie &have : cookies_)
        if (sameCookie(have, c)) {
            have = c;
            persist();
            return;
        }
    cookies_ << c;
    persist();
}

void QCookieMirror::remove(const QMirrorCookie &c)
{
    const qsizetype before = cookies_.size();
    cookies_.removeIf([&](const QMirrorCookie &have) { return sameCookie(have, c); });
    if (cookies_.size() != before)
        persist();
}

QVector<QWebCookie> QCookieMirror::live(const QDateTime &now)
{
    const qsizetype before = cookies_.size();
    cookies_.removeIf([&](const QMirrorCookie &c) { return c.cookie.expires && !(*c.cookie.expires > now); });
    if (cookies_.size() != before)
        persist();
    QVector<QWebCookie> out;
    out.reserve(cookies_.size());
    for (const QMirrorCookie &c : cookies_)
        out << c.cookie;
    return out;
}

void QCookieMirror::clear()
{
    cookies_.clear();
    persist();
}

void QCookieMirror::flush() { writer_.waitForDone(); }

void QCookieMirror::persist()
{
    // A burst of cookies at login is a burst of snapshots; the file is small and
    // written off the main thread, and the last snapshot wins.
    const QByteArray bytes = encodeMirror(cookies_);
    const QString path = file_;
    writer_.start([path, bytes] {
        // The file is made 0600 before its first write; writeAtomically keeps
        // the mode of the file it replaces, so the mirror never becomes readable.
        const QByteArray name = QFile::encodeName(path);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        ::chmod(name.constData(), 0600);
        writeAtomically(path, bytes);
    });
}

QWebData::QWebData(QString folder)
    : folder_(std::move(folder))
    , mirror_((makePrivateFolder(folder_), folder_ + u'/' + QBrowser::storeIdentifier + QStringLiteral(".cookies.json")))
{
}

QString QWebData::profileFolder() const { return folder_ + u'/' + QBrowser::storeIdentifier; }
QString QWebData::storagePath() const { return profileFolder() + QStringLiteral("/storage"); }
QString QWebData::cachePath() const { return profileFolder() + QStringLiteral("/cache"); }

bool QWebData::makeFolders() const
{
    return makePrivateFolder(folder_) && makePrivateFolder(profileFolder()) && makePrivateFolder(storagePath())
        && makePrivateFolder(cachePath());
}

QCoro::Task<QVector<QWebCookie>> QWebData::cookies()
{
    co_return mirror_.live(QDateTime::currentDateTimeUtc());
}

void QWebData::setRemovalForTesting(Removal remove, int pauseMs)
{
    remove_ = std::move(remove);
    pauseMs_ = pauseMs;
}

QCoro::Task<> QWebData::clear()
{
    // The profile goes first (its pages before it), so no engine thread still
    // writes into the folders while they are removed.
    if (drop_)
        drop_();
    const QString folder = profileFolder();
    const Removal remove = remove_ ? remove_ : Removal([](const QString &f) { QDir(f).removeRecursively(); });
    // The engine's storage threads may still finish writes into the folder
    // after the profile is gone (there is no report of their end), so it is
    // removed until it stays away for a moment.
    bool gone = false;
    for (int round = 0; round < 20 && !gone; ++round) {
        auto removal = QtConcurrent::run([remove, folder] { remove(folder); });
        co_await removal;
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(pauseMs_));
        co_await pause;
        gone = !QFileInfo::exists(folder);
    }
    // The mirror is the program's own copy of the login: it goes either way.
    mirror_.clear();
    auto written = QtConcurrent::run([this] { mirror_.flush(); });
    co_await written;
    if (!gone)
        throw OnlineError(clearFailed);
}
