/*
 * Keeps one lazily chosen resources folder behind a mutex and reads the info file from it anew on
 * each appInfo() call.
 */
#include "platform/Resources.h"

#include "platform/Json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_lock;
QString g_dir;
} // namespace

QString resourcesDir()
{
    QMutexLocker lock(&g_lock);
    // Empty stands for "not chosen yet": passing an empty string to the setter brings the default
    // back at the next call.
    if (g_dir.isEmpty())
        g_dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("resources"));
    return g_dir;
}

void setResourcesDirForTesting(const QString &dir)
{
    QMutexLocker lock(&g_lock);
    g_dir = dir;
}

AppInfo appInfo()
{
    AppInfo info;
    QFile f(QDir(resourcesDir()).filePath(QStringLiteral("Info.json")));
    if (!f.open(QIODevice::ReadOnly) || f.size() > 1 << 20)
        return info;
    // Parsing comes before the first assignment, so a JsonError from parseJson() leaves all five
    // fields empty.
    try {
        const JsonValue root = parseJson(f.readAll());
        auto text = [&](const char *name) {
            const JsonValue *v = root.find(QString::fromLatin1(name));
            return v && v->isString() ? v->toString() : QString();
        };
        info.displayName = text("displayName");
        info.version = text("version");
        info.build = text("build");
        info.website = text("website");
        info.updateFeed = text("updateFeed");
    } catch (const JsonError &) {
    }
    return info;
}
