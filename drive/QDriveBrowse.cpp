// The drive controller: browsing a share or the own drive, the automatic descent into a lone folder, and the order of the rows.
#include "drive/QDrive.h"

#include "platform/NaturalOrder.h"
#include "platform/Regex.h"

#include <QFuture>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace {

// A share folder's entries. A listing that ended with only a part of the folder
// gives that part, and its message in `cut`.
QCoro::Task<QVector<QItem>> shareEntries(const QDriveSeams &seams, QLink link, QString parent, QStop stop, QString *cut)
{
    QCoro::Task<QVector<QItem>> listing = seams.share(std::move(link), std::move(parent), std::move(stop));
    try {
        co_return co_await listing;
    } catch (const QPartialListing &partial) {
        *cut = partial.message();
        co_return partial.items();
    }
}

} // namespace

// Browsing.

QVector<QItem> QDrive::ordered(QVector<QItem> entries)
{
    struct Keyed {
        bool dir;
        QCollatorSortKey key;
        qsizetype at;
    };
    // Collation keys are the cost: a large folder makes them in parts on the
    // global pool (the sort itself runs on the caller's thread, never in that pool).
    constexpr qsizetype part = 2048;
    std::vector<qsizetype> starts;
    for (qsizetype i = 0; i < entries.size(); i += part)
        starts.push_back(i);
    // Read only through a const reference: a non-const [] from several threads
    // would detach the shared list under their feet.
    const QVector<QItem> &all = entries;
    auto make = [&all](qsizetype from) {
        std::vector<Keyed> out;
        const qsizetype to = std::min(from + part, all.size());
        out.reserve(size_t(to - from));
        for (qsizetype i = from; i < to; ++i)
            out.push_back({all[i].dir, naturalSortKey(all[i].file_name), i});
        return out;
    };
    std::vector<std::vector<Keyed>> parts;
    if (starts.size() > 1 && !QThreadPool::globalInstance()->contains(QThread::currentThread()))
        parts = QtConcurrent::blockingMapped<std::vector<std::vector<Keyed>>>(starts, make);
    else
        for (qsizetype from : starts)
            parts.push_back(make(from));
    std::vector<Keyed> keys;
    keys.reserve(size_t(entries.size()));
    for (std::vector<Keyed> &p : parts)
        for (Keyed &k : p)
            keys.push_back(std::move(k));
    std::stable_sort(keys.begin(), keys.end(), [](const Keyed &a, const Keyed &b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.key.compare(b.key) < 0;
    });
    QVector<QItem> out;
    out.reserve(entries.size());
    for (const Keyed &k : keys)
        out.append(std::move(entries[k.at]));
    return out;
}

// A large folder (100,000 entries) takes long to collate: sorted on a worker.
QCoro::Task<QVector<QItem>> QDrive::sortedOffThread(QVector<QItem> entries)
{
    if (entries.size() < 2000)
        co_return ordered(std::move(entries));
    // A pool of its own: the collation keys are made on the global pool.
    static QThreadPool sorter;
    QFuture<QVector<QItem>> sorting = QtConcurrent::run(&sorter, [entries = std::move(entries)]() mutable {
        return ordered(std::move(entries));
    });
    co_return co_await sorting;
}

QCoro::Task<bool> QDrive::keepListing(QVector<QItem> entries, QVector<QItem> folders, QStop stop,
                                      std::function<void()> first)
{
    QPointer<QDrive> self(this);
    QCoro::Task<QVector<QItem>> sorting = sortedOffThread(std::move(entries));
    QVector<QItem> rows = co_await sorting;
    if (!self || stop.cancelled())
        co_return false;
    first();
    setPath(std::move(folders));
    setRows(std::move(rows));
    co_return true;
}

void QDrive::browse(QVector<QItem> folders, bool descend, bool selectFolder, bool asSeries)
{
    const bool shared = mode_ == QMode::share;
    if (shared && !link_)
        return;
    resetSelection();
    setRows({});
    setPath(folders);
    setSeries(QString());
    if (shared) {
        const QLink link = *link_;
        work([this, folders, link, descend, selectFolder, asSeries](QStop stop) {
            return listShare(folders, link, descend, selectFolder, asSeries, stop);
        });
    } else {
        work([this, folders, selectFolder, asSeries](QStop stop) {
            return listOwn(folders, selectFolder, asSeries, stop);
        });
    }
}

QCoro::Task<> QDrive::listShare(QVector<QItem> folders, QLink link, bool descend, bool selectFolder, bool asSeries,
                                QStop stop)
{
    QPointer<QDrive> self(this);
    const QString top = folders.isEmpty() ? QStringLiteral("0") : folders.last().fid;
    // A folder listed only in part shows what was listed, and says so.
    QString cut;
    QCoro::Task<QVector<QItem>> first = shareEntries(seams_, link, top, stop, &cut);
    QVector<QItem> entries = co_await first;
    while (self && descend && cut.isEmpty() && entries.size() == 1 && entries.first().dir && folders.size() <= 5) {
        folders.append(entries.first());
        QCoro::Task<QVector<QItem>> next = shareEntries(seams_, link, folders.last().fid, stop, &cut);
        entries = co_await next;
    }
    if (!self || stop.cancelled())
        co_return;
    QCoro::Task<bool> kept = keepListing(std::move(entries), folders, stop,
                                         [this, link] { passcodes_.insert(link.code, link.password); });
    if (!co_await kept)
        co_return;
    listed(selectFolder, asSeries);
    if (!cut.isEmpty())
        setNotice(cut);
}

QCoro::Task<> QDrive::listOwn(QVector<QItem> folders, bool selectFolder, bool asSeries, QStop stop)
{
    QPointer<QDrive> self(this);
    const QString top = folders.isEmpty() ? QStringLiteral("0") : folders.last().fid;
    QVector<QItem> entries;
    try {
        QCoro::Task<QVector<QItem>> listing = seams_.list(top, stop);
        entries = co_await listing;
    } catch (const QLoginRequired &) {
        if (self && !stop.cancelled()) {
            setLoggedIn(false);
            setMode(QMode::login);
        }
        throw;
    }
    if (!self)
        co_return;
    setLoggedIn(true);
    if (stop.cancelled())
        co_return;
    QCoro::Task<bool> kept = keepListing(std::move(entries), folders, stop, [this, folders] { lastFolder_ = folders; });
    if (!co_await kept)
        co_return;
    listed(selectFolder, asSeries);
}

void QDrive::listed(bool selectFolder, bool asSeries)
{
    const QVector<QItem> v = videos();
    if (v.size() > 1)
        setSeries(suggestedTitle());
    if (selectFolder) {
        QSet<QString> all;
        for (const QItem &e : v)
            all.insert(e.fid);
        setSelection(all);
        setEditingSeries(asSeries && !all.isEmpty());
        if (all.isEmpty())
            setNotice(QStringLiteral("当前文件夹没有视频，请打开子文件夹。"));
    }
}

QString QDrive::suggestedTitle() const
{
    const QVector<QItem> v = videos();
    if (!v.isEmpty()) {
        if (const std::optional<Episode> part = film(v.first()).part())
            return part->show;
    }
    static const Regex season(QStringLiteral("(?i)^(?:season *|s|第)\\d+季?$|^\\d+[-—~至]\\d+$"));
    for (qsizetype i = path_.size() - 1; i >= 0; --i) {
        if (!season.contains(path_[i].file_name))
            return path_[i].file_name;
    }
    return {};
}
