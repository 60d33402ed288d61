#include "platform/AtomicFile.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString reason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

bool fail(QString *error, const QString &path, const QString &why)
{
    if (error)
        *error = QStringLiteral("无法写入文件“%1”：%2").arg(path, why);
    return false;
}

// The mode a new file gets from open(2) with 0666, which mkstemp does not honour.
// umask(2) can only be read by setting it, which races with other threads, so the
// kernel's report of it is read once.
mode_t defaultMode()
{
    static const mode_t mode = [] {
        mode_t mask = 022;
        if (FILE *f = std::fopen("/proc/self/status", "re")) {
            char line[128];
            unsigned value = 0;
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = mode_t(value);
                    break;
                }
            std::fclose(f);
        }
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

} // namespace

bool writeAtomically(const QString &path, QByteArrayView data, QString *error)
{
    if (path.isEmpty())
        return fail(error, path, QStringLiteral("没有文件名"));
    const QByteArray target = QFile::encodeName(path);
    if (target.endsWith('/'))
        return fail(error, path, reason(EISDIR));

    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
    const QByteArray name = target.mid(slash + 1);

    // Hidden and unique: two writers of the same file (two artwork tasks, say) each
    // get their own temporary file, and the last rename wins with a whole file.
    // The name is shortened so that a target near the 255-byte limit still fits.
    QByteArray temp = folder + "/." + name.left(200) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, path, reason(errno));

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.constData());
        return fail(error, path, reason(err));
    };

    // Keep the permissions of the file being replaced; a new file gets the usual ones.
    struct stat old;
    const mode_t mode = ::stat(target.constData(), &old) == 0 ? (old.st_mode & 07777) : defaultMode();
    if (::fchmod(fd, mode) != 0)
        return abandon(errno);

    const char *p = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0)
        return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return fail(error, path, reason(err));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return fail(error, path, reason(err));
    }

    // The new name must survive a crash too. The file is already in place, so a
    // folder that cannot be synced (some file systems refuse) is not a failure.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool isAtomicTemporaryName(QByteArrayView name)
{
    // "." + at least one byte of the target's name + ".tmp-" + six characters.
    constexpr qsizetype tail = 5 + 6;
    if (name.size() < 1 + 1 + tail || name.at(0) != '.')
        return false;
    const QByteArrayView end = name.last(tail);
    if (!end.startsWith(QByteArrayView(".tmp-")))
        return false;
    for (qsizetype i = 5; i < tail; ++i) {
        const char c = end.at(i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

int removeStaleTemporaries(const QString &folder, double before)
{
    if (!(before > 0))
        return 0;
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    DIR *listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return 0;
    }
    const uid_t self = ::geteuid();
    int removed = 0;
    while (const struct dirent *e = ::readdir(listing)) {
        const QByteArrayView name(e->d_name);
        if (!isAtomicTemporaryName(name))
            continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self)
            continue;
        const double changed = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (changed >= before)
            continue;
        if (::unlinkat(dir, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

double processStartTime()
{
    static const double start = [] {
        // Field 22 of /proc/self/stat: clock ticks from boot to the start. Boot
        // time itself is known only to the second, so the age is measured on the
        // boot-time clock and taken from the wall clock now.
        FILE *f = std::fopen("/proc/self/stat", "re");
        if (!f)
            return 0.0;
        char buffer[1024];
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[n] = '\0';
        const char *p = std::strrchr(buffer, ')'); // the command name may hold anything
        if (!p)
            return 0.0;
        ++p;
        unsigned long long ticks = 0;
        for (int field = 3; field <= 22; ++field) {
            while (*p == ' ')
                ++p;
            if (field == 22) {
                if (std::sscanf(p, "%llu", &ticks) != 1)
                    return 0.0;
                break;
            }
            while (*p && *p != ' ')
                ++p;
            if (!*p)
                return 0.0;
        }
        const long hz = ::sysconf(_SC_CLK_TCK);
        struct timespec boot, wall;
        if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
            return 0.0;
        const double age = double(boot.tv_sec) + double(boot.tv_nsec) * 1e-9 - double(ticks) / double(hz);
        return double(wall.tv_sec) + double(wall.tv_nsec) * 1e-9 - age;
    }();
    return start;
}
