/*
 * Keeps one login cookie as UTF-8 bytes under a fixed account name; without a secret store,
 * loading gives none and writes do nothing.
 */
#include "cloud/QSessionStore.h"

#include "library/AppData.h"

#include <QStringDecoder>

namespace {
const QString account = QStringLiteral("current");
}

std::optional<QSessionStore> QSessionStore::live()
{
    if (testMode())
        return std::nullopt;
    return QSessionStore{QStringLiteral("local.tarvplayer.desktop.quark.session"), QSecretStore::system()};
}

std::optional<QString> QSessionStore::load() const
{
    if (!secrets)
        return std::nullopt;
    const std::optional<QByteArray> data = secrets->read(service, account);
    if (!data)
        return std::nullopt;
    // Stateless makes a character cut off at the end of the data an error, not a wait for more
    // bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(*data);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

void QSessionStore::store(const QString &cookie) const
{
    // An empty cookie leaves the stored one in place; only clear() removes it.
    if (cookie.isEmpty() || !secrets)
        return;
    secrets->write(service, account, cookie.toUtf8());
}

void QSessionStore::clear() const
{
    if (secrets)
        secrets->remove(service, account);
}
