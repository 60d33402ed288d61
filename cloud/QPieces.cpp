#include "cloud/QPieces.h"

#include "library/Catalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray sha256(const char *data, size_t n)
{
    QByteArray digest(32, '\0');
    unsigned int size = 0;
    EVP_Digest(data, n, reinterpret_cast<unsigned char *>(digest.data()), &size, EVP_sha256(), nullptr);
    return digest;
}

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// mkdir -p with 0700 for every folder it makes. Throws the system's description.
void makeFolders(const QString &path)
{
    const QByteArray p = encoded(path);
    std::string partial;
    for (qsizetype i = 0; i <= p.size(); ++i) {
        if (i == p.size() || (p[i] == '/' && i > 0)) {
            partial.assign(p.constData(), size_t(i));
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                throw OnlineError(QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    struct stat st;
    if (::stat(p.constData(), &st) != 0)
        throw OnlineError(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        throw OnlineError(QString::fromLocal8Bit(std::strerror(ENOTDIR)));
}

int openCacheFile(const QString &path)
{
    return ::open(encoded(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The whole of `n` bytes at `at`, retrying short reads; the count read.
int64_t preadFully(int fd, char *buffer, int64_t n, int64_t at)
{
    int64_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buffer + done, size_t(n - done), off_t(at + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += r;
    }
    return done;
}

// Written in blocks of 256 KiB: the kernel copies a block that size into the
// page cache about four times cheaper than one 2 MiB write (measured: 0.34 s
// against 1.31 s of system time per GiB).
bool pwriteFully(int fd, const char *data, int64_t n, int64_t at)
{
    constexpr int64_t block = 256 * 1024;
    int64_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, data + done, size_t(std::min(block, n - done)), off_t(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += w;
    }
    return true;
}

} // namespace

QPieces::QPieces(const QMedia &media)
    : media_(media), length_(media.size), count_(media.size > 0 ? (media.size - 1) / chunk + 1 : 0),
      folder_(QFileInfo(media.file().path()).path()), final_(media.file().path())
{
}

QPieces::~QPieces() { closeFiles(); }

void QPieces::closeFiles()
{
    std::unique_lock guard(fdLock_);
    if (fd_ >= 0)
        ::close(fd_);
    if (map_ >= 0)
        ::close(map_);
    if (direct_ >= 0)
        ::close(direct_);
    fd_ = map_ = direct_ = -1;
}

int64_t QPieces::pieceLength(int64_t i) const { return std::min(length_ - i * chunk, chunk); }

QString QPieces::partPath() const { return folder_ + QStringLiteral("/video.part"); }
QString QPieces::mapPath() const { return folder_ + QStringLiteral("/video.map"); }

void QPieces::openDirect()
{
    // The same file again for whole aligned pieces that bypass the page cache;
    // where the file system refuses, every write stays buffered.
    direct_ = ::open(encoded(partPath()).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_DIRECT);
    if (direct_ >= 0) {
        struct stat a, b;
        if (::fstat(fd_, &a) != 0 || ::fstat(direct_, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
            ::close(direct_);
            direct_ = -1;
        }
    }
}

void QPieces::rest()
{
    std::unique_lock guard(fdLock_);
    if (direct_ >= 0)
        ::close(direct_);
    direct_ = -1;
}

void QPieces::prepare(int64_t first, const std::function<int64_t()> &wanted,
                      const std::function<void(int64_t)> &verified)
{
    if (prepared_) {
        std::unique_lock guard(fdLock_);
        if (!finished_ && direct_ < 0 && fd_ >= 0)
            openDirect();
        return;
    }
    makeFolders(folder_);

    if (media_.complete()) {
        const int fd = ::open(encoded(final_).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw OnlineError(QStringLiteral("无法打开缓存"));
        {
            std::unique_lock guard(fdLock_);
            if (fd_ >= 0)
                ::close(fd_);
            if (map_ >= 0)
                ::close(map_);
            if (direct_ >= 0)
                ::close(direct_);
            fd_ = fd;
            map_ = direct_ = -1;
        }
        finished_ = true;
        prepared_ = true;
        return;
    }

    {
        std::unique_lock guard(fdLock_);
        if (fd_ >= 0)
            ::close(fd_);
        if (map_ >= 0)
            ::close(map_);
        if (direct_ >= 0)
            ::close(direct_);
        direct_ = -1;
        fd_ = openCacheFile(partPath());
        map_ = openCacheFile(mapPath());
        if (fd_ < 0 || map_ < 0)
            throw OnlineError(QStringLiteral("无法创建缓存"));
        openDirect();
    }

    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size != off_t(length_)) {
        if (::ftruncate(map_, 0) != 0 || ::ftruncate(fd_, off_t(length_)) != 0)
            throw OnlineError(QStringLiteral("无法创建分片文件，请检查磁盘空间"));
    }

    // The whole map in one read; slots past its end count as absent.
    std::vector<char> map(size_t(count_) * 32, 0);
    const int64_t mapped = preadFully(map_, map.data(), int64_t(map.size()), 0);
    std::vector<char> checked(size_t(count_), 0);
    std::vector<char> buffer(static_cast<size_t>(chunk));
    static const char zeros[32] = {};
    auto check = [&](int64_t i) {
        if (i < 0 || i >= count_ || checked[size_t(i)])
            return;
        checked[size_t(i)] = 1;
        if ((i + 1) * 32 > mapped)
            return;
        const char *slot = map.data() + i * 32;
        if (std::memcmp(slot, zeros, 32) == 0)
            return;
        const int64_t n = pieceLength(i);
        if (preadFully(fd_, buffer.data(), n, i * chunk) < n)
            return;
        if (sha256(buffer.data(), size_t(n)) == QByteArray(slot, 32))
            verified(i);
    };
    check(first);
    check(0);
    for (int64_t i = 0; i < count_; ++i) {
        if (wanted)
            check(wanted());
        check(i);
    }
    prepared_ = true;
}

bool QPieces::store(int64_t i, const QByteArray &data)
{
    if (data.size() != pieceLength(i))
        return false;
    return writeAt(i * chunk, data.constData(), data.size())
           && storeDigest(i, sha256(data.constData(), size_t(data.size())));
}

bool QPieces::writeAt(int64_t at, const char *data, int64_t n)
{
    std::shared_lock guard(fdLock_);
    if (failWrites_ || fd_ < 0 || map_ < 0 || at < 0 || at + n > length_)
        return false;
    // Whole aligned blocks go straight to the disk: no copy into the page
    // cache, and nothing left dirty for the sync at the end.
    const int direct = direct_;
    if (direct >= 0 && at % kDirectAlign == 0 && n % kDirectAlign == 0
        && reinterpret_cast<uintptr_t>(data) % kDirectAlign == 0 && directOk_.load(std::memory_order_relaxed)) {
        const auto began = std::chrono::steady_clock::now();
        int64_t done = 0;
        int error = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(direct, data + done, size_t(n - done), off_t(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                error = errno;
            if (w <= 0 || w % kDirectAlign != 0) {
                done += std::max<ssize_t>(w, 0);
                break;
            }
            done += w;
        }
        if (done == n) {
            // A direct write waits for the disk, on the transfer thread. Where
            // the disk cannot keep up (a spinning one seeking between the pieces
            // in flight), the page cache and its ordered writeback serve better.
            const auto now = std::chrono::steady_clock::now();
            const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(now - began).count();
            const int64_t since = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
            int64_t window = directWindow_.load(std::memory_order_relaxed);
            if (window == 0) {
                directWindow_ = since;
                window = since;
            }
            const int64_t spent = directWaited_.fetch_add(waited, std::memory_order_relaxed) + waited;
            if (since - window >= kDirectWindowUs) {
                if (spent > (since - window) * kDirectBusy / 100)
                    directOk_ = false;
                directWaited_ = 0;
                directWindow_ = since;
            }
            return true;
        }
        if (error != 0 && error != EINVAL)
            return false;
        // The file system takes no direct writes of this form after all (or
        // wrote a part): the rest of this one, and every later one, go through
        // the page cache.
        directOk_ = false;
        return pwriteFully(fd_, data + done, n - done, at + done);
    }
    return pwriteFully(fd_, data, n, at);
}

bool QPieces::storeDigest(int64_t i, const QByteArray &digest)
{
    std::shared_lock guard(fdLock_);
    if (failWrites_ || map_ < 0 || digest.size() != 32)
        return false;
    return pwriteFully(map_, digest.constData(), 32, i * 32);
}

bool QPieces::finish()
{
    if (fd_ < 0 || ::fsync(fd_) != 0)
        return false;
    if (::lseek(fd_, 0, SEEK_END) != off_t(length_))
        return false;
    if (::rename(encoded(partPath()).constData(), encoded(final_).constData()) != 0)
        return false;
    // The rename lives in the folder: sync it, so a crash cannot bring back the
    // part file beside (or instead of) the finished one.
    const int dir = ::open(encoded(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::unlink(encoded(mapPath()).constData());
    {
        std::unique_lock guard(fdLock_);
        if (map_ >= 0)
            ::close(map_);
        if (direct_ >= 0)
            ::close(direct_);
        map_ = direct_ = -1;
    }
    finished_ = true;
    return true;
}

int64_t QPieces::read(char *buffer, int64_t n, int64_t at) const
{
    std::shared_lock guard(fdLock_);
    if (fd_ < 0)
        return -1;
    for (;;) {
        const ssize_t r = ::pread(fd_, buffer, size_t(n), off_t(at));
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}
