#pragma once
// The client of the public catalog services: catalog search, the choice of a
// film's own entry, the cross-check through title suggestions, posters and wide
// stills into Art/, and the subtitle add-on's search and download into Subs/.
// Every request goes through one guarded fetch (fetch()).
//
// Threads: call every operation on the main thread (or another thread with an
// event loop); the coroutines resume there. Transfers, decoding, image checks,
// conversion and file writes run on worker threads. Operations keep no state
// between calls and may run in parallel.
#include "library/Services.h"
#include "online/OnlineHosts.h"
#include "online/SubFile.h"

#include <QByteArray>
#include <QException>
#include <QString>
#include <QVector>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// The cancellation of one caller's work (copies share the flag; any thread may
// cancel). A running transfer stops within about a second; a request still
// waiting for a connection leaves the host's queue when the queue next moves.
using OnlineCancel = CancelToken;

// The work was cancelled by its caller. Nothing to show the user.
class OnlineCancelled : public QException {
public:
    const char *what() const noexcept override { return "cancelled"; }
    void raise() const override { throw *this; }
    OnlineCancelled *clone() const override { return new OnlineCancelled(*this); }
};

// A transport failure (no connection, time-out, refused certificate): the
// platform's error, with its message for the user and libcurl's code.
class OnlineNetworkError : public OnlineError {
public:
    OnlineNetworkError(int curlCode, QString message) : OnlineError(std::move(message)), code_(curlCode) {}
    int curlCode() const { return code_; }
    void raise() const override { throw *this; }
    OnlineNetworkError *clone() const override { return new OnlineNetworkError(*this); }

private:
    int code_;
};

// The text a screen shows for a failed online call: the error's own message,
// "已取消" for a cancellation, `unreadable` + the parser's message for an answer
// that is not JSON, else a generic retry hint.
QString describeFailure(std::exception_ptr error, const QString &unreadable);

class Online final : public CatalogService {
public:
    // Limits of the answers: JSON, posters and stills, one subtitle file.
    static constexpr qint64 jsonLimit = 4'000'000;
    static constexpr qint64 imageLimit = 8'000'000;
    static constexpr qint64 subtitleLimit = 3'000'000;

    explicit Online(OnlineHosts hosts = OnlineHosts::current());
    // The process's client, with the hosts of OnlineHosts::current().
    static std::shared_ptr<Online> shared();

    const OnlineHosts &hosts() const { return hosts_; }

    // The guarded fetch: a GET of an https URL on an allowed host, redirects
    // followed by hand (at most 5, each checked the same way), status 200-299,
    // at most `maxBytes` of body. Throws OnlineError "下载地址无效" for a URL or
    // redirect it refuses (no request), "服务暂时不可用，请稍后重试" for another
    // status or a body over the limit, OnlineNetworkError, OnlineCancelled.
    QCoro::Task<QByteArray> fetch(QByteArray url, qint64 maxBytes = jsonLimit, OnlineCancel cancel = {});

    // Catalog entries for the text ("series" or "movie"), in the service's order,
    // only IMDb-style ids of the kind asked for. An empty query sends nothing.
    QCoro::Task<QVector<Listing>> search(QString query, bool series) override;
    QCoro::Task<QVector<Listing>> search(QString query, bool series, OnlineCancel cancel) override;

    // The film's own entry by year and folded title, or none. Pure, no network.
    static std::optional<Listing> choose(const QVector<Listing> &listings, const Film &film);
    std::optional<Listing> best(const QVector<Listing> &listings, const Film &film) override
    {
        return choose(listings, film);
    }

    // The entry among the first five that the title-suggestion service's first
    // hit names, for films whose search title has Han characters; else none and
    // no request.
    QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film film) override;
    QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing> listings, Film film, OnlineCancel cancel) override;

    // Puts the listing's poster (or, `wide`, its wide still) into Art/ as
    // received. At once when the file is there. Throws "没有可用的海报" for an id
    // that is not IMDb-style, "未找到海报" for bytes that are no image at least
    // 100 wide (nothing written), the fetch's errors, or a write error.
    QCoro::Task<> picture(Listing listing, bool wide) override;
    QCoro::Task<> picture(Listing listing, bool wide, OnlineCancel cancel);

    // The Chinese and English subtitles of a matched film, without repeated ids,
    // ranked by how many of the file name's words their names hold (stable).
    // Throws "影片编号无效" (no request) when the listing is not an IMDb-style
    // entry of the film's kind, the fetch's errors, JsonError.
    QCoro::Task<QVector<SubFile>> subtitles(Film film, Listing item, OnlineCancel cancel = {});

    // Fetches one candidate, checks it is a text subtitle, converts it between
    // simplified and traditional Chinese when `lang` differs from its own
    // language, and stores it in its cache file (returned). A cached file is
    // returned without any request. Throws "该版本格式不受支持，请换一个版本",
    // "字幕转换失败", the fetch's errors, OnlineCancelled, a write error; on any
    // failure no cache file is made.
    QCoro::Task<Url> download(SubFile file, Film film, QString lang, OnlineCancel cancel = {});

    // The search text percent-encoded with only ASCII letters and digits raw, or
    // none when the text is no valid Unicode (a lone surrogate).
    static std::optional<QByteArray> encodeQuery(const QString &text);
    // The film's title words: its file name lower-cased, split at everything that
    // is neither letter nor number, pieces of fewer than 3 characters dropped.
    static QStringList titleWords(const Film &film);
    // Simplified <-> traditional conversion of a whole text (ICU); empty on failure.
    static QString convertChinese(const QString &text, bool toSimplified);

    // Tests shorten the time-outs (12 s without data, 24 s for a whole transfer).
    static void setTimeoutsForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds whole);

private:
    OnlineHosts hosts_;
};
