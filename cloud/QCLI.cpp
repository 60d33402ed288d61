/*
 * Runs a helper process to list a folder and turns its JSON into items. list() checks the cookie
 * and the program first, then feeds the cookie in, collects the output until the process exits,
 * and parses it only after a clean exit. One deadline covers both writing and reading, and stop()
 * ends the process when either goes wrong.
 */
#include "cloud/QCLI.h"

#include "library/AppData.h"
#include "library/Catalog.h"
#include "platform/Json.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

namespace QCLI {
namespace {

const QString unreadable = QStringLiteral("无法读取网盘，请检查网络或重新登录夸克。");

// Returns only once the process has ended: it gets 2 s to exit by itself, then is killed and
// waited for without limit.
void stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    // A component that ignores the request to end is killed: the listing must end.
    if (!p.waitForFinished(2000)) {
        p.kill();
        p.waitForFinished(-1);
    }
}

} // namespace

QVector<QItem> list(const QString &fid, const QString &cookie, const Options &options)
{
    if (cookie.isEmpty())
        throw OnlineError(QStringLiteral("请先登录夸克网盘"));

    QString program = options.component;
    if (program.isEmpty()) {
        const QString dir = QCoreApplication::applicationDirPath();
        if (!dir.isEmpty())
            program = dir + QStringLiteral("/quark");
    }
    const QFileInfo info(program);
    // Both checks are needed, since a folder can be executable too.
    if (program.isEmpty() || !info.isFile() || !info.isExecutable())
        throw OnlineError(QStringLiteral("安装包缺少夸克组件"));

    QString home = appData().path();
    // Strips trailing slashes but keeps a lone "/": "/data/app//" becomes "/data/app".
    while (home.size() > 1 && home.endsWith(u'/'))
        home.chop(1);
    QProcessEnvironment env; // nothing is inherited
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));

    QProcess p;
    p.setProgram(info.absoluteFilePath());
    // The cookie is read from standard input, so it does not show up in the process's argument
    // list.
    p.setArguments({QStringLiteral("--config-file"), home + QStringLiteral("/Quark/cli.toml"), QStringLiteral("--cookie"),
                    QStringLiteral("/dev/stdin"), QStringLiteral("--json"), QStringLiteral("list"),
                    QStringLiteral("--pdir-fid"), fid, QStringLiteral("--all")});
    p.setProcessEnvironment(env);
    // Error text is never read here, so it is discarded rather than left to pile up in QProcess's
    // buffer.
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QIODevice::ReadWrite);
    if (!p.waitForStarted(-1))
        throw OnlineError(p.errorString());

    // Starts once the process is running, so the time to launch it does not count.
    const QDeadlineTimer watchdog(options.watchdogMs);
    const QByteArray input = cookie.toUtf8();
    if (p.write(input) != input.size()) {
        stop(p);
        throw OnlineError(p.errorString());
    }
    while (p.bytesToWrite() > 0) {
        // Waits in slices of 1 to 200 ms: with 30 ms left it waits 30, with 10 s left 200. A slice
        // that ends without progress is no failure unless the process has exited or the deadline
        // has passed.
        if (watchdog.hasExpired() || !p.waitForBytesWritten(int(qBound(qint64(1), watchdog.remainingTime(), qint64(200))))) {
            if (p.state() == QProcess::NotRunning || watchdog.hasExpired()) {
                stop(p);
                throw OnlineError(unreadable);
            }
        }
    }
    // Without this the component would not see the end of its input and could wait for more.
    p.closeWriteChannel();

    QByteArray out;
    bool failed = false;
    for (;;) {
        out += p.readAllStandardOutput();
        // Checked on each round so that a runaway component cannot fill the memory.
        if (out.size() > outputLimit) {
            failed = true;
            stop(p);
            break;
        }
        if (p.state() == QProcess::NotRunning) {
            // Picks up what arrived between the read above and the exit.
            out += p.readAllStandardOutput();
            break;
        }
        if (watchdog.hasExpired()) {
            failed = true;
            stop(p);
            break;
        }
        const int slice = int(qBound(qint64(1), watchdog.remainingTime(), qint64(200)));
        if (!p.waitForReadyRead(slice) && p.state() != QProcess::NotRunning)
            p.waitForFinished(slice); // output closed but still running: wait for the exit
    }
    // The size is tested again because the final read after the exit can still pass the limit.
    if (failed || out.size() > outputLimit || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw OnlineError(unreadable);
    try {
        const JsonValue page = parseJson(out);
        const JsonValue *entries = page.isObject() ? page.find(u"entries") : nullptr;
        if (!entries)
            throw OnlineError(unreadable);
        return QItem::listFromJson(*entries);
    } catch (const JsonError &) {
        throw OnlineError(unreadable);
    }
}

} // namespace QCLI
