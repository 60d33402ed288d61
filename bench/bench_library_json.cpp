// Library.json with 50,000 films: our load (read + parse + decode) and save
// (encode + atomic write) against Qt's own JSON on the same bytes.
#include "BenchUtil.h"

#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Measures the library's JSON load and save on a made-up but repeatable catalog, and checks that
// nothing is lost on the way. Main first has child processes load two oversized files, then builds
// the catalog and encodes it once. Those bytes are the reference: both parsers read them and later
// saves must equal them. The last catalog loaded becomes the input of the save runs, so loading
// has to come first. A failed check ends with exit code 1, a file or pipe that cannot be used with
// 2.
constexpr int kFilms = 50000;
constexpr int kMatches = 5000;
constexpr int kRuns = 7;

const QString kShows[] = {QStringLiteral("三体"), QStringLiteral("琅琊榜"), QStringLiteral("漫长的季节"),
                          QStringLiteral("隐秘的角落"), QStringLiteral("请回答1988"), QStringLiteral("Friends"),
                          QStringLiteral("The Office (US)"), QStringLiteral("狂飙"), QStringLiteral("繁花"),
                          QStringLiteral("甄嬛传")};
const QString kWords[] = {QStringLiteral("流浪"), QStringLiteral("地球"), QStringLiteral("让子弹飞"),
                          QStringLiteral("霸王别姬"), QStringLiteral("无间道"), QStringLiteral("花样年华"),
                          QStringLiteral("Heat"), QStringLiteral("The Matrix"), QStringLiteral("千与千寻"),
                          QStringLiteral("卧虎藏龙"), QStringLiteral("一代宗师"), QStringLiteral("大话西游"),
                          QStringLiteral("Blade Runner"), QStringLiteral("阿飞正传"), QStringLiteral("东邪西毒")};
const QString kTags[] = {QStringLiteral(".2160p.WEB-DL.HEVC"), QStringLiteral(".1080p.BluRay.x264"),
                         QStringLiteral(" [国语中字]"), QString(), QStringLiteral(".720p")};
const QString kExts[] = {QStringLiteral("mkv"), QStringLiteral("mp4"), QStringLiteral("ts"), QStringLiteral("rmvb")};

// Each call takes one draw from the shared generator, so adding, removing or moving a call changes
// everything generated after it.
template <class T, size_t N> const T &pick(QRandomGenerator &rng, const T (&list)[N])
{
    return list[rng.bounded(int(N))];
}

// n counts hex digits, not bytes: 32 gives a 32-character id.
QString hex(QRandomGenerator &rng, int n)
{
    static const char digits[] = "0123456789abcdef";
    QString s;
    for (int i = 0; i < n; ++i)
        s += QLatin1Char(digits[rng.bounded(16)]);
    return s;
}

// Gives 600000000 up to but not including 750000000. The fraction matters: it makes the encoder
// write, and the decoder restore, doubles that are not whole numbers.
double fractionalDate(QRandomGenerator &rng) { return 600000000.0 + rng.bounded(150000000.0); }

CollectionData makeCatalog()
{
    // The fixed seed gives the same build the same catalog on every run, so timings can be
    // compared.
    QRandomGenerator rng(50000);
    CollectionData d;
    // The order counts: the series branch below takes index 1 as its source, and its paths start
    // with that same folder.
    const QString roots[] = {QStringLiteral("/media/影音库/电影/"), QStringLiteral("/media/影音库/剧集/"),
                             QStringLiteral("/mnt/nas/家庭共享/"), QStringLiteral("/home/user/视频/"),
                             QStringLiteral("/media/移动硬盘/下载/")};
    for (const QString &r : roots)
        d.roots.append(Url::fromPath(r, true));

    d.titles.reserve(kFilms);
    for (int i = 0; i < kFilms; ++i) {
        Film f;
        // Over 50,000 films this gives exactly 10,000 cloud films, 5,000 episodes and 35,000 local
        // films.
        const int kind = i % 10; // 0,1: cloud (20 %); 2: series (10 %); else local film
        // One word or two, with even odds. Nothing removes repeats, so films can share a title.
        const QString word = pick(rng, kWords) + (rng.bounded(2) ? pick(rng, kWords) : QString());
        const int year = 1960 + rng.bounded(64);
        if (kind <= 1) {
            // The last call fills %3 and %4 together. An empty tag leaves a plain name such as
            // Heat.1995.mkv.
            const QString name = QStringLiteral("%1.%2%3.%4").arg(word).arg(year).arg(pick(rng, kTags), pick(rng, kExts));
            const QString fid = hex(rng, 32);
            // Widened to 64 bits before the multiplication: the largest size is 8,499,999,000,
            // which does not fit in 32 bits.
            const int64_t size = 500000000 + int64_t(rng.bounded(8000000)) * 1000;
            const bool shared = rng.bounded(4) == 0;
            const bool series = rng.bounded(3) == 0;
            // About three in four have no share and two in three no series, so both the present
            // and the absent form of the optional values pass through the encoder. The braces fix
            // the order of the draws from left to right.
            QMedia m{fid, size, name, shared ? std::optional<QString>(hex(rng, 12)) : std::nullopt, hex(rng, 32),
                     series ? std::optional<QString>(pick(rng, kShows)) : std::nullopt,
                     series ? std::optional<int64_t>(1 + rng.bounded(40)) : std::nullopt};
            // m.share is read only when shared is true, the same flag that filled it above. The
            // name is percent-encoded because it can hold spaces, brackets and Chinese characters.
            f.url = *Url::parse(QStringLiteral("pelluquark://") + key((shared ? *m.share : QStringLiteral("own")) + "|" +
                                                                        fid + "|" + QString::number(size)) +
                                "/" + percentEncodePath(name));
            f.source = *Url::parse(QStringLiteral("pelluquark://folder/") + m.parent);
            f.cloud = m;
        } else if (kind == 2) {
            const QString show = pick(rng, kShows);
            const int season = 1 + rng.bounded(4);
            const int number = 1 + rng.bounded(40);
            // %1 stands twice and one arg call fills both. The season goes in twice, plain and
            // padded: 三体, season 2, episode 7 gives 三体/第2季/三体.S02E07.mkv.
            f.url = Url::fromPath(QStringLiteral("/media/影音库/剧集/%1/第%2季/%1.S%3E%4.%5")
                                      .arg(show)
                                      .arg(season)
                                      .arg(season, 2, 10, QLatin1Char('0'))
                                      .arg(number, 2, 10, QLatin1Char('0'))
                                      .arg(pick(rng, kExts)));
            f.source = d.roots[1];
            f.collectionTitle = show;
            f.collectionSeason = season;
            f.collectionNumber = number;
            if (rng.bounded(5) == 0)
                f.single = false;
        } else {
            const Url &root = d.roots[rng.bounded(int(d.roots.size()))];
            const QString folder = QStringLiteral("%1 (%2)").arg(word).arg(year);
            // Nothing is put between root and folder, so the root's path must end in a slash.
            f.url = Url::fromPath(root.path() + folder + "/" + word + "." + QString::number(year) + pick(rng, kTags) +
                                  "." + pick(rng, kExts));
            f.source = root;
            if (rng.bounded(3) == 0)
                f.poster = Url::fromPath(root.path() + folder + "/poster.jpg");
        }
        f.favorite = rng.bounded(10) == 0;
        // A quarter have no duration; the rest run from 1200 to just under 8400.
        f.duration = rng.bounded(4) == 0 ? 0.0 : 1200 + rng.bounded(7200.0);
        // The lower limit of 1 keeps the range from being empty when the duration is 0; otherwise
        // the position stays below the duration.
        f.position = rng.bounded(2) ? 0.0 : rng.bounded(std::max(1.0, f.duration));
        f.watched = rng.bounded(5) == 0;
        f.recent = rng.bounded(2) ? distantPast : fractionalDate(rng);
        f.added = fractionalDate(rng);
        if (rng.bounded(200) == 0)
            f.titleOverride = word + QStringLiteral("（导演剪辑版）");
        d.titles.append(f);
    }

    QMap<QString, Listing> matches;
    QMap<QString, bool> covers;
    // The loop counts distinct keys, not steps, because films can share a key and a second insert
    // only replaces the first. It ends only if the catalog has at least kMatches different keys.
    // The stride 7919 shares no factor with 50,000, so no film comes up twice in the first 50,000
    // steps; step 7, for example, takes film 55433 % 50000 = 5433.
    for (int i = 0; matches.size() < kMatches; ++i) {
        const Film &f = d.titles[(i * 7919) % kFilms];
        const QString k = f.catalogKey();
        const bool series = k.startsWith(QLatin1String("tv|"));
        matches.insert(k, Listing{QStringLiteral("tt%1").arg(1000000 + rng.bounded(9000000)), f.catalogTitle(),
                                  rng.bounded(4) ? std::optional<QString>(series ? QStringLiteral("2019–2023")
                                                                                 : QString::number(1960 + rng.bounded(64)))
                                                 : std::nullopt,
                                  series ? QStringLiteral("series") : QStringLiteral("movie")});
        // When i is a multiple of 10 the film's index is one too, so these choices all fall on
        // cloud films.
        if (i % 10 == 0)
            covers.insert(k, rng.bounded(2) == 1);
    }
    d.matches = matches;
    d.useOnlineCover = covers;
    std::set<Url> excluded;
    // The number at the end of each name keeps all 300 paths different, though the words repeat.
    for (int i = 0; i < 300; ++i)
        excluded.insert(Url::fromPath(QStringLiteral("/media/影音库/电影/已删除/%1.mkv").arg(pick(rng, kWords) + QString::number(i))));
    d.excluded = excluded;
    return d;
}

// Takes a copy, so the caller's timings keep their order. The list must not be empty; with seven
// runs the result is the fourth smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return f.readAll();
}

// A hostile Library.json of about 100 MB: `prefix`, then "0,0,...,0", then
// `suffix`, written in pieces so that this process never holds it.
void writeHostile(const QString &path, const char *prefix, const char *suffix)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
    f.write(prefix);
    // Each piece begins with a comma, so one number has to come first. The file is then
    // well-formed JSON, and a refusal cannot be put down to a syntax error.
    f.write("0");
    // One piece is 2 × 524,288 bytes, exactly 1 MiB, so the hundred below add over 52 million
    // array elements.
    const QByteArray piece = QByteArray(",0").repeated(1 << 19);
    for (int i = 0; i < 100; ++i)
        f.write(piece);
    f.write(suffix);
}

// Travels through the pipe as raw bytes from child to parent, so it must stay free of pointers and
// of members that own memory.
struct Hostile {
    double peakMiB = 0;
    double ms = 0;
    bool refused = false;
};

// Loads the file as the library does (read it whole, decode) in a child process,
// so that its peak memory is that load's alone.
Hostile loadInChild(const QString &path)
{
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Hostile h;
        const double t = benchSeconds();
        // Only a JsonError counts as a refusal. Any other exception ends the child before it
        // reports.
        try {
            decodeCollection(readAll(path));
        } catch (const JsonError &) {
            h.refused = true;
        }
        h.ms = (benchSeconds() - t) * 1000;
        // Read after the decode so that its peak is included. The child then leaves through _exit,
        // which skips the parent's inherited exit handlers and unflushed output.
        h.peakMiB = benchPeakMiB();
        (void)!::write(fds[1], &h, sizeof h);
        ::_exit(0);
    }
    ::close(fds[1]);
    Hostile h;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // instead of waiting forever. The load then counts as not refused, and main fails.
    if (::read(fds[0], &h, sizeof h) != ssize_t(sizeof h))
        h.refused = false;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }

    // First, while this process is small: hostile files of 100 MB, a flat array
    // as the root and a flat array inside an object root.
    const QString hostile = dir.filePath(QStringLiteral("Hostile.json"));
    writeHostile(hostile, "[", "]");
    const Hostile flat = loadInChild(hostile);
    writeHostile(hostile, "{\"roots\":[],\"titles\":[", "]}");
    const Hostile nested = loadInChild(hostile);
    QFile::remove(hostile);
    // Checked before any figure is printed: the time and memory of a load that was not refused
    // would mean something else.
    if (!flat.refused || !nested.refused) {
        std::fprintf(stderr, "a hostile file was not refused\n");
        return 1;
    }
    benchFigure("json_hostile_peak_mib", flat.peakMiB, "MiB");
    benchFigure("json_hostile_ms", flat.ms, "ms");
    benchFigure("json_hostile_nested_peak_mib", nested.peakMiB, "MiB");
    benchFigure("json_hostile_nested_ms", nested.ms, "ms");
    const QString ours = dir.filePath(QStringLiteral("Library.json"));
    const QString theirs = dir.filePath(QStringLiteral("Qt.json"));

    const CollectionData catalog = makeCatalog();
    const QByteArray bytes = encodeCollection(catalog);
    QString error;
    if (!writeAtomically(ours, bytes, &error)) {
        std::fprintf(stderr, "write failed: %s\n", qPrintable(error));
        return 2;
    }
    // An argument keeps a copy of the generated file for a look (or a profiler).
    if (argc > 1 && !writeAtomically(QString::fromLocal8Bit(argv[1]), bytes, &error))
        std::fprintf(stderr, "cannot keep a copy: %s\n", qPrintable(error));
    std::printf("Library.json: %d films, %lld matches, %.1f MiB\n", int(catalog.titles.size()),
                qlonglong(catalog.matches->size()), bytes.size() / 1048576.0);

    // Load: read the file, parse, decode into records; against Qt parsing the same bytes.
    std::vector<double> load, qtLoad;
    // Outlives the loop because the save runs encode it and the final comparison needs it.
    CollectionData loaded;
    for (int run = 0; run < kRuns; ++run) {
        double t = benchSeconds();
        CollectionData fresh = decodeCollection(readAll(ours));
        load.push_back(benchSeconds() - t);
        loaded = std::move(fresh); // the previous run's catalog goes away outside the clock

        // Qt parses bytes already in memory, while our time above also includes reading the file.
        t = benchSeconds();
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
        qtLoad.push_back(benchSeconds() - t);
        if (parseError.error != QJsonParseError::NoError) {
            std::fprintf(stderr, "Qt cannot read our file: %s\n", qPrintable(parseError.errorString()));
            return 1;
        }
    }

    // Save: encode and write atomically (with fsync); against Qt's compact
    // serialisation and a plain file write.
    const QJsonDocument qtDoc = QJsonDocument::fromJson(bytes);
    std::vector<double> save, qtSave, encodeOnly;
    QByteArray saved, savedAgain;
    for (int run = 0; run < kRuns; ++run) {
        double t = benchSeconds();
        saved = encodeCollection(loaded);
        // A lap on the same clock: the save time below includes this encoding.
        encodeOnly.push_back(benchSeconds() - t);
        if (!writeAtomically(ours, saved, &error)) {
            std::fprintf(stderr, "write failed: %s\n", qPrintable(error));
            return 2;
        }
        save.push_back(benchSeconds() - t);

        t = benchSeconds();
        const QByteArray qtBytes = qtDoc.toJson(QJsonDocument::Compact);
        QFile f(theirs);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(qtBytes) != qtBytes.size()) {
            std::fprintf(stderr, "plain write failed\n");
            return 2;
        }
        // QFile buffers its writes, so the file is closed before the clock stops to count the
        // flush.
        f.close();
        qtSave.push_back(benchSeconds() - t);
    }
    // Reads back what the last run left on disk, so the check covers the written file and not just
    // the bytes in memory.
    savedAgain = encodeCollection(decodeCollection(readAll(ours)));

    const double loadMs = median(load) * 1000, qtLoadMs = median(qtLoad) * 1000;
    const double saveMs = median(save) * 1000, qtSaveMs = median(qtSave) * 1000;
    benchFigure("library_json_load_ms", loadMs, "ms");
    benchFigure("library_json_load_qt_ms", qtLoadMs, "ms");
    // Below 1 means ours is faster than Qt; the save ratio reads the same way.
    benchFigure("library_json_load_ratio", loadMs / qtLoadMs, "x");
    benchFigure("library_json_save_ms", saveMs, "ms");
    benchFigure("library_json_save_qt_ms", qtSaveMs, "ms");
    benchFigure("library_json_save_ratio", saveMs / qtSaveMs, "x");
    benchFigure("library_json_encode_ms", median(encodeOnly) * 1000, "ms");
    benchFigure("library_json_peak_mib", benchPeakMiB(), "MiB");

    const bool roundTrip = loaded == catalog;
    // Compares three encodings: of the generated catalog, of the loaded one, and of the one read
    // back after the last save.
    const bool stable = saved == bytes && savedAgain == bytes;
    std::printf("load(save(x)) == x: %s\n", roundTrip ? "yes" : "NO");
    std::printf("two saves give identical bytes: %s\n", stable ? "yes" : "NO");
    // The figures are already printed by now, so a failed check shows only in the two lines above
    // and in the exit code.
    return roundTrip && stable ? 0 : 1;
}
