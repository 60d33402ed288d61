#pragma once
// The drive client's confirmed login cookie, kept in the secret store between runs.
#include "cloud/QSecretStore.h"

#include <QString>

#include <memory>
#include <optional>

struct QSessionStore {
    QString service;
    std::shared_ptr<QSecretStore> secrets; // the system's store unless a test gives its own

    // None in test mode (TARV_TEST_ROOT present, whatever its value); otherwise the
    // store of service "local.tarvplayer.desktop.quark.session".
    static std::optional<QSessionStore> live();

    std::optional<QString> load() const; // data that is not UTF-8 gives none
    void store(const QString &cookie) const; // nothing for an empty text
    void clear() const;
};
