/*
 * Hands URLs to the desktop by two routes. Opening checks for a handler and then starts xdg-open,
 * with a wrapper that moves both to a worker thread, because the check waits for another program.
 * Revealing goes over D-Bus without waiting and falls back to xdg-open on the folder when the bus
 * or the call fails.
 */
#include "app/Desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

namespace Desktop {

bool hasHandler(const QString &scheme)
{
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return false;
    const QString type = scheme == u"file" ? QStringLiteral("inode/directory") : QStringLiteral("x-scheme-handler/") + scheme;
    QProcess p;
    p.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), type});
    // Also false when the program could not start. After kill() a short wait lets the process end
    // before p is destroyed.
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(500);
        return false;
    }
    // Empty output means that no default handler is set.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && !p.readAllStandardOutput().trimmed().isEmpty();
}

bool openUrlNow(const QString &url)
{
    const int colon = url.indexOf(u':');
    if (colon <= 0 || !hasHandler(url.left(colon).toLower()))
        return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

QFuture<bool> openUrl(const QString &url)
{
    return QtConcurrent::run([url] { return openUrlNow(url); });
}

RevealTarget revealTarget(const Url &item)
{
    QString text = item.string();
    const Url bare = [&] {
        while (text.endsWith(u'/') && !text.endsWith(QLatin1String(":///")))
            text.chop(1);
        return Url::parse(text).value_or(item);
    }();
    return {bare.string(), bare.deletingLastPathComponent().string()};
}

void reveal(const Url &item)
{
    const RevealTarget target = revealTarget(item);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QProcess::startDetached(QStringLiteral("xdg-open"), {target.folder});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{target.item} << QString();
    // The watcher has no parent and deletes itself in the handler. The handler holds its own copy
    // of the folder, as target is gone by then.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    const QString folder = target.folder;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, folder] {
        if (watcher->isError())
            QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
        watcher->deleteLater();
    });
}

} // namespace Desktop
