#pragma once
// The download registry's figures: the cost of start() with 200 registered jobs,
// and what 200 registered, paused jobs keep of threads and descriptors after 200
// start/pause cycles against a loopback content server in this process.
//
// Call with the QCoreApplication made and in test mode (TARV_TEST_ROOT set, which
// the jobs' cache folders go under). The content server's own threads and its
// listening socket are part of both counts, before and after.
#include "BenchUtil.h"

#include "cloud/QJob.h"
#include "drive/QJobs.h"
#include "fakes/FakeCdn.h"
#include "platform/Http.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <vector>

namespace drive_bench {

inline int entries(const char *folder)
{
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

inline bool until(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::usleep(500);
    }
    return true;
}

} // namespace drive_bench

inline void benchDriveJobs()
{
    using namespace drive_bench;
    constexpr int kJobs = 200;
    constexpr int64_t kSize = 16 * QJob::chunk; // sparse until written

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarv-bench-jobs-XXXXXX"));
    const TestCert cert = makeTestCert({QStringLiteral("cdn.quark.cn")}, dir.path());
    FakeCdn cdn(cert, kSize, 32);
    if (!cdn.start()) {
        std::fprintf(stderr, "content server did not start\n");
        return;
    }
    cdn.setRates(4.0 * QJob::chunk, 0); // each job is still downloading when the next starts
    const Http::TestRoute previous = Http::testRoute();
    Http::setTestRoute({cert.caFile, {cdn.connectTo(QStringLiteral("cdn.quark.cn"))}});
    const auto request = std::make_shared<const DownloadRequest>(
        DownloadRequest{"https://cdn.quark.cn/bench?t=1", {"Accept-Encoding: identity"}});

    {
        QJobs jobs;
        jobs.setMaker([request](const QMedia &m) {
            return std::make_shared<QJob>(m, [request](const QMedia &) { return *request; });
        });
        std::vector<QMedia> films;
        for (int i = 0; i < kJobs; ++i)
            films.push_back(QMedia{QStringLiteral("bench") + QString::number(i), kSize,
                                   QStringLiteral("影片 %1.mkv").arg(i), std::nullopt, QStringLiteral("0"),
                                   std::nullopt, std::nullopt});

        // One warm cycle first: libcurl, TLS and the resolver keep a few things
        // for the life of the process, which are not any job's.
        {
            const QMedia warm{QStringLiteral("warm"), kSize, QStringLiteral("warm.mkv"), std::nullopt,
                              QStringLiteral("0"), std::nullopt, std::nullopt};
            const auto j = jobs.start(warm, false, request);
            until([&] { return j->progress().bytes > 0; }, 20000);
            jobs.pause(warm.file().path());
            until([&] { return j->progress().paused; }, 20000);
        }
        until([&] { return cdn.inFlight() == 0; }, 20000);
        const int threadsBefore = entries("/proc/self/task");
        const int fdsBefore = entries("/proc/self/fd");

        for (const QMedia &m : films)
            jobs.job(m);
        std::vector<double> starts;
        for (const QMedia &m : films) {
            const double t0 = benchSeconds();
            const std::shared_ptr<QJob> j = jobs.start(m, false, request);
            starts.push_back(benchSeconds() - t0);
            // Running with requests on the wire before the next start pauses it.
            until([&] { return j->progress().workers > 0; }, 20000);
        }
        jobs.pauseAll();
        for (const QMedia &m : films) {
            const std::shared_ptr<QJob> j = jobs.find(m.file().path());
            until([&] { return j->progress().paused; }, 20000);
        }
        // Closed connections reach the server's threads a moment later.
        until([&] { return cdn.inFlight() == 0 && entries("/proc/self/task") <= threadsBefore; }, 10000);
        until([&] { return entries("/proc/self/fd") <= fdsBefore + 2 * kJobs; }, 10000);
        const int threadsAfter = entries("/proc/self/task");
        const int fdsAfter = entries("/proc/self/fd");

        std::sort(starts.begin(), starts.end());
        double sum = 0;
        for (double s : starts)
            sum += s;
        benchFigure("drive_start_200_ms", 1000 * sum / double(starts.size()), "ms");
        benchFigure("drive_start_200_max_ms", 1000 * starts.back(), "ms");
        benchFigure("drive_idle_threads", threadsAfter, "threads");
        benchFigure("drive_idle_threads_before", threadsBefore, "threads");
        benchFigure("drive_idle_fds", fdsAfter, "fds");
        benchFigure("drive_idle_fds_before", fdsBefore, "fds");
        // The engine keeps a paused job's two cache files open, so a restart goes
        // on without checking them again: 2 per job is the floor.
        benchFigure("drive_idle_fds_per_job", double(fdsAfter - fdsBefore) / kJobs, "fds");
        jobs.shutdown();
    }
    Http::setTestRoute(previous);
}
