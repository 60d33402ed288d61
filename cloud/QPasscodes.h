#pragma once
// The pass code of each share the user took films from, kept in the secret store
// under key(share code), so a film can be saved from its share later without
// asking again. In test mode nothing is read or written. Calls block on D-Bus.
#include "cloud/QLink.h"
#include "cloud/QSecretStore.h"

#include <QString>

#include <memory>
#include <optional>

namespace QPasscodes {
inline const QString service = QStringLiteral("local.tarvplayer.desktop.quark.shares");

// An empty pass code changes nothing (a stored one stays).
void remember(const QLink &link);
std::optional<QString> read(const QString &code);
// Deletes every stored pass code.
void clear();

// The same over a given store, whatever the mode (the real-store test uses it).
void remember(const QLink &link, QSecretStore &store);
std::optional<QString> read(const QString &code, QSecretStore &store);
void clear(QSecretStore &store);
} // namespace QPasscodes
