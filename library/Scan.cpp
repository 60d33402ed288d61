#include "library/Scan.h"

#include "library/AppData.h"
#include "platform/NaturalOrder.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The failure hook: a flag read on every folder, the path only when it is set.
std::atomic<bool> g_hookSet{false};
std::mutex g_hookMutex;
QByteArray g_hookPath;

bool hookFails(const QByteArray &absolutePath)
{
    if (!g_hookSet.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(g_hookMutex);
    return !g_hookPath.isEmpty() && absolutePath == g_hookPath;
}

// The video extensions packed into integers: the test of a name's extension is
// then a few integer compares, with no string made for the many non-video entries.
struct Extensions {
    std::vector<uint32_t> packed;
    Extensions()
    {
        for (const QString &ext : formats()) {
            const QByteArray b = ext.toLatin1();
            uint32_t v = 0;
            for (char c : b)
                v = (v << 8) | uint8_t(c);
            packed.push_back(v);
        }
        std::sort(packed.begin(), packed.end());
    }
};

const Extensions &extensions()
{
    static const Extensions e;
    return e;
}

// Offset of the extension's dot when the name ends in a video extension (in any
// letter case), else -1. A leading dot is no extension, as for Url::pathExtension.
int videoDot(const char *name, size_t length)
{
    const void *found = memrchr(name, '.', length);
    if (!found)
        return -1;
    const size_t dot = size_t(static_cast<const char *>(found) - name);
    const size_t extLength = length - dot - 1;
    if (dot == 0 || extLength < 1 || extLength > 4)
        return -1;
    uint32_t v = 0;
    for (size_t i = dot + 1; i < length; ++i) {
        uint8_t c = uint8_t(name[i]);
        if (c >= 'A' && c <= 'Z')
            c = uint8_t(c - 'A' + 'a');
        v = (v << 8) | c;
    }
    const auto &packed = extensions().packed;
    return std::binary_search(packed.begin(), packed.end(), v) ? int(dot) : -1;
}

struct Folder {
    std::string relative; // from the root, "" for the root itself, else "a/b"
    Url url;              // ends in "/"
};

struct Found {
    Film film;
    int folder;        // the folder's place in the walk
    QString fileName;  // for ties of the base name inside one folder
    QString baseName;
};

class Walker {
public:
    Walker(const Url &root, QByteArray rootPath) : root_(root), rootPath_(std::move(rootPath)) {}

    bool run()
    {
        while (rootPath_.size() > 1 && rootPath_.endsWith('/'))
            rootPath_.chop(1);
        if (hookFails(rootPath_))
            return false;
        rootFd_ = ::open(rootPath_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd_ < 0)
            return false;
        std::vector<Folder> pending;
        pending.push_back(Folder{std::string(), root_});
        bool ok = true;
        // Depth first, each folder's sub-folders in natural order, with one folder
        // open at a time however deep the tree is.
        while (ok && !pending.empty()) {
            Folder folder = std::move(pending.back());
            pending.pop_back();
            std::vector<Folder> children;
            ok = visit(folder, children);
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                pending.push_back(std::move(*it));
        }
        ::close(rootFd_);
        return ok;
    }

    std::deque<Found> found; // no moves of films while it grows

private:
    struct Entry {
        std::string name;
        int dot; // where the extension's "." is
    };

    static constexpr size_t bufferSize = 64 * 1024;
    std::unique_ptr<char[]> buffer_{new char[bufferSize]};

    bool visit(const Folder &folder, std::vector<Folder> &children)
    {
        const int seq = visited_++;
        int fd = rootFd_;
        if (!folder.relative.empty()) {
            if (g_hookSet.load(std::memory_order_relaxed)
                && hookFails(rootPath_ + (rootPath_ == "/" ? "" : "/") + QByteArray::fromStdString(folder.relative)))
                return false;
            fd = ::openat(rootFd_, folder.relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return false;
        }
        const bool ok = list(fd, folder, seq, children);
        if (fd != rootFd_)
            ::close(fd);
        return ok;
    }

    bool list(int fd, const Folder &folder, int seq, std::vector<Folder> &children)
    {
        std::vector<Entry> videos;
        std::vector<std::string> subfolders;
        // Names that could be posters: any item counts, so the listing answers the
        // existence checks. The value is its type (a link must resolve to exist).
        std::unordered_map<std::string, unsigned char> images;

        // getdents64 straight into one buffer for the whole walk: readdir's
        // per-folder setup costs about as much as listing a small folder.
        for (;;) {
            const ssize_t got = ::getdents64(fd, buffer_.get(), bufferSize);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (got == 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const struct dirent64 *>(buffer_.get() + at);
                at += e->d_reclen;
                const char *name = e->d_name;
                if (name[0] == '.')
                    continue; // hidden, and "." and ".."
                const size_t length = std::strlen(name);
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        return false; // vanished, or cannot be looked at
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
                }
                if (length > 4) {
                    const char *tail = name + length - 4;
                    if (std::memcmp(tail, ".jpg", 4) == 0 || std::memcmp(tail, ".png", 4) == 0)
                        images.emplace(std::string(name, length), type);
                }
                if (type == DT_DIR) {
                    subfolders.emplace_back(name, length);
                    continue;
                }
                const int dot = videoDot(name, length);
                if (dot < 0)
                    continue;
                if (type == DT_LNK) {
                    // A link to a regular file is one; a link to a folder is not followed.
                    struct stat st;
                    if (::fstatat(fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                        continue;
                } else if (type != DT_REG) {
                    continue;
                }
                videos.push_back(Entry{std::string(name, length), dot});
            }
        }

        for (const Entry &v : videos) {
            const std::string base = v.name.substr(0, size_t(v.dot));
            std::optional<Url> poster;
            for (const std::string &candidate : {base + ".jpg", base + ".png", std::string("poster.jpg"), std::string("folder.jpg")}) {
                const auto it = images.find(candidate);
                if (it == images.end())
                    continue;
                struct stat st;
                if (it->second == DT_LNK && ::fstatat(fd, candidate.c_str(), &st, 0) != 0)
                    continue; // a dangling link is no item
                poster = folder.url.appending(QFile::decodeName(QByteArray::fromStdString(candidate)));
                break;
            }
            Found &f = found.emplace_back();
            f.fileName = QString::fromUtf8(v.name.data(), qsizetype(v.name.size()));
            f.baseName = QString::fromUtf8(v.name.data(), v.dot);
            f.film.url = folder.url.appending(f.fileName);
            f.film.source = root_;
            f.film.poster = std::move(poster);
            f.folder = seq;
        }

        std::vector<std::pair<QString, std::string>> named;
        named.reserve(subfolders.size());
        for (std::string &s : subfolders)
            named.emplace_back(QFile::decodeName(QByteArray::fromStdString(s)), std::move(s));
        std::sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
            const int c = naturalCompare(a.first, b.first);
            return c != 0 ? c < 0 : a.second < b.second;
        });
        for (auto &[decoded, raw] : named) {
            Folder child;
            child.relative = folder.relative.empty() ? raw : folder.relative + '/' + raw;
            child.url = folder.url.appending(decoded, true);
            children.push_back(std::move(child));
        }
        return true;
    }

    Url root_;
    QByteArray rootPath_;
    int rootFd_ = -1;
    int visited_ = 0;
};

} // namespace

void setScanFailureForTesting(const QString &folderPath)
{
    std::lock_guard lock(g_hookMutex);
    QByteArray path = QFile::encodeName(QDir::cleanPath(folderPath));
    if (folderPath.isEmpty())
        path.clear();
    g_hookPath = path;
    g_hookSet.store(!path.isEmpty(), std::memory_order_release);
}

std::optional<QVector<Film>> scan(const Url &root)
{
    if (!root.isFile())
        return std::nullopt;
    const QString rootPath = root.path();
    if (rootPath.isEmpty())
        return std::nullopt;

    Walker walker(root, QFile::encodeName(rootPath));
    if (!walker.run())
        return std::nullopt;

    std::deque<Found> &found = walker.found;
    std::vector<QCollatorSortKey> keys;
    keys.reserve(found.size());
    for (const Found &f : found)
        keys.push_back(naturalSortKey(f.baseName));
    std::vector<int> order(found.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    // By base name; equal base names in walk order: folder by folder, and inside
    // one folder by the whole file name, so the order does not depend on the order
    // the file system lists a folder in.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = keys[size_t(a)].compare(keys[size_t(b)]);
        if (c != 0)
            return c < 0;
        const Found &fa = found[size_t(a)];
        const Found &fb = found[size_t(b)];
        if (fa.folder != fb.folder)
            return fa.folder < fb.folder;
        const int n = naturalCompare(fa.fileName, fb.fileName);
        return n != 0 ? n < 0 : fa.fileName < fb.fileName;
    });

    QVector<Film> films;
    films.reserve(qsizetype(found.size()));
    for (int i : order)
        films.push_back(std::move(found[size_t(i)].film));
    return films;
}
