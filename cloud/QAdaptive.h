#pragma once
// How many piece requests a download job keeps in flight. Automatic mode starts
// at 8, measures windows of at least 12 s and tries doubling, keeping a step only
// when it pays; every mode halves on throttling or repeated failures, and a
// minute of slow windows asks the job to renew its connection. All times are
// the engine's uptime seconds as the job passes them in.
#include <array>

struct QAdaptive {
    int mode = 0; // 0 automatic, else the fixed 8, 16 or 32
    int slotCount = 8; // requests allowed in flight, at least 1 ("slots" is a Qt keyword)
    double baseline = 0;
    double previous = 0;
    double elapsed = 0;
    double bytes = 0;
    double slow = 0;
    int previousSlots = 0;
    double nextTrial = 0;
    double nextRecovery = 0;
    double holdUntil = 0;

    static constexpr std::array<int, 4> options{0, 8, 16, 32};
    // The stored "quarkParallelism", 0 when absent. Any thread.
    static int preferred();

    explicit QAdaptive(int mode = 0);
    void configure(int mode, double now);
    void resetWindow();
    void backOff(double now, double delay);
    // One measuring step: b bytes over t seconds, k pieces still missing. True
    // asks the job to renew its connection.
    bool sample(double b, double t, double now, long long k);

    friend bool operator==(const QAdaptive &, const QAdaptive &) = default;

private:
    void clearWindow();
    void evaluate(double v, double now, long long k, bool &stop);
};
