// The login page: its first load on loopback, the memory of the program's
// processes while it shows and after logout, a harvest from the cookie mirror,
// and what the web engine adds to the program's start (nothing of it is loaded
// before the page is first shown). Runs in test mode against the HTTPS login fake.
#include "BenchUtil.h"

#include "app/LoginWeb.h"
#include "app/QLogin.h"
#include "cloud/QBrowser.h"
#include "fakes/FakeLogin.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

namespace {

// This process and every process below it (the engine's helpers).
std::set<int> processTree()
{
    std::map<int, int> parent;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const int close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1)
            parent[pid] = fields[1].toInt();
    }
    std::set<int> tree{int(::getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, ppid] : parent)
            if (tree.count(ppid) && !tree.count(pid))
                grew = tree.insert(pid).second;
    }
    return tree;
}

double treeRssMiB()
{
    double kib = 0;
    for (int pid : processTree()) {
        QFile f(QStringLiteral("/proc/%1/status").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                kib += line.mid(6).trimmed().split(' ').first().toDouble();
    }
    return kib / 1024.0;
}

// Proportional set size over the same processes: shared pages (the zygotes share
// most of theirs) counted once in all.
double treePssMiB()
{
    double kib = 0;
    for (int pid : processTree()) {
        QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("Pss:"))
                kib += line.mid(4).trimmed().split(' ').first().toDouble();
    }
    return kib / 1024.0;
}

bool engineMapped()
{
    QFile f(QStringLiteral("/proc/self/maps"));
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("libQt6WebEngineCore");
}

QCoro::Task<> harvestInto(QString *out, bool *done)
{
    auto pending = QBrowser::session();
    *out = co_await pending;
    *done = true;
}

QCoro::Task<> logout(bool *done)
{
    auto pending = QBrowser::store()->clear();
    co_await pending;
    *done = true;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir root;
    qputenv("TARV_TEST_ROOT", (root.path() + "/data").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root.path() + "/share").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root.path() + "/cache").toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The benchmark may run as root (CI), where Chromium needs its sandbox off;
    // the program itself never does this.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QDir().mkpath(root.path() + "/data");

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    FakeLogin fake;
    LoginWeb::setPinForTesting(fake.fingerprint());

    // What the program's start pays for the login page: putting the store in place.
    const double t0 = benchSeconds();
    LoginWeb::install();
    const double startup = (benchSeconds() - t0) * 1000;
    const bool loadedEarly = engineMapped();
    std::printf("web engine loaded before the page shows: %s\n", loadedEarly ? "yes" : "no");
    benchFigure("login_startup_cost_ms", loadedEarly ? -1 : startup, "ms");

    const double before = treeRssMiB();
    std::printf("resident before the page: %.1f MiB (proportional %.1f MiB)\n", before, treePssMiB());

    auto *login = new QLogin;
    bool ok = false, ended = false;
    QObject::connect(login, &QLogin::loadEnded, [&](bool success) {
        if (!ended) {
            ended = true;
            ok = success;
        }
    });
    login->resize(1000, 640);
    const double t1 = benchSeconds();
    login->show();
    if (!waitUntil([&] { return ended; }, 60000) || !ok) {
        std::fprintf(stderr, "the start page did not load\n");
        return 1;
    }
    benchFigure("login_first_load_ms", (benchSeconds() - t1) * 1000, "ms");

    // Let the page settle (its frames and cookies) before the memory is read.
    QString header;
    waitUntil([&] {
        bool done = false;
        harvestInto(&header, &done);
        waitUntil([&] { return done; }, 1000);
        return header.split(QStringLiteral("; ")).size() >= 3;
    }, 20000);
    waitUntil([] { return false; }, 1000);
    benchFigure("login_rss_mib", treeRssMiB(), "MiB");
    std::printf("proportional while the page shows: %.1f MiB\n", treePssMiB());

    constexpr int kHarvests = 2000;
    const double t2 = benchSeconds();
    for (int i = 0; i < kHarvests; ++i) {
        bool done = false;
        harvestInto(&header, &done);
        if (!done)
            waitUntil([&] { return done; }, 1000);
    }
    benchFigure("login_harvest_ms", (benchSeconds() - t2) * 1000 / kHarvests, "ms");

    // Logout happens outside the login tab: the page is gone first.
    delete login;
    bool cleared = false;
    logout(&cleared);
    waitUntil([&] { return cleared; }, 30000);
    // The engine's helper processes for pages end shortly after the profile.
    const size_t withPage = processTree().size();
    waitUntil([&] { return processTree().size() < withPage; }, 5000);
    waitUntil([] { return false; }, 1000);
    const double after = treeRssMiB();
    for (int pid : processTree()) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (status.open(QIODevice::ReadOnly) && cmd.open(QIODevice::ReadOnly)) {
            QByteArray rss;
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    rss = line.mid(6).trimmed();
            const QByteArray args = cmd.readAll().replace('\0', ' ');
            std::printf("  process %d %s: %s\n", pid, rss.constData(),
                        args.left(args.indexOf("--type=") >= 0 ? args.indexOf(' ', args.indexOf("--type=")) : 60).constData());
        }
    }
    benchFigure("login_rss_after_logout_mib", after, "MiB");
    std::printf("proportional after logout: %.1f MiB\n", treePssMiB());
    std::printf("after logout minus before the page: %.1f MiB (target at most 50)\n", after - before);
    LoginWeb::shutdown();
    return 0;
}
