#pragma once
// Shared bits of the benchmark programs: a wall clock and the one-line figure format.
#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

inline double benchSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "bench: NAME VALUE UNIT", one figure a line, so scripts can read them.
inline void benchFigure(const std::string &name, double value, const std::string &unit)
{
    std::printf("bench: %s %.6g %s\n", name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

// A size line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
inline double benchStatusMiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    char format[64];
    std::snprintf(format, sizeof format, "%s: %%lf kB", field);
    double kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, format, &kib) == 1)
            break;
    std::fclose(f);
    return kib / 1024.0;
}

// Peak resident set size of this process in MiB (VmHWM).
inline double benchPeakMiB() { return benchStatusMiB("VmHWM"); }

// The main thread's worst stall while it lives: a 5 ms timer whose late
// firings are the stall. BENCH_TRACE=1 prints each stall over 30 ms.
class StallProbe {
public:
    StallProbe()
    {
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0) {
                worst_ = std::max(worst_, (now - last_) / 1e6 - 5.0);
                if (qEnvironmentVariableIsSet("BENCH_TRACE") && (now - last_) / 1e6 > 30)
                    std::fprintf(stderr, "stall %.1f ms at %.3f s\n", (now - last_) / 1e6, now / 1e9);
            }
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    double worstMs() const { return std::max(0.0, worst_); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    double worst_ = 0;
};
