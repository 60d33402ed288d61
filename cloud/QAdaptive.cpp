/*
 * Turns measured throughput into a number of parallel requests. sample() gathers steps into a
 * window, compares its rate with a smoothed baseline and may start a doubling, which evaluate()
 * judges on a later window. configure() and backOff() drop the measurements; configure() keeps
 * holdUntil, so a new setting does not end a penalty early.
 */
#include "cloud/QAdaptive.h"

#include "library/AppData.h"
#include "platform/PrefStore.h"

#include <algorithm>
#include <climits>

namespace {

bool isFixed(int m) { return m == 8 || m == 16 || m == 32; }

} // namespace

int QAdaptive::preferred()
{
    const qint64 v = Preferences::store().integerValue(QStringLiteral("quarkParallelism"));
    return int(std::clamp<qint64>(v, INT_MIN, INT_MAX));
}

QAdaptive::QAdaptive(int m) : mode(isFixed(m) ? m : 0), slotCount(isFixed(m) ? m : 8) {}

void QAdaptive::clearWindow()
{
    previous = elapsed = bytes = slow = 0;
    previousSlots = 0;
}

void QAdaptive::configure(int m, double now)
{
    const int s = isFixed(m) ? m : 8;
    mode = isFixed(m) ? m : 0;
    // During a hold a new setting may lower the count but not raise it: at 4 slots, choosing 32
    // stays at 4 and sample() climbs later.
    slotCount = now < holdUntil ? std::min(slotCount, s) : s;
    baseline = 0;
    clearWindow();
    nextTrial = holdUntil;
}

void QAdaptive::resetWindow() { clearWindow(); }

void QAdaptive::backOff(double now, double delay)
{
    slotCount = std::max(1, slotCount / 2);
    baseline = 0;
    clearWindow();
    holdUntil = nextTrial = now + delay + 30;
}

void QAdaptive::evaluate(double v, double now, long long k, bool &stop)
{
    stop = false;
    // A flat result at 16 leads on to 32 with previous and previousSlots kept: if 8 slots gave
    // 100, 105 moves on to 32, which must then reach 110 or the count returns to 8.
    if (slotCount == 16 && v >= 0.85 * previous && v < 1.1 * previous && k >= 32) {
        slotCount = 32;
        stop = true;
        return;
    }
    if (v < 1.1 * previous) {
        slotCount = previousSlots;
        nextTrial = now + 120;
        baseline = previous;
    } else {
        baseline = v;
    }
    previousSlots = 0;
    previous = 0;
}

bool QAdaptive::sample(double b, double t, double now, long long k)
{
    // With fewer missing pieces than slots the rate says nothing about the count.
    if (t <= 0 || t >= 5 || k < slotCount) {
        clearWindow();
        return false;
    }
    elapsed += t;
    bytes += b;
    if (elapsed < 12)
        return false;
    const double v = bytes / elapsed;
    const double w = elapsed;
    elapsed = bytes = 0;

    // The slow rate is not averaged into baseline, so a long slump cannot become the new normal.
    // Five windows of 12 s reach the 60.
    if (baseline > 0 && v < 0.7 * baseline) {
        slow += w;
        if (slow >= 60 && now >= nextRecovery && now >= holdUntil) {
            nextTrial = now + 36;
            nextRecovery = now + 180;
            baseline = 0;
            clearWindow();
            return true;
        }
        if (previousSlots >= 1) {
            bool stop = false;
            evaluate(v, now, k, stop);
        }
        return false;
    }

    slow = 0;
    baseline = baseline == 0 ? v : 0.25 * v + 0.75 * baseline;
    if (previousSlots >= 1) {
        bool stop = false;
        evaluate(v, now, k, stop);
        if (stop)
            return false;
    }
    if (now >= nextTrial && now >= holdUntil && v > 0) {
        const int cap = mode != 0 ? mode : 32;
        if (slotCount >= cap)
            return false;
        const int target = std::min(2 * slotCount, cap);
        if (k < target)
            return false;
        // Below 8, and in the fixed modes, the climb is not put on trial.
        if (mode == 0 && slotCount >= 8) {
            previousSlots = slotCount;
            previous = v;
        }
        slotCount = target;
    }
    return false;
}
