/*
 * Converts share pass codes between QString and the UTF-8 bytes a QSecretStore holds; the
 * overloads without a store forward to the system one unless testMode() is on.
 */
#include "cloud/QPasscodes.h"

#include "library/AppData.h"

#include <QStringDecoder>

namespace QPasscodes {

void remember(const QLink &link, QSecretStore &store)
{
    if (link.password.isEmpty())
        return;
    store.write(service, key(link.code), link.password.toUtf8());
}

std::optional<QString> read(const QString &code, QSecretStore &store)
{
    const std::optional<QByteArray> data = store.read(service, key(code));
    if (!data)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(*data);
    // Stored bytes that are not valid UTF-8 count as no pass code, so the caller gets nullopt
    // instead of text with replacement characters.
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

void clear(QSecretStore &store) { store.removeAll(service); }

void remember(const QLink &link)
{
    if (!testMode())
        remember(link, *QSecretStore::system());
}

std::optional<QString> read(const QString &code)
{
    if (testMode())
        return std::nullopt;
    return read(code, *QSecretStore::system());
}

void clear()
{
    if (!testMode())
        clear(*QSecretStore::system());
}

} // namespace QPasscodes
