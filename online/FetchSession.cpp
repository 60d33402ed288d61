/*
 * Runs each GET as a chain of hops on pool threads, where one hop is one blocking libcurl transfer
 * to one host. get wraps the request in a Job, and submit either takes one of the host's slots or
 * queues the Job. run performs the hop, gives the slot back through release, and then finishes the
 * promise or submits the same Job again for a redirect's target. The per-host slots, queues and
 * idle handles are shared between threads under one mutex, which is not held while a transfer runs
 * or a promise is finished.
 */
#include "online/FetchSession.h"

#include "platform/Http.h"

#include <QPromise>
#include <QThreadPool>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace FetchSession {
namespace {

using Clock = std::chrono::steady_clock;

// Read at the start of each hop, so a new value also reaches jobs that are already queued.
std::atomic<int64_t> g_idleMs{12000};
// Read once per job, when its first hop fixes the deadline; later changes leave that job alone.
std::atomic<int64_t> g_wholeMs{24000};

const QString unavailable = QStringLiteral("服务暂时不可用，请稍后重试");
const QString invalidAddress = QStringLiteral("下载地址无效");

struct Job {
    QByteArray url;
    std::shared_ptr<CURLU> parsed;
    // Key of the host's entry in hosts_. It must stay unchanged until release has given the hop's
    // slot back.
    QString host;
    qint64 maxBytes = 0;
    OnlineCancel cancel;
    Check check;
    QPromise<QByteArray> promise;
    int hops = 0;
    // Waiting for the first slot costs nothing, but waiting between redirects counts against it.
    std::optional<Clock::time_point> deadline; // set when the first hop starts
};

// The platform's message for a transport failure.
QString transportMessage(CURLcode code)
{
    // Codes not listed, CURLE_FAILED_INIT among them, get the general text; the code itself
    // travels on in OnlineNetworkError.
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("请求超时。");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("未能找到使用指定主机名的服务器。");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("未能连接服务器。");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
        return QStringLiteral("发生了SSL错误，无法建立与该服务器的安全连接。");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("网络连接已中断。");
    default:
        return QStringLiteral("网络连接出错。");
    }
}

// Other 3xx answers such as 304 are not followed and end as a refused status.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One hop's transfer state, read and written by libcurl's callbacks.
struct Hop {
    // Why a callback broke off the transfer. libcurl itself reports just a write error then, so
    // the real reason has to be kept here.
    enum class Stop { none, redirect, status, tooBig };
    Job *job = nullptr;
    CURL *curl = nullptr;
    QByteArray body;
    QByteArray location;
    qint64 announced = -1;
    Stop stop = Stop::none;
};

// libcurl calls this once per header line, the closing blank line included. Returning anything but
// the full byte count aborts the transfer.
size_t onHeader(char *data, size_t size, size_t n, void *user)
{
    Hop &hop = *static_cast<Hop *>(user);
    const size_t total = size * n;
    const QByteArray line = QByteArray(data, qsizetype(total)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer (after an interim 1xx): forget what the last one said.
        hop.location.clear();
        hop.announced = -1;
        return total;
    }
    if (!line.isEmpty()) {
        const int colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "location")
                hop.location = value;
            else if (name == "content-length") {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                // A length that is negative or does not parse leaves announced at -1, and the
                // limit is then enforced by onBody alone.
                if (ok && length >= 0)
                    hop.announced = length;
            }
        }
        return total;
    }
    // The end of the header block: decide before any body is read.
    long status = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200)
        return total;
    // A redirect status without a Location falls through to the next test and ends as a refused
    // status.
    if (isRedirect(status) && !hop.location.isEmpty()) {
        hop.stop = Hop::Stop::redirect;
        return 0;
    }
    if (status < 200 || status > 299) {
        hop.stop = Hop::Stop::status;
        return 0;
    }
    // A body of exactly maxBytes is allowed: with a limit of 4000000, an announced 4000000 passes
    // and 4000001 stops here.
    if (hop.announced > hop.job->maxBytes) {
        hop.stop = Hop::Stop::tooBig;
        return 0;
    }
    return total;
}

size_t onBody(char *data, size_t size, size_t n, void *user)
{
    Hop &hop = *static_cast<Hop *>(user);
    const size_t total = size * n;
    // Tested before appending, so the buffer never grows past maxBytes even when the announced
    // length was absent or too small.
    if (hop.body.size() + qint64(total) > hop.job->maxBytes) {
        hop.stop = Hop::Stop::tooBig;
        return 0;
    }
    hop.body.append(data, qsizetype(total));
    return total;
}

// A non-zero result makes libcurl abort; perform then sees the cancelled token and reports
// OnlineCancelled instead of a network error.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const Hop &hop = *static_cast<const Hop *>(user);
    return hop.job->cancel.cancelled() ? 1 : 0;
}

// The outcome of one hop: a body, the next address, or an error.
struct Outcome {
    // perform fills exactly one of the three. An empty body is still a set value and counts as
    // success.
    std::optional<QByteArray> body;
    std::optional<QByteArray> next;
    std::unique_ptr<QException> error;
};

// Takes ownership of the exception.
Outcome fail(QException *e)
{
    Outcome o;
    o.error.reset(e);
    return o;
}

// Runs one hop and blocks its worker thread until it ends. Cancellation and the deadline are
// checked first, so a job that is already over sends nothing.
Outcome perform(Http::Easy &easy, Job &job)
{
    if (job.cancel.cancelled())
        return fail(new OnlineCancelled);
    const Clock::time_point now = Clock::now();
    if (!job.deadline)
        job.deadline = now + std::chrono::milliseconds(g_wholeMs.load());
    // With 24000 ms in all and 10000 ms gone since the first hop began, this hop gets 14000. A
    // remainder under one millisecond is cut to 0 and counts as timed out.
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(*job.deadline - now).count();
    if (left <= 0)
        return fail(new OnlineNetworkError(CURLE_OPERATION_TIMEDOUT, transportMessage(CURLE_OPERATION_TIMEDOUT)));
    if (!easy.get())
        return fail(new OnlineNetworkError(CURLE_FAILED_INIT, transportMessage(CURLE_FAILED_INIT)));

    Hop hop;
    hop.job = &job;
    hop.curl = easy.get();
    const int64_t idle = g_idleMs.load();
    CURL *c = easy.get();
    curl_easy_setopt(c, CURLOPT_CURLU, job.parsed.get());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    easy.watch(onHeader, onBody, onProgress, &hop);
    // The last argument is the idle time in whole seconds, rounded up and at least 1: 12000 gives
    // 12, 1500 gives 2, 200 gives 1.
    easy.limit(long(idle), long(left), long(std::max<int64_t>(1, (idle + 999) / 1000)));
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this URL; it must not keep pointing at it.
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    // hop lives on this stack frame while the handle goes on to other jobs, so the handle must let
    // go of it before the return.
    easy.watch(onHeader, onBody, onProgress, nullptr);

    // Looked at before rc, because a stop set by a callback also makes rc an error. A redirect
    // wins over a cancellation here; the next hop's own check catches that.
    switch (hop.stop) {
    case Hop::Stop::redirect: {
        Outcome o;
        o.next = hop.location;
        return o;
    }
    case Hop::Stop::status:
    case Hop::Stop::tooBig:
        return fail(new OnlineError(unavailable));
    case Hop::Stop::none:
        break;
    }
    // Comes before the rc test, since a cancelled transfer also fails in rc. A body that arrived
    // completely is dropped too if the caller has given up by now.
    if (job.cancel.cancelled())
        return fail(new OnlineCancelled);
    if (rc != CURLE_OK)
        return fail(new OnlineNetworkError(rc, transportMessage(rc)));
    if (status < 200 || status > 299)
        return fail(new OnlineError(unavailable));
    Outcome o;
    o.body = std::move(hop.body);
    return o;
}

// Where a redirect's Location leads, resolved against the hop's URL; empty when
// it cannot be read.
QByteArray resolve(const Job &job, const QByteArray &location)
{
    if (location.startsWith("//"))
        return "https:" + location;
    // An absolute location is checked as written, scheme included.
    for (qsizetype i = 0; i < location.size(); ++i) {
        const char ch = location[i];
        // A colon after nothing but scheme characters marks an absolute address; a leading colon
        // is unreadable. In "/a:b" the slash ends the scan first, so it is resolved as relative.
        if (ch == ':')
            return i > 0 ? location : QByteArray();
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'))
            break;
    }
    // Setting a relative URL on a handle that already holds one resolves it in place, so this
    // works on a copy and leaves the job's own handle unchanged.
    CURLU *copy = curl_url_dup(job.parsed.get());
    if (!copy)
        return {};
    QByteArray out;
    char *full = nullptr;
    if (curl_url_set(copy, CURLUPART_URL, location.constData(), 0) == CURLUE_OK
        && curl_url_get(copy, CURLUPART_URL, &full, 0) == CURLUE_OK)
        out = full;
    curl_free(full);
    curl_url_cleanup(copy);
    return out;
}

class Session {
public:
    static Session &instance()
    {
        // Never destroyed: a transfer may still run on a worker while the process
        // exits, and waiting for it there would hold the exit up to the time-out.
        static Session *session = new Session;
        return *session;
    }

    // Each running hop occupies a thread, so at most 32 run at once over all hosts. Further
    // dispatched hops wait in the pool while already holding their host's slot.
    Session() { pool_.setMaxThreadCount(32); }

    // Entry for new requests and for redirect hops alike. Moving the job into the queue leaves
    // `job` null, which is how the end of the function knows there is nothing to dispatch.
    void submit(std::shared_ptr<Job> job)
    {
        std::shared_ptr<Http::Easy> handle;
        std::vector<std::shared_ptr<Job>> givenUp;
        {
            std::lock_guard lock(mutex_);
            Host &h = hosts_[job->host];
            if (h.active >= maxConnectionsPerHost) {
                takeCancelled(h, givenUp);
                h.waiting.push_back(std::move(job));
            } else {
                ++h.active;
                if (!h.idle.empty()) {
                    handle = std::move(h.idle.back());
                    h.idle.pop_back();
                }
            }
        }
        // Settled after the lock is released: finishing a promise may run a continuation on this
        // thread, and if that started another request it would lock the same mutex again.
        for (const std::shared_ptr<Job> &cancelled : givenUp)
            settle(*cancelled, OnlineCancelled());
        if (job)
            dispatch(std::move(job), std::move(handle));
    }

private:
    struct Host {
        // Slots taken, counting hops dispatched but not yet running. Jobs wait only while this is
        // at the limit, because release lowers it only when the queue is empty.
        int active = 0;
        std::deque<std::shared_ptr<Job>> waiting;
        // Each handle keeps its own connection alive: at most 3 per host exist.
        std::vector<std::shared_ptr<Http::Easy>> idle;
    };

    // Requests given up while they wait leave the queue whenever it moves (a
    // request comes or a slot frees): behind slow connections they would otherwise
    // stay, with everything their callers hold, until their turn came (a fast
    // scroll over a wall gives up thousands).
    static void takeCancelled(Host &h, std::vector<std::shared_ptr<Job>> &out)
    {
        // The caller must hold mutex_ and settle the jobs in `out` after unlocking. The remaining
        // jobs keep their order.
        const auto given = [](const std::shared_ptr<Job> &j) { return j->cancel.cancelled(); };
        if (std::none_of(h.waiting.begin(), h.waiting.end(), given))
            return;
        std::deque<std::shared_ptr<Job>> still;
        for (std::shared_ptr<Job> &j : h.waiting) {
            if (given(j))
                out.push_back(std::move(j));
            else
                still.push_back(std::move(j));
        }
        h.waiting.swap(still);
    }

    // The caller must already hold a slot for the job's host. A null handle is allowed; run then
    // makes a new one.
    void dispatch(std::shared_ptr<Job> job, std::shared_ptr<Http::Easy> handle)
    {
        pool_.start([this, job = std::move(job), handle = std::move(handle)]() mutable { run(job, handle); });
    }

    void run(std::shared_ptr<Job> job, std::shared_ptr<Http::Easy> handle)
    {
        if (!handle)
            handle = std::make_shared<Http::Easy>();
        Outcome outcome = perform(*handle, *job);
        // Must come before the redirect is handled: the next hop may need another host's slot, and
        // job->host is overwritten below.
        release(job->host, std::move(handle));

        if (outcome.next) {
            // Counts redirects, not requests: the fifth is still followed, the sixth ends the job.
            if (++job->hops > maxRedirects) {
                settle(*job, OnlineError(unavailable));
                return;
            }
            const QByteArray next = resolve(*job, *outcome.next);
            QString host;
            // For redirects the caller's check runs on this worker thread, not on the thread that
            // called get.
            std::shared_ptr<CURLU> parsed = next.isEmpty() ? nullptr : job->check(next, &host);
            if (!parsed) {
                settle(*job, OnlineError(invalidAddress));
                return;
            }
            job->url = next;
            job->parsed = std::move(parsed);
            job->host = host;
            // The job keeps its promise, hop count and deadline, but queues afresh under the new
            // host.
            submit(std::move(job));
            return;
        }
        if (outcome.error) {
            settle(*job, *outcome.error);
            return;
        }
        job->promise.addResult(std::move(*outcome.body));
        job->promise.finish();
    }

    // setException stores a clone, so a temporary will do and the error keeps its concrete type.
    // Call it once per job.
    static void settle(Job &job, const QException &error)
    {
        job.promise.setException(error);
        job.promise.finish();
    }

    // The host's slot goes to its next waiting request, or back to the pool.
    void release(const QString &host, std::shared_ptr<Http::Easy> handle)
    {
        std::shared_ptr<Job> next;
        std::vector<std::shared_ptr<Job>> givenUp;
        {
            std::lock_guard lock(mutex_);
            Host &h = hosts_[host];
            // Done first, so that the slot goes to a request somebody still wants.
            takeCancelled(h, givenUp);
            if (!h.waiting.empty()) {
                // active stays as it is: the slot passes straight to the oldest waiting job, so no
                // newcomer can take it in between. The handle goes along, and its open connection
                // can be reused.
                next = std::move(h.waiting.front());
                h.waiting.pop_front();
            } else {
                --h.active;
                if (int(h.idle.size()) < maxConnectionsPerHost)
                    h.idle.push_back(std::move(handle));
            }
        }
        for (const std::shared_ptr<Job> &cancelled : givenUp)
            settle(*cancelled, OnlineCancelled());
        if (next)
            dispatch(std::move(next), std::move(handle));
    }

    // Guards hosts_ and everything in it.
    std::mutex mutex_;
    std::map<QString, Host> hosts_;
    QThreadPool pool_;
};

} // namespace

QFuture<QByteArray> get(QByteArray url, std::shared_ptr<CURLU> parsed, QString host, qint64 maxBytes,
                        OnlineCancel cancel, Check check)
{
    auto job = std::make_shared<Job>();
    job->url = std::move(url);
    job->parsed = std::move(parsed);
    job->host = std::move(host);
    job->maxBytes = maxBytes;
    job->cancel = std::move(cancel);
    job->check = std::move(check);
    job->promise.start();
    // Taken before submit, which moves the job away and may let a worker finish it at once.
    QFuture<QByteArray> future = job->promise.future();
    Session::instance().submit(std::move(job));
    return future;
}

void setTimeouts(std::chrono::milliseconds idle, std::chrono::milliseconds whole)
{
    g_idleMs = idle.count();
    g_wholeMs = whole.count();
}

} // namespace FetchSession
