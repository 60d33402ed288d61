#pragma once
// Stored preferences: one JSON object in a file of our own. QSettings' INI form
// would read a stored false back as a string, and the "absent or not a Boolean
// means on" rule would then switch the preference on again; JSON keeps the types.
//
// Reads are safe from any thread. Every change is written to the file at once,
// atomically. A file that cannot be read as a JSON object is left as it is until
// something is changed; the values then start from empty and the damaged file is
// kept beside the new one as "<name>.damaged", or "<name>.damaged-2", "-3" ...
// when an earlier copy is there: no copy is ever replaced.
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <mutex>
#include <optional>

class PrefStore : public QObject {
    Q_OBJECT
public:
    // Reads `path` now (a missing file is an empty store). The folder is created
    // at the first write.
    explicit PrefStore(QString path, QObject *parent = nullptr);

    const QString &path() const { return path_; }
    // True when the file existed but held no JSON object (and nothing was changed since).
    bool damaged() const;

    // The stored value, or none when the key is absent.
    std::optional<QJsonValue> object(const QString &key) const;
    // false when absent or not a Boolean.
    bool boolValue(const QString &key) const;
    // Empty when absent or not a string.
    QString stringValue(const QString &key) const;
    // The number truncated toward zero; 0 when absent, not a number or out of range.
    qint64 integerValue(const QString &key) const;

    // Stores the value and writes the file. An undefined value removes the key.
    // false (and `error` set) when the value cannot be stored (a non-finite number)
    // or the file cannot be written; the new value then stays in effect for this run.
    bool set(const QString &key, const QJsonValue &value, QString *error = nullptr);
    bool remove(const QString &key, QString *error = nullptr);

    // Moves the file at `path` to the first free "<path>.damaged[-N]" name. true
    // when it was moved or is not there.
    static bool moveAside(const QString &path, QString *why = nullptr);

    // Calls `slot` with no arguments whenever `key` changes, until `context` is destroyed.
    template <typename Functor>
    QMetaObject::Connection subscribe(const QString &key, const QObject *context, Functor slot)
    {
        return connect(this, &PrefStore::changed, context, [key, slot](const QString &changedKey) mutable {
            if (changedKey == key)
                slot();
        });
    }

signals:
    // Emitted on the thread that made the change, after the value is in effect.
    void changed(const QString &key);

private:
    bool store(const QString &key, const QJsonValue &value, QString *error);

    const QString path_;
    mutable std::mutex mutex_; // values_ and damaged_
    std::mutex writeMutex_;    // one writer at a time, so files land in change order
    QJsonObject values_;
    bool damaged_ = false;
};
