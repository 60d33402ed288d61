#include "library/Scan.h"

#include "library/AppData.h"
#include "platform/NaturalOrder.h"

#include <QDir>
#include <QFile>

#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <latch>
#include <condition_variable>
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

// Two file names of one folder whose base names compare equal: by the whole
// name in natural order, then by the name as text, then by its bytes.
bool lessByName(const std::string &a, const std::string &b)
{
    const QString na = QString::fromUtf8(a.data(), qsizetype(a.size()));
    const QString nb = QString::fromUtf8(b.data(), qsizetype(b.size()));
    const int n = naturalCompare(na, nb);
    if (n != 0)
        return n < 0;
    return na != nb ? na < nb : a < b;
}

// A folder descriptor that folders below it are opened from. Each folder is
// opened relative to an anchor by a path of at most a few components, so no
// path handed to the kernel grows with the depth of the tree.
struct Anchor {
    explicit Anchor(int fd) : fd(fd) {}
    ~Anchor() { ::close(fd); }
    Anchor(const Anchor &) = delete;
    Anchor &operator=(const Anchor &) = delete;
    const int fd;
};

// Below this many bytes of path from its anchor a folder opens its sub-folders
// from that anchor; beyond it, the folder itself becomes their anchor. Few
// descriptors stay open (one per this many bytes of depth), and every path
// stays far below PATH_MAX.
constexpr size_t kAnchorAfter = 1024;

struct Found {
    Film film;
    std::optional<QCollatorSortKey> key; // of the base name
    std::string raw;                     // the file name's bytes, for ties of the base name
};

// A sub-folder found by a listing, not yet walked.
struct Sub {
    std::shared_ptr<Anchor> anchor;
    std::string relative;
    Url url;
};

struct Node {
    std::shared_ptr<Anchor> anchor;
    std::string relative; // from the anchor; empty for the root, which is its own anchor
    Url url;              // ends in "/"
    std::vector<Found> films;   // this folder's own, in listing order
    std::vector<Node *> children; // sub-folders in natural order
};

// One scan: folders are listed by whichever worker takes them (the calling
// thread, and helpers from the scan pool when it has threads free); the tree of
// results is joined in order afterwards, so the order of films is the same as a
// walk of one thread would give.
class Walk {
public:
    Walk(const Url &root, QByteArray rootPath) : root_(root), rootPath_(std::move(rootPath)) {}

    bool run(QThreadPool *pool)
    {
        while (rootPath_.size() > 1 && rootPath_.endsWith('/'))
            rootPath_.chop(1);
        if (hookFails(rootPath_))
            return false;
        const int fd = ::open(rootPath_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        Node &top = nodes_.emplace_back();
        top.anchor = std::make_shared<Anchor>(fd);
        top.url = root_;
        queue_.push_back(&top);
        outstanding_ = 1;

        if (pool) {
            const int wanted = std::max(0, pool->maxThreadCount() - 1);
            for (int i = 0; i < wanted; ++i) {
                {
                    std::lock_guard lock(mutex_);
                    ++helpers_;
                }
                if (!pool->tryStart([this] {
                        work();
                        std::lock_guard lock(mutex_);
                        --helpers_;
                        done_.notify_all();
                    })) {
                    std::lock_guard lock(mutex_);
                    --helpers_;
                    break;
                }
            }
        }
        work();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return helpers_ == 0; });
        return !failed_;
    }

    // The films in walk order (folder by folder, depth first, sub-folders in
    // natural order), each with its folder's place in that walk.
    void collect(std::vector<Found *> &films, std::vector<int> &folderOf)
    {
        std::vector<Node *> stack{&nodes_.front()};
        int seq = 0;
        while (!stack.empty()) {
            Node *n = stack.back();
            stack.pop_back();
            for (Found &f : n->films) {
                films.push_back(&f);
                folderOf.push_back(seq);
            }
            ++seq;
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
                stack.push_back(*it);
        }
    }

private:
    struct Entry {
        std::string name;
        int dot; // where the extension's "." is
    };

    static constexpr size_t bufferSize = 64 * 1024;

    void work()
    {
        std::unique_ptr<char[]> buffer(new char[bufferSize]);
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return failed_ || outstanding_ == 0 || !queue_.empty(); });
            if (failed_ || outstanding_ == 0)
                return;
            Node *node = queue_.back();
            queue_.pop_back();
            lock.unlock();
            std::vector<Sub> subs;
            const bool ok = visit(*node, buffer.get(), subs);
            lock.lock();
            if (!ok) {
                failed_ = true;
            } else {
                node->children.reserve(subs.size());
                for (Sub &sub : subs) {
                    Node &child = nodes_.emplace_back();
                    child.anchor = std::move(sub.anchor);
                    child.relative = std::move(sub.relative);
                    child.url = std::move(sub.url);
                    node->children.push_back(&child);
                }
                // Last child pushed first: taken first, so one worker alone walks
                // depth first with few folders pending.
                for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
                    queue_.push_back(*it);
                outstanding_ += int(node->children.size());
            }
            --outstanding_;
            ready_.notify_all();
        }
    }

    bool visit(Node &node, char *buffer, std::vector<Sub> &subs)
    {
        int fd = node.anchor->fd;
        const bool own = !node.relative.empty();
        if (own) {
            if (g_hookSet.load(std::memory_order_relaxed)) {
                QByteArray path = node.url.rawPath();
                while (path.size() > 1 && path.endsWith('/'))
                    path.chop(1);
                if (hookFails(path))
                    return false;
            }
            fd = ::openat(node.anchor->fd, node.relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return false;
        }
        std::vector<std::string> childRaw;
        bool ok = true;
        // A folder that can be read but not searched lists its names, but nothing
        // in it can be looked at or opened: what it holds is unknown, so the walk
        // is incomplete, as for a folder that cannot be read at all (skipping its
        // entries would let a foreground rescan prune their films). Only an empty
        // one hides nothing. The folder's own lookup of "." tells, one call for
        // the folder instead of one per entry.
        struct stat self;
        if (::fstatat(fd, ".", &self, 0) != 0) {
            ok = errno == EACCES && !hasVisibleEntry(fd, buffer);
        } else {
            ok = list(fd, node, buffer, childRaw);
        }
        bool anchored = false;
        if (ok && !childRaw.empty()) {
            // Sub-folders in natural order of their names; equal names by their bytes.
            std::vector<std::pair<QString, std::string>> named;
            named.reserve(childRaw.size());
            for (std::string &raw : childRaw)
                named.emplace_back(QString::fromUtf8(raw.data(), qsizetype(raw.size())), std::move(raw));
            std::sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
                const int c = naturalCompare(a.first, b.first);
                return c != 0 ? c < 0 : a.second < b.second;
            });
            std::shared_ptr<Anchor> anchor = node.anchor;
            std::string prefix = node.relative;
            if (own && prefix.size() > kAnchorAfter) {
                anchor = std::make_shared<Anchor>(fd);
                prefix.clear();
                anchored = true;
            }
            subs.reserve(named.size());
            for (auto &[decoded, raw] : named)
                subs.push_back(Sub{anchor, prefix.empty() ? raw : prefix + '/' + raw,
                                   node.url.appendingRaw(QByteArrayView(raw.data(), qsizetype(raw.size())), true)});
        }
        if (own && !anchored)
            ::close(fd);
        return ok;
    }

    enum class Listed { whole, stopped, failed };

    // Every entry the folder lists ("." and ".." too) goes to `each` until it
    // returns false. getdents64 straight into one buffer per worker: readdir's
    // per-folder setup costs about as much as listing a small folder. What a
    // failed listing means is the caller's to say.
    template <typename Each> static Listed walk(int fd, char *buffer, Each &&each)
    {
        for (;;) {
            const ssize_t got = ::getdents64(fd, buffer, bufferSize);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return Listed::failed;
            }
            if (got == 0)
                return Listed::whole;
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const struct dirent64 *>(buffer + at);
                at += e->d_reclen;
                if (!each(*e))
                    return Listed::stopped;
            }
        }
    }

    // Whether the folder lists any entry the walk would look at (hidden ones
    // aside); a folder that cannot be listed counts as having one.
    static bool hasVisibleEntry(int fd, char *buffer)
    {
        return walk(fd, buffer, [](const struct dirent64 &e) { return e.d_name[0] == '.'; }) != Listed::whole;
    }

    bool list(int fd, Node &folder, char *buffer, std::vector<std::string> &subfolders)
    {
        std::vector<Entry> videos;
        // Names that could be posters: any item counts, so the listing answers the
        // existence checks. The value is its type (a link must resolve to exist).
        std::unordered_map<std::string, unsigned char> images;

        const Listed listed = walk(fd, buffer, [&](const struct dirent64 &e) {
            const char *name = e.d_name;
            if (name[0] == '.')
                return true; // hidden, and "." and ".."
            const size_t length = std::strlen(name);
            unsigned char type = e.d_type;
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
                return true;
            }
            const int dot = videoDot(name, length);
            if (dot < 0)
                return true;
            if (type == DT_LNK) {
                // A link to a regular file is one; a link to a folder is not followed.
                struct stat st;
                if (::fstatat(fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                    return true;
            } else if (type != DT_REG) {
                return true;
            }
            videos.push_back(Entry{std::string(name, length), dot});
            return true;
        });
        // A folder that cannot be listed, or whose entry vanished under the
        // listing, is not known whole.
        if (listed != Listed::whole)
            return false;

        folder.films.reserve(videos.size());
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
                poster = folder.url.appendingRaw(QByteArrayView(candidate.data(), qsizetype(candidate.size())));
                break;
            }
            Found &f = folder.films.emplace_back();
            // Shown and sorted by the name as UTF-8 (a byte that is none shows as
            // U+FFFD); the URL keeps the bytes, so it names this very file.
            f.key = naturalSortKey(QString::fromUtf8(v.name.data(), v.dot));
            f.film.url = folder.url.appendingRaw(QByteArrayView(v.name.data(), qsizetype(v.name.size())));
            f.film.source = root_;
            f.film.poster = std::move(poster);
            f.raw = v.name;
        }
        // The walk takes a folder's films in natural order of their names (then
        // by their bytes), not in the order the file system lists them.
        std::sort(folder.films.begin(), folder.films.end(), [](const Found &a, const Found &b) {
            const int c = a.key->compare(*b.key);
            if (c != 0)
                return c < 0;
            return lessByName(a.raw, b.raw);
        });
        return true;
    }

    Url root_;
    QByteArray rootPath_;

    std::mutex mutex_;
    std::condition_variable ready_; // work queued, or the walk is over
    std::condition_variable done_;  // a helper left
    std::deque<Node> nodes_;        // stable addresses; the first is the root
    std::vector<Node *> queue_;
    int outstanding_ = 0; // folders queued or being listed
    int helpers_ = 0;
    bool failed_ = false;
};

// A stable sort that sorts parts of the list on free threads of `pool` and
// merges them (merging is stable too): the same order as one stable_sort.
template <class Less> void sortInParts(std::vector<int> &v, const Less &less, QThreadPool *pool)
{
    constexpr size_t kPartAtLeast = 4096;
    size_t parts = 1;
    if (pool)
        while (parts < size_t(std::max(1, pool->maxThreadCount())) && parts < 16 && v.size() / (parts * 2) >= kPartAtLeast)
            parts *= 2;
    if (parts == 1) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<size_t> bounds(parts + 1);
    for (size_t i = 0; i <= parts; ++i)
        bounds[i] = v.size() * i / parts;
    // Runs job(0) .. job(count - 1), on free threads where there are some.
    auto runAll = [pool](size_t count, const std::function<void(size_t)> &job) {
        std::latch done(std::ptrdiff_t(count - 1));
        for (size_t i = 1; i < count; ++i)
            if (!pool->tryStart([&, i] {
                    job(i);
                    done.count_down();
                })) {
                job(i);
                done.count_down();
            }
        job(0);
        done.wait();
    };
    runAll(parts, [&](size_t i) { std::stable_sort(v.begin() + bounds[i], v.begin() + bounds[i + 1], less); });
    for (size_t width = 1; width < parts; width *= 2) {
        const size_t merges = parts / (width * 2);
        runAll(merges, [&](size_t m) {
            const size_t first = m * width * 2;
            std::inplace_merge(v.begin() + bounds[first], v.begin() + bounds[first + width],
                               v.begin() + bounds[first + width * 2], less);
        });
    }
}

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

std::optional<QVector<Film>> scan(const Url &root) { return scan(root, nullptr); }

std::optional<QVector<Film>> scan(const Url &root, QThreadPool *pool)
{
    if (!root.isFile())
        return std::nullopt;
    const QByteArray rootPath = root.rawPath();
    if (rootPath.isEmpty())
        return std::nullopt;

    Walk walk(root, rootPath);
    if (!walk.run(pool))
        return std::nullopt;

    std::vector<Found *> found;
    std::vector<int> folderOf;
    walk.collect(found, folderOf);
    // A film's `added` is the moment the walk came to it. Stamped here, in walk
    // order, and not by whichever thread listed its folder: "recently added"
    // then shows a scanned folder in the order of the walk, the same for a
    // parallel walk as for one thread. A microsecond apart, so no two are equal
    // (equal stamps would fall back to catalog order in parts of the list).
    const Date stamped = dateNow();
    for (size_t i = 0; i < found.size(); ++i)
        found[i]->film.added = stamped + double(i) * 1e-6;
    std::vector<int> order(found.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    // By base name; equal base names in walk order: folder by folder, and inside
    // one folder by the whole file name, then by its bytes, so the order does not
    // depend on the order the file system lists a folder in.
    const auto before = [&](int a, int b) {
        const Found &fa = *found[size_t(a)];
        const Found &fb = *found[size_t(b)];
        const int c = fa.key->compare(*fb.key);
        if (c != 0)
            return c < 0;
        if (folderOf[size_t(a)] != folderOf[size_t(b)])
            return folderOf[size_t(a)] < folderOf[size_t(b)];
        return lessByName(fa.raw, fb.raw);
    };
    sortInParts(order, before, pool);

    QVector<Film> films;
    films.reserve(qsizetype(found.size()));
    for (int i : order)
        films.push_back(std::move(found[size_t(i)]->film));
    return films;
}
