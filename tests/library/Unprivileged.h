#pragma once
// Folders that the user cannot read or search: as root nothing is refused, so a
// test re-runs one test of this binary as "nobody" (uid 65534) through setpriv,
// on a fixture that user can reach (the per-test folder is private to root).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

// A fresh folder under /tmp that any user can reach, removed at the end; the
// modes the test sets inside it are restored first so removal works.
struct SharedFixture {
    QString base;
    QStringList restore; // folders whose mode the test took away
    SharedFixture()
    {
        QByteArray tmpl = "/tmp/tarv-perm-XXXXXX";
        if (::mkdtemp(tmpl.data()))
            base = QString::fromLocal8Bit(tmpl);
        ::chmod(tmpl.constData(), 0755);
    }
    ~SharedFixture()
    {
        for (const QString &d : restore)
            ::chmod(QFile::encodeName(d).constData(), 0755);
        if (!base.isEmpty())
            QDir(base).removeRecursively();
    }
    // Sets a folder's mode and remembers to give it back.
    void setMode(const QString &folder, mode_t mode)
    {
        ::chmod(QFile::encodeName(folder).constData(), mode);
        restore << folder;
    }
    // Makes every folder and file below the base reachable and readable by anyone.
    void openUp() const
    {
        for (const QString &d : QStringList{base} + allBelow(QDir::Dirs))
            ::chmod(QFile::encodeName(d).constData(), 0755);
        for (const QString &f : allBelow(QDir::Files))
            ::chmod(QFile::encodeName(f).constData(), 0644);
    }

private:
    QStringList allBelow(QDir::Filters kind) const
    {
        QStringList out;
        QStringList pending{base};
        while (!pending.isEmpty()) {
            const QDir dir(pending.takeLast());
            for (const QFileInfo &i : dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) {
                if (i.isDir() && !i.isSymLink())
                    pending << i.absoluteFilePath();
                if ((kind & QDir::Dirs) ? i.isDir() : i.isFile())
                    out << i.absoluteFilePath();
            }
        }
        return out;
    }
};

// Runs the test `filter` of this very binary as "nobody" with `env` added, from
// a copy of the binary inside `fixture` (the build folder may lie where that
// user cannot reach). Fails the calling test unless the child passed; returns
// its output.
inline QString runAsNobody(const SharedFixture &fixture, const QString &filter, const QProcessEnvironment &extra)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    env.insert("TMPDIR", "/tmp");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString binary = fixture.base + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (!QFile::exists(binary)) {
        EXPECT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), binary));
        ::chmod(QFile::encodeName(binary).constData(), 0755);
    }
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", binary, "--gtest_filter=" + filter});
    EXPECT_TRUE(child.waitForFinished(90000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[       OK ] " + filter)) << out.toStdString();
    EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.toStdString();
    return out;
}

inline bool canRunAsNobody() { return !QStandardPaths::findExecutable("setpriv").isEmpty(); }
