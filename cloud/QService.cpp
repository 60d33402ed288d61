#include "cloud/QService.h"

#include "cloud/QBrowser.h"
#include "cloud/QHosts.h"
#include "platform/Http.h"
#include "platform/Json.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <chrono>
#include <condition_variable>

// ---------------------------------------------------------------- errors, stop

const char *QLoginRequired::what() const noexcept
{
    // The returned pointer must outlive this call, so the converted text is kept in a static.
    static const QByteArray utf8 = text().toUtf8();
    return utf8.constData();
}

namespace {
QString transportText(int code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("请求超时。");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("未能找到使用指定主机名的服务器。");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return QStringLiteral("发生了SSL错误，无法建立与该服务器的安全连接。");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("未能连接到服务器。");
    // Any curl code without a case of its own is reported as a broken connection; the exact code
    // stays in code_.
    default:
        return QStringLiteral("网络连接已中断。");
    }
}
} // namespace

QTransportError::QTransportError(int curlCode) : OnlineError(transportText(curlCode)), code_(curlCode) {}

QPartialListing::QPartialListing(QVector<QItem> items)
    : OnlineError(QStringLiteral("目录过大，请选择子目录。")), items_(std::move(items))
{
}

// Held through a shared_ptr, so the copies of a QStop captured by worker lambdas all see one
// cancel().
struct QStop::State {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
};

QStop::QStop() : s_(std::make_shared<State>()) {}

void QStop::cancel() const
{
    {
        // The flag changes under the mutex, so a thread in sleep() cannot miss it between testing
        // the flag and starting to wait.
        std::lock_guard lock(s_->m);
        s_->cancelled = true;
    }
    s_->cv.notify_all();
}

bool QStop::cancelled() const
{
    std::lock_guard lock(s_->m);
    return s_->cancelled;
}

// True when the full time has passed, false as soon as a cancel arrives, or at once if it came
// earlier. The predicate also absorbs spurious wake-ups.
bool QStop::sleep(int ms) const
{
    std::unique_lock lock(s_->m);
    s_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_->cancelled; });
    return !s_->cancelled;
}

// ---------------------------------------------------------------- transfer

namespace {

const QString busy = QStringLiteral("夸克暂时无法响应，请稍后重试。");

// The work blocks on the network, so it has threads of its own instead of occupying Qt's global
// pool. At most 16 run at once; further work waits in the queue.
QThreadPool *pool()
{
    // Never destroyed: quitting does not wait for a slow drive.
    static QThreadPool *p = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(16);
        // A worker idle for 30 seconds ends, and the connections kept in its thread_local share
        // end with it.
        made->setExpiryTimeout(30000);
        return made;
    }();
    return p;
}

// What one transfer brought back. `status` stays 0 when no answer arrived, and `tooLarge` tells a
// body refused by onBody() from other write errors.
struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray body;
    bool tooLarge = false;
    QList<QByteArray> setCookies;
};

struct Transfer {
    Answer *answer;
    const QStop *stop;
};

// The limit is tested before appending, so the body never grows past answerLimit. Returning 0 for
// a block that has bytes makes curl stop with CURLE_WRITE_ERROR, which api() reads together with
// tooLarge.
size_t onBody(char *data, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t len = size * n;
    if (t->answer->body.size() + qsizetype(len) > QService::answerLimit) {
        t->answer->tooLarge = true;
        return 0;
    }
    t->answer->body.append(data, qsizetype(len));
    return len;
}

size_t onHeader(char *data, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t len = size * n;
    const QByteArray line(data, qsizetype(len));
    if (line.startsWith("HTTP/"))
        t->answer->setCookies.clear(); // a new answer (after an interim one)
    // curl passes one header line per call, line end included. "Set-Cookie: a=1" is stored as
    // "a=1"; the name is compared in lower case because header names ignore case.
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "set-cookie") {
        QByteArray value = line.mid(colon + 1);
        while (value.endsWith('\n') || value.endsWith('\r'))
            value.chop(1);
        t->answer->setCookies << value.trimmed();
    }
    return len;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl also calls this while no
// data flows, so a stalled transfer can still be cancelled.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer *>(user)->stop->cancelled() ? 1 : 0;
}

// Connections and TLS sessions are kept per worker thread, so paging through a
// folder does not shake hands for every page. A thread uses one handle at a time,
// so the share needs no locks.
CURLSH *threadShare()
{
    thread_local struct Share {
        CURLSH *handle = curl_share_init();
        Share()
        {
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        ~Share() { curl_share_cleanup(handle); }
    } share;
    return share.handle;
}

Answer perform(const QByteArray &url, const QList<QByteArray> &headers, const QByteArray *body, const QStop &stop)
{
    Answer a;
    Transfer t{&a, &stop};
    Http::Easy h;
    if (!h.get()) {
        a.code = CURLE_FAILED_INIT;
        return a;
    }
    curl_easy_setopt(h, CURLOPT_SHARE, threadShare());
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    for (const QByteArray &line : headers)
        h.addHeader(line);
    // Only our own header fields: no Accept, no Expect: 100-continue.
    h.addHeader("Accept:");
    h.addHeader("Expect:");
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->constData());
    }
    h.limit(20'000, 45'000, 20);
    h.watch(onHeader, onBody, onProgress, &t);
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
}

QByteArray encodeQuery(const QMap<QString, QString> &query)
{
    QByteArray out;
    // QMap iterates in key order, so equal queries give equal text. The pair "a b" and "1+1"
    // becomes "a%20b=1%2B1".
    for (auto it = query.begin(); it != query.end(); ++it) {
        if (!out.isEmpty())
            out += '&';
        // Everything but the unreserved characters is escaped, "+" among them, so
        // the drive never reads a "+" as a blank.
        out += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value());
    }
    out.replace("+", "%2B");
    return out;
}

bool headerSafe(const QString &s)
{
    return !s.contains(u'\r') && !s.contains(u'\n') && !s.contains(QChar(0));
}

// A cookie value from outside (the login page, the secret store) keeps only the
// parts that cannot split a header.
QString sanitized(const QString &cookie)
{
    if (headerSafe(cookie))
        return cookie;
    // Parts are tested before they are trimmed, so a line break at the edge of a part drops it as
    // well. "a=1; b=x\ny; c=3" becomes "a=1; c=3".
    QStringList kept;
    for (const QString &part : cookie.split(u';'))
        if (headerSafe(part))
            kept << part.trimmed();
    return kept.join(QStringLiteral("; "));
}

QString trimBlanks(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

// The "__puus" values that the answer's Set-Cookie lines set for `host`.
QStringList puusFor(const QList<QByteArray> &lines, const QString &host)
{
    // Collects the values in the order of the lines, so that api() can let the last one win.
    QStringList values;
    for (const QByteArray &line : lines) {
        const QString text = QString::fromUtf8(line);
        const QStringList parts = text.split(u';');
        const QString pair = parts.value(0);
        // Splits at the first "=", so the value may contain more of them. A result of -1 (no "=")
        // or 0 (no name) skips the line.
        const qsizetype eq = pair.indexOf(u'=');
        if (eq <= 0 || pair.left(eq).trimmed() != QLatin1String("__puus"))
            continue;
        QString value = pair.mid(eq + 1).trimmed();
        // A cookie without a domain attribute belongs to the host that answered, so it applies. If
        // the attribute is repeated, the last one decides.
        bool applies = true;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QString attr = parts[i].trimmed();
            if (!attr.startsWith(QLatin1String("domain="), Qt::CaseInsensitive))
                continue;
            QString d = attr.mid(7).trimmed().toLower();
            // A leading dot means nothing in a cookie domain: ".example.com" is compared as
            // "example.com".
            while (d.startsWith(u'.'))
                d.remove(0, 1);
            applies = !d.isEmpty() && Http::hostUnder(host, d);
        }
        // The value goes into the Cookie header of later requests, so one that could break the
        // header is left out.
        if (applies && !value.isEmpty() && headerSafe(value))
            values << value;
    }
    return values;
}

// The first `n` user-perceived characters.
QString firstCharacters(const QString &s, int n)
{
    // Counts graphemes, not QChars, so the cut never splits a surrogate pair or a letter from its
    // accent. A text with fewer than `n` is returned whole.
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    int count = 0;
    qsizetype at = 0;
    while (count < n) {
        const qsizetype next = f.toNextBoundary();
        if (next < 0)
            return s;
        at = next;
        ++count;
    }
    return s.left(at);
}

// An empty array passes: an empty folder is a valid answer. Callers that need a first element must
// test for it themselves.
bool arrayOfObjects(const JsonValue *v)
{
    if (!v || !v->isArray())
        return false;
    for (const JsonValue &item : v->items())
        if (!item.isObject())
            return false;
    return true;
}

const JsonValue *member(const JsonValue &object, QStringView name)
{
    return object.isObject() ? object.find(name) : nullptr;
}

// object["data"]["list"] as an array of objects, or null.
const JsonValue *dataList(const JsonValue &answer)
{
    const JsonValue *data = member(answer, u"data");
    const JsonValue *list = data && data->isObject() ? data->find(u"list") : nullptr;
    return arrayOfObjects(list) ? list : nullptr;
}

// Gives nothing when the count is missing or not an integer; the paging loops then go by the
// length of the page.
std::optional<int64_t> total(const JsonValue &answer)
{
    const JsonValue *meta = member(answer, u"metadata");
    const JsonValue *t = meta && meta->isObject() ? meta->find(u"_total") : nullptr;
    if (t && t->isInteger())
        return t->toInteger();
    return std::nullopt;
}

std::optional<QString> dataText(const JsonValue &answer, QStringView name)
{
    const JsonValue *data = member(answer, u"data");
    const JsonValue *v = data && data->isObject() ? data->find(name) : nullptr;
    if (v && v->isString())
        return v->toString();
    return std::nullopt;
}

// The entries a listing takes from a page's "list" (an array of objects): at most
// `most`, leaving out those whose name no drive gives; `head` receives the
// identifier of the page's first entry. An entry that does not decode fails the page.
QVector<QItem> taken(const JsonValue &list, int most, QString *head)
{
    const std::vector<JsonValue> &items = list.items();
    const size_t n = std::min(items.size(), size_t(most));
    QVector<QItem> out;
    out.reserve(qsizetype(n));
    for (size_t i = 0; i < n; ++i) {
        QItem e = QItem::fromJson(items[i]);
        if (i == 0)
            *head = e.fid;
        if (!e.nameTooLong())
            out.append(std::move(e));
    }
    return out;
}

JsonValue object(std::vector<JsonMember> members) { return JsonValue(std::move(members)); }

// The coroutine continues after the pool has finished the work. An exception thrown in `work` is
// carried by the future and thrown again to whoever awaits the task, so the blocking methods can
// simply throw.
template <typename T, typename F> QCoro::Task<T> onWorker(F work)
{
    auto f = QtConcurrent::run(pool(), std::move(work));
    co_await f;
    co_return f.result();
}

} // namespace

// ---------------------------------------------------------------- the client

const QString QService::ua = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) quark-cloud-drive/2.5.20 "
    "Chrome/100.0.4896.160 Electron/18.3.5.4-b478491100 Safari/537.36 Channel/pckk_other_ch");

QService &QService::shared()
{
    // The provider's lambda calls shared() itself, so it must not run before this initialiser has
    // returned.
    static QService *s = [] {
        auto *made = new QService; // lives for the whole process
        // Download jobs ask for fresh requests from threads of their own.
        setDefaultProvider([](const QMedia &media) { return QService::shared().requestNow(media.fid); });
        return made;
    }();
    return *s;
}

// Without a vault the login lives in memory only: nothing is loaded, and the queue stays empty.
QService::QService(std::optional<QSessionStore> vault) : vault_(std::move(vault)) {}

QService::~QService() = default;

void QService::setLister(const QCLI::Options &options)
{
    // listNow() reads these options on worker threads, so they are replaced under the lock.
    std::lock_guard lock(lock_);
    lister_ = options;
}

QString QService::cookieForTesting() const
{
    std::lock_guard lock(lock_);
    return cookie_;
}

QString QService::persistedForTesting() const
{
    std::lock_guard lock(lock_);
    return persisted_;
}

int64_t QService::generationForTesting() const
{
    std::lock_guard lock(lock_);
    return generation_;
}

// A non-empty value is only put in memory here; remember() stores it once a call with it has
// succeeded. An empty value signs out and also waits until the stored login is cleared.
QCoro::Task<> QService::authorize(QString value)
{
    // This may leave nothing of a malformed value, which then counts as signing out.
    value = sanitized(value);
    {
        std::lock_guard lock(lock_);
        ++generation_;
        cookie_ = value;
        // While this is set, auth() refuses at once, so signing out is not undone by the vault or
        // the browser session. The next non-empty value lifts it.
        signedOut_ = value.isEmpty();
        if (value.isEmpty()) {
            persisted_.clear();
            // Decided now, with the login change: a store decided later (a call
            // of a new login) is queued behind it and lands after it.
            if (vault_)
                vaultQueue_.push_back(std::nullopt);
        }
    }
    if (!value.isEmpty() || !vault_)
        co_return;
    auto f = QtConcurrent::run(pool(), [this] { applyVault(); });
    co_await f;
}

void QService::applyVault()
{
    if (!vault_)
        return;
    // One thread at a time applies changes. A second one waits here and then finds the queue empty
    // or holding only newer changes.
    std::lock_guard v(vaultLock_);
    drainVault();
}

// The caller holds vaultLock_, which keeps the order: a queue of A, nothing, B stores A, clears,
// then stores B. lock_ is released before each vault call, so a slow store does not hold up
// requests that only need the cookie.
void QService::drainVault()
{
    for (;;) {
        std::optional<QString> next;
        {
            std::lock_guard lock(lock_);
            if (vaultQueue_.empty())
                return;
            next = std::move(vaultQueue_.front());
            vaultQueue_.pop_front();
        }
        if (next)
            vault_->store(*next);
        else
            vault_->clear();
    }
}

// Queues the current cookie for storing if it still belongs to the login of `generation`. A cookie
// equal to persisted_ is skipped, so the many calls that change nothing do not write.
void QService::remember(int64_t generation)
{
    if (!vault_)
        return;
    {
        std::lock_guard lock(lock_);
        if (generation_ != generation || cookie_.isEmpty() || cookie_ == persisted_)
            return;
        persisted_ = cookie_;
        vaultQueue_.push_back(cookie_);
    }
    applyVault();
}

// Drops a login the drive has refused, but only if it is still the current one. If two calls fail
// with generation 5, the first raises it to 6 and gets true; the second gets false, and its caller
// reports a cancel. signedOut_ is left alone, so the next auth() may look for a login again.
bool QService::invalidate(int64_t generation)
{
    {
        std::lock_guard lock(lock_);
        if (generation_ != generation)
            return false;
        ++generation_;
        persisted_.clear();
        cookie_.clear();
        if (vault_)
            vaultQueue_.push_back(std::nullopt);
    }
    applyVault();
    return true;
}

// Looks in memory, then in the vault, then in the browser session. The cookie and its generation
// are read under one lock, so api() can later tell whether its answer still belongs to the current
// login.
QService::Login QService::auth(const QStop &stop)
{
    {
        std::lock_guard lock(lock_);
        if (signedOut_)
            throw QLoginRequired();
        if (!cookie_.isEmpty())
            return {cookie_, generation_};
    }
    if (vault_) {
        // Taken before lock_, as in applyVault(); the opposite order could deadlock. No other
        // thread can change the store between the drain and the load.
        std::lock_guard v(vaultLock_);
        int64_t before;
        {
            std::lock_guard lock(lock_);
            before = generation_;
        }
        // What was decided before the load lands first, so the load sees it.
        drainVault();
        const QString stored = sanitized(vault_->load().value_or(QString()));
        std::lock_guard lock(lock_);
        // Memory is checked again because lock_ was free during the load: the user may have signed
        // out, or another worker may have supplied a cookie.
        if (signedOut_)
            throw QLoginRequired();
        if (!cookie_.isEmpty())
            return {cookie_, generation_};
        // A login change during the load (a logout's deletion not yet applied)
        // makes what was loaded stale.
        if (generation_ != before)
            throw QCancelled();
        if (!stored.isEmpty()) {
            // The loaded value is already stored, so persisted_ matches it and remember() writes
            // only after the cookie has changed.
            cookie_ = persisted_ = stored;
            return {cookie_, generation_};
        }
    }
    int64_t noted;
    {
        std::lock_guard lock(lock_);
        // Noted before the wait for the main thread. If the login changes meanwhile, the harvested
        // cookie is dropped and the call ends as cancelled.
        noted = generation_;
    }
    const QString harvested = sanitized(harvestOnMainThread(stop));
    std::lock_guard lock(lock_);
    if (generation_ != noted)
        throw QCancelled();
    // Another worker may have filled the cookie in first; that one is kept. persisted_ is not set,
    // so remember() stores a harvested cookie after its first successful call.
    if (cookie_.isEmpty())
        cookie_ = harvested;
    if (!cookie_.isEmpty())
        return {cookie_, generation_};
    throw QLoginRequired();
}

// Reads the cookie from the browser session on the main thread while this worker waits. Gives an
// empty string when there is no application, when called on the main thread, or when the session
// throws.
QString QService::harvestOnMainThread(const QStop &stop)
{
    struct Result {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        QString value;
    };
    // Shared with the queued lambda, because a cancelled wait leaves this function while the task
    // may still finish and write its value.
    auto result = std::make_shared<Result>();
    auto finishWith = [result](QString value) {
        {
            std::lock_guard lock(result->m);
            result->value = std::move(value);
            result->done = true;
        }
        result->cv.notify_all();
    };
    QCoreApplication *app = QCoreApplication::instance();
    // The main thread would wait here for work queued to itself: no harvest then.
    if (!app || QThread::currentThread() == app->thread())
        return {};
    QMetaObject::invokeMethod(app, [finishWith]() {
        // The task runs on the main thread; dropping it lets it finish on its own.
        [](auto done) -> QCoro::Task<> {
            // `done` is a parameter, so the coroutine frame holds its own copy. A capture would be
            // gone once the temporary lambda is destroyed at the first suspension.
            QString value;
            try {
                auto pending = QBrowser::session();
                value = co_await pending;
            } catch (...) {
            }
            done(value);
        }(finishWith);
    }, Qt::QueuedConnection);
    std::unique_lock lock(result->m);
    while (!result->done) {
        if (stop.cancelled())
            throw QCancelled();
        // A QStop signals its own condition variable, not this one, so the wait wakes every 100 ms
        // to look for a cancel.
        result->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return result->value;
}

// Makes one call and returns the answer object only when the drive reports success. It throws
// QCancelled for a stop or a changed login, QTransportError when no complete answer came,
// QLoginRequired when the login is refused, and OnlineError for the rest. With `login` false no
// cookie is sent and the login state is not touched.
JsonValue QService::api(const QString &path, const QMap<QString, QString> &query, const JsonValue *body, bool login,
                        const QString &host, const QStop &stop)
{
    if (stop.cancelled())
        throw QCancelled();
    const QHosts hosts = QHosts::current();
    QMap<QString, QString> q{{QStringLiteral("pr"), QStringLiteral("ucpro")}, {QStringLiteral("fr"), QStringLiteral("pc")}};
    // The caller's entries are written over the two defaults, so a query can replace "pr" or "fr".
    for (auto it = query.begin(); it != query.end(); ++it)
        q[it.key()] = it.value();
    const QByteArray url = "https://" + host.toUtf8() + "/1/clouddrive/" + path.toUtf8() + '?' + encodeQuery(q);

    const QByteArray origin = "https://" + hosts.web.toUtf8();
    QList<QByteArray> headers{"Origin: " + origin, "Referer: " + origin + '/', "User-Agent: " + ua.toUtf8(),
                              "Content-Type: application/json"};
    // The generation is the one the cookie was handed out with: a login change
    // after this point makes the answer stale, never current.
    int64_t noted = 0;
    if (login) {
        const Login current = auth(stop);
        noted = current.generation;
        headers << "Cookie: " + current.cookie.toUtf8();
        if (stageForTesting_)
            stageForTesting_("cookie");
    }
    QByteArray payload;
    if (body) {
        JsonWriter w;
        w.value(*body);
        payload = w.take();
    }
    const Answer a = perform(url, headers, body ? &payload : nullptr, stop);
    // Tested before the transport errors, so a cancel is not shown as a broken connection. An
    // answer that arrives complete after the stop is dropped too.
    if (a.code == CURLE_ABORTED_BY_CALLBACK || stop.cancelled())
        throw QCancelled();
    // A body over the limit also ends as a write error, but the connection was fine; it passes
    // here and is reported as busy below.
    if (a.code != CURLE_OK && !(a.code == CURLE_WRITE_ERROR && a.tooLarge))
        throw QTransportError(a.code);

    if (login) {
        bool stale;
        {
            std::lock_guard lock(lock_);
            // Compared before the status is looked at: a 401 meant for an earlier login must not
            // sign out the one that replaced it.
            stale = generation_ != noted;
        }
        if (stale)
            throw QCancelled();
        if (stageForTesting_)
            stageForTesting_("current");
        if (a.status == 401) {
            // The login may still change between the check above and this call, so invalidate()
            // compares the generation again under its own lock.
            if (!invalidate(noted))
                throw QCancelled();
            throw QLoginRequired();
        }
    }
    if (a.status < 100 || a.tooLarge)
        throw OnlineError(busy);
    JsonValue json;
    try {
        json = parseJson(a.body);
    } catch (const JsonError &) {
        throw OnlineError(busy);
    }
    if (!json.isObject())
        throw OnlineError(busy);

    // The drive may renew the "__puus" cookie with any answer, so it is taken over before the
    // answer's code is examined, even from one that reports an error.
    if (login) {
        const QStringList fresh = puusFor(a.setCookies, host.toLower());
        std::lock_guard lock(lock_);
        // Only the login this call was made with is refreshed.
        if (generation_ == noted) {
            QStringList parts;
            for (const QString &part : cookie_.split(u';'))
                parts << trimBlanks(part);
            // Each new value replaces the one before it, so a single "__puus" remains. "a=1;
            // __puus=x; b=2" with the new value y becomes "a=1; b=2; __puus=y".
            for (const QString &value : fresh) {
                parts.removeIf([](const QString &p) { return p.startsWith(QLatin1String("__puus=")); });
                parts << QStringLiteral("__puus=") + value;
            }
            cookie_ = parts.join(QStringLiteral("; "));
        }
    }

    const JsonValue *code = json.find(u"code");
    // Success takes both a 2xx status and an integer "code" of 0 in the body. A 200 without a code
    // is an error.
    if (a.status >= 200 && a.status <= 299 && !json.members().empty() && code && code->isInteger() && code->toInteger() == 0) {
        // The cookie is stored only after an answer that accepted it, so one that never worked
        // does not reach the vault.
        if (login)
            remember(noted);
        return json;
    }
    // The body's own code goes before the HTTP status: status 200 with code 7 reports 7, while
    // status 503 without a code reports 503.
    const int64_t answerCode = code && code->isInteger() ? code->toInteger() : int64_t(a.status);
    const JsonValue *message = json.find(u"message");
    const QString text = message && message->isString() ? message->toString() : QString();
    if (login) {
        static const QString phrases[] = {QStringLiteral("未登录"), QStringLiteral("登录已失效"), QStringLiteral("登录已过期"),
                                          QStringLiteral("请重新登录"), QStringLiteral("请先登录")};
        // The drive can also refuse a login inside an ordinary answer, by code 401 or only by the
        // wording of the message. Both are handled like an HTTP 401.
        bool loginPhrase = answerCode == 401;
        for (const QString &p : phrases)
            loginPhrase = loginPhrase || text.contains(p);
        if (loginPhrase) {
            if (!invalidate(noted))
                throw QCancelled();
            throw QLoginRequired();
        }
    }
    if (answerCode == 41020)
        throw OnlineError(QStringLiteral("分享授权已失效，请重新解析。"));
    QString detail;
    if (message && message->isString()) {
        // Whatever follows the first "[" is cut off before the text is shown: "failed[x1]" gives
        // "failed". The rest is limited to 120 characters.
        const qsizetype bracket = text.indexOf(u'[');
        detail = firstCharacters(bracket < 0 ? text : text.left(bracket), 120);
    } else {
        detail = QStringLiteral("请检查账号、分享权限和网络");
    }
    throw OnlineError(QStringLiteral("夸克（") + QString::number(answerCode) + QStringLiteral("）") + detail);
}

// ---------------------------------------------------------------- operations

QVector<QItem> QService::listNow(const QString &fid, const QStop &stop)
{
    const QString host = QHosts::current().api;
    const int asked = ownPage_;
    QVector<QItem> result;
    // The first entry the drive listed, and how many entries its pages held.
    std::optional<QString> first;
    int64_t listed = 0;
    for (int page = 1;; ++page) {
        if (stop.cancelled())
            throw QCancelled();
        const JsonValue answer = api(QStringLiteral("file/sort"),
                                     {{QStringLiteral("pdir_fid"), fid},
                                      {QStringLiteral("_page"), QString::number(page)},
                                      {QStringLiteral("_size"), QString::number(asked)},
                                      {QStringLiteral("_fetch_total"), QStringLiteral("1")},
                                      {QStringLiteral("_sort"), QStringLiteral("file_type:asc,file_name:asc")}},
                                     nullptr, true, host, stop);
        const JsonValue *list = dataList(answer);
        if (!list) {
            const QString cookie = auth(stop).cookie;
            QCLI::Options options;
            {
                std::lock_guard lock(lock_);
                options = lister_;
            }
            return QCLI::list(fid, cookie, options);
        }
        const size_t held = list->items().size();
        // More than was asked for: what the page holds beyond it would be left
        // out, so the folder cannot be listed whole (and a page of a million
        // entries is never kept).
        if (held > size_t(asked))
            throw OnlineError(QStringLiteral("目录过大，请选择子目录。"));
        QString head;
        const QVector<QItem> entries = taken(*list, asked, &head);
        if (held > 0) {
            if (first && head == *first)
                throw OnlineError(QStringLiteral("目录分页异常，请刷新。"));
            if (!first)
                first = head;
        }
        result += entries;
        listed += int64_t(held);
        if (held == 0)
            break;
        const std::optional<int64_t> all = total(answer);
        const bool more = all ? listed < *all : held >= size_t(asked);
        if (!more)
            break;
        if (page == ownPages)
            throw OnlineError(QStringLiteral("目录过大，请选择子目录。"));
    }
    return result;
}

// Exchanges the share's code and passcode for the token that contents() and the save request must
// send. `login` decides whether the account's cookie goes along.
QString QService::token(const QLink &link, bool login, const QStop &stop)
{
    const JsonValue body = object({{QStringLiteral("pwd_id"), link.code}, {QStringLiteral("passcode"), link.password}});
    const JsonValue answer = api(QStringLiteral("share/sharepage/token"), {}, &body, login, QHosts::current().api, stop);
    const std::optional<QString> t = dataText(answer, u"stoken");
    if (!t)
        throw OnlineError(QStringLiteral("分享无效或需要提取码"));
    return *t;
}

QVector<QItem> QService::contents(const QLink &link, const QString &parent, const QString &t, bool login, const QStop &stop,
                                  bool *whole)
{
    const QString host = QHosts::current().api;
    const int asked = sharePage_;
    QVector<QItem> result;
    std::optional<QString> first;
    int64_t listed = 0;
    bool cut = false;
    for (int page = 1;; ++page) {
        if (stop.cancelled())
            throw QCancelled();
        const JsonValue answer = api(QStringLiteral("share/sharepage/detail"),
                                     {{QStringLiteral("pwd_id"), link.code},
                                      {QStringLiteral("stoken"), t},
                                      {QStringLiteral("pdir_fid"), parent},
                                      {QStringLiteral("_page"), QString::number(page)},
                                      {QStringLiteral("_size"), QString::number(asked)},
                                      {QStringLiteral("force"), QStringLiteral("0")},
                                      {QStringLiteral("_fetch_total"), QStringLiteral("1")},
                                      {QStringLiteral("_fetch_share"), QStringLiteral("1")}},
                                     nullptr, login, host, stop);
        const JsonValue *list = dataList(answer);
        if (!list)
            throw OnlineError(QStringLiteral("未找到分享文件"));
        const size_t held = list->items().size();
        QString head;
        result += taken(*list, asked, &head);
        const int64_t before = listed;
        listed += int64_t(held);
        if (held > 0 && !first)
            first = head;
        // A page holding more than was asked for: the rest of it is left out.
        if (held > size_t(asked)) {
            cut = true;
            break;
        }
        if (held < size_t(asked))
            break;
        const std::optional<int64_t> all = total(answer);
        if (all && listed >= *all)
            break;
        if (before > 0 && head == *first)
            throw OnlineError(QStringLiteral("分享目录分页异常"));
        if (page == sharePages) {
            cut = true;
            break;
        }
    }
    if (whole)
        *whole = !cut;
    return result;
}

QVector<QItem> QService::shareNow(const QLink &link, const QString &parent, const QStop &stop)
{
    const QString t = token(link, false, stop);
    bool whole = true;
    QVector<QItem> entries = contents(link, parent, t, false, stop, &whole);
    if (!whole)
        throw QPartialListing(std::move(entries));
    return entries;
}

// Copies a shared file into the drive and returns the drive's own item. A copy that is already
// there is returned instead, so calling this again does not add a second one. Each step before the
// save request can end the call with the file not yet copied.
QItem QService::saveNow(const QItem &e, const QLink &link, const QString &parent, const QStop &stop)
{
    // A copy is recognised by name and exact size; the fid is not compared.
    auto sameFile = [&](const QItem &i) { return !i.dir && i.file_name == e.file_name && i.size == e.size; };
    const QString host = QHosts::current().api;

    const QVector<QItem> root = listNow(QStringLiteral("0"), stop);
    for (const QItem &i : root)
        if (sameFile(i))
            return i;
    std::optional<QString> folder;
    for (const QItem &i : root)
        if (i.dir && i.file_name == folderName()) {
            folder = i.fid;
            break;
        }
    // The next request may create a folder in the account, so a cancel is checked first.
    if (stop.cancelled())
        throw QCancelled();
    if (!folder) {
        const JsonValue body = object({{QStringLiteral("pdir_fid"), QStringLiteral("0")},
                                       {QStringLiteral("file_name"), folderName()},
                                       {QStringLiteral("dir_path"), QString()},
                                       {QStringLiteral("dir_init_lock"), false}});
        const JsonValue answer = api(QStringLiteral("file"), {}, &body, true, host, stop);
        folder = dataText(answer, u"fid");
        if (!folder)
            throw OnlineError(QStringLiteral("无法准备转存，请重新打开分享"));
    }
    // The copy saved before may be listed after a folder or another file of its
    // name: the whole listing is searched for it before any name counts as a clash.
    const QVector<QItem> inFolder = listNow(*folder, stop);
    for (const QItem &i : inFolder)
        if (sameFile(i))
            return i;
    // No item matched in both name and size, so an equal name here belongs to a folder or to a
    // file of another size. The call stops before a second item of that name is added.
    for (const QItem &i : inFolder)
        if (i.file_name == e.file_name)
            throw OnlineError(QStringLiteral("网盘的「Pellu 晴屿」内已有同名不同大小的文件，请先改名。"));

    // Token and listing are fetched anew with the login, because the save request needs both the
    // token and the file's current share_fid_token. If fid or size no longer match, the share has
    // changed since `e` was listed.
    const QString t = token(link, true, stop);
    const QVector<QItem> shared = contents(link, parent, t, true, stop);
    std::optional<QString> fidToken;
    for (const QItem &i : shared)
        if (i.fid == e.fid && i.size == e.size) {
            fidToken = i.share_fid_token;
            break;
        }
    if (!fidToken)
        throw OnlineError(QStringLiteral("分享文件已变更，请重新解析。"));
    // Last chance to stop before the copy is requested; a cancel after that ends only the waiting
    // here.
    if (stop.cancelled())
        throw QCancelled();

    const JsonValue body = object({{QStringLiteral("fid_list"), JsonValue(std::vector<JsonValue>{e.fid})},
                                   {QStringLiteral("fid_token_list"), JsonValue(std::vector<JsonValue>{*fidToken})},
                                   {QStringLiteral("to_pdir_fid"), *folder},
                                   {QStringLiteral("pwd_id"), link.code},
                                   {QStringLiteral("stoken"), t},
                                   {QStringLiteral("pdir_fid"), parent},
                                   {QStringLiteral("scene"), QStringLiteral("link")}});
    const JsonValue answer = api(QStringLiteral("share/sharepage/save"), {}, &body, true, host, stop);
    // Without a task_id there is nothing to poll, and the listing at the end decides alone.
    if (const std::optional<QString> task = dataText(answer, u"task_id")) {
        // Asks up to 20 times, waiting pollMs_ before each. A status that is missing or unreadable
        // becomes -1 and counts as still running.
        for (int n = 0; n <= 19; ++n) {
            if (!stop.sleep(pollMs_))
                throw QCancelled();
            const JsonValue state = api(QStringLiteral("task"),
                                        {{QStringLiteral("task_id"), *task}, {QStringLiteral("retry_index"), QString::number(n)}},
                                        nullptr, true, host, stop);
            const JsonValue *data = member(state, u"data");
            const JsonValue *status = data && data->isObject() ? data->find(u"status") : nullptr;
            const int64_t s = status && status->isInteger() ? status->toInteger() : -1;
            if (s == 2)
                break;
            if (s == 3)
                throw OnlineError(QStringLiteral("转存失败，请检查网盘空间或分享权限。"));
        }
    }
    // The result comes from a fresh listing, not from the task's status. A copy that shows up
    // after the polls ran out still counts, and a finished task whose file is not listed does not.
    for (const QItem &i : listNow(*folder, stop))
        if (sameFile(i))
            return i;
    throw OnlineError(QStringLiteral("转存尚未确认，请稍后查看网盘中的「Pellu 晴屿」。"));
}

// Asks for the download address of one file and adds the headers that a transfer of it needs. The
// address is checked first, because the login cookie is sent along with it.
DownloadRequest QService::requestNow(const QString &fid, const QStop &stop)
{
    const QHosts hosts = QHosts::current();
    const JsonValue body = object({{QStringLiteral("fids"), JsonValue(std::vector<JsonValue>{fid})}});
    const JsonValue answer = api(QStringLiteral("file/download"), {}, &body, true, hosts.download, stop);
    const QString refused = QStringLiteral("未取得可用的夸克下载地址");
    const JsonValue *data = member(answer, u"data");
    if (!arrayOfObjects(data) || data->items().empty())
        throw OnlineError(refused);
    const JsonValue *address = data->items().front().find(u"download_url");
    if (!address || !address->isString())
        throw OnlineError(refused);
    const QByteArray url = address->toString().toUtf8();
    // https exactly, a host under the drive's domain (compared in lower case, never
    // an address literal), no user name or password.
    const QString host = url.startsWith("https://") ? Http::httpsHost(url) : QString();
    // The dot put before the domain makes this a match on whole labels: for "example.com",
    // "dl.example.com" passes, while "notexample.com" and the bare domain are refused.
    if (host.isEmpty() || Http::isIpLiteral(host) || !host.endsWith(u'.' + hosts.domain.toLower()))
        throw OnlineError(refused);
    DownloadRequest r;
    r.url = url;
    QString cookie;
    {
        std::lock_guard lock(lock_);
        // Read after the call, not before it, since api() may just have renewed part of the
        // cookie.
        cookie = cookie_;
    }
    const QByteArray origin = "https://" + hosts.web.toUtf8();
    // "identity" asks for the file's bytes uncompressed, so that offsets and lengths of ranged
    // requests refer to the file itself.
    r.headers = {"Cookie: " + cookie.toUtf8(), "Origin: " + origin, "Referer: " + origin + '/', "User-Agent: " + ua.toUtf8(),
                 "Accept-Encoding: identity"};
    return r;
}

QCoro::Task<QVector<QItem>> QService::list(QString fid, QStop stop)
{
    // The arguments are captured by value because the worker may run after the caller's own are
    // gone. `this` is captured as a bare pointer, so the service must outlive the work.
    return onWorker<QVector<QItem>>([this, fid, stop] { return listNow(fid, stop); });
}

QCoro::Task<QVector<QItem>> QService::share(QLink link, QString parent, QStop stop)
{
    return onWorker<QVector<QItem>>([this, link, parent, stop] { return shareNow(link, parent, stop); });
}

QCoro::Task<QItem> QService::save(QItem entry, QLink link, QString parent, QStop stop)
{
    // Holds one pool thread for the whole save, the pauses between polls included.
    return onWorker<QItem>([this, entry, link, parent, stop] { return saveNow(entry, link, parent, stop); });
}

QCoro::Task<DownloadRequest> QService::request(QString fid, QStop stop)
{
    return onWorker<DownloadRequest>([this, fid, stop] { return requestNow(fid, stop); });
}
