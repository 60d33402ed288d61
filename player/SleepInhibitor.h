#pragma once
// Keeps the display and the computer awake while a film plays: the session's
// screen-saver inhibitor (org.freedesktop.ScreenSaver) and logind's idle
// inhibitor (a file descriptor held open). Every call is asynchronous with a
// short timeout, so a missing or silent bus never stalls the screen; an answer
// that arrives after release() is released at once.
#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

class SleepInhibitor {
public:
    explicit SleepInhibitor(QString reason);
    ~SleepInhibitor(); // releases
    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

    void hold();
    void release();
    // hold() came last.
    bool wanted() const;
    // What the services granted and we still hold.
    bool screenHeld() const;
    bool loginHeld() const;

    // The buses used (tests put a fake logind on the session bus); none: the
    // session bus for the screen saver and the system bus for logind.
    static void setBuses(std::optional<QDBusConnection> screen, std::optional<QDBusConnection> login);
    static constexpr int timeoutMs = 2000;

private:
    struct State;
    std::shared_ptr<State> state_;
};
