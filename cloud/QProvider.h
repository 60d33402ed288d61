#pragma once
// Where a download job gets its download address from. The drive client turns a
// drive file into a ready-made request (address plus the login headers); the job
// asks its provider again whenever the address is refused or has expired.
#include "library/QMedia.h"

#include <QByteArray>
#include <QList>

#include <functional>

// A GET of the file's content: the address and the exact header lines ("Name:
// value") every piece request carries. The job adds only its "Range" line.
struct DownloadRequest {
    QByteArray url;
    QList<QByteArray> headers;

    friend bool operator==(const DownloadRequest &, const DownloadRequest &) = default;
};

// Runs on a thread of its own (never the GUI thread, never the job's strand) and
// may block until the drive answers. Throws OnlineError with a message for the
// user; any other exception reads "无法取得下载地址，请检查登录或网络。".
using QProvider = std::function<DownloadRequest(const QMedia &media)>;

// The provider of jobs made without one. Until the drive client sets its own it
// fails with "无法取得下载地址，请检查登录或网络。". Any thread.
QProvider defaultProvider();
void setDefaultProvider(QProvider provider);

// The address rule applied before any request is made: https, no user info, a
// host name (not an IP literal) equal to or under the drive's domain, compared
// in lower case.
bool usableDownload(const QByteArray &url);
