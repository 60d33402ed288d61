/*
 * Keeps passwords as items of the desktop's secret store, through libsecret's blocking calls. The
 * public methods hold one mutex for their whole run and find their items through search(), which
 * opens the connection on first use and matches by service and, when given, account. The lists
 * that come back belong to the caller, who frees the list and its items together. Each item is
 * tested for its lock before it is read, changed or deleted, and libsecret's errors are dropped by
 * passing null for them.
 */
#include "cloud/QSecretStore.h"

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <mutex>

namespace {

// Searches and new items share this schema, so what write() creates is found again by search().
// The entry with the null name ends the attribute list. Being static, the struct outlives each
// call that is given its address.
const SecretSchema *schema()
{
    static const SecretSchema s = {
        "local.tarvplayer.desktop.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Owns the lookup table for one call. Keys and values are g_strdup copies because the table frees
// both with g_free. Without an account that key is left out, and the search then matches all
// accounts of the service.
struct Attributes {
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    Attributes(const QString &service, const QString *account)
    {
        g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
        if (account)
            g_hash_table_insert(table, g_strdup("account"), g_strdup(account->toUtf8().constData()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

class LibSecretStore final : public QSecretStore {
public:
    std::optional<QByteArray> read(const QString &service, const QString &account) override
    {
        std::lock_guard lock(mutex_);
        std::optional<QByteArray> result;
        // The secrets are loaded with the search; secret_item_get_secret gives null for an item
        // whose secret was not loaded.
        GList *items = search(service, &account, true);
        for (GList *i = items; i && !result; i = i->next) {
            auto *item = SECRET_ITEM(i->data);
            if (secret_item_get_locked(item))
                continue;
            if (SecretValue *value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar *bytes = secret_value_get(value, &length);
                // The bytes belong to `value`, so they are copied before the unref. The explicit
                // length keeps zero bytes inside the data.
                result = QByteArray(bytes, qsizetype(length));
                secret_value_unref(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        return result;
    }

    void write(const QString &service, const QString &account, const QByteArray &data) override
    {
        std::lock_guard lock(mutex_);
        SecretService *svc = connection();
        // A null list from search() can mean no match or no connection. This test rules out the
        // second, so an empty list below means that the item has to be created.
        if (!svc)
            return;
        SecretValue *value = secret_value_new(data.constData(), data.size(), "text/plain");
        GList *items = search(service, &account, false);
        // If several items match, each unlocked one gets the new data, so they agree afterwards.
        // If all are locked nothing is written, and no second item is added beside them.
        if (items) {
            // Update in place; a locked item is left as it is (no prompt).
            for (GList *i = items; i; i = i->next) {
                auto *item = SECRET_ITEM(i->data);
                if (!secret_item_get_locked(item))
                    secret_item_set_secret_sync(item, value, nullptr, nullptr);
            }
        } else if (SecretCollection *collection = secret_collection_for_alias_sync(
                       svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr)) {
            if (!secret_collection_get_locked(collection)) {
                Attributes attrs(service, &account);
                const QByteArray label = (service + u' ' + account).toUtf8();
                // REPLACE overwrites an item with the same attributes, should another program have
                // added one since the search. The returned item is a reference of ours and is
                // released at once.
                if (SecretItem *made = secret_item_create_sync(collection, schema(), attrs.table, label.constData(), value,
                                                               SECRET_ITEM_CREATE_REPLACE, nullptr, nullptr))
                    g_object_unref(made);
            }
            g_object_unref(collection);
        }
        g_list_free_full(items, g_object_unref);
        secret_value_unref(value);
    }

    void remove(const QString &service, const QString &account) override
    {
        std::lock_guard lock(mutex_);
        removeMatching(service, &account);
    }

    void removeAll(const QString &service) override
    {
        std::lock_guard lock(mutex_);
        removeMatching(service, nullptr);
    }

private:
    // One connection for the process, opened on first use; none when no Secret
    // Service answers (then every call does nothing).
    SecretService *connection()
    {
        if (!tried_) {
            // Set before the attempt, so a failed connection is remembered too: later calls get
            // null at once instead of asking D-Bus again. The caller holds mutex_.
            tried_ = true;
            service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
        }
        return service_;
    }

    GList *search(const QString &service, const QString *account, bool loadSecrets)
    {
        SecretService *svc = connection();
        if (!svc)
            return nullptr;
        Attributes attrs(service, account);
        // Never SECRET_SEARCH_UNLOCK: that would prompt.
        const int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        // SECRET_SEARCH_ALL returns all matches; without it libsecret stops at the first, and
        // removeAll() would leave items behind.
        return secret_service_search_sync(svc, schema(), attrs.table, SecretSearchFlags(flags), nullptr, nullptr);
    }

    // A null account widens the deletion to the whole service; remove() and removeAll() differ
    // only in that.
    void removeMatching(const QString &service, const QString *account)
    {
        GList *items = search(service, account, false);
        for (GList *i = items; i; i = i->next) {
            auto *item = SECRET_ITEM(i->data);
            if (!secret_item_get_locked(item))
                secret_item_delete_sync(item, nullptr, nullptr);
        }
        g_list_free_full(items, g_object_unref);
    }

    // Guards the two fields below and keeps a search and the change that follows it together
    // against other threads.
    std::mutex mutex_;
    bool tried_ = false;
    SecretService *service_ = nullptr;
};

} // namespace

std::shared_ptr<QSecretStore> QSecretStore::system()
{
    static const std::shared_ptr<QSecretStore> store = std::make_shared<LibSecretStore>();
    return store;
}
