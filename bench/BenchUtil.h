#pragma once
// Shared bits of the benchmark programs: a wall clock and the one-line figure format.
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
