#include "library/Library.h"

#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "library/Scan.h"
#include "platform/AtomicFile.h"
#include "platform/PrefStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <mutex>

namespace {

// Stand-ins for the subsystems that are not part of this build yet. (The drive
// controller has no stand-in: without one, nothing of the drive is reached.)
class NoCatalog final : public CatalogService {
public:
    QCoro::Task<QVector<Listing>> search(QString, bool) override
    {
        throw OnlineError(QStringLiteral("在线影片资料暂不可用"));
        co_return {};
    }
    std::optional<Listing> best(const QVector<Listing> &, const Film &) override { return std::nullopt; }
    QCoro::Task<std::optional<Listing>> crossCheck(QVector<Listing>, Film) override { co_return std::nullopt; }
    QCoro::Task<> picture(Listing, bool) override
    {
        throw OnlineError(QStringLiteral("在线影片资料暂不可用"));
        co_return;
    }
};

class NoUpdates final : public UpdateService {
public:
    void whenIdle() override {}
};

class NoOutput final : public OutputReader {
public:
    Output current() override { return Output{}; }
};

class NoPicker final : public Picker {
public:
    void pick(const PickRequest &, std::function<void(QVector<Url>)>) override {}
};

std::mutex sharedMutex;
std::optional<LibraryServices> sharedServices;
bool sharedMade = false;

} // namespace

LibraryServices LibraryServices::completed() const
{
    LibraryServices s = *this;
    if (!s.catalog)
        s.catalog = std::make_shared<NoCatalog>();
    if (!s.updates)
        s.updates = std::make_shared<NoUpdates>();
    if (!s.output)
        s.output = std::make_shared<NoOutput>();
    if (!s.picker)
        s.picker = std::make_shared<NoPicker>();
    if (!s.clock)
        s.clock = [] { return dateNow(); };
    if (!s.scan)
        s.scan = [](const Url &root) { return ::scan(root); };
    if (!s.makePlayer)
        s.makePlayer = [](const Film &, double, double, std::shared_ptr<const DownloadRequest>) {
            return std::shared_ptr<PlaybackControl>();
        };
    if (!s.frames.still)
        s.frames.still = [](const QByteArray &) { return QImage(); };
    if (!s.frames.thumbnail)
        s.frames.thumbnail = [](const QByteArray &, const QString &) {};
    if (!s.writeFile)
        s.writeFile = [](const QString &path, QByteArrayView data, QString *error) {
            return writeAtomically(path, data, error);
        };
    return s;
}

Library::Library(LibraryServices services, QObject *parent)
    : QObject(parent), services_(services.completed())
{
    // Scans may sit for a long time on a slow share; they get a pool of their own
    // so they never hold up the global one, at a priority below the interface.
    scanPool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    scanPool_.setThreadPriority(QThread::LowPriority);

    // The walk of a large share lists its folders on this pool's free threads.
    if (!services.scan)
        services_.scan = [pool = &scanPool_](const Url &root) { return ::scan(root, pool); };

    output_ = services_.output->current();
    dbFile_ = appData().appending(QStringLiteral("Library.json"));

    const QString data = appData().path();
    QDir().mkpath(data + QStringLiteral("Art"));
    QDir().mkpath(data + QStringLiteral("Subs"));

    testVideo_ = services_.testVideo;

    load();
    removeStaleTemporaries();
    if (!failedLoad_)
        writer_ = std::make_unique<CatalogWriter>(dbFile_.path(), services_.writeFile, [this] {
            // A write that failed in the background is told on the main thread.
            QMetaObject::invokeMethod(this, &Library::reportSaveErrors, Qt::QueuedConnection);
        });
    groupLegacyShows();

    // However the program ends, what was asked to be saved reaches the disk.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Library::flushSaves);

    if (services_.tickTimer) {
        timer_.setInterval(1000);
        connect(&timer_, &QTimer::timeout, this, &Library::tick);
        timer_.start();
    }
}

Library::~Library()
{
    if (!writer_)
        return;
    if (saveQueued_)
        writer_->submit(db_);
    // Writes what is queued and ends the writer's thread before anything it reads is gone.
    writer_.reset();
}

Library &Library::shared()
{
    static Library *const instance = [] {
        std::lock_guard lock(sharedMutex);
        sharedMade = true;
        return new Library(sharedServices.value_or(LibraryServices{}));
    }();
    return *instance;
}

bool Library::setSharedServices(LibraryServices services)
{
    std::lock_guard lock(sharedMutex);
    if (sharedMade)
        return false;
    sharedServices = std::move(services);
    return true;
}

void Library::removeStaleTemporaries()
{
    // A writer killed between its temporary file and the rename leaves that file
    // for ever. Only one instance of the program gets this far, so a temporary
    // file older than this process belongs to no writer that is still at work.
    // Art/ holds a name per poster: listing it would hold up the first frame, so
    // the sweep runs on the scan pool. A file this process writes meanwhile is
    // newer than its start and is left alone; the pool's end waits for the sweep.
    const double started = processStartTime();
    const QString data = appData().path();
    const QStringList folders{data, data + QStringLiteral("Art"), data + QStringLiteral("Subs"),
                              QFileInfo(Preferences::store().path()).absolutePath()};
    scanPool_.start([folders, started] {
        for (const QString &folder : folders)
            ::removeStaleTemporaries(folder, started);
    });
}

void Library::load()
{
    const QString path = dbFile_.path();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    const QString prefix = QStringLiteral("片库读取失败，已保留原文件。");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failedLoad_ = true;
        message_ = prefix + file.errorString();
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        failedLoad_ = true;
        message_ = prefix + file.errorString();
        return;
    }
    try {
        db_ = decodeCollection(bytes);
    } catch (const JsonError &e) {
        failedLoad_ = true;
        db_ = CollectionData{};
        message_ = prefix + e.message();
    }
}

void Library::notify(void (Library::*signal)())
{
    if (signal == &Library::dbChanged) {
        urlIndexDirty_ = true;
        ++dbGeneration_;
    }
    emit(this->*signal)();
    emit changed();
}

void Library::setDb(CollectionData db)
{
    db_ = std::move(db);
    dbEdited();
}

void Library::setPage(std::optional<QString> page)
{
    page_ = std::move(page);
    notify(&Library::pageChanged);
}

void Library::setQuery(QString query)
{
    query_ = std::move(query);
    notify(&Library::queryChanged);
}

void Library::setInfo(std::optional<Film> film)
{
    info_ = std::move(film);
    notify(&Library::infoChanged);
}

void Library::setMessage(std::optional<QString> message)
{
    message_ = std::move(message);
    notify(&Library::messageChanged);
}

void Library::setSeriesDraft(std::optional<SeriesDraft> draft)
{
    seriesDraft_ = std::move(draft);
    notify(&Library::seriesDraftChanged);
}

void Library::setQueue(QVector<Url> queue)
{
    queue_ = std::move(queue);
    notify(&Library::queueChanged);
}

void Library::setNextEpisode(std::optional<Film> film)
{
    nextEpisode_ = std::move(film);
    notify(&Library::nextEpisodeChanged);
}

void Library::setAbout(bool shown)
{
    about_ = shown;
    notify(&Library::aboutChanged);
}

void Library::save()
{
    // A file we could not read stays exactly as it is for the whole run.
    if (!writer_)
        return;
    // This write carries every change so far, a queued saveLater()'s too.
    saveQueued_ = false;
    writer_->wait(writer_->submit(db_));
    reportSaveErrors();
}

void Library::saveLater()
{
    if (!writer_ || saveQueued_)
        return;
    saveQueued_ = true;
    // Posted behind the events already waiting, so results that arrive together
    // are written together.
    QMetaObject::invokeMethod(this, &Library::writeQueued, Qt::QueuedConnection);
}

void Library::writeQueued()
{
    if (!saveQueued_)
        return; // a save() took it along
    saveQueued_ = false;
    // A copy shares the catalog's data: no encoding or copying on this thread.
    writer_->submit(db_);
}

void Library::flushSaves()
{
    if (!writer_)
        return;
    writeQueued();
    writer_->waitAll();
    reportSaveErrors();
}

void Library::reportSaveErrors()
{
    if (!writer_)
        return;
    const QStringList errors = writer_->takeErrors();
    if (!errors.isEmpty())
        setMessage(errors.last());
}

void Library::tick()
{
    if (!player_) {
        refreshLists(300);
        services_.updates->whenIdle();
    } else if (player_->loaded() && player_->position() > 0) {
        const double position = player_->position();
        const bool due = !checkpoint_ || std::abs(position - *checkpoint_) >= 10
                         || (player_->paused() && position != *checkpoint_);
        if (due) {
            const std::shared_ptr<PlaybackControl> playback = player_;
            remember(*playback, false, true);
        }
    }

    const Output current = services_.output->current();
    if (!(current == output_)) {
        output_ = current;
        notify(&Library::outputChanged);
        if (player_)
            player_->sync(output_.seconds());
    }
}

void Library::navigate(Destination destination, std::optional<QString> section)
{
    if (destination_ == Destination::cloud && destination != Destination::cloud && services_.drive) {
        services_.drive->cancel();
        services_.drive->stopWaiting();
    }
    if (section) {
        setPage(std::move(section));
        setQuery(QString());
    }
    destination_ = destination;
    notify(&Library::destinationChanged);
}

QHash<QString, int> urlIndexOf(const QVector<Film> &titles)
{
    QHash<QString, int> index;
    index.reserve(titles.size());
    // Backwards, so the first position of a URL is the one kept.
    for (int i = int(titles.size()) - 1; i >= 0; --i)
        index.insert(titles.at(i).url.string(), i);
    return index;
}

QHash<QString, int> Library::adoptUrlIndex(QHash<QString, int> index)
{
    QHash<QString, int> old = std::exchange(urlIndex_, std::move(index));
    urlIndexData_ = db_.titles.constData();
    urlIndexSize_ = db_.titles.size();
    urlIndexDirty_ = false;
    return old;
}

std::optional<int> Library::index(const Url &url) const
{
    // A hash from URL to the first position, rebuilt after a change of the catalog
    // (dbChanged) or when the films' storage or count changed without one; a hit
    // is checked against the film it names.
    const QVector<Film> &titles = db_.titles;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (urlIndexDirty_ || urlIndexData_ != titles.constData() || urlIndexSize_ != titles.size()) {
            urlIndex_ = urlIndexOf(titles);
            urlIndexData_ = titles.constData();
            urlIndexSize_ = titles.size();
            urlIndexDirty_ = false;
        }
        const auto it = urlIndex_.constFind(url.string());
        if (it == urlIndex_.constEnd())
            return std::nullopt;
        if (*it < titles.size() && titles.at(*it).url == url)
            return *it;
        urlIndexDirty_ = true;
    }
    return std::nullopt;
}

void Library::edit(const Url &url, const std::function<void(Film &)> &change)
{
    const auto i = index(url);
    if (!i)
        return;
    change(db_.titles[*i]);
    dbEdited();
    save();
}

void Library::setPlayer(std::shared_ptr<PlaybackControl> player)
{
    checkpoint_.reset();
    removedWhilePlaying_.clear();
    player_ = std::move(player);
    active_ = player_ ? std::optional<Url>(player_->film().url) : std::nullopt;
    notify(&Library::activeChanged);
    notify(&Library::playerChanged);
}

void Library::remember(PlaybackControl &playback, bool done, bool soon)
{
    if (!playback.loaded())
        return;
    const Film &film = playback.film();
    if (testVideo_ && film.url == *testVideo_)
        return;
    auto i = index(film.url);
    if (!i) {
        // Removed by the user while it plays: the removal stands, and the next
        // checkpoint is measured from here so that it does not retry every second.
        if (removedWhilePlaying_.contains(film.url)) {
            checkpoint_ = playback.position();
            return;
        }
        db_.titles.append(film);
        i = int(db_.titles.size() - 1);
    }
    Film &f = db_.titles[*i];
    f.recent = now();
    f.duration = playback.duration();
    f.watched = done;
    f.position = done ? 0 : playback.position();
    dbEdited();
    if (soon)
        saveLater();
    else
        save();
    checkpoint_ = playback.position();
}

void Library::stop(bool done)
{
    // Stopping is also how the program ends (after its event loop): nothing
    // asked to be saved is left waiting.
    if (!player_) {
        flushSaves();
        return;
    }
    const std::shared_ptr<PlaybackControl> playback = player_;
    remember(*playback, done);
    checkpoint_.reset();
    setNextEpisode(std::nullopt);
    playback->shutdown();
    player_.reset();
    removedWhilePlaying_.clear();
    notify(&Library::playerChanged);
    active_.reset();
    notify(&Library::activeChanged);
    flushSaves();
}
