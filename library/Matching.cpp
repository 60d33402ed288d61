// Matching films to entries of the online catalog, automatically and by hand,
// and the user's own cover pictures.
#include "library/Library.h"

#include "library/AppData.h"
#include "library/Artwork.h"
#include "platform/AtomicFile.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cstring>
#include <memory>

namespace {

const QString varietyPrefix = QStringLiteral("综艺合集 · ");

// A chosen cover larger than this is not read: no cover needs it, and reading a
// huge file whole would only exhaust memory.
constexpr qint64 coverFileLimit = 64 * 1024 * 1024;

} // namespace

QString coverImageFormat(QByteArrayView bytes)
{
    if (isHeic(bytes))
        return decodeHeic(bytes).isNull() ? QString() : QStringLiteral("heic");

    QByteArray data = bytes.toByteArray();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    QByteArray format = reader.format().toLower();
    if (format == "jpg")
        format = "jpeg";
    if (format != "jpeg" && format != "png" && format != "webp")
        return {};
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    return QString::fromLatin1(format);
}

QCoro::Task<> Library::match(Listing listing, Film film)
{
    QCoro::Task<bool> storing = storeMatch(std::move(listing), std::move(film));
    const bool stored = co_await storing;
    // The match panel closes on success; saying so when nothing was stored would
    // leave the user believing the film is matched.
    if (!stored)
        throw OnlineError(QStringLiteral("影片信息已变更，请重新匹配。"));
    // The user's own choice is on disk when this returns, as any edit of theirs.
    flushSaves();
}

QCoro::Task<bool> Library::storeMatch(Listing listing, Film film)
{
    QPointer<Library> self(this);
    const std::shared_ptr<CatalogService> catalog = services_.catalog;
    QCoro::Task<> download = catalog->picture(listing, false);
    co_await download;
    if (!self)
        co_return false;

    const QString k = film.catalogKey();
    const auto i = index(film.url);
    if (!i || db_.titles.at(*i).catalogKey() != k)
        co_return false;

    if (!db_.useOnlineCover)
        db_.useOnlineCover.emplace();
    db_.useOnlineCover->insert(k, true);
    if (!db_.matches)
        db_.matches.emplace();
    db_.matches->insert(k, listing);
    dbEdited();
    // Matches found in the background finish many at a time: one write for all
    // of them, off the main thread.
    saveLater();
    co_return true;
}

QCoro::Task<> Library::autoMatch(Film film, CancelToken cancel)
{
    QPointer<Library> self(this);
    const std::shared_ptr<CatalogService> catalog = services_.catalog;
    const QString k = film.catalogKey();

    if (film.collectionTitle && film.collectionTitle->startsWith(varietyPrefix))
        co_return;
    if (!Preferences::onlineArt())
        co_return;
    if (db_.matches && db_.matches->contains(k))
        co_return;
    if (!film.url.isFile() && !film.cloud)
        co_return;
    if (film.poster)
        co_return;
    const QString manual = film.manualCover().path();
    if (QFileInfo::exists(manual))
        co_return;
    // Claimed before the first await, so an overlapping call for the same series
    // stops here; released only when this attempt fails or is cancelled.
    if (attempted_.contains(k))
        co_return;
    attempted_.insert(k);

    bool failed = false;
    QVector<Listing> results;
    try {
        QCoro::Task<QVector<Listing>> searching = catalog->search(film.queryTitle(), film.episode(), cancel);
        results = co_await searching;
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed || cancel.cancelled()) {
        attempted_.remove(k);
        co_return;
    }

    std::optional<Listing> choice = catalog->best(results, film);
    if (!choice && Preferences::onlineArt()) {
        try {
            QCoro::Task<std::optional<Listing>> checking = catalog->crossCheck(results, film, cancel);
            choice = co_await checking;
        } catch (...) {
            failed = true;
        }
        if (!self)
            co_return;
        if (failed || cancel.cancelled()) {
            attempted_.remove(k);
            co_return;
        }
    }

    // Nothing convincing: the claim stays, so this series is not searched again.
    if (!choice)
        co_return;
    if (db_.matches && db_.matches->contains(k))
        co_return;
    if (!Preferences::onlineArt() || QFileInfo::exists(manual))
        co_return;

    if (cancel.cancelled()) {
        attempted_.remove(k);
        co_return;
    }

    try {
        QCoro::Task<bool> storing = storeMatch(*choice, film);
        co_await storing;
    } catch (...) {
        failed = true;
    }
    if (self && failed)
        attempted_.remove(k);
}

QCoro::Task<> Library::localCover(Film film)
{
    PickRequest request;
    request.extensions = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                          QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("webp")};
    QPointer<Library> self(this);
    // The panel answers later, or never (cancelled, or gone with its window): the
    // promise dropped with its callback finishes the wait with nothing chosen.
    auto chosen = std::make_shared<QVector<Url>>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> picked = promise->future();
    promise->start();
    services_.picker->pick(request, [promise, chosen](QVector<Url> urls) {
        *chosen = std::move(urls);
        promise->finish();
    });
    promise.reset();
    co_await picked;
    if (!self || chosen->isEmpty())
        co_return;

    const QString path = chosen->first().path();
    // Reading and decoding stay off the main thread; an unreadable file or one
    // that is no picture is ignored without a word.
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray data = file.read(coverFileLimit + 1);
        if (file.error() != QFileDevice::NoError || data.size() > coverFileLimit || coverImageFormat(data).isEmpty())
            return std::nullopt;
        return data;
    });
    const std::optional<QByteArray> bytes = co_await reading;
    if (!self || !bytes)
        co_return;

    // The bytes are kept as they are: readers decide the format from the content.
    QString error;
    if (!writeAtomically(film.manualCover().path(), *bytes, &error)) {
        setMessage(error);
        co_return;
    }
    if (db_.useOnlineCover) {
        db_.useOnlineCover->insert(film.catalogKey(), false);
        dbEdited();
    }
    ++artRevision_;
    notify(&Library::artRevisionChanged);
    save();
}
