#pragma once
// Where the drive login and the share pass codes are kept between runs: items of
// the desktop's secret store (Secret Service through libsecret), each named by a
// service and an account. Calls block on D-Bus, so they run on worker threads.
// Nothing ever prompts: an item or a collection that is locked is skipped, and
// every failure is silent (a read gives none, a write or a deletion does nothing).
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QSecretStore {
public:
    virtual ~QSecretStore() = default;
    virtual std::optional<QByteArray> read(const QString &service, const QString &account) = 0;
    // Replaces the data of the item, or adds one (to the default collection).
    virtual void write(const QString &service, const QString &account, const QByteArray &data) = 0;
    virtual void remove(const QString &service, const QString &account) = 0;
    // Deletes every item of the service.
    virtual void removeAll(const QString &service) = 0;

    // The desktop's Secret Service (libsecret). Made on first use.
    static std::shared_ptr<QSecretStore> system();
};
