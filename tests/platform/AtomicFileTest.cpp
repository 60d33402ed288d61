/*
 * Runs the atomic writer on real files in a scratch folder, then checks two things: what the
 * target holds now and what else lies beside it. Failures are provoked with a missing folder, a
 * folder in the target's place, a file-size limit and racing threads. The later tests cover the
 * clean-up, where a name pattern and a modification time together decide what may be deleted. The
 * umask, the size limit and the signal handler belong to the whole process, so the tests that
 * change them restore them before they judge the result.
 */
#include "platform/AtomicFile.h"
#include "support/TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

QStringList entries(const QString &folder)
{
    // Temporary names start with a dot, so without Hidden a leftover would not be listed and the
    // checks for a clean folder would pass for nothing. System adds entries such as broken links.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t modeOf(const QString &path)
{
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Drops the file type bits: a regular file's 0100640 becomes 0640.
    return st.st_mode & 07777;
}

} // namespace

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile)
{
    const QString folder = scratchDir() + "/w";
    QDir().mkpath(folder);
    const QString path = folder + "/Library.json";

    QString error;
    ASSERT_TRUE(writeAtomically(path, QByteArray("first"), &error)) << error.toStdString();
    EXPECT_EQ(readFile(path), "first");
    ASSERT_TRUE(writeAtomically(path, QByteArray("second, longer"), &error)) << error.toStdString();
    EXPECT_EQ(readFile(path), "second, longer");
    // Empty content is a valid write: it must leave a file of size 0, not remove the target or
    // keep the longer text from before.
    ASSERT_TRUE(writeAtomically(path, QByteArray(), &error));
    // A name at the file system's limit still gets its temporary file.
    const QString longName = folder + "/" + QString(250, 'n') + ".json";
    // The name is 250 + 5 = 255 bytes, so adding a dot and a suffix to the whole of it would
    // exceed the usual limit of 255.
    ASSERT_TRUE(writeAtomically(longName, QByteArray("long"), &error)) << error.toStdString();
    EXPECT_EQ(readFile(longName), "long");
    QFile::remove(longName);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(entries(folder), QStringList{"Library.json"});
}

TEST(AtomicFile, KeepsTheModeOfTheReplacedFileAndGivesNewFilesTheUsualOne)
{
    const QString path = writeFile(scratchDir() + "/m/prefs.json", "old");
    ::chmod(QFile::encodeName(path).constData(), 0640);
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement made
    // with default permissions would show here.
    ASSERT_TRUE(writeAtomically(path, QByteArray("new")));
    EXPECT_EQ(modeOf(path), mode_t(0640));

    // The old mask is put back before ASSERT_TRUE(ok), because a failed ASSERT returns at once and
    // would leave 022 set for later tests.
    const mode_t mask = ::umask(022);
    const QString fresh = scratchDir() + "/m/fresh.json";
    const bool ok = writeAtomically(fresh, QByteArray("x"));
    ::umask(mask);
    ASSERT_TRUE(ok);
    // The umask is read once per process, so compare with what it was then or now.
    const mode_t got = modeOf(fresh);
    // 0666 & ~022 is 0644, the first accepted value; the second covers a mask read before this
    // test changed it.
    EXPECT_TRUE(got == mode_t(0644) || got == mode_t(0666 & ~mask)) << std::oct << got;
}

TEST(AtomicFile, FailuresNameTheFileAndLeaveTheOldOneInPlace)
{
    // A missing folder: nothing is created.
    const QString missing = scratchDir() + "/no/such/folder/Library.json";
    QString error;
    EXPECT_FALSE(writeAtomically(missing, QByteArray("x"), &error));
    EXPECT_TRUE(error.contains(missing)) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(ENOENT)))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(scratchDir() + "/no"));

    // The target is a folder: the rename fails, the folder and its content stay, and
    // the temporary file is gone.
    const QString parent = scratchDir() + "/d";
    writeFile(parent + "/Library.json/inside.txt", "keep");
    // Emptied so that the message of the previous failure cannot satisfy the next checks.
    error.clear();
    EXPECT_FALSE(writeAtomically(parent + "/Library.json", QByteArray("x"), &error));
    EXPECT_TRUE(error.contains(parent + "/Library.json")) << error.toStdString();
    EXPECT_EQ(readFile(parent + "/Library.json/inside.txt"), "keep");
    EXPECT_EQ(entries(parent), QStringList{"Library.json"});

    // An empty path is refused with a message rather than written somewhere.
    error.clear();
    EXPECT_FALSE(writeAtomically(QString(), QByteArray("x"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(AtomicFile, AShortWriteKeepsTheOldFileWhole)
{
    // A file-size limit makes write(2) fail part way, as a full disk would.
    const QString folder = scratchDir() + "/full";
    const QString path = writeFile(folder + "/Library.json", "the old catalog");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets write(2) return an error that the
    // writer can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit goes down. The hard limit stays, so an unprivileged process may raise
    // the soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    QString error;
    // 1 << 20 is 1048576 bytes against a limit of 4096, so some of the data can reach the disk
    // before the error comes.
    const bool ok = writeAtomically(path, QByteArray(1 << 20, 'n'), &error);

    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    EXPECT_EQ(readFile(path), "the old catalog");
    EXPECT_EQ(entries(folder), QStringList{"Library.json"});
}

TEST(AtomicFile, ConcurrentWritersOfOneFileLeaveOneWholeVersion)
{
    const QString folder = scratchDir() + "/race";
    QDir().mkpath(folder);
    const QString path = folder + "/cover.jpg";
    constexpr int writers = 8;
    std::vector<QByteArray> payloads;
    // Each payload has its own letter and length, from 200000 times 'a' to 207000 times 'h'. A mix
    // of two writers, or a cut-off version, therefore equals none of them.
    for (int i = 0; i < writers; ++i)
        payloads.push_back(QByteArray(200000 + i * 1000, char('a' + i)));

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // The index is captured by value because the loop changes it while the threads run. Failures
    // are counted atomically and checked after the joins, so all 80 writes must succeed, not just
    // the last.
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round)
                if (!writeAtomically(path, payloads[size_t(i)]))
                    ++failures;
        });
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    const QByteArray final = readFile(path);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), final), payloads.end()) << "size " << final.size();
    EXPECT_EQ(entries(folder), QStringList{"cover.jpg"});
}

// The accepted form is a dot, a target name of at least one character, ".tmp-" and exactly six
// letters or digits. Each rejected name breaks part of it, since a looser match would let the
// clean-up delete a user's file.
TEST(AtomicFile, TemporaryNamesAreOnlyThoseTheWriterMakes)
{
    struct Case {
        const char *name;
        bool temporary;
    };
    const Case cases[] = {
        {".Library.json.tmp-a1B2c3", true},
        {".x.tmp-ZZZZZZ", true},
        {".Library.json.tmp-a1B2c", false},   // five characters
        {".Library.json.tmp-a1B2c34", false}, // seven
        {".Library.json.tmp-a1B2-3", false},
        {"Library.json.tmp-a1B2c3", false},   // not hidden
        {"..tmp-a1B2c3", false},              // no target name
        {".notes.tmp", false},
        {"Library.json", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isAtomicTemporaryName(QByteArrayView(c.name)), c.temporary) << c.name;
}

TEST(AtomicFile, StaleTemporariesGoAndNothingElseDoes)
{
    const QString folder = scratchDir() + "/stale";
    // Sets both times of a path. AT_SYMLINK_NOFOLLOW stamps a link itself rather than the file it
    // points to, which the link case below depends on.
    auto age = [](const QString &path, double seconds) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time_t(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const double before = 1'700'000'000;
    age(writeFile(folder + "/.Library.json.tmp-AbC123", "old"), before - 10);
    age(writeFile(folder + "/.preferences.json.tmp-zzzzzz", "old"), before - 1);
    // Exactly at the limit, so it must stay: only files strictly older than the given time go.
    age(writeFile(folder + "/.Library.json.tmp-NEWone", "being written"), before);
    age(writeFile(folder + "/.user.tmp-12345", "not ours"), before - 10);
    age(writeFile(folder + "/Library.json", "{}"), before - 10);
    age(writeFile(folder + "/sub/.Library.json.tmp-AbC123", "below"), before - 10);
    // "folder" has six letters, so this directory's name fits the pattern and it must still stay.
    QDir().mkpath(folder + "/.Art.tmp-folder");
    const QString outside = writeFile(scratchDir() + "/elsewhere.json", "kept");
    age(outside, before - 10);
    // The link has a fitting name and an old time, yet neither it nor the file it points to may be
    // removed.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(folder + "/.link.json.tmp-LINK00").constData()), 0);
    age(folder + "/.link.json.tmp-LINK00", before - 10);

    // The two are the files aged by 10 and by 1 second. The one in "sub" has a fitting name and
    // age too, but the search does not go down into folders.
    EXPECT_EQ(removeStaleTemporaries(folder, before), 2);
    QStringList left = entries(folder);
    // Both lists are sorted the same way, so the order in which QDir returns names does not
    // matter.
    left.sort();
    QStringList kept{".Art.tmp-folder", ".Library.json.tmp-NEWone", ".link.json.tmp-LINK00", ".user.tmp-12345",
                     "Library.json", "sub"};
    kept.sort();
    EXPECT_EQ(left, kept);
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_TRUE(QFileInfo::exists(folder + "/sub/.Library.json.tmp-AbC123"));
    EXPECT_EQ(removeStaleTemporaries(scratchDir() + "/missing", before), 0);
    EXPECT_EQ(removeStaleTemporaries(folder, 0), 0); // an unknown start removes nothing
}

TEST(AtomicFile, ProcessStartComesBeforeEverythingThisProcessWrites)
{
    const double start = processStartTime();
    const QString path = writeFile(scratchDir() + "/mine.json", "x");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Joins seconds and nanoseconds into one number, in the same unit as the start time, so that a
    // file written within the starting second still compares correctly.
    const double written = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    EXPECT_GT(start, 0);
    EXPECT_LE(start, written);
    EXPECT_GT(start, written - 600); // a test process is minutes old at most
    // So a writer of this process is never taken for a stale one.
    const QString busy = writeFile(scratchDir() + "/.mine.json.tmp-Busy01", "half");
    // The name fits the pattern, so only its time, not earlier than the start, protects this file.
    EXPECT_EQ(removeStaleTemporaries(scratchDir(), start), 0);
    EXPECT_TRUE(QFileInfo::exists(busy));
}
