// The drive controller's main-thread costs, with a catalog of 5,000 films:
//   rows:   a listing of 10,000 (and 100,000) entries from the client's answer to
//           stored rows, plus what the file rows ask of every row (its film and
//           whether the library holds it); target 60 ms (400 ms for 100,000);
//   logout: logout() to its notice, with 200 registered jobs; target 1,000 ms;
// the download registry's figures (DriveJobsBench.h); and the peak memory of an
// own-drive listing from the loopback fake drive, each in a process of its own so
// nothing else counts (drive_listing_peak_mib, the higher of the two, target
// 300 MiB): 20 pages of 150,000 tiny entries whatever page size is asked, and
// 100,000 entries with names of 4 KB in pages as asked. A third figure, for
// information, is the largest listing that is kept: 100,000 entries with names of
// 1,024 characters.
#include "BenchUtil.h"
#include "DriveJobsBench.h"

#include "cloud/QBrowser.h"
#include "fakes/FakeQuark.h"
#include "drive/QDrive.h"
#include "drive/QJobs.h"
#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Library.h"
#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <vector>

namespace {

// Takes its own copy to sort, so the caller's samples keep their order. With the five runs used
// here it returns index 2, the third smallest. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Tests the condition before the deadline and before pumping events, so a condition that already
// holds returns true at once. The wait has to run the event loop because the controller's work
// finishes on this same thread.
bool until(const std::function<bool()> &done, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Derives everything from i, so two listings agree on the entries they share. Entry 20 is a folder
// whose fid is 14 in hex, zero-padded to 32 digits; entry 101 is "Show 4 S01E1.mkv". Show names
// can repeat (2 and 4852), but fids do not.
QItem entry(int i)
{
    QItem e;
    e.fid = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
    if (i % 20 == 0) {
        e.file_name = QStringLiteral("第%1季").arg(i / 20);
        e.dir = true;
    } else {
        e.file_name = i % 3 ? QStringLiteral("Show %1 S01E%2.mkv").arg(i % 97).arg(i % 50)
                            : QStringLiteral("第%1集 影片.mp4").arg(i);
        e.size = 700000000 + i;
    }
    return e;
}

// The multiplier 7919 is prime and shares no factor with 10,000 or 100,000, so each index below n
// appears exactly once: for 10,000 the order starts 0, 7919, 5838. An n divisible by 7919 would
// repeat entries.
QVector<QItem> listing(int n)
{
    QVector<QItem> out;
    out.reserve(n);
    // The drive answers in its own order; shuffle it so sorting has work.
    for (int i = 0; i < n; ++i)
        out.append(entry(int((int64_t(i) * 7919) % n)));
    return out;
}

// The rows are copied out through the pointer, so the vector must outlive the task.
QCoro::Task<QVector<QItem>> answer(const QVector<QItem> *rows) { co_return *rows; }
QCoro::Task<> nothing() { co_return; }

class InstantStore final : public QWebStore {
public:
    QCoro::Task<QVector<QWebCookie>> cookies() override { co_return QVector<QWebCookie>{}; }
    QCoro::Task<> clear() override { co_return; }
};

// 5,000 films: 2,500 local files and 2,500 own-drive films of the listing's videos.
CollectionData catalog(const QVector<QItem> &rows)
{
    CollectionData db;
    int cloud = 0;
    for (const QItem &e : rows) {
        if (cloud == 2500)
            break;
        // Videos whose fid ends in hex digit 1 stay out of the library, so the membership test
        // meets misses as well as hits.
        if (e.dir || e.fid.endsWith(u'1'))
            continue;
        Film f;
        // Built from the same entry data as the listing's rows, so that the lookup in rowsOnce can
        // find these films.
        f.url = QDrive::streamUrl(QStringLiteral("own"), e);
        f.source = QDrive::folderUrl(QStringLiteral("own"), QStringLiteral("0"));
        QMedia m;
        m.fid = e.fid;
        m.size = e.size;
        m.name = e.file_name;
        m.parent = QStringLiteral("0");
        f.cloud = m;
        db.titles.append(f);
        ++cloud;
    }
    for (int i = 0; i < 2500; ++i)
        db.titles.append(Film{Url::fromPath(QStringLiteral("/srv/影片/Film %1.mkv").arg(i))});
    return db;
}

// From the client's answer to stored rows, then each row's film and membership.
double rowsOnce(QDrive &drive, Library &lib, int n)
{
    const double t0 = benchSeconds();
    drive.browse({});
    until([&] { return drive.rows().size() == n; });
    // Summing the results makes the lookups count for something, and a total of zero reveals that
    // listing and catalog do not match.
    int members = 0;
    for (const QItem &e : drive.rows())
        members += lib.index(drive.film(e).url).has_value();
    const double t = benchSeconds() - t0;
    if (members == 0)
        std::fprintf(stderr, "no row was found in the library\n");
    return t;
}

void benchRows(int n, const char *name, const char *coldName)
{
    const QVector<QItem> rows = listing(n);
    QString error;
    // The catalog always comes from the 10,000-entry listing; the larger listing contains those
    // same entries. The file must be in place before the Library is constructed.
    writeAtomically(appData().path() + QStringLiteral("/Library.json"), encodeCollection(catalog(listing(10000))),
                    &error);
    LibraryServices services;
    services.tickTimer = false;
    Library lib(services);
    QDriveSeams seams;
    // Captures by reference: rows and lib are declared before drive and so are destroyed after it.
    seams.list = [&rows](QString, QStop) { return answer(&rows); };
    seams.library = [&lib]() -> Library & { return lib; };
    QDrive drive(seams);
    drive.setModeForTesting(QMode::drive);
    const double cold = rowsOnce(drive, lib, n); // the catalog index is built here
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back(rowsOnce(drive, lib, n));
    benchFigure(name, 1000 * median(runs), "ms");
    benchFigure(coldName, 1000 * cold, "ms");
    drive.shutdown();
}

void benchLogout()
{
    LibraryServices services;
    services.tickTimer = false;
    Library lib(services);
    auto store = std::make_shared<InstantStore>();
    QDriveSeams seams;
    seams.authorize = [](QString) { return nothing(); };
    seams.webStore = [store]() -> std::shared_ptr<QWebStore> { return store; };
    seams.remember = [](const QLink &) {};
    seams.readPasscode = [](const QString &) { return std::optional<QString>(); };
    seams.clearPasscodes = [] {};
    seams.library = [&lib]() -> Library & { return lib; };
    QDrive drive(seams);
    // Distinct fids keep the 200 jobs apart. They are registered before timing starts.
    for (int i = 0; i < 200; ++i) {
        QMedia m;
        m.fid = QStringLiteral("job%1").arg(i);
        m.size = 1 << 24;
        m.name = QStringLiteral("影片 %1.mkv").arg(i);
        drive.job(m);
    }
    const QString said = QStringLiteral("已退出。已下载的影片仍保存在本机。");
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        // Without this reset, the notice left by the previous round would end the next wait
        // immediately.
        drive.setNoticeForTesting(QString());
        const double t0 = benchSeconds();
        drive.logout();
        until([&] { return drive.notice() == said; });
        runs.push_back(benchSeconds() - t0);
    }
    benchFigure("drive_logout_ms", 1000 * median(runs), "ms");
    drive.shutdown();
}

// The child: lists folder `fid` of the fake drive that the parent serves, then
// reports the rows, the message and its own peak resident size.
int listingChild(const char *fid)
{
    QService service(std::nullopt);
    QCoro::Task<> installing = service.authorize(QStringLiteral("__puus=bench")); // completes at once
    qsizetype rows = 0;
    QString said;
    try {
        rows = service.listNow(QString::fromUtf8(fid)).size();
    } catch (const OnlineError &e) {
        said = e.message();
    }
    std::printf("rows %lld\npeak %.1f\nsaid %s\n", (long long)rows, benchPeakMiB(), said.toUtf8().constData());
    std::fflush(stdout);
    return 0;
}

// One listing in a child process; its peak in MiB, or -1 when it did not run.
double listingPeak(FakeQuark &quark, const char *fid, const char *name)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARV_TEST_CA"), quark.cert().caFile);
    env.insert(QStringLiteral("TARV_TEST_CONNECT_TO"), quark.server().connectTo(QString::fromLatin1(FakeQuark::api)));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double t0 = benchSeconds();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("list"), QString::fromLatin1(fid)});
    // The fake answers on its own threads; this one only waits.
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        std::fprintf(stderr, "the listing of %s did not finish\n", fid);
        child.kill();
        child.waitForFinished(5000);
        return -1;
    }
    const double seconds = benchSeconds() - t0;
    qlonglong rows = -1;
    double peak = -1;
    QString said;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("rows "))
            rows = line.mid(5).toLongLong();
        else if (line.startsWith("peak "))
            peak = line.mid(5).toDouble();
        else if (line.startsWith("said "))
            said = QString::fromUtf8(line.mid(5));
    }
    std::printf("listing %s: %lld rows, %s, %.1f s\n", name, rows,
                said.isEmpty() ? "no message" : qPrintable(QStringLiteral("\"%1\"").arg(said)), seconds);
    return peak;
}

void benchListingPeak()
{
    FakeQuark quark;
    quark.generateOwn("tiny", 20 * 150000, 1);
    quark.generateOwn("long", 100000, 4096);
    quark.generateOwn("longest", 100000, int(QItem::nameLimit));
    quark.setServedPage(150000, 0);
    const double tiny = listingPeak(quark, "tiny", "20 pages of 150,000 tiny entries");
    quark.setServedPage(0, 0);
    const double names = listingPeak(quark, "long", "100,000 entries with 4 KB names");
    const double longest = listingPeak(quark, "longest", "100,000 entries with 1,024-character names");
    if (tiny < 0 || names < 0)
        return;
    benchFigure("drive_listing_tiny_peak_mib", tiny, "MiB");
    benchFigure("drive_listing_long_names_peak_mib", names, "MiB");
    benchFigure("drive_listing_peak_mib", std::max(tiny, names), "MiB");
    if (longest >= 0)
        benchFigure("drive_listing_longest_kept_peak_mib", longest, "MiB");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "list") == 0) {
        // The parent's data folder and test route, from the environment.
        QCoreApplication app(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        return listingChild(argv[2]);
    }
    QTemporaryDir data;
    qputenv("TARV_TEST_ROOT", QFile::encodeName(data.path()));
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    benchRows(10000, "drive_rows_10k_ms", "drive_rows_10k_cold_ms");
    benchRows(100000, "drive_rows_100k_ms", "drive_rows_100k_cold_ms");
    benchLogout();
    benchDriveJobs();
    benchListingPeak();
    return 0;
}
