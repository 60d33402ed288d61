/*
 * Keeps one process-wide provider behind a mutex and checks download addresses by their host.
 */
#include "cloud/QProvider.h"

#include "cloud/QHosts.h"
#include "library/Catalog.h"
#include "platform/Http.h"

#include <mutex>

namespace {

std::mutex g_lock;
QProvider g_provider;

} // namespace

QProvider defaultProvider()
{
    {
        std::lock_guard guard(g_lock);
        // Returns a copy, so the caller runs it after the lock is released and a slow provider
        // cannot hold up setDefaultProvider().
        if (g_provider)
            return g_provider;
    }
    return [](const QMedia &) -> DownloadRequest {
        throw OnlineError(QStringLiteral("无法取得下载地址，请检查登录或网络。"));
    };
}

void setDefaultProvider(QProvider provider)
{
    std::lock_guard guard(g_lock);
    g_provider = std::move(provider);
}

bool usableDownload(const QByteArray &url)
{
    const QString host = Http::httpsHost(url);
    if (host.isEmpty() || Http::isIpLiteral(host))
        return false;
    const QString domain = QHosts::current().domain.toLower();
    // With no domain configured every address is refused.
    return !domain.isEmpty() && Http::hostUnder(host, domain);
}
