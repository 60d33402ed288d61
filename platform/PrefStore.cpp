/*
 * Holds settings as one JSON object, loaded at construction and written back whole when a value
 * really changes. The typed getters go through object(), which copies a value out under mutex_; a
 * missing key or another type gives false, an empty string or 0. set() and remove() both end in
 * store(), which changes memory first and then writes a snapshot. A file that cannot be read or
 * parsed leaves the store empty and damaged, and is moved aside before the next write.
 */
#include "platform/PrefStore.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Renames `from` to `to` unless `to` exists; errno says why not.
bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Any other errno is a real answer, EEXIST included; moveAside reads it to choose between the
    // next suffix and giving up.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace

bool PrefStore::moveAside(const QString &path, QString *why)
{
    const QByteArray from = QFile::encodeName(path);
    // With .damaged and .damaged-2 already taken, the file becomes .damaged-3.
    for (int n = 1; n <= 10000; ++n) {
        const QString suffix = n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n);
        if (renameNoReplace(from, QFile::encodeName(path + suffix)))
            return true;
        if (errno == ENOENT)
            return true; // already gone: nothing to keep
        if (errno != EEXIST) {
            if (why)
                *why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    if (why)
        *why = QString::fromLocal8Bit(std::strerror(EEXIST));
    return false;
}

PrefStore::PrefStore(QString path, QObject *parent) : QObject(parent), path_(std::move(path))
{
    QFile file(path_);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        damaged_ = true;
        return;
    }
    const QByteArray bytes = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // An empty file counts as damaged, and so does well-formed JSON whose root is an array.
    if (file.error() != QFileDevice::NoError || parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        damaged_ = true;
        return;
    }
    values_ = doc.object();
}

bool PrefStore::damaged() const
{
    std::lock_guard lock(mutex_);
    return damaged_;
}

std::optional<QJsonValue> PrefStore::object(const QString &key) const
{
    std::lock_guard lock(mutex_);
    const auto it = values_.constFind(key);
    if (it == values_.constEnd())
        return std::nullopt;
    return it.value();
}

bool PrefStore::boolValue(const QString &key) const
{
    const auto v = object(key);
    return v && v->isBool() && v->toBool();
}

QString PrefStore::stringValue(const QString &key) const
{
    const auto v = object(key);
    return v && v->isString() ? v->toString() : QString();
}

qint64 PrefStore::integerValue(const QString &key) const
{
    const auto v = object(key);
    if (!v || !v->isDouble())
        return 0;
    // Whole numbers come back exactly, even beyond 2^53.
    const qint64 exact = v->toInteger(std::numeric_limits<qint64>::min());
    // The minimum doubles as the mark for "not a whole qint64": 2.7 falls through and gives 2,
    // -2.7 gives -2. A stored minimum still comes out right, since -2^63 passes the range test
    // below.
    if (exact != std::numeric_limits<qint64>::min())
        return exact;
    const double d = v->toDouble();
    // 2^63 is one past the largest qint64, hence >=, while -2^63 fits, hence <. Converting a
    // double outside that range is undefined behaviour.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return 0;
    return qint64(std::trunc(d));
}

bool PrefStore::set(const QString &key, const QJsonValue &value, QString *error)
{
    if (value.isDouble() && !std::isfinite(value.toDouble())) {
        if (error)
            *error = QStringLiteral("无法保存设置“%1”：数值无效").arg(key);
        return false;
    }
    return store(key, value, error);
}

bool PrefStore::remove(const QString &key, QString *error)
{
    return store(key, QJsonValue(QJsonValue::Undefined), error);
}

bool PrefStore::store(const QString &key, const QJsonValue &value, QString *error)
{
    bool ok = true;
    {
        // Held through the file write so that snapshots reach the disk in the order of their
        // changes. mutex_ is taken inside it and released before the disk work, so getters need
        // not wait for that.
        std::lock_guard writing(writeMutex_);
        QJsonObject snapshot;
        bool wasDamaged;
        {
            std::lock_guard lock(mutex_);
            const auto it = values_.constFind(key);
            const bool present = it != values_.constEnd();
            if (value.isUndefined() ? !present : (present && it.value() == value))
                return true; // nothing changes: no write, no signal
            if (value.isUndefined())
                values_.remove(key);
            else
                values_.insert(key, value);
            snapshot = values_;
            wasDamaged = damaged_;
        }

        QDir().mkpath(QFileInfo(path_).absolutePath());
        if (wasDamaged) {
            // The user's old file may still be worth something to them: move it aside
            // rather than write over it, and never onto an earlier copy, which may
            // hold the settings the user really had.
            QString why;
            if (!moveAside(path_, &why)) {
                if (error)
                    *error = QStringLiteral("无法写入文件“%1”：%2").arg(path_, why);
                ok = false;
            }
        }
        if (ok)
            ok = writeAtomically(path_, QJsonDocument(snapshot).toJson(QJsonDocument::Indented), error);
        // Cleared only once the new file is written. If the write fails after the move, the next
        // attempt finds no file, which moveAside accepts as success.
        if (ok && wasDamaged) {
            std::lock_guard lock(mutex_);
            damaged_ = false;
        }
    }
    // Emitted with both locks released, so a directly connected slot can call back into the store
    // without deadlock. It follows a failed write too, since values_ has already changed.
    emit changed(key);
    return ok;
}
