/*
 * Turns catalog, suggestion and poster lookups into https requests and their answers into listings
 * or image files. The search, cross-check and picture coroutines share one shape: input that
 * cannot be sent ends the call before any request, guardedFetch brings the body, and a job in
 * workPool decodes or stores it. An exception thrown in such a job comes out at the co_await, so
 * it reaches the caller like a fetch error. The hosts are fixed when an Online is built, and calls
 * share nothing else here but the worker pool and the fetch session.
 */
#include "online/Online.h"

#include "library/AppData.h"
#include "library/Artwork.h"
#include "library/CatalogJson.h"
#include "online/FetchSession.h"
#include "platform/AtomicFile.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/Regex.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace {

const QString invalidAddress = QStringLiteral("下载地址无效");
const QString noPoster = QStringLiteral("没有可用的海报");
const QString posterNotFound = QStringLiteral("未找到海报");

// Decoding, image checks and file writes: off the main thread, beside the
// transfers' own threads.
QThreadPool *workPool()
{
    // A function-local static is initialised once, even when several threads arrive together. Jobs
    // beyond the four running ones wait in the pool's queue.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // never destroyed, like the session
        p->setMaxThreadCount(4);
        return p;
    }();
    return pool;
}

// The guarded fetch's address rule: "https" exactly as written, a host as libcurl
// reads it, and that host allowed. The parsed URL is the one the transfer uses.
std::shared_ptr<CURLU> checkedUrl(const QByteArray &url, const OnlineHosts &hosts, QString *host)
{
    // Compared byte for byte, so "HTTPS:" is refused although URL schemes are otherwise
    // case-insensitive.
    if (!url.startsWith("https:"))
        return {};
    QString h;
    std::shared_ptr<CURLU> parsed = Http::httpsUrl(url, &h);
    if (!parsed || !hosts.allows(h))
        return {};
    // Written only after the URL has passed, so a refusal leaves the caller's string as it was. A
    // null pointer means the host is not wanted.
    if (host)
        *host = h;
    return parsed;
}

// The parameters are taken by value because the coroutine frame then owns them; a reference could
// dangle once the caller moves on during the co_await.
QCoro::Task<QByteArray> guardedFetch(OnlineHosts hosts, QByteArray url, qint64 maxBytes, OnlineCancel cancel)
{
    // Holds its own copy of the hosts, since the session applies it again to redirects and must
    // not depend on this frame.
    FetchSession::Check check = [hosts](const QByteArray &u, QString *host) { return checkedUrl(u, hosts, host); };
    QString host;
    std::shared_ptr<CURLU> parsed = check(url, &host);
    if (!parsed)
        throw OnlineError(invalidAddress);
    // Tested after the address, so a refused URL reports as invalid even when the work is already
    // cancelled. No transfer has started at this point.
    if (cancel.cancelled())
        throw OnlineCancelled();
    QFuture<QByteArray> transfer = FetchSession::get(url, std::move(parsed), host, maxBytes, cancel, check);
    QByteArray body = co_await transfer;
    // A transfer that finished after the caller gave up still ends as cancelled.
    if (cancel.cancelled())
        throw OnlineCancelled();
    co_return body;
}

// Whether libcurl can read the text as an https URL at all.
bool formable(const QByteArray &url) { return Http::httpsUrl(url) != nullptr; }

// Returns a reference into `object`, so the caller must keep the parsed root alive while using it.
// `what` is the start of the error text.
const JsonValue &member(const JsonValue &object, const char *name, const QString &what)
{
    if (!object.isObject())
        throw JsonError(what + QStringLiteral("不是对象"));
    const JsonValue *v = object.find(QString::fromLatin1(name));
    if (!v)
        throw JsonError(what + QStringLiteral("缺少“%1”").arg(QLatin1String(name)));
    if (!v->isArray())
        throw JsonError(what + QStringLiteral("的“%1”不是数组").arg(QLatin1String(name)));
    return *v;
}

QVector<Listing> decodeSearch(const QByteArray &body, const QString &kind)
{
    const JsonValue root = parseJson(body);
    const JsonValue &metas = member(root, "metas", QStringLiteral("搜索结果"));
    QVector<Listing> out;
    int n = 0;
    for (const JsonValue &item : metas.items()) {
        // Counted before the filter below, so the number is the item's place in the JSON, starting
        // at 1 and including dropped items.
        ++n;
        Listing l = decodeListing(item, [n] { return QStringLiteral("搜索结果第 %1 项").arg(n); });
        // Entries with an unusable id or of the other kind are left out without an error; the rest
        // keep the service's order.
        if (l.safe() && l.type == kind)
            out.append(std::move(l));
    }
    return out;
}

// `qid` stays empty when the answer has none or null, and crossCheck then finds no match.
struct Hit {
    QString id;
    std::optional<QString> qid;
};

// Checks the whole list although only the first item is returned: if item 5 lacks "id", the entire
// answer fails, even with a good first item. An empty list gives none.
std::optional<Hit> decodeFirstHit(const QByteArray &body)
{
    const JsonValue root = parseJson(body);
    const JsonValue &d = member(root, "d", QStringLiteral("标题建议"));
    std::optional<Hit> first;
    int n = 0;
    for (const JsonValue &item : d.items()) {
        ++n;
        const QString where = QStringLiteral("标题建议第 %1 项").arg(n);
        if (!item.isObject())
            throw JsonError(where + QStringLiteral("不是对象"));
        const JsonValue *id = item.find(u"id");
        if (!id)
            throw JsonError(where + QStringLiteral("缺少“id”"));
        if (!id->isString())
            throw JsonError(where + QStringLiteral("的“id”不是字符串"));
        Hit hit{id->toString(), std::nullopt};
        if (const JsonValue *qid = item.find(u"qid"); qid && !qid->isNull()) {
            if (!qid->isString())
                throw JsonError(where + QStringLiteral("的“qid”不是字符串"));
            hit.qid = qid->toString();
        }
        if (!first)
            first = std::move(hit);
    }
    return first;
}

// Decodes the bytes as a picture; its width, or -1 when they are none.
int imageWidth(const QByteArray &bytes)
{
    if (isHeic(bytes)) {
        const QImage image = decodeHeic(bytes);
        return image.isNull() ? -1 : image.width();
    }
    // QBuffer wants a non-const array; this copy shares the bytes, and read-only access keeps them
    // shared.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    QImage image;
    // Decodes the pixels instead of trusting the size in the header, so data that fails to decode
    // counts as no picture.
    if (!reader.read(&image) || image.isNull())
        return -1;
    return image.width();
}

// Narrower than the \p{Han} test in crossCheck: U+4E00 to U+9FFF only, so a character such as
// U+3400 does not count here.
bool hasUnifiedIdeograph(const QString &text)
{
    for (char32_t c : text.toUcs4())
        if (c >= 0x4E00 && c <= 0x9FFF)
            return true;
    return false;
}

} // namespace

Online::Online(OnlineHosts hosts) : hosts_(std::move(hosts)) {}

std::shared_ptr<Online> Online::shared()
{
    static const std::shared_ptr<Online> online = std::make_shared<Online>();
    return online;
}

// Acts on the one fetch session, so it affects every Online in the process.
void Online::setTimeoutsForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds whole)
{
    FetchSession::setTimeouts(idle, whole);
}

QCoro::Task<QByteArray> Online::fetch(QByteArray url, qint64 maxBytes, OnlineCancel cancel)
{
    QCoro::Task<QByteArray> fetching = guardedFetch(hosts_, std::move(url), maxBytes, std::move(cancel));
    co_return co_await fetching;
}

// Encodes the UTF-8 bytes one by one: "a b" becomes "a%20b" and "é" (C3 A9) becomes "%C3%A9".
// Surrogates are checked first because toUtf8 would replace a lone one instead of failing.
std::optional<QByteArray> Online::encodeQuery(const QString &text)
{
    // A lone surrogate is no character: such a text cannot be sent.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return std::nullopt;
            // Steps over the low half of a valid pair, which the next round would otherwise refuse
            // as lone.
            ++i;
        } else if (c.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        // Plain char may be signed; bytes from 0x80 up would then give a negative index into
        // `hex`.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            out.append(ch);
        } else {
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 15]);
        }
    }
    return out;
}

QCoro::Task<QVector<Listing>> Online::search(QString query, bool series) { return search(std::move(query), series, {}); }

// An empty text, a lone surrogate or a URL libcurl cannot read gives an empty list without a
// request, while fetch and decoding failures throw. A film search for "up" asks for
// /catalog/movie/top/search=up.json.
QCoro::Task<QVector<Listing>> Online::search(QString query, bool series, OnlineCancel cancel)
{
    if (query.isEmpty())
        co_return {};
    const std::optional<QByteArray> encoded = encodeQuery(query);
    if (!encoded)
        co_return {};
    const QString kind = series ? QStringLiteral("series") : QStringLiteral("movie");
    const QByteArray url =
        "https://" + hosts_.catalog.toUtf8() + "/catalog/" + kind.toLatin1() + "/top/search=" + *encoded + ".json";
    if (!formable(url))
        co_return {};
    QCoro::Task<QByteArray> fetching = guardedFetch(hosts_, url, jsonLimit, cancel);
    const QByteArray body = co_await fetching;
    // The job captures copies, so it does not depend on this coroutine's frame.
    QFuture<QVector<Listing>> decoding = QtConcurrent::run(workPool(), [body, kind] { return decodeSearch(body, kind); });
    co_return co_await decoding;
}

std::optional<Listing> Online::choose(const QVector<Listing> &listings, const Film &film)
{
    // Without a year in the film every listing stays a candidate; with one, only listings of
    // exactly that year do.
    const std::optional<QString> year = film.year();
    QVector<Listing> dated;
    for (const Listing &l : listings)
        if (!year || l.year() == *year)
            dated.append(l);
    const QString query = film.queryTitle();
    const QString folded = foldedName(query);
    std::optional<Listing> exact;
    int exactCount = 0;
    for (const Listing &l : dated)
        if (foldedName(l.name) == folded) {
            ++exactCount;
            exact = l;
        }
    // A title match counts only when it is the sole one. Two entries of the same year and folded
    // name are ambiguous; `dated` then holds at least two, so the next rule fails as well and the
    // result is none.
    if (exactCount == 1)
        return exact;
    // Accepts an entry whose name does not match, but only if it was the service's sole answer.
    // Three listings of which one has the right year still give none.
    if (dated.size() == 1 && listings.size() == 1 && hasUnifiedIdeograph(query))
        return dated.first();
    return std::nullopt;
}

QCoro::Task<std::optional<Listing>> Online::crossCheck(QVector<Listing> listings, Film film)
{
    return crossCheck(std::move(listings), std::move(film), {});
}

QCoro::Task<std::optional<Listing>> Online::crossCheck(QVector<Listing> listings, Film film, OnlineCancel cancel)
{
    static const Regex han(QStringLiteral("\\p{Han}"));
    if (listings.isEmpty())
        co_return std::nullopt;
    const QString query = film.queryTitle();
    if (!han.contains(query))
        co_return std::nullopt;
    const std::optional<QByteArray> encoded = encodeQuery(query);
    if (!encoded)
        co_return std::nullopt;
    const QByteArray url = "https://" + hosts_.suggestions.toUtf8() + "/suggestion/x/" + *encoded + ".json";
    if (!formable(url))
        co_return std::nullopt;
    QCoro::Task<QByteArray> fetching = guardedFetch(hosts_, url, jsonLimit, cancel);
    const QByteArray body = co_await fetching;
    QFuture<std::optional<Hit>> decoding = QtConcurrent::run(workPool(), [body] { return decodeFirstHit(body); });
    const std::optional<Hit> hit = co_await decoding;
    if (!hit || !hit->qid)
        co_return std::nullopt;
    // Only the first hit is judged: if its type does not fit the film, a fitting second hit is not
    // tried.
    const bool fits = film.episode() ? (*hit->qid == QLatin1String("tvSeries") || *hit->qid == QLatin1String("tvMiniSeries"))
                                     : *hit->qid == QLatin1String("movie");
    if (!fits)
        co_return std::nullopt;
    const std::optional<QString> year = film.year();
    // The place in the full list counts, so a matching id in sixth place is not found. A matching
    // id with the wrong year is passed over too.
    for (qsizetype i = 0; i < listings.size() && i < 5; ++i) {
        const Listing &l = listings.at(i);
        if (l.id == hit->id && (!year || l.year() == *year))
            co_return l;
    }
    co_return std::nullopt;
}

QCoro::Task<> Online::picture(Listing listing, bool wide) { return picture(std::move(listing), wide, {}); }

QCoro::Task<> Online::picture(Listing listing, bool wide, OnlineCancel cancel)
{
    // Looked up before the id is checked, so a file already there ends the call without an error
    // or a request.
    const QString path = (wide ? listing.still() : listing.art()).path();
    if (QFileInfo::exists(path))
        co_return;
    if (!listing.safe())
        throw OnlineError(noPoster);
    const QByteArray url = "https://" + hosts_.posters.toUtf8() + (wide ? "/background/medium/" : "/poster/medium/")
                           + listing.id.toUtf8() + "/img";
    if (!formable(url))
        throw OnlineError(noPoster);
    QCoro::Task<QByteArray> fetching = guardedFetch(hosts_, url, imageLimit, cancel);
    const QByteArray body = co_await fetching;
    QFuture<void> storing = QtConcurrent::run(workPool(), [body, path] {
        // Undecodable bytes give -1 and so fail the same test as a picture 99 wide. It runs before
        // the write, so nothing is stored for them.
        if (imageWidth(body) < 100)
            throw OnlineError(posterNotFound);
        // The bytes as received: every reader decides the format from the content.
        QString error;
        if (!writeAtomically(path, body, &error))
            throw OnlineError(error);
    });
    co_await storing;
}

// Rethrows the error to sort it by type. `error` must not be null, as std::rethrow_exception
// requires. OnlineNetworkError is caught as its base OnlineError.
QString describeFailure(std::exception_ptr error, const QString &unreadable)
{
    try {
        std::rethrow_exception(error);
    } catch (const OnlineCancelled &) {
        return QStringLiteral("已取消");
    } catch (const OnlineError &e) {
        // An empty message leaves the handler and ends at the generic text below, so the screen
        // never shows a blank failure.
        if (!e.message().isEmpty())
            return e.message();
    } catch (const JsonError &e) {
        return unreadable + e.message();
    } catch (...) {
    }
    return QStringLiteral("操作失败，请稍后重试");
}
