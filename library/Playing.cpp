// Opening and playing: the open panels, the general entry for lists of URLs,
// subtitles, creating the player of one film and the handler of its end.
#include "library/Library.h"

#include "library/AppData.h"
#include "platform/Http.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

QString shareLinkHost()
{
    // The drive's web site is a host setting, the same one the share-link parser reads.
    return Http::hostSetting("TARV_TEST_QUARK_WEB", QStringLiteral("pan.quark.cn"));
}

bool isShareLink(const Url &url)
{
    return url.host() == shareLinkHost() && url.path().startsWith(QLatin1String("/s/"));
}

bool loadable(const Url &url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("file")) {
        // A path for libmpv: absolute, on this machine. A relative one ("av://...")
        // would be read as a URL of libmpv's own.
        const QString host = url.host();
        return (host.isEmpty() || host == QLatin1String("localhost")) && url.path().startsWith(QLatin1Char('/'));
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("pelluquark");
}

namespace {

QString playFailure(const Film &film)
{
    return QStringLiteral("无法播放「") + film.title() + QStringLiteral("」，请检查文件、网络或视频输出。");
}

// What libmpv is given for a subtitle URL: a file's path or the link itself.
std::optional<QString> subtitleTarget(const Url &url)
{
    if (!loadable(url) || url.scheme() == QLatin1String("pelluquark"))
        return std::nullopt;
    if (!url.isFile())
        return url.string();
    // A name that is not UTF-8 cannot travel as text: libmpv gets the file URL,
    // whose percent-encoded bytes it decodes back into the real name.
    const QString path = url.path();
    return path.toUtf8() == url.rawPath() ? path : url.string();
}

// libmpv reports an ordinary end of file when a read fails or a stream stops
// short. An end well before a known length is no end: more than 5 % of it and at
// least 10 s missing. (Estimated lengths of some streams are off by a few percent.)
bool stoppedShort(const PlaybackControl &player)
{
    const double length = player.duration();
    if (!std::isfinite(length) || length <= 0)
        return false;
    const double missing = length - player.position();
    return missing > 0.05 * length && missing >= 10;
}

} // namespace

void Library::select(bool folders, bool importOnly)
{
    PickRequest request;
    request.folders = folders;
    request.multiple = true;
    if (folders) {
        request.prompt = QStringLiteral("导入影片文件夹");
        request.message = QStringLiteral("自动扫描所选文件夹及子文件夹。可在「设置 → 媒体来源」中管理。");
    } else {
        request.prompt = importOnly ? QStringLiteral("导入影片") : QStringLiteral("打开");
        QStringList extensions(formats().cbegin(), formats().cend());
        extensions.sort();
        request.extensions = extensions;
    }
    QPointer<Library> self(this);
    services_.picker->pick(request, [self, folders, importOnly](QVector<Url> chosen) {
        if (!self || chosen.isEmpty())
            return;
        if (folders) {
            // open() tells a folder by its trailing slash.
            for (Url &url : chosen)
                if (url.isFile() && !url.hasDirectoryPath())
                    url = Url::fromRawPath(url.rawPath(), true);
        }
        if (importOnly)
            self->importFilms(chosen);
        else
            self->open(chosen);
    });
}

void Library::open(const QVector<Url> &urls)
{
    for (const Url &url : urls) {
        if (isShareLink(url)) {
            if (services_.drive)
                services_.drive->open(url.string());
            return;
        }
    }

    QVector<Url> items;
    QVector<Url> subs;
    for (const Url &url : urls) {
        if (url.hasDirectoryPath())
            rescan(url, false);
        else if (subtitles().contains(url.pathExtension().toLower()))
            subs.append(url);
        else
            items.append(url);
    }

    if (items.isEmpty()) {
        for (const Url &sub : std::as_const(subs))
            attach(sub);
        return;
    }
    setQueue(items.mid(1));
    play(items.first());
    // Subtitles dropped together with a film belong to it, not to the player that
    // play() has just stopped: the new player adds them once its file has loaded.
    if (player_) {
        for (const Url &sub : std::as_const(subs))
            attach(sub);
    }
}

void Library::attach(const Url &subtitle)
{
    if (!player_) {
        setMessage(QStringLiteral("请先播放影片，再添加字幕。"));
        return;
    }
    const std::optional<QString> target = subtitleTarget(subtitle);
    if (!target) {
        setMessage(QStringLiteral("无法加载字幕「") + subtitle.lastPathComponent() + QStringLiteral("」。"));
        return;
    }
    player_->attach(*target);
}

void Library::chooseSub()
{
    PickRequest request;
    QStringList extensions(subtitles().cbegin(), subtitles().cend());
    extensions.sort();
    request.extensions = extensions;
    QPointer<Library> self(this);
    // A subtitle is for the film that played when it was asked for: chosen after
    // that player is gone, it is dropped.
    const std::weak_ptr<PlaybackControl> asked = player_;
    const bool playing = player_ != nullptr;
    services_.picker->pick(request, [self, asked, playing](const QVector<Url> &chosen) {
        if (!self || chosen.isEmpty())
            return;
        if (playing && (!self->player_ || asked.lock() != self->player_))
            return;
        self->attach(chosen.first());
    });
}

void Library::play(const Url &url, bool fromStart, std::shared_ptr<const DownloadRequest> initial)
{
    if (services_.drive)
        services_.drive->stopWaiting();
    stop(false);
    tick();
    setInfo(std::nullopt);

    Film film;
    if (const auto i = index(url)) {
        film = db_.titles.at(*i);
    } else {
        film.url = url;
        film.added = now();
    }

    if (film.cloud && !initial) {
        // Without a drive controller a cloud film can only play from its finished download.
        const bool needs = services_.drive ? services_.drive->needsRequest(*film.cloud)
                                           : film.cloud->share.has_value() || !film.cloud->complete();
        if (needs) {
            if (services_.drive)
                services_.drive->prepare(film, true, fromStart);
            return;
        }
    }

    const bool resumes = !fromStart && !film.watched && std::isfinite(film.position) && film.position > 0;
    const double resume = resumes ? film.position : 0;

    if (!loadable(film.url)) {
        setMessage(playFailure(film));
        return;
    }
    std::shared_ptr<PlaybackControl> player = services_.makePlayer(film, output_.seconds(), resume, initial);
    if (!player) {
        setMessage(QStringLiteral("无法启动播放引擎"));
        return;
    }

    // The handler keeps neither the library nor the player alive, and a report of
    // a player that is no longer the current one is dropped.
    QPointer<Library> self(this);
    std::weak_ptr<PlaybackControl> weak = player;
    player->setEnded([self, weak, film](bool done) {
        if (!self)
            return;
        const std::shared_ptr<PlaybackControl> reporting = weak.lock();
        if (!reporting || reporting != self->player_)
            return;
        self->playerEnded(reporting, film, done);
    });

    setPlayer(player);
    prepareNext(player);
}

void Library::playerEnded(const std::shared_ptr<PlaybackControl> &player, const Film &film, bool done)
{
    const std::optional<Film> next = nextEpisode_;
    if (done && (player->streamFailed() || stoppedShort(*player)))
        done = false;

    stop(done);

    if (!done) {
        const std::optional<QString> issue = player->issue();
        setMessage(issue && !issue->isEmpty() ? *issue : playFailure(film));
        return;
    }
    if (!queue_.isEmpty()) {
        QVector<Url> rest = queue_;
        const Url first = rest.takeFirst();
        setQueue(std::move(rest));
        play(first);
    } else if (next && Preferences::autoNext()) {
        play(next->url, true);
    }
}
