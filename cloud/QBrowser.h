#pragma once
// The login page's own website data (its cookie store) and the harvest of the
// drive's login from it as one Cookie header value. The login page puts the real
// store in place; until then an empty one stands in, so a harvest finds nothing.
#include "cloud/QHosts.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

struct QWebCookie {
    QString name;
    QString value;
    QString domain;
    std::optional<QDateTime> expires; // none: a session cookie, which never expires here
};

// The website data store of the login page. Main thread only.
class QWebStore {
public:
    virtual ~QWebStore() = default;
    // All cookies of the store, in the store's order.
    virtual QCoro::Task<QVector<QWebCookie>> cookies() = 0;
    // Removes all of the store's data (logout).
    virtual QCoro::Task<> clear() = 0;
};

namespace QBrowser {
// The store of the fixed identifier "EF880E4F-8F5F-8E27-1F9F-789072761299".
std::shared_ptr<QWebStore> store();
void setStore(std::shared_ptr<QWebStore> store);

// Main thread: the Cookie header value of the drive's login in the store, or "".
QCoro::Task<QString> session();

// Keeps, in order, the unexpired cookies whose domain is exactly "." + domain,
// domain, the download host, the API host or "." + the download host, and joins
// them as "name=value; name=value". A cookie whose name or value holds CR, LF or
// NUL is dropped: it would break the header it travels in.
QString harvest(const QVector<QWebCookie> &cookies, const QHosts &hosts, const QDateTime &now);

inline const QString storeIdentifier = QStringLiteral("EF880E4F-8F5F-8E27-1F9F-789072761299");
} // namespace QBrowser
