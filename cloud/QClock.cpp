/*
 * Keeps one shared time base that now() reads and the setters change under its lock. Scaled time
 * is the value at the last origin plus the real time since then multiplied by the speed; manual
 * mode bypasses this and returns a stored number. Nothing here switches manual mode off again.
 */
#include "cloud/QClock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace QClock {
namespace {

using Steady = std::chrono::steady_clock;

struct Base {
    std::mutex lock;
    double speed = 1;
    Steady::time_point origin = Steady::now();
    double originValue = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
    bool manual = false;
    double manualNow = 0;
};

Base &base()
{
    // Built on first use, so calls from other static initialisers work too.
    static Base b;
    return b;
}

} // namespace

double now()
{
    Base &b = base();
    std::lock_guard guard(b.lock);
    if (b.manual)
        return b.manualNow;
    const double elapsed = std::chrono::duration<double>(Steady::now() - b.origin).count();
    return b.originValue + elapsed * b.speed;
}

std::chrono::nanoseconds real(double seconds)
{
    // Written as a negation so that NaN also gives no wait.
    if (!(seconds > 0))
        return std::chrono::nanoseconds(0);
    if (manual())
        return std::chrono::hours(24);
    // At speed 60 a wait of 120 engine seconds takes 2 real ones.
    const double s = seconds / speed();
    // A wait of more than a day is as good as forever and must not overflow.
    return std::chrono::nanoseconds(int64_t(std::min(s, 86400.0) * 1e9));
}

void setSpeed(double engineSecondsPerSecond)
{
    // Must come before the lock: now() takes the same mutex, which is not recursive. Starting
    // again from this value keeps time from jumping when the speed changes.
    const double v = now();
    Base &b = base();
    std::lock_guard guard(b.lock);
    b.originValue = v;
    b.origin = Steady::now();
    // Zero or less falls back to 1, as real() divides by the speed.
    b.speed = engineSecondsPerSecond > 0 ? engineSecondsPerSecond : 1;
}

double speed()
{
    Base &b = base();
    std::lock_guard guard(b.lock);
    return b.speed;
}

void setManual(double at)
{
    Base &b = base();
    std::lock_guard guard(b.lock);
    b.manual = true;
    b.manualNow = at;
}

void advance(double seconds)
{
    Base &b = base();
    std::lock_guard guard(b.lock);
    b.manualNow += seconds;
}

bool manual()
{
    Base &b = base();
    std::lock_guard guard(b.lock);
    return b.manual;
}

} // namespace QClock
