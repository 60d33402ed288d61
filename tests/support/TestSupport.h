#pragma once
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <functional>

// The data folder of this test process (TARV_TEST_ROOT), and a scratch folder
// beside it for fixtures. Both are fresh for every test.
const QString &testRoot();
const QString &scratchDir();

// Writes a file, creating its folders; returns its absolute path.
inline QString writeFile(const QString &path, const QByteArray &bytes = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write fixture %s", qPrintable(path));
    f.write(bytes);
    return QFileInfo(path).absoluteFilePath();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the event loop until `done` holds or the time is up; returns `done()`.
// The bound only ends a wait that fails: it is that of a starved machine (the
// suite in parallel beside busy loops, the sanitizers), where work of a moment
// on an idle one takes many seconds.
inline bool waitUntil(const std::function<bool()> &done, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Waits until `done` holds or the time is up, without running this thread's
// event loop (work queued to this thread stays queued meanwhile); returns `done()`.
inline bool eventually(const std::function<bool()> &done, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

// Lets the event loop run for a while (for "nothing else happens" checks).
inline void settle(int ms = 50)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
