#pragma once
// What the online tests share: the fake services routed from this process, an
// Online pointed at their hosts, and ways to wait for a task's value or error.
#include "fakes/FakeCatalogServer.h"
#include "library/Fakes.h"
#include "online/Online.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <optional>

inline OnlineHosts fakeHosts()
{
    return {FakeHosts::catalog(), FakeHosts::subtitles(), FakeHosts::domain(), FakeHosts::posters(),
            FakeHosts::suggestions()};
}

namespace detail {
template <typename T> QCoro::Task<> into(QCoro::Task<T> *task, std::optional<T> *out) { *out = co_await *task; }
} // namespace detail

// The task's value; rethrows what it threw.
template <typename T> T valueOf(QCoro::Task<T> &&task, int ms = 15000)
{
    std::optional<T> out;
    finish(detail::into(&task, &out), ms);
    return std::move(*out);
}

// The message of the OnlineError the task ends with ("" when it ends otherwise).
template <typename T> QString onlineFailure(QCoro::Task<T> &&task, int ms = 15000)
{
    std::optional<T> out;
    try {
        finish(detail::into(&task, &out), ms);
    } catch (const OnlineError &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<another error>");
    }
    return QStringLiteral("<no error>");
}
inline QString onlineFailure(QCoro::Task<> &&task, int ms = 15000)
{
    try {
        finish(task, ms);
    } catch (const OnlineError &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<another error>");
    }
    return QStringLiteral("<no error>");
}

// Whether the task ends in the given exception type.
template <typename E, typename Task> bool endsWith(Task &&task, int ms = 15000)
{
    try {
        if constexpr (std::is_same_v<std::decay_t<Task>, QCoro::Task<>>)
            finish(task, ms);
        else
            (void)valueOf(std::move(task), ms);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

inline QByteArray imageBytes(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

class OnlineTest : public testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<FakeCatalogServer>(scratchDir() + QStringLiteral("/tls"));
        server->route();
        QDir().mkpath(testRoot() + QStringLiteral("/Art"));
        QDir().mkpath(testRoot() + QStringLiteral("/Subs"));
    }
    std::unique_ptr<FakeCatalogServer> server;
    Online online{fakeHosts()};
};
