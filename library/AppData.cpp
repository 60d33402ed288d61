/*
 * Settles where the program keeps its data and preferences, and derives the names of files stored
 * there by hashing. One environment variable, read through testRootValue(), steers both appData()
 * and Preferences::store(), so a test run gets a data folder and a preference file of its own.
 * Both are built on first use, so the variable has to be set before anything here is called. The
 * Film methods at the end combine appData() with key() into paths for covers and subtitles; they
 * only name files and create none.
 */
#include "library/AppData.h"

#include "library/Catalog.h"
#include "platform/PrefStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

const char *const testRootVariable = "TARV_TEST_ROOT";

// Read once: the environment at first use decides the mode for the whole run.
const std::optional<QString> &testRootValue()
{
    // The optional keeps "not set" apart from "set to nothing": the second still means test mode.
    static const std::optional<QString> value = []() -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(testRootVariable))
            return std::nullopt;
        return QFile::decodeName(qgetenv(testRootVariable));
    }();
    return value;
}

// Aborting beats going on with an empty base: the joined path would become "/TarvPlayer/", at the
// root of the file system.
[[noreturn]] void noFolder(const char *what)
{
    std::fprintf(stderr, "Tarv: the system names no %s folder; cannot continue.\n", what);
    std::abort();
}

// Words must be separated by exactly one space: a double space would put an empty string into the
// set.
QSet<QString> splitSet(const char *literal)
{
    const QStringList parts = QString::fromLatin1(literal).split(QLatin1Char(' '));
    return QSet<QString>(parts.begin(), parts.end());
}

} // namespace

// Gives any text a name of fixed length without slashes. Covers, subtitles and the download
// folders under Quark/ are all found again by this hash, so a change to the digest or the encoding
// would orphan what is already on disk.
QString key(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool testMode() { return testRootValue().has_value(); }

const Url &appData()
{
    static const Url folder = [] {
        if (const auto &root = testRootValue()) {
            // A relative value is taken from the working folder, as a path would be.
            const QString absolute = root->isEmpty() ? QDir::currentPath() : QFileInfo(*root).absoluteFilePath();
            return Url::fromPath(absolute, true);
        }
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (base.isEmpty())
            noFolder("data");
        return Url::fromPath(base + QStringLiteral("/TarvPlayer/"), true);
    }();
    return folder;
}

const QSet<QString> &formats()
{
    static const QSet<QString> set =
        splitSet("mkv mp4 m4v mov avi webm ts mts m2ts mpg mpeg wmv flv vob ogv m3u8 3gp asf rmvb divx mxf");
    return set;
}

const QSet<QString> &subtitles()
{
    static const QSet<QString> set = splitSet("srt ass ssa vtt sub sup idx");
    return set;
}

// Goes by the name alone and never opens the file; lower-casing lets "MKV" match "mkv".
bool isVideo(const Url &url) { return formats().contains(url.pathExtension().toLower()); }
bool isSubtitle(const Url &url) { return subtitles().contains(url.pathExtension().toLower()); }

namespace Preferences {

PrefStore &store()
{
    // Never destroyed: screens and workers may read it until the process ends.
    static PrefStore *const shared = [] {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (config.isEmpty())
            noFolder("configuration");
        // Even in test mode the file lies in the user's configuration folder, not under the test
        // root; the hash in its name keeps runs with different roots apart.
        const auto &root = testRootValue();
        const QString name = root ? QStringLiteral("local.pellu.test.") + key(*root) + QStringLiteral(".json")
                                  : QStringLiteral("preferences.json");
        auto *made = new PrefStore(config + QStringLiteral("/TarvPlayer/") + name);
        // First use may come from a worker thread; the store's signals belong to the
        // main thread's objects.
        if (auto *app = QCoreApplication::instance())
            made->moveToThread(app->thread());
        return made;
    }();
    return *shared;
}

bool autoNext()
{
    const auto v = store().object(QStringLiteral("autoNext"));
    return !v || !v->isBool() || v->toBool();
}

bool onlineArt()
{
    const auto v = store().object(QStringLiteral("onlineArt"));
    return !v || !v->isBool() || v->toBool();
}

bool onlineSubs() { return store().boolValue(QStringLiteral("onlineSubs")); }

QString language()
{
    // A value of another type (edited by hand) has no language in it: the default.
    const auto v = store().object(QStringLiteral("language"));
    return v && v->isString() ? v->toString() : QStringLiteral("zh-Hans");
}

} // namespace Preferences

Url Film::cache() const
{
    return appData().appending(QStringLiteral("Art"), true).appending(key(id()) + QStringLiteral(".jpg"));
}

Url Film::localSub() const
{
    return appData().appending(QStringLiteral("Subs"), true).appending(key(id()) + QStringLiteral(".srt"));
}

// Keyed by catalogKey(), where cache() uses id(). The "manual-" prefix keeps the two apart in the
// shared Art folder even if both keys hash the same text.
Url Film::manualCover() const
{
    return appData()
        .appending(QStringLiteral("Art"), true)
        .appending(QStringLiteral("manual-") + key(catalogKey()) + QStringLiteral(".jpg"));
}
