#pragma once
// The one session behind Online::fetch: libcurl transfers on worker threads, at
// most 3 connections per host (further requests wait in that host's queue),
// redirects followed by hand with the caller's host rule on every hop, the size
// limit enforced while the body arrives, time-outs for silence and for the whole
// transfer, and cancellation through libcurl's progress callback.
#include "online/Online.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

typedef struct Curl_URL CURLU;

namespace FetchSession {

// What a hop may reach: the parsed URL (handed to libcurl as it is) and its host,
// or null when the URL is refused. Used for the first URL and for every redirect.
using Check = std::function<std::shared_ptr<CURLU>(const QByteArray &url, QString *host)>;

inline constexpr int maxConnectionsPerHost = 3;
inline constexpr int maxRedirects = 5;

// Starts the GET of `url` (already passed by `check`, parsed as `parsed`) and
// returns its body, or the error it ends with, as a future.
QFuture<QByteArray> get(QByteArray url, std::shared_ptr<CURLU> parsed, QString host, qint64 maxBytes,
                        OnlineCancel cancel, Check check);

void setTimeouts(std::chrono::milliseconds idle, std::chrono::milliseconds whole);

} // namespace FetchSession
