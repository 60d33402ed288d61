#pragma once
// The one throttling gate every download job of the process shares: a throttling
// answer closes it for a while and every job waits until it opens. It runs on the
// engine's steady clock; an HTTP date is turned into a span when it is read, so
// a change of the calendar clock cannot stretch or shorten a wait.
#include <QByteArray>

#include <chrono>
#include <mutex>
#include <optional>

class QCooldown {
public:
    // No single answer may close the gate for longer than this.
    static constexpr double limit = 600;

    static QCooldown &shared();

    // Seconds until the gate opens; 0 when open. Any thread.
    double remaining() const;
    // Closes the gate for at least `seconds` (at most `limit`) from now; never
    // shortens it.
    void wait(double seconds);

    // A Retry-After value in seconds, at most `limit`: a whole decimal number
    // (optional sign) that is 0 or more, or an HTTP date (the span until it, 0
    // when passed). Absent for no header or an unreadable one.
    static std::optional<double> parse(const std::optional<QByteArray> &value);
    static std::optional<double> parse(const std::optional<QByteArray> &value,
                                       std::chrono::system_clock::time_point now);

    // Opens the gate (tests).
    void resetForTesting();

private:
    mutable std::mutex lock_;
    double until_ = -1e300;
};
