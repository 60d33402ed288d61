/*
 * Holds the current cookie store behind a lock and turns its cookies into a header value.
 * session() takes the store, awaits its cookies and passes them to harvest(), which filters them
 * by host, expiry and content.
 */
#include "cloud/QBrowser.h"

#include <mutex>

namespace {

class EmptyStore final : public QWebStore {
public:
    QCoro::Task<QVector<QWebCookie>> cookies() override { co_return QVector<QWebCookie>{}; }
    QCoro::Task<> clear() override { co_return; }
};

std::mutex g_lock;
std::shared_ptr<QWebStore> g_store;

bool headerSafe(const QString &s)
{
    return !s.contains(u'\r') && !s.contains(u'\n') && !s.contains(QChar(0));
}

} // namespace

namespace QBrowser {

std::shared_ptr<QWebStore> store()
{
    std::lock_guard lock(g_lock);
    // Also covers a null given to setStore(): the next call puts an empty store back.
    if (!g_store)
        g_store = std::make_shared<EmptyStore>();
    return g_store;
}

void setStore(std::shared_ptr<QWebStore> s)
{
    std::lock_guard lock(g_lock);
    g_store = std::move(s);
}

QString harvest(const QVector<QWebCookie> &cookies, const QHosts &hosts, const QDateTime &now)
{
    const QString forms[] = {u'.' + hosts.domain, hosts.domain, hosts.download, hosts.api, u'.' + hosts.download};
    QStringList parts;
    for (const QWebCookie &c : cookies) {
        bool domainOk = false;
        for (const QString &f : forms)
            domainOk = domainOk || c.domain == f;
        // A cookie that expires exactly at now already counts as expired.
        if (!domainOk || (c.expires && !(*c.expires > now)))
            continue;
        if (!headerSafe(c.name) || !headerSafe(c.value))
            continue;
        parts << c.name + u'=' + c.value;
    }
    return parts.join(QStringLiteral("; "));
}

QCoro::Task<QString> session()
{
    // This copy keeps the store alive across the await, even if setStore() replaces it meanwhile.
    const std::shared_ptr<QWebStore> s = store();
    auto pending = s->cookies();
    const QVector<QWebCookie> all = co_await pending;
    co_return harvest(all, QHosts::current(), QDateTime::currentDateTimeUtc());
}

} // namespace QBrowser
