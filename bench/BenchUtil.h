#pragma once
// Shared bits of the benchmark programs: a wall clock and the one-line figure format.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Turns the event loop until `done`, at most `ms`; false when the time ran out.
inline bool benchUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Turns the event loop for `ms`: what was queued meanwhile runs.
inline void benchSettle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// What makes up the resident memory at its highest while it lives, sampled
// every 50 ms on a thread of its own: anonymous, file-backed and shared MiB,
// the part of the anonymous memory in huge pages, and the thread count.
class RssPeakProbe {
public:
    struct Sample {
        double rss = 0, anon = 0, file = 0, shmem = 0, huge = 0, threads = 0;
    };
    RssPeakProbe()
        : thread_([this] {
              while (!stop_.load()) {
                  const Sample s = now();
                  bool higher = false;
                  {
                      std::lock_guard guard(lock_);
                      higher = s.rss > mapped_ + 0.5;
                      if (s.rss > peak_.rss)
                          peak_ = s;
                  }
                  if (higher) {
                      std::string top = largestMappings(10);
                      std::lock_guard guard(lock_);
                      mappings_ = std::move(top);
                      mapped_ = s.rss;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~RssPeakProbe()
    {
        stop_.store(true);
        thread_.join();
    }
    Sample peak() const
    {
        std::lock_guard guard(lock_);
        return peak_;
    }
    std::string text() const
    {
        const Sample p = peak();
        char line[256];
        std::snprintf(line, sizeof line,
                      "resident at the peak %.1f MiB: anonymous %.1f (%.0f in huge pages), files %.1f, shared %.1f; %.0f threads\n",
                      p.rss, p.anon, p.huge, p.file, p.shmem, p.threads);
        std::lock_guard guard(lock_);
        return line + mappings_;
    }
    // The `count` largest mappings by resident size, one a line, and the sum by file.
    static std::string largestMappings(size_t count)
    {
        FILE *f = std::fopen("/proc/self/smaps", "r");
        if (!f)
            return {};
        std::vector<std::pair<double, std::string>> all;
        std::vector<std::pair<std::string, double>> byName;
        std::string name;
        double vmaMiB = 0;
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long lo, hi;
            char rest[4096] = "";
            double kib;
            if (std::sscanf(line, "%lx-%lx %4095[^\n]", &lo, &hi, rest) == 3) {
                name = rest;
                vmaMiB = double(hi - lo) / (1024.0 * 1024.0);
            } else if (std::sscanf(line, "Rss: %lf kB", &kib) == 1 && kib > 0) {
                all.emplace_back(kib, name);
                const size_t slash = name.find('/');
                std::string file = slash == std::string::npos ? std::string("(anonymous)") : name.substr(slash);
                if (slash == std::string::npos && name.find('[') == std::string::npos) {
                    file = vmaMiB == 8 ? "(anonymous: 8 MiB, thread stacks)"
                           : vmaMiB == 2 ? "(anonymous: 2 MiB mappings)"
                                         : "(anonymous: other)";
                }
                auto it = std::find_if(byName.begin(), byName.end(), [&](const auto &e) { return e.first == file; });
                if (it == byName.end())
                    byName.emplace_back(file, kib);
                else
                    it->second += kib;
            }
        }
        std::fclose(f);
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        std::sort(byName.begin(), byName.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
        std::string text;
        char out[4200];
        for (size_t i = 0; i < std::min(count, all.size()); ++i) {
            std::snprintf(out, sizeof out, "   %8.1f MiB  %s\n", all[i].first / 1024, all[i].second.c_str());
            text += out;
        }
        text += "   by file:\n";
        for (size_t i = 0; i < std::min(count, byName.size()); ++i) {
            std::snprintf(out, sizeof out, "   %8.1f MiB  %s\n", byName[i].second / 1024, byName[i].first.c_str());
            text += out;
        }
        return text;
    }
    static Sample now()
    {
        Sample s;
        if (FILE *f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            double v;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "VmRSS: %lf", &v) == 1)
                    s.rss = v / 1024;
                else if (std::sscanf(line, "RssAnon: %lf", &v) == 1)
                    s.anon = v / 1024;
                else if (std::sscanf(line, "RssFile: %lf", &v) == 1)
                    s.file = v / 1024;
                else if (std::sscanf(line, "RssShmem: %lf", &v) == 1)
                    s.shmem = v / 1024;
                else if (std::sscanf(line, "Threads: %lf", &v) == 1)
                    s.threads = v;
            }
            std::fclose(f);
        }
        if (FILE *f = std::fopen("/proc/self/smaps_rollup", "r")) {
            char line[256];
            double v;
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "AnonHugePages: %lf", &v) == 1)
                    s.huge = v / 1024;
            std::fclose(f);
        }
        return s;
    }

private:
    mutable std::mutex lock_;
    Sample peak_;
    std::string mappings_; // at the last sample that rose by half a MiB
    double mapped_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
