/*
 * Lets tests call coroutine code from plain test bodies and replaces two of its outside stores
 * with memory. Both await overloads pass their task to finish with a time limit; the one for tasks
 * with a value first wraps it in a task that puts the result into a local. MemorySecrets keeps its
 * items and its call log under one mutex, so the code under test may use it from another thread.
 */
#pragma once
// An in-memory secret store with a call log, for the login stores and the drive
// client.
#include "cloud/QBrowser.h"
#include "cloud/QSecretStore.h"
#include "library/Fakes.h"

#include <qcoro/qcorotask.h>

#include <QStringList>

#include <map>
#include <mutex>
#include <utility>

class MemorySecrets final : public QSecretStore {
public:
    std::optional<QByteArray> read(const QString &service, const QString &account) override
    {
        std::lock_guard lock(mutex);
        // Logged before the lookup, so a miss shows up in the log as well.
        calls << "read";
        const auto it = items.find({service, account});
        if (it == items.end())
            return std::nullopt;
        return it->second;
    }
    void write(const QString &service, const QString &account, const QByteArray &data) override
    {
        std::lock_guard lock(mutex);
        calls << "write " + QString::fromUtf8(data);
        items[{service, account}] = data;
    }
    void remove(const QString &service, const QString &account) override
    {
        std::lock_guard lock(mutex);
        calls << "remove";
        items.erase({service, account});
    }
    void removeAll(const QString &service) override
    {
        std::lock_guard lock(mutex);
        calls << "removeAll";
        // erase returns the iterator after the removed item; advancing an erased iterator would be
        // undefined.
        for (auto it = items.begin(); it != items.end();)
            it = it->first.first == service ? items.erase(it) : std::next(it);
    }

    // Looks without logging, so a test's own check leaves the call log unchanged.
    std::optional<QByteArray> item(const QString &service, const QString &account)
    {
        std::lock_guard lock(mutex);
        const auto it = items.find({service, account});
        return it == items.end() ? std::nullopt : std::optional(it->second);
    }
    QStringList log()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::map<std::pair<QString, QString>, QByteArray> items;
    QStringList calls;
};

// Runs a task that gives a value to its end on the event loop; rethrows.
template <typename T> T await(QCoro::Task<T> task, int ms = 30000)
{
    std::optional<T> out;
    // The lambda captures nothing: task and out are reached through references, and both live in
    // this frame until finish returns.
    auto wrap = [](QCoro::Task<T> &t, std::optional<T> &o) -> QCoro::Task<> { o = co_await t; };
    finish(wrap(task, out), ms);
    return std::move(*out);
}

// The login page's cookie store, scripted.
class FakeWebStore final : public QWebStore {
public:
    QCoro::Task<QVector<QWebCookie>> cookies() override
    {
        ++reads;
        co_return jar;
    }
    QCoro::Task<> clear() override
    {
        jar.clear();
        co_return;
    }
    QVector<QWebCookie> jar;
    std::atomic<int> reads{0};
};

// A task without a value picks this overload; the template would need std::optional<void>, which
// cannot exist.
inline void await(QCoro::Task<> task, int ms = 30000) { finish(task, ms); }
