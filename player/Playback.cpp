#include "player/Playback.h"

#include "library/Library.h"
#include "online/SubLang.h"
#include "player/PlayerKeys.h"
#include "player/PulseOutput.h"
#include "player/VideoView.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <mpv/client.h>
#include <pulse/pulseaudio.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <thread>

namespace {

QMap<QString, QString> &optionOverrides()
{
    static QMap<QString, QString> map;
    return map;
}

// Handles being destroyed in the background, so the process can wait for them at
// quit instead of cutting libmpv off in the middle of its teardown.
struct Teardowns {
    std::mutex lock;
    std::condition_variable done;
    int pending = 0;
};

Teardowns &teardowns()
{
    static Teardowns *t = new Teardowns; // never destroyed: threads may outlive main
    return *t;
}

void joinAtQuit()
{
    static bool hooked = false;
    if (hooked || !QCoreApplication::instance())
        return;
    hooked = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { Playback::joinTeardowns(); });
}

} // namespace

// A silent stream of a small latency on the sound server's default sink while
// that sink is a virtual one (no hardware behind it, as on a machine without a
// sound card), open for the rest of the process. An idle virtual sink renders
// ahead in blocks as long as its largest latency (2 s on PulseAudio's null
// sink) and, unlike a sound card's sink, can take back only a sliver of that
// when a stream starts: libmpv's first sound is then queued behind up to two
// seconds of silence, and libmpv, keeping the picture in time with the sound,
// holds the picture after its first frames for as long. With this stream
// attached the sink renders in blocks of its small latency, so a film's sound
// is heard at once. A sink with hardware behind it is left alone: it rewinds
// all it rendered ahead, and keeping it awake would cost power. Everything runs
// on libpulse's own loop thread; no call here waits for the server.
class SoundLead {
public:
    static std::unique_ptr<SoundLead> open()
    {
        std::unique_ptr<SoundLead> lead(new SoundLead);
        lead->loop_ = pa_threaded_mainloop_new();
        if (!lead->loop_)
            return nullptr;
        pa_threaded_mainloop_lock(lead->loop_);
        lead->context_ = pa_context_new(pa_threaded_mainloop_get_api(lead->loop_), "Tarv");
        bool started = lead->context_ != nullptr;
        if (started) {
            pa_context_set_state_callback(lead->context_, &SoundLead::contextState, lead.get());
            started = pa_context_connect(lead->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        }
        pa_threaded_mainloop_unlock(lead->loop_);
        if (!started || pa_threaded_mainloop_start(lead->loop_) < 0)
            return nullptr; // the destructor frees what was made
        return lead;
    }

    // Only for a lead that could not start: the one that did lives until exit.
    ~SoundLead()
    {
        if (!loop_)
            return;
        pa_threaded_mainloop_stop(loop_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    bool playing() const { return playing_; }

private:
    SoundLead() = default;

    static void contextState(pa_context *context, void *self)
    {
        if (pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        if (pa_operation *op = pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", &SoundLead::sinkInfo, self))
            pa_operation_unref(op);
    }

    static void sinkInfo(pa_context *context, const pa_sink_info *sink, int eol, void *self)
    {
        auto *lead = static_cast<SoundLead *>(self);
        if (eol || !sink || lead->stream_ || (sink->flags & PA_SINK_HARDWARE))
            return;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        lead->stream_ = pa_stream_new(context, "Tarv lead-in", &spec, nullptr);
        if (!lead->stream_)
            return;
        pa_stream_set_write_callback(lead->stream_, &SoundLead::write, lead);
        pa_stream_set_state_callback(lead->stream_, &SoundLead::streamState, lead);
        // With PA_STREAM_ADJUST_LATENCY the server sets the sink's latency to
        // (tlength - 2 minreq) / 2, here 20 ms, and asks for more only once
        // minreq is free: silence in 30 ms writes, where 20 ms with the
        // default minreq (5 ms) woke this thread and the server 200 times a
        // second for a sink latency nobody needs that small.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(pa_usec_to_bytes(30 * PA_USEC_PER_MSEC, &spec));
        attr.fragsize = uint32_t(-1);
        // Not corked: it plays the moment it is attached.
        pa_stream_connect_playback(lead->stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    }

    static void streamState(pa_stream *stream, void *self)
    {
        static_cast<SoundLead *>(self)->playing_ = pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    static void write(pa_stream *stream, size_t bytes, void *)
    {
        void *data = nullptr;
        if (bytes == 0 || pa_stream_begin_write(stream, &data, &bytes) < 0 || !data)
            return;
        std::memset(data, 0, bytes);
        pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    std::atomic<bool> playing_{false};
};

namespace {

// mpv_terminate_destroy off the main thread. The job rides along, so a cloud
// film's download stays alive until libmpv has stopped reading from it.
void destroyInBackground(mpv_handle *handle, std::shared_ptr<QJob> job)
{
    joinAtQuit();
    Teardowns &t = teardowns();
    {
        std::lock_guard guard(t.lock);
        ++t.pending;
    }
    std::thread([handle, job = std::move(job)]() mutable {
        mpv_terminate_destroy(handle);
        job.reset();
        // The player's decoders and buffers were freed across the allocator's
        // arenas, where they would stay resident: their pages go back.
        malloc_trim(0);
        Teardowns &t = teardowns();
        std::lock_guard guard(t.lock);
        --t.pending;
        t.done.notify_all();
    }).detach();
}

class RefusingCloud final : public PlaybackCloud {
public:
    std::shared_ptr<QJob> start(const QMedia &, bool, const std::shared_ptr<const DownloadRequest> &) override
    {
        return nullptr;
    }
    bool registerQuark(mpv_handle *, const std::shared_ptr<QJob> &) override { return false; }
};

PlaybackCloud *g_cloud = nullptr;
VolumeBackend *g_volume = nullptr;

Playback::JobReports &jobReports()
{
    static Playback::JobReports reports;
    return reports;
}

// The Simplified Chinese name of a language code, or the code when none is known.
QString chineseLanguageName(const QString &code)
{
    if (code.isEmpty())
        return code;
    const QByteArray id = code.toUtf8();
    icu::UnicodeString name;
    icu::Locale(id.constData()).getDisplayLanguage(icu::Locale("zh", "CN"), name);
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(name.getBuffer()), name.length());
    return text.isEmpty() ? code : text;
}

// A property's text as a plain C number; 0 when empty, not a number or infinite.
double numberOf(const QString &property)
{
    const QByteArray text = property.toUtf8();
    if (text.isEmpty())
        return 0;
    double value = 0;
    const char *end = text.constData() + text.size();
    const auto result = std::from_chars(text.constData(), end, value);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return 0;
    return value;
}

bool isTrim(QChar c) { return c == QLatin1Char(' ') || c == QChar(0x00B7); }

QString trimmed(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isTrim(text[begin]))
        ++begin;
    while (end > begin && isTrim(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

PlaybackCloud &playbackCloud()
{
    static RefusingCloud refusing;
    return g_cloud ? *g_cloud : refusing;
}

void setPlaybackCloud(PlaybackCloud *bridge) { g_cloud = bridge; }

void Playback::setVolumeBackend(VolumeBackend *backend) { g_volume = backend; }

VolumeBackend &Playback::volumeBackend() { return g_volume ? *g_volume : PulseOutput::shared(); }

QString Playback::decimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QLatin1String(".0");
    return text;
}

QVector<std::pair<QString, QString>> Playback::options(const Film &film, double resume)
{
    QVector<std::pair<QString, QString>> list{
        {"config", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"osc", "no"},
        {"osd-level", "0"},
        {"vo", "libmpv"},
        // libmpv takes an unknown output or decoder name without complaint and
        // then plays silently or decodes in software: these two must be real names.
        {"ao", "pulse"},
        // With no sound server (or its device gone) libmpv would play the picture
        // and then end the film as a failure; it plays on silently instead.
        {"audio-fallback-to-null", "yes"},
        {"audio-channels", "stereo"},
        {"hwdec", "auto-copy-safe"},
        {"sub-auto", "fuzzy"},
        {"slang", "zh,chi,zho,cmn,en"},
        {"network-timeout", "15"},
        {"hr-seek", "yes"},
        {"pause", "yes"},
        {"idle", "yes"},
        {"screenshot-directory", QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)},
        // The built-in ytdl hook would run yt-dlp (when installed) on every web link.
        {"ytdl", "no"},
    };
    if (resume > 0)
        list.append({QStringLiteral("start"), decimal(resume)});
    if (film.cloud) {
        list.append({QStringLiteral("cache"), QStringLiteral("yes")});
        list.append({QStringLiteral("demuxer-max-bytes"), QStringLiteral("48MiB")});
        list.append({QStringLiteral("cache-pause-wait"), QStringLiteral("2")});
    }
    const QMap<QString, QString> &overrides = optionOverrides();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        auto found = std::find_if(list.begin(), list.end(), [&](const auto &o) { return o.first == it.key(); });
        if (found != list.end()) {
            if (it.value().isEmpty())
                list.erase(found);
            else
                found->second = it.value();
        } else if (!it.value().isEmpty()) {
            list.append(std::pair(it.key(), it.value()));
        }
    }
    return list;
}

void Playback::overrideOptions(const QMap<QString, QString> &overrides) { optionOverrides() = overrides; }

bool Playback::joinTeardowns(std::chrono::milliseconds bound)
{
    Teardowns &t = teardowns();
    std::unique_lock guard(t.lock);
    return t.done.wait_for(guard, bound, [&] { return t.pending == 0; });
}

int Playback::pendingTeardowns()
{
    Teardowns &t = teardowns();
    std::lock_guard guard(t.lock);
    return t.pending;
}

std::unique_ptr<Playback> Playback::create(const Film &film, double delay, double resume,
                                           std::shared_ptr<const DownloadRequest> initial)
{
    mpv_handle *handle = mpv_create();
    if (!handle)
        return nullptr;
    for (const auto &[name, value] : options(film, resume))
        mpv_set_option_string(handle, name.toUtf8().constData(), value.toUtf8().constData());
    if (mpv_initialize(handle) < 0) {
        mpv_destroy(handle);
        return nullptr;
    }
    std::unique_ptr<Playback> player(new Playback(handle, film, delay, resume));
    for (const auto &[name, value] : options(film, resume))
        if (name == QLatin1String("ao") && value == QLatin1String("pulse"))
            warmSound();
    if (film.cloud && !film.cloud->complete()) {
        std::shared_ptr<QJob> job = playbackCloud().start(*film.cloud, true, initial);
        if (!job || !playbackCloud().registerQuark(handle, job)) {
            // Nothing was loaded and no view exists: only the core to destroy.
            player->closed_ = true;
            player->handle_ = nullptr;
            destroyInBackground(handle, nullptr);
            return nullptr;
        }
        player->job_ = std::move(job);
    }
    return player;
}

Playback::Playback(mpv_handle *handle, const Film &film, double delay, double resume)
    : handle_(handle), film_(film), device_(DeviceVolume::read(volumeBackend())), delay_(delay), resume_(resume)
{
}

Playback::~Playback()
{
    shutdown();
}

void Playback::setControls(bool shown)
{
    if (controls_ == shown)
        return;
    controls_ = shown;
    emit controlsChanged(shown);
}

namespace {

std::mutex g_leadLock;
SoundLead *g_lead = nullptr; // never freed: its loop thread serves until exit

} // namespace

void Playback::warmSound()
{
    std::lock_guard guard(g_leadLock);
    if (g_lead)
        return;
    static bool tried = false; // a process without a sound server asks once
    if (std::exchange(tried, true))
        return;
    g_lead = SoundLead::open().release();
}

bool Playback::soundLeadPlaying()
{
    std::lock_guard guard(g_leadLock);
    return g_lead && g_lead->playing();
}

VideoView *Playback::surface() const { return static_cast<VideoView *>(surface_.data()); }

void Playback::setSurface(VideoView *view) { surface_ = view; }

void Playback::begin()
{
    if (started_ || closed_)
        return;
    started_ = true;

    // A local file goes by its path's own bytes: a name that is not UTF-8 (an old
    // share's GBK or Big5) names no file once decoded, and libmpv takes paths as
    // the kernel does. loadable() admits only absolute paths, so none is read as
    // a URL or one of libmpv's special names.
    QByteArray target;
    bool allowed = true;
    if (film_.cloud) {
        target = job_ ? film_.url.string().toUtf8() : film_.cloud->file().rawPath();
    } else {
        // libmpv opens far more than films (av:// opens a camera, edl:// splices
        // other sources): only what loadable() admits reaches loadfile.
        allowed = loadable(film_.url);
        target = film_.url.isFile() ? film_.url.rawPath() : film_.url.string().toUtf8();
    }
    if (!allowed) {
        QPointer<Playback> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && !self->closed_ && self->ended) {
                const std::function<void(bool)> handler = self->ended;
                handler(false);
            }
        });
        return;
    }
    // Not through command(): that takes text, and these bytes need not be UTF-8.
    const char *load[] = {"loadfile", target.constData(), nullptr};
    mpv_command_async(handle_, 0, load);

    poll_ = new QTimer; // not a child: a tick may end in the owner dropping this controller
    poll_->setInterval(125);
    poll_->setTimerType(Qt::PreciseTimer);
    QPointer<Playback> self(this);
    connect(poll_, &QTimer::timeout, poll_, [self] {
        if (self)
            self->update();
    });
    poll_->start();
    keys_ = new PlayerKeys(this);
}

void Playback::attach(const QString &subtitle)
{
    subs_.setManual(true);
    if (loaded_)
        command({QStringLiteral("sub-add"), subtitle, QStringLiteral("select")});
    else if (!closed_)
        waitingSubs_.append(subtitle);
}

void Playback::setJobReports(JobReports reports) { jobReports() = std::move(reports); }

std::optional<QString> Playback::issue() const
{
    const JobReports &reports = jobReports();
    if (!job_ || !reports.issue)
        return std::nullopt;
    return reports.issue(*job_);
}

std::optional<QProgress> Playback::progress() const
{
    const JobReports &reports = jobReports();
    if (!job_ || !reports.progress)
        return std::nullopt;
    return reports.progress(*job_);
}

bool Playback::streamFailed() const
{
    const JobReports &reports = jobReports();
    return job_ && reports.readFailed && reports.readFailed(*job_);
}

void Playback::command(const QStringList &args)
{
    if (closed_)
        return;
    QVector<QByteArray> copies;
    copies.reserve(args.size());
    for (const QString &arg : args)
        copies.append(arg.toUtf8());
    QVector<const char *> argv;
    argv.reserve(copies.size() + 1);
    for (const QByteArray &copy : copies)
        argv.append(copy.constData());
    argv.append(nullptr);
    mpv_command_async(handle_, 0, argv.data());
}

QString Playback::get(const QString &property) const
{
    if (closed_)
        return {};
    char *value = mpv_get_property_string(handle_, property.toUtf8().constData());
    if (!value)
        return {};
    QString text = QString::fromUtf8(value);
    mpv_free(value);
    return text;
}

double Playback::number(const QString &property) const
{
    return numberOf(get(property));
}

void Playback::set(const QString &property, const QString &value)
{
    if (closed_)
        return;
    mpv_set_property_string(handle_, property.toUtf8().constData(), value.toUtf8().constData());
}

void Playback::shutdown()
{
    if (closed_)
        return;
    subs_.cancelActiveTask();
    closed_ = true;
    if (poll_) {
        poll_->stop();
        poll_->deleteLater();
        poll_ = nullptr;
    }
    // Shutdown may come from inside the key handler's own dispatch: removed now,
    // deleted later.
    if (keys_) {
        keys_->remove();
        keys_->deleteLater();
        keys_ = nullptr;
    }
    sleep_.release();
    // The render context must go before its core, with its GL context current.
    if (VideoView *view = surface())
        view->detach();
    mpv_handle *handle = std::exchange(handle_, nullptr);
    if (handle)
        destroyInBackground(handle, job_);
}

void Playback::update()
{
    // A slot of any signal below may stop the film and drop this controller:
    // after each, nothing of it is touched unless it still exists.
    QPointer<Playback> self(this);
    if (controls_)
        refreshVolume();
    if (!self || closed_)
        return;
    for (;;) {
        mpv_event *event = mpv_wait_event(handle_, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        if (event->event_id == MPV_EVENT_END_FILE) {
            const auto *end = static_cast<const mpv_event_end_file *>(event->data);
            if (end && end->reason == MPV_END_FILE_REASON_REDIRECT)
                continue;
            const bool eof = end && end->reason == MPV_END_FILE_REASON_EOF;
            // The handler may shut down and drop this controller: touch nothing after it.
            if (ended) {
                const std::function<void(bool)> handler = ended;
                handler(eof);
            }
            return;
        }
        if (event->event_id == MPV_EVENT_FILE_LOADED) {
            QPointer<Playback> self(this);
            fileLoaded();
            if (!self || closed_)
                return;
        }
    }
    if (!loaded_)
        return;

    // When the file ends, libmpv drops its position and length a tick or so before
    // the end event arrives; the end handler needs the last ones (how far it got,
    // and whether that was the end), so a property that is gone keeps its value.
    const QString timeText = get(QStringLiteral("time-pos"));
    if (!timeText.isEmpty()) {
        const double position = std::max(0.0, numberOf(timeText) - padding_);
        // libmpv takes a seek up on a later turn and reports the old time until
        // then: the target stays shown until libmpv reports a time near it. An
        // exact seek lands there; only one that lands elsewhere (a damaged file)
        // waits out the limit, which is long enough for a busy machine, where
        // libmpv has been seen to take more than a second to take a seek up.
        bool stale = false;
        if (pendingSeek_) {
            if (std::abs(position - pendingSeek_->target) <= 1.0
                || Clock::now() - pendingSeek_->sent > std::chrono::seconds(5))
                pendingSeek_.reset();
            else
                stale = true;
        }
        if (!stale && position != position_) {
            position_ = position;
            emit positionChanged(position);
            if (!self || closed_)
                return;
        }
    }
    const QString durationText = get(QStringLiteral("duration"));
    if (!durationText.isEmpty()) {
        const double duration = numberOf(durationText);
        if (duration != duration_) {
            duration_ = duration;
            emit durationChanged(duration);
            if (!self || closed_)
                return;
        }
    }
    const auto aid = int64_t(number(QStringLiteral("aid")));
    const auto sid = int64_t(number(QStringLiteral("sid")));
    if (aid != audio_ || sid != subtitle_) {
        const bool audioMoved = aid != audio_, subMoved = sid != subtitle_;
        audio_ = aid;
        subtitle_ = sid;
        if (audioMoved)
            emit audioChanged(aid);
        if (self && !closed_ && subMoved)
            emit subtitleChanged(sid);
        if (!self || closed_)
            return;
        refreshTracks();
        if (!self || closed_)
            return;
    }
    if (controls_ && !paused_ && Clock::now() - lastMotion_ > std::chrono::seconds(3))
        setControls(false);
}

void Playback::fileLoaded()
{
    QPointer<Playback> self(this);
    loaded_ = true;
    emit loadedChanged(true);
    if (!self || closed_)
        return;
    sync(delay_);
    if (!self || closed_)
        return;
    refreshTracks();
    if (!self || closed_)
        return;
    const QString local = film_.localSub().path();
    if (QFileInfo(local).isFile())
        command({QStringLiteral("sub-add"), local, QStringLiteral("select")});
    // The user's own choices come after the film's own file, so theirs is selected.
    for (const QString &sub : std::exchange(waitingSubs_, {}))
        command({QStringLiteral("sub-add"), sub, QStringLiteral("select")});
    subs_.start(*this);
    if (!closed_)
        set(QStringLiteral("pause"), paused_ ? QStringLiteral("yes") : QStringLiteral("no"));
    manageSleep();
}

void Playback::refreshTracks()
{
    const auto count = int64_t(number(QStringLiteral("track-list/count")));
    QVector<Track> list;
    for (int64_t i = 0; i < count; ++i) {
        const QString prefix = QStringLiteral("track-list/%1/").arg(i);
        const QString type = get(prefix + QLatin1String("type"));
        if (type != QLatin1String("sub") && type != QLatin1String("audio") && type != QLatin1String("video"))
            continue;
        list.append(makeTrack(int64_t(number(prefix + QLatin1String("id"))), type,
                              get(prefix + QLatin1String("lang")), get(prefix + QLatin1String("title")),
                              get(prefix + QLatin1String("external-filename")), get(prefix + QLatin1String("codec"))));
    }
    tracks_ = std::move(list);
    emit tracksChanged();
}

Track Playback::makeTrack(int64_t id, const QString &type, const QString &lang, const QString &title,
                          const QString &external, const QString &codec)
{
    const QString file = external.isEmpty() ? QString() : QFileInfo(external).fileName();
    const QString code = SubLang::identify(lang, title + QLatin1Char(' ') + file);
    QString name = SubLang::title(code);
    if (name == code)
        name = chineseLanguageName(lang);
    QString rest = title;
    if (!name.isEmpty() && rest.startsWith(name))
        rest = trimmed(rest.mid(name.size()));
    QStringList parts;
    for (const QString &part : {name, rest, codec.toUpper()})
        if (!part.isEmpty())
            parts.append(part);
    const QString text = parts.isEmpty() ? QStringLiteral("轨道 %1").arg(id) : parts.join(QStringLiteral(" · "));
    return Track(id, type, text, code, external);
}

void Playback::sync(double delay)
{
    delay_ = delay;
    if (!loaded_ || number(QStringLiteral("aid")) <= 0 || number(QStringLiteral("vid")) <= 0)
        return;
    const double fps = number(QStringLiteral("container-fps"));
    const double old = padding_;
    QString filter;
    int64_t frames = 0;
    if (fps > 0 && fps < 500 && delay > 0.05) {
        frames = int64_t(delay * fps);
        if (frames > 0)
            filter = QStringLiteral("@tarv:lavfi=[tpad=start_mode=clone:start=%1]").arg(frames);
    }
    padding_ = 0;
    const int result = closed_ ? -1
                               : mpv_set_property_string(handle_, "vf", filter.toUtf8().constData());
    if (!filter.isEmpty() && result >= 0)
        padding_ = double(frames) / fps;
    if (!closed_)
        set(QStringLiteral("audio-delay"), decimal(padding_ - delay));
    QPointer<Playback> self(this);
    offset(0);
    if (!self || padding_ == old)
        return;
    if (position_ > 0 && get(QStringLiteral("seekable")) == QLatin1String("yes"))
        seek(position_);
}

void Playback::seek(double target)
{
    if (duration_ > 0 && target > duration_)
        target = duration_;
    if (target < 0)
        target = 0;
    QPointer<Playback> self(this);
    if (target != position_) {
        position_ = target;
        emit positionChanged(target);
        if (!self)
            return;
    }
    command({QStringLiteral("seek"), decimal(target + padding_), QStringLiteral("absolute+exact")});
    pendingSeek_ = PendingSeek{target, Clock::now()};
    show();
}

void Playback::offset(double delta)
{
    const double adjusted = std::round((subAdjust_ + delta) * 10) / 10;
    if (adjusted != subAdjust_) {
        subAdjust_ = adjusted;
        QPointer<Playback> self(this);
        emit subAdjustChanged(adjusted);
        if (!self)
            return;
    }
    if (!closed_)
        set(QStringLiteral("sub-delay"), decimal(padding_ + subAdjust_));
}

void Playback::toggle()
{
    QPointer<Playback> self(this);
    paused_ = !paused_;
    emit pausedChanged(paused_);
    if (!self)
        return;
    if (!closed_)
        set(QStringLiteral("pause"), paused_ ? QStringLiteral("yes") : QStringLiteral("no"));
    show();
    if (self)
        manageSleep();
}

void Playback::show()
{
    lastMotion_ = Clock::now();
    setControls(true);
}

void Playback::manageSleep()
{
    if (!paused_ && !sleep_.wanted())
        sleep_.hold();
    else if (paused_ && sleep_.wanted())
        sleep_.release();
}

void Playback::refreshVolume()
{
    const DeviceVolume now = DeviceVolume::read(volumeBackend());
    if (now == device_)
        return;
    device_ = now;
    emit deviceChanged();
}

void Playback::adjust(double delta)
{
    QPointer<Playback> self(this);
    refreshVolume();
    if (!self || !device_.level)
        return;
    // The level reads at most 100 while the server lets a sink go higher: a step
    // up from there must not pull such a sink down to 100.
    device_.setLevel(*device_.level + delta, volumeBackend(), delta > 0);
    refreshVolume();
    if (self)
        show();
}

void Playback::setVolume(double level)
{
    QPointer<Playback> self(this);
    device_.setLevel(level, volumeBackend());
    refreshVolume();
    if (self)
        show();
}

void Playback::mute()
{
    QPointer<Playback> self(this);
    device_.toggleMute(volumeBackend());
    refreshVolume();
    if (self)
        show();
}
