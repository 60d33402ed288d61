/*
 * Asks two D-Bus services, independently of each other, not to blank or idle the machine, and
 * gives back what they granted. hold() sends the requests and returns; the answers arrive later in
 * watcher callbacks, which store a cookie or a descriptor in State. The callbacks share ownership
 * of State, so an answer that comes after the SleepInhibitor is destroyed still finds wanted false
 * and is given back.
 */
#include "player/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>

namespace {

// One override for the process, shared by all inhibitors; while it is empty the standard bus is
// used.
std::optional<QDBusConnection> &screenBusOverride()
{
    static std::optional<QDBusConnection> bus;
    return bus;
}

std::optional<QDBusConnection> &loginBusOverride()
{
    static std::optional<QDBusConnection> bus;
    return bus;
}

// value_or() evaluates its argument in any case, so the session bus is opened even when an
// override is set.
QDBusConnection screenBus() { return screenBusOverride().value_or(QDBusConnection::sessionBus()); }
QDBusConnection loginBus() { return loginBusOverride().value_or(QDBusConnection::systemBus()); }

const QString screenService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString loginInterface = QStringLiteral("org.freedesktop.login1.Manager");

QString applicationName()
{
    QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Tarv") : name;
}

// Takes the bus as an argument because a cookie means something only to the service that issued
// it, which may not be on the bus screenBus() returns now.
void unInhibit(QDBusConnection bus, uint cookie)
{
    QDBusMessage call = QDBusMessage::createMethodCall(screenService, screenPath, screenService,
                                                       QStringLiteral("UnInhibit"));
    call << cookie;
    call.setAutoStartService(false);
    bus.asyncCall(call, SleepInhibitor::timeoutMs); // nothing to do with the answer
}

} // namespace

struct SleepInhibitor::State {
    QString reason;
    bool wanted = false;
    // True between request and answer. Without it a second hold() in that time would send another
    // request, and the later cookie would overwrite the first, which could then never be returned.
    bool screenPending = false;
    std::optional<uint> cookie;
    // Only a placeholder until a cookie is granted; read only while cookie has a value.
    QDBusConnection cookieBus{QString()};
    bool loginPending = false;
    std::optional<QDBusUnixFileDescriptor> fd; // closed when dropped
};

SleepInhibitor::SleepInhibitor(QString reason) : state_(std::make_shared<State>())
{
    state_->reason = std::move(reason);
}

SleepInhibitor::~SleepInhibitor() { release(); }

// Applies to later hold() calls; a cookie already held still goes back over cookieBus.
void SleepInhibitor::setBuses(std::optional<QDBusConnection> screen, std::optional<QDBusConnection> login)
{
    screenBusOverride() = std::move(screen);
    loginBusOverride() = std::move(login);
}

bool SleepInhibitor::wanted() const { return state_->wanted; }
bool SleepInhibitor::screenHeld() const { return state_->cookie.has_value(); }
bool SleepInhibitor::loginHeld() const { return state_->fd.has_value(); }

void SleepInhibitor::hold()
{
    // Set even when a request is under way: after hold(), release(), hold() before the answer, one
    // Inhibit call has been sent and its answer is kept.
    state_->wanted = true;
    const std::shared_ptr<State> state = state_;

    if (!state->cookie && !state->screenPending) {
        QDBusConnection bus = screenBus();
        // With no connection nothing is marked pending, so a later hold() tries again.
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(screenService, screenPath, screenService,
                                                               QStringLiteral("Inhibit"));
            call << applicationName() << state->reason;
            call.setAutoStartService(false);
            state->screenPending = true;
            auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [state, bus, watcher] {
                // The watcher has no parent, so its handler must dispose of it, and deferred,
                // because its own signal is still being emitted.
                watcher->deleteLater();
                state->screenPending = false;
                const QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError())
                    return; // no screen saver to ask: nothing held, nothing retried
                if (state->wanted) {
                    state->cookie = reply.value();
                    state->cookieBus = bus;
                } else {
                    unInhibit(bus, reply.value()); // paused before the answer came
                }
            });
        }
    }

    if (!state->fd && !state->loginPending) {
        QDBusConnection bus = loginBus();
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(loginService, loginPath, loginInterface,
                                                               QStringLiteral("Inhibit"));
            // In logind's order: what is inhibited, who asks, why, and the mode.
            call << QStringLiteral("idle") << applicationName() << state->reason << QStringLiteral("block");
            call.setAutoStartService(false);
            state->loginPending = true;
            auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [state, watcher] {
                watcher->deleteLater();
                state->loginPending = false;
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
                // An error, a timeout included, leaves fd empty and loginPending false, so the
                // next hold() asks again.
                if (reply.isError() || !reply.value().isValid())
                    return;
                if (state->wanted)
                    state->fd = reply.value();
                // Otherwise the descriptor closes with the reply: released.
            });
        }
    }
}

void SleepInhibitor::release()
{
    // Cleared first, so that an answer still on its way is given back by its callback.
    state_->wanted = false;
    // The exchange empties cookie as it is read, so a repeated release(), such as the
    // destructor's, sends no second UnInhibit.
    if (state_->cookie)
        unInhibit(state_->cookieBus, *std::exchange(state_->cookie, std::nullopt));
    // logind needs no call: closing the descriptor ends the inhibition.
    state_->fd.reset();
}
