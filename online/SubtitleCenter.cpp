/*
 * Chooses, downloads and loads the subtitles of one player. start() settles for a matching track
 * or a remembered file if it can, and otherwise starts an online lookup. lookup() and select()
 * mark the centre busy, take a numbered run from begin() and launch a coroutine; both paths load
 * through installIn(), which also writes the record that start() reads the next time. The
 * coroutines look at a QPointer to the centre after their waits, since it may have been destroyed
 * meanwhile, and touch no member when it is gone.
 */
#include "online/SubtitleCenter.h"

#include "library/AppData.h"
#include "library/Library.h"
#include "online/SubLang.h"
#include "platform/Json.h"
#include "platform/PrefStore.h"

#include <QFileInfo>
#include <QJsonObject>

namespace {

const QString subType = QStringLiteral("sub");
const QString separator = QStringLiteral(" · ");

QString kindOf(const Film &film) { return film.episode() ? QStringLiteral("series") : QStringLiteral("movie"); }

QString subsFolder() { return appData().path() + QStringLiteral("Subs/"); }

// The remembered record of one film and language: "file" and, when present,
// "title". Anything but an object of strings counts as no record.
struct Memory {
    QString file;
    std::optional<QString> title;
};

std::optional<Memory> recall(const QString &key)
{
    const std::optional<QJsonValue> value = Preferences::store().object(key);
    if (!value || !value->isObject())
        return std::nullopt;
    const QJsonObject record = value->toObject();
    for (auto i = record.begin(); i != record.end(); ++i)
        if (!i.value().isString())
            return std::nullopt;
    if (!record.contains(QLatin1String("file")))
        return std::nullopt;
    Memory memory{record.value(QLatin1String("file")).toString(), std::nullopt};
    if (record.contains(QLatin1String("title")))
        memory.title = record.value(QLatin1String("title")).toString();
    return memory;
}

} // namespace

SubtitleCenter::SubtitleCenter(QObject *parent) : QObject(parent) {}

SubtitleCenter::~SubtitleCenter() = default;

void SubtitleCenter::setManual(bool manual)
{
    if (manual_ == manual)
        return;
    manual_ = manual;
    emit changed();
}

void SubtitleCenter::cancelActiveTask()
{
    // Only requests the stop: active_ and busy_ keep their values until the run's own coroutine
    // ends and clears them.
    if (active_)
        active_->cancel.cancel();
}

// owner_ is a plain pointer that nothing clears when the player dies, so the QPointer beside it
// decides whether it may still be used.
SubtitleHost *SubtitleCenter::owner() const { return ownerObject_ ? owner_ : nullptr; }

void SubtitleCenter::setStatus(const QString &status)
{
    status_ = status;
    emit changed();
}

void SubtitleCenter::setBusy(bool busy)
{
    busy_ = busy;
    emit changed();
}

QString SubtitleCenter::memoryKey(const Film &film, const QString &lang)
{
    return QStringLiteral("sub.") + key(film.id()) + QLatin1Char('.') + lang;
}

bool SubtitleCenter::cacheName(const QString &name)
{
    // <64 lower-case hex digits>.<language>.<extension>, as SubFile::cache names it.
    const QStringList parts = name.split(QLatin1Char('.'));
    // ".." also splits into three parts, but its first part is empty and fails the length test.
    if (parts.size() != 3 || parts[0].size() != 64)
        return false;
    for (QChar c : parts[0])
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            return false;
    static const QStringList extensions{QStringLiteral("srt"), QStringLiteral("ass"), QStringLiteral("ssa"),
                                        QStringLiteral("vtt")};
    // With a hex first part and the other two taken from fixed lists, no slash can pass, so an
    // accepted name stays inside the folder it is appended to.
    return SubLang::known(parts[1]) && extensions.contains(parts[2]);
}

QString SubtitleCenter::describe(std::exception_ptr error)
{
    return describeFailure(error, QStringLiteral("字幕服务的回应无法识别："));
}

// The order of `ranked` is the preference, and the first hit wins. For "zh-Hans" and candidates in
// "en", "zh" and "zh-Hans", the third is taken; without it, the "zh" one is.
std::optional<SubFile> SubtitleCenter::autoPick(const QVector<SubFile> &ranked, const QString &lang)
{
    for (const SubFile &file : ranked)
        if (file.language() == lang)
            return file;
    // A Chinese preference takes the other script, converted; English never falls
    // back to Chinese nor Chinese to English.
    if (lang.startsWith(QLatin1String("zh")))
        for (const SubFile &file : ranked)
            if (file.language().startsWith(QLatin1String("zh")))
                return file;
    return std::nullopt;
}

bool SubtitleCenter::ownerIsCurrent() const
{
    // The owner is alive here (QPointer), so comparing it with the library's
    // current player, also alive, is a comparison of identities: no address of a
    // dead player can be involved.
    SubtitleHost *host = owner();
    if (!host)
        return false;
    const std::shared_ptr<PlaybackControl> &current = Library::shared().player();
    // The cast gives null for a player that is no SubtitleHost; host is not null here, so such a
    // player never counts as the owner.
    return current && dynamic_cast<SubtitleHost *>(current.get()) == host;
}

void SubtitleCenter::start(SubtitleHost &owner)
{
    // Stored before any early return, so that later lookups and selections find their player even
    // when nothing is loaded here.
    ownerObject_ = owner.ownerObject();
    owner_ = &owner;
    const QString lang = SubLang::preferred();

    // A subtitle the user opened with the film has been added already: it is a
    // choice by hand and stays selected.
    if (manual_)
        return;

    // The language must match exactly: a track marked "zh" does not satisfy "zh-Hans", and the
    // search goes on to the remembered file.
    for (const Track &track : owner.tracks()) {
        if (track.type == subType && track.language == lang) {
            owner.set(QStringLiteral("sid"), QString::number(track.id));
            return;
        }
    }

    const Film film = owner.film();
    if (const std::optional<Memory> memory = recall(memoryKey(film, lang))) {
        const QString path = subsFolder() + memory->file;
        // Only a name of the form we write, naming a regular file: the store may
        // hold anything ("", "..", a path, a folder).
        if (cacheName(memory->file) && QFileInfo(path).isFile()) {
            // A record without a title still loads, under the plain language name, but leaves
            // chosen_ empty.
            owner.command({QStringLiteral("sub-add"), path, QStringLiteral("select"),
                           memory->title.value_or(SubLang::title(lang)), lang});
            chosen_ = memory->title;
            emit changed();
            return;
        }
    }

    // Only the network step depends on this preference; the track and the remembered file above
    // are used even when online subtitles are off.
    if (!Preferences::onlineSubs())
        return;
    if (!film.url.isFile() && !film.cloud)
        return;
    const std::optional<Url> &testVideo = Library::shared().services().testVideo;
    if (testVideo && film.url == *testVideo)
        return;
    lookup(true, std::nullopt);
}

// Each run gets the next serial and a new cancel token. The serial lets an ending run tell whether
// active_ still means itself or a later run that took its place.
SubtitleCenter::Run SubtitleCenter::begin()
{
    Run run{++serial_, OnlineCancel{}};
    active_ = run;
    return run;
}

void SubtitleCenter::lookup(bool automatic, std::optional<Listing> item)
{
    SubtitleHost *host = owner();
    if (!host || busy_)
        return;
    // Film and language are fixed here and handed to the run, so a preference changed during the
    // search does not alter what this run looks for.
    const Film film = host->film();
    const QString lang = SubLang::preferred();
    if (!item) {
        const std::optional<QMap<QString, Listing>> &matches = Library::shared().db().matches;
        if (matches) {
            auto stored = matches->constFind(film.catalogKey());
            // A match stored for the other kind (a film later grouped into a
            // series) would fail every listing: search as if there were none.
            if (stored != matches->constEnd() && stored->type == kindOf(film))
                item = *stored;
        }
    }
    // Set before the coroutine starts, so a second call is turned away at once. The fields are
    // written directly rather than through setBusy() and setStatus(), which gives listeners one
    // changed() for the whole new state.
    busy_ = true;
    status_ = QStringLiteral("正在匹配影片…");
    options_.clear();
    suggestions_.clear();
    emit changed();
    // The returned task is not awaited: a QCoro coroutine starts at once and goes on after its
    // task object is dropped.
    runLookup(automatic, std::move(item), film, lang, begin());
}

QCoro::Task<> SubtitleCenter::runLookup(bool automatic, std::optional<Listing> item, Film film, QString lang,
                                        Run run)
{
    QPointer<SubtitleCenter> self(this);
    const std::shared_ptr<Online> online = Online::shared();
    std::exception_ptr failure;
    try {
        if (!item) {
            QCoro::Task<QVector<Listing>> searching = online->search(film.queryTitle(), film.episode(), run.cancel);
            const QVector<Listing> hits = co_await searching;
            if (!self)
                co_return;
            item = Online::choose(hits, film);
            // Without a clear match the run ends here and does its own clean-up instead of calling
            // finish(). Passing one of the suggestions, at most 12, to lookup() starts a run that
            // skips the search.
            if (!item) {
                suggestions_ = hits.mid(0, 12);
                status_ = hits.isEmpty() ? QStringLiteral("未找到影片，可在影片详情中重新匹配")
                                         : QStringLiteral("请确认影片版本");
                busy_ = false;
                if (active_ && active_->serial == run.serial)
                    active_.reset();
                emit changed();
                co_return;
            }
        }
        // Stored before the listing is asked for, so the match remains known even if that request
        // fails.
        matched_ = item;
        status_ = QStringLiteral("正在查找字幕…");
        emit changed();

        QCoro::Task<QVector<SubFile>> listing = online->subtitles(film, *item, run.cancel);
        const QVector<SubFile> found = co_await listing;
        if (!self)
            co_return;
        options_ = found;
        status_ = found.isEmpty() ? QStringLiteral("暂无中文或英文字幕")
                                  : QStringLiteral("找到 %1 个版本").arg(found.size());
        emit changed();

        // Read again after the waits, since the user may have chosen by hand or switched online
        // subtitles off while the search ran. The versions stay listed in either case.
        if (automatic && !manual_ && Preferences::onlineSubs()) {
            if (const std::optional<SubFile> pick = autoPick(found, lang)) {
                QCoro::Task<> installing = installIn(*pick, lang, true, run.cancel);
                co_await installing;
                if (!self)
                    co_return;
            } else {
                setStatus(QStringLiteral("暂无首选语言，可手动选择其他版本"));
            }
        }
    } catch (...) {
        // The failure may arrive after the centre is gone, so it is only kept here and shown once
        // self has been tested.
        failure = std::current_exception();
    }
    if (self)
        finish(run, failure);
}

void SubtitleCenter::finish(const Run &run, std::exception_ptr failure)
{
    // Without a failure the status set by the last step stays on display.
    if (failure)
        status_ = describe(failure);
    busy_ = false;
    // Run 3 ending while active_ already holds run 4 must leave it alone, or run 4 could no longer
    // be cancelled.
    if (active_ && active_->serial == run.serial)
        active_.reset();
    emit changed();
}

void SubtitleCenter::select(const SubFile &file, const QString &lang)
{
    if (busy_)
        return;
    // Set before the download, so the choice by hand stands even if the download fails.
    manual_ = true;
    busy_ = true;
    emit changed();
    runSelect(file, lang, begin());
}

QCoro::Task<> SubtitleCenter::runSelect(SubFile file, QString lang, Run run)
{
    QPointer<SubtitleCenter> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> installing = installIn(std::move(file), std::move(lang), false, run.cancel);
        co_await installing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        finish(run, failure);
}

QCoro::Task<> SubtitleCenter::install(SubFile file, QString output, bool automatic)
{
    // Shares the token of the active run, if there is one, so cancelActiveTask() stops this
    // install too. Unlike select(), this neither sets busy_ nor catches failures; they reach
    // whoever awaits the task.
    QCoro::Task<> installing =
        installIn(std::move(file), std::move(output), automatic, active_ ? active_->cancel : OnlineCancel{});
    co_await installing;
}

QCoro::Task<> SubtitleCenter::installIn(SubFile file, QString output, bool automatic, OnlineCancel cancel)
{
    QPointer<SubtitleCenter> self(this);
    if (!owner())
        co_return;
    // Copied before the wait, so the cached file and the remembered record both belong to the film
    // the download began for.
    const Film film = owner()->film();
    setStatus(QStringLiteral("正在下载字幕…"));

    const std::shared_ptr<Online> online = Online::shared();
    QCoro::Task<Url> downloading = online->download(file, film, output, cancel);
    const Url where = co_await downloading;
    if (!self)
        co_return;
    // A cancel can come after the download has already succeeded; throwing makes it end like any
    // other cancelled run, with nothing loaded.
    if (cancel.cancelled())
        throw OnlineCancelled();
    // The film ended or another one started meanwhile: the file stays cached,
    // nothing else is touched.
    if (!ownerIsCurrent())
        co_return;
    // The same test as in runLookup(), repeated because the download gave the user time to choose.
    // The file stays cached.
    if (automatic && (manual_ || !Preferences::onlineSubs())) {
        setStatus(QStringLiteral("保留手动选择"));
        co_return;
    }

    SubtitleHost &host = *owner();
    // A "zh-Hant" file loaded as "zh-Hans" gets the title "简体中文 · 转换 · " plus its name. A file
    // known only as "zh" counts as converted for either script.
    const bool converted = file.language() != output;
    QString title = SubLang::title(output);
    if (converted)
        title += separator + QStringLiteral("转换");
    title += separator + file.name();

    const QString path = where.path();
    // Picking a version whose file is already loaded selects that track; adding it again would
    // list it twice.
    std::optional<int64_t> existing;
    for (const Track &track : host.tracks())
        if (track.type == subType && track.path == path) {
            existing = track.id;
            break;
        }
    // Titles come from the internet: they travel as one argument, never inside a
    // command string.
    if (existing)
        host.set(QStringLiteral("sid"), QString::number(*existing));
    else
        host.command({QStringLiteral("sub-add"), path, QStringLiteral("select"), title, output});
    // Selecting a track does not show it while subtitles are hidden, so they are switched on as
    // well.
    host.set(QStringLiteral("sub-visibility"), QStringLiteral("yes"));

    // Only the bare file name is stored: start() puts the folder in front of it and refuses names
    // that fail cacheName().
    QJsonObject record{{QStringLiteral("file"), QFileInfo(path).fileName()}, {QStringLiteral("title"), title}};
    Preferences::store().set(memoryKey(film, output), record);

    chosen_ = title;
    status_ = QStringLiteral("已载入 ") + SubLang::title(output) + (converted ? QStringLiteral("（转换版）") : QString());
    emit changed();
}
