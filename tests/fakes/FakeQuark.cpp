/*
 * Plays the drive's JSON API over HTTPS from folder lists held in memory. A request under
 * /1/clouddrive/ becomes a Call that is logged, offered to the hook and, when the hook declines,
 * answered by model(), which works on the same state the setters fill. Saving from a share takes
 * two steps: the save request only queues the entry as a task, and polling that task copies it
 * into the own folder once it counts as finished. lock_ guards the shared state but is not held
 * while the hook runs.
 */
#include "fakes/FakeQuark.h"

#include "platform/Http.h"
#include "platform/Json.h"

#include <QDir>
#include <strings.h>
#include <QTemporaryDir>

namespace {

// The result includes the surrounding quotes, since callers paste it straight into JSON text.
std::string quote(const std::string &s)
{
    JsonWriter w;
    w.value(QString::fromStdString(s));
    return w.take().toStdString();
}

// Only share listings carry share_fid_token; a save request has to send it back together with the
// fid.
std::string entryJson(const FakeQuark::Entry &e, bool share)
{
    std::string out = "{\"fid\":" + quote(e.fid) + ",\"file_name\":" + quote(e.name) + ",\"size\":" + std::to_string(e.size)
        + ",\"dir\":" + (e.dir ? "true" : "false") + ",\"file_type\":" + (e.dir ? "0" : "1");
    if (share)
        out += ",\"share_fid_token\":" + quote(e.token);
    return out + "}";
}

// Pages count from 1, and page 0 is taken as 1. With size 50, page 3 covers indexes 100 to 149; a
// page past the end, or size 0, gives "[]".
std::string page(const std::vector<FakeQuark::Entry> &all, int pageNo, int size, bool share)
{
    std::string out = "[";
    const size_t from = size_t(std::max(0, pageNo - 1)) * size_t(size);
    for (size_t i = from; i < all.size() && i < from + size_t(size); ++i) {
        if (i > from)
            out += ",";
        out += entryJson(all[i], share);
    }
    return out + "]";
}

// Page `pageNo` of a generated folder.
std::string generatedPage(int64_t count, int nameLength, int pageNo, int size, bool share)
{
    std::string out = "[";
    // Entries are built from their index alone and not stored, so a huge folder costs no memory
    // beyond the page asked for.
    const int64_t from = int64_t(std::max(0, pageNo - 1)) * size;
    for (int64_t i = from; i < count && i < from + size; ++i) {
        const std::string n = std::to_string(i);
        FakeQuark::Entry e;
        e.fid = "g" + n;
        // The 4 is the length of ".mkv": for nameLength 20, entry 7 gets 15 letters, 1 digit and
        // the suffix. When the number leaves no room the padding is 0 and the name runs longer.
        const int pad = std::max<int>(0, nameLength - int(n.size()) - 4);
        e.name = std::string(size_t(pad), 'a') + n + ".mkv";
        e.size = 1000 + i;
        e.token = "t" + n;
        if (i > from)
            out += ",";
        out += entryJson(e, share);
    }
    return out + "]";
}

// A body that is no object, a missing name and a value that is no string all give "", so callers
// need no checks of their own.
std::string bodyText(const JsonValue &body, const char *name)
{
    const JsonValue *v = body.isObject() ? body.find(QString::fromLatin1(name)) : nullptr;
    return v && v->isString() ? v->toString().toStdString() : std::string();
}

// Reads just the first element, so a save or download request is answered for one file.
std::string firstOf(const JsonValue &body, const char *name)
{
    const JsonValue *v = body.isObject() ? body.find(QString::fromLatin1(name)) : nullptr;
    if (!v || !v->isArray() || v->items().empty() || !v->items()[0].isString())
        return {};
    return v->items()[0].toString().toStdString();
}

std::string tempDir()
{
    static QTemporaryDir *dir = new QTemporaryDir(QDir::tempPath() + "/tarv-quark-XXXXXX");
    return dir->path().toStdString();
}

} // namespace

std::string FakeQuark::Call::header(const std::string &name) const
{
    for (const auto &[k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

// A missing parameter and an empty one look the same to the caller.
std::string FakeQuark::Call::param(const std::string &name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

FakeQuark::FakeQuark()
{
    static int made = 0;
    cert_ = makeTestCert({api, download, cdn, web}, QString::fromStdString(tempDir()) + "/tls" + QString::number(++made));
    server_ = std::make_unique<FakeServer>(cert_);
    auto handle = [this](const httplib::Request &req, httplib::Response &res) {
        Call c;
        c.method = req.method;
        const std::string prefix = "/1/clouddrive/";
        // "/1/clouddrive/file/sort" becomes "file/sort", the form that model() and count() compare
        // with.
        c.path = req.path.rfind(prefix, 0) == 0 ? req.path.substr(prefix.size()) : req.path;
        const size_t q = req.target.find('?');
        c.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto &[k, v] : req.params)
            c.params[k] = v;
        c.body = req.body;
        c.headers = req.headers;
        std::function<std::optional<Answer>(const Call &)> hook;
        {
            // The hook is copied here and called after the lock is released, so it may itself call
            // methods that take lock_. The call is logged first, so the hook already finds it in
            // calls().
            std::lock_guard lock(lock_);
            calls_.push_back(c);
            hook = hook_;
        }
        std::optional<Answer> a;
        if (hook)
            a = hook(c);
        if (!a)
            a = model(c);
        res.status = a->status;
        for (const auto &[k, v] : a->headers)
            res.set_header(k, v);
        {
            std::lock_guard lock(lock_);
            // Applies to hook answers and errors too, but only when the client sent a cookie.
            if (!puus_.empty() && !c.header("Cookie").empty())
                res.set_header("Set-Cookie", "__puus=" + puus_ + "; Domain=." + domain + "; Path=/; HttpOnly");
        }
        res.set_content(a->body, "application/json");
    };
    // Without TCP_NODELAY every answer waits out the peer's delayed ACK (40 ms).
    server_->http().set_tcp_nodelay(true);
    server_->http().set_keep_alive_max_count(1000000);
    // Stopping waits for idle kept-alive connections: keep that short.
    server_->http().set_keep_alive_timeout(1);
    // Paths outside this prefix do not reach the handler and so are missing from calls().
    server_->http().Get(R"(/1/clouddrive/.*)", handle);
    server_->http().Post(R"(/1/clouddrive/.*)", handle);
    server_->start();
    qputenv("TARV_TEST_QUARK_WEB", web);
    qputenv("TARV_TEST_QUARK_API", api);
    qputenv("TARV_TEST_QUARK_DOWNLOAD", download);
    qputenv("TARV_TEST_QUARK_DOMAIN", domain);
    Http::setTestRoute({cert_.caFile, {server_->connectTo(api), server_->connectTo(download), server_->connectTo(cdn)}});
}

// The handlers use this object's members, so the server stops before those are destroyed.
FakeQuark::~FakeQuark() { server_->stop(); }

void FakeQuark::addOwn(const std::string &parent, Entry e)
{
    std::lock_guard lock(lock_);
    own_[parent].push_back(std::move(e));
}

void FakeQuark::addShared(const std::string &parent, Entry e)
{
    std::lock_guard lock(lock_);
    shared_[parent].push_back(std::move(e));
}

// An unknown folder gives an empty list, the same as an empty one.
std::vector<FakeQuark::Entry> FakeQuark::own(const std::string &parent)
{
    std::lock_guard lock(lock_);
    return own_[parent];
}

void FakeQuark::setHook(std::function<std::optional<Answer>(const Call &)> hook)
{
    std::lock_guard lock(lock_);
    hook_ = std::move(hook);
}

void FakeQuark::setTotals(bool own, bool share)
{
    std::lock_guard lock(lock_);
    ownTotal_ = own;
    shareTotal_ = share;
}

// With 3, the first two polls of a task answer status 1 and the third answers 2. With 0 it stays
// at 1; a negative value answers 3 at once.
void FakeQuark::setTaskFinishesAfter(int polls)
{
    std::lock_guard lock(lock_);
    finishAfter_ = polls;
}

void FakeQuark::setPuus(const std::string &value)
{
    std::lock_guard lock(lock_);
    puus_ = value;
}

void FakeQuark::setDownloadUrl(const std::string &url)
{
    std::lock_guard lock(lock_);
    downloadUrl_ = url;
}

// A positive value overrides the page size the client asks for; 0 or less leaves the client's
// _size in force.
void FakeQuark::setServedPage(int own, int share)
{
    std::lock_guard lock(lock_);
    servedOwn_ = own;
    servedShare_ = share;
}

// While set, this hides entries added to the same folder with addOwn from listings; own() still
// returns those.
void FakeQuark::generateOwn(const std::string &parent, int64_t count, int nameLength)
{
    std::lock_guard lock(lock_);
    generatedOwn_[parent] = {count, nameLength};
}

void FakeQuark::generateShared(const std::string &parent, int64_t count, int nameLength)
{
    std::lock_guard lock(lock_);
    generatedShared_[parent] = {count, nameLength};
}

std::vector<FakeQuark::Call> FakeQuark::calls()
{
    std::lock_guard lock(lock_);
    return calls_;
}

int FakeQuark::count(const std::string &path)
{
    std::lock_guard lock(lock_);
    int n = 0;
    for (const Call &c : calls_)
        n += c.path == path;
    return n;
}

// Clears the log only: folders, tasks, poll counts and serial numbers carry on.
void FakeQuark::clearCalls()
{
    std::lock_guard lock(lock_);
    calls_.clear();
}

// Both arguments are pasted in as raw JSON, so strings must be quoted already. Empty metadata
// leaves the key out.
std::string FakeQuark::ok(const std::string &data, const std::string &metadata)
{
    return "{\"status\":200,\"code\":0,\"message\":\"ok\",\"data\":" + data + (metadata.empty() ? "" : ",\"metadata\":" + metadata) + "}";
}

FakeQuark::Answer FakeQuark::model(const Call &c)
{
    JsonValue body;
    try {
        // An empty body is fine and skips parsing; malformed JSON is answered with 400 whatever
        // the path.
        if (!c.body.empty())
            body = parseJson(QByteArray::fromStdString(c.body));
    } catch (const JsonError &) {
        return {400, R"({"code":400,"message":"bad json"})", {}};
    }
    std::lock_guard lock(lock_);
    const Answer notFound{404, R"({"status":404,"code":404,"message":"not found"})", {}};
    if (c.path == "file/sort" && c.method == "GET") {
        // The leading "0" lets a missing parameter parse as 0 instead of throwing, while "12"
        // becomes "012" and still reads as 12.
        const int pageNo = std::stoi("0" + c.param("_page"));
        const int size = servedOwn_ > 0 ? servedOwn_ : std::stoi("0" + c.param("_size"));
        const auto gen = generatedOwn_.find(c.param("pdir_fid"));
        const auto &all = own_[c.param("pdir_fid")];
        const int64_t count = gen != generatedOwn_.end() ? gen->second.count : int64_t(all.size());
        const std::string list = gen != generatedOwn_.end()
            ? generatedPage(count, gen->second.nameLength, pageNo, size, false) : page(all, pageNo, size, false);
        const std::string meta = ownTotal_ ? "{\"_total\":" + std::to_string(count) + "}" : std::string("{}");
        return {200, ok("{\"list\":" + list + "}", meta), {}};
    }
    if (c.path == "share/sharepage/token" && c.method == "POST") {
        if (bodyText(body, "pwd_id") != shareCode)
            return {404, R"({"status":404,"code":41006,"message":"分享不存在"})", {}};
        if (bodyText(body, "passcode") != passcode)
            return {400, R"({"status":400,"code":41008,"message":"提取码错误[pwd]"})", {}};
        return {200, ok("{\"stoken\":" + quote(stoken) + "}"), {}};
    }
    if (c.path == "share/sharepage/detail" && c.method == "GET") {
        // The HTTP status is 200 here and the error sits only in the JSON, so a client has to look
        // at the body to notice it.
        if (c.param("pwd_id") != shareCode || c.param("stoken") != stoken)
            return {200, R"({"status":400,"code":41020,"message":"token expired"})", {}};
        const int pageNo = std::stoi("0" + c.param("_page"));
        const int size = servedShare_ > 0 ? servedShare_ : std::stoi("0" + c.param("_size"));
        const auto gen = generatedShared_.find(c.param("pdir_fid"));
        const auto &all = shared_[c.param("pdir_fid")];
        const int64_t count = gen != generatedShared_.end() ? gen->second.count : int64_t(all.size());
        const std::string list = gen != generatedShared_.end()
            ? generatedPage(count, gen->second.nameLength, pageNo, size, true) : page(all, pageNo, size, true);
        const std::string meta = shareTotal_ ? "{\"_total\":" + std::to_string(count) + "}" : std::string("{}");
        return {200, ok("{\"list\":" + list + "}", meta), {}};
    }
    if (c.path == "file" && c.method == "POST") {
        // serial_ is shared with the save tasks, so a folder and a task made in turn are "dir-1"
        // and "task-2". The folder shows in the parent's next listing.
        const std::string fid = "dir-" + std::to_string(++serial_);
        own_[bodyText(body, "pdir_fid")].push_back({fid, bodyText(body, "file_name"), 0, true, {}});
        return {200, ok("{\"fid\":" + quote(fid) + "}"), {}};
    }
    if (c.path == "share/sharepage/save" && c.method == "POST") {
        const std::string fid = firstOf(body, "fid_list"), token = firstOf(body, "fid_token_list");
        const std::string parent = bodyText(body, "pdir_fid");
        if (bodyText(body, "pwd_id") != shareCode || bodyText(body, "stoken") != stoken)
            return {200, R"({"status":400,"code":41020,"message":"token expired"})", {}};
        // Fid and token must both match an entry added with addShared to the folder named by
        // pdir_fid.
        for (const Entry &e : shared_[parent])
            if (e.fid == fid && e.token == token) {
                const std::string task = "task-" + std::to_string(++serial_);
                pendingSaves_[task] = {e, bodyText(body, "to_pdir_fid")};
                return {200, ok("{\"task_id\":" + quote(task) + "}"), {}};
            }
        return {200, R"({"status":400,"code":41011,"message":"file not found"})", {}};
    }
    if (c.path == "task" && c.method == "GET") {
        const std::string task = c.param("task_id");
        const auto it = pendingSaves_.find(task);
        if (it == pendingSaves_.end())
            return notFound;
        const int n = ++polls_[task];
        int status = 1;
        if (finishAfter_ < 0)
            status = 3;
        else if (finishAfter_ > 0 && n >= finishAfter_)
            status = 2;
        // The copy gets a new fid, "f1" becoming "own-f1", and drops the share token. Clearing the
        // target folder marks it as done, so later polls still answer 2 without adding a second
        // copy.
        if (status == 2 && it->second.second.size()) {
            const Entry &e = it->second.first;
            own_[it->second.second].push_back({"own-" + e.fid, e.name, e.size, false, {}});
            it->second.second.clear(); // copied once
        }
        return {200, ok("{\"status\":" + std::to_string(status) + "}"), {}};
    }
    if (c.path == "file/download" && c.method == "POST") {
        const std::string fid = firstOf(body, "fids");
        // The fid is not looked up in the folders, and a URL set with setDownloadUrl is returned
        // unchanged for whichever file is asked.
        const std::string url = downloadUrl_.empty() ? "https://" + std::string(cdn) + "/file/" + fid + "?sig=s3cret" : downloadUrl_;
        return {200, ok("[{\"fid\":" + quote(fid) + ",\"download_url\":" + quote(url) + "}]"), {}};
    }
    // Also reached when a known path comes with the wrong method, such as a POST to "file/sort".
    return notFound;
}
