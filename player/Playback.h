#pragma once
// The controller of one libmpv player for the one film being played: its options,
// its commands and properties, the polling of its events and tracks, latency
// compensation and the teardown of the core. Main thread only; libmpv is polled
// and never calls back (apart from the render context's GL symbol lookup).
#include "library/Catalog.h"
#include "library/Services.h"
#include "online/SubtitleCenter.h"
#include "player/CloudBridge.h"
#include "player/DeviceVolume.h"
#include "player/SleepInhibitor.h"
#include "online/Track.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

struct mpv_handle;
class VideoView;
class PlayerKeys;

class Playback final : public QObject, public SubtitleHost, public PlaybackControl {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // The player for `film`, paused, nothing loaded; null when libmpv cannot start
    // or a cloud film's job or stream protocol cannot be had. `delay` is the output
    // latency to compensate, `resume` where playback starts (0: the beginning),
    // `initial` a prepared download request handed on to the drive controller.
    static std::unique_ptr<Playback> create(const Film &film, double delay, double resume,
                                            std::shared_ptr<const DownloadRequest> initial = {});
    // Runs shutdown() when the owner forgot to, so a dropped controller never
    // leaves a core playing on.
    ~Playback() override;

    // The libmpv options a player for this film starts with, in the order applied.
    static QVector<std::pair<QString, QString>> options(const Film &film, double resume);
    // Process-wide replacements of options (tests: ao=null, vo=null). An empty
    // value removes the option.
    static void overrideOptions(const QMap<QString, QString> &overrides);

    // Shortest text that reads back as the same double, always with a decimal
    // point or exponent ("12.0", "-0.1").
    static QString decimal(double value);

    // At quit: wait for the handles still being destroyed in the background, at
    // most `bound`. True when none is left.
    static bool joinTeardowns(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));
    static int pendingTeardowns();

    mpv_handle *handle() const { return handle_; }
    const Film &film() const override { return film_; }
    const std::shared_ptr<QJob> &job() const { return job_; }
    // Opens, once per process, the silent lead stream that keeps a virtual sound
    // sink from queueing a film's first sound behind seconds of silence (see
    // SoundLead in Playback.cpp). The program calls it at start, so the sink has
    // settled before the first film; every player that plays through the sound
    // server calls it too. Returns at once; nothing waits for the server.
    static void warmSound();
    // Whether that stream is playing (tests).
    static bool soundLeadPlaying();
    SubtitleCenter &subs() { return subs_; }

    double position() const override { return position_; }
    double duration() const override { return duration_; }
    bool paused() const override { return paused_; }
    bool loaded() const override { return loaded_; }
    const QVector<Track> &tracks() const override { return tracks_; }
    int64_t audio() const { return audio_; }
    int64_t subtitle() const { return subtitle_; }
    double subAdjust() const { return subAdjust_; }
    const DeviceVolume &device() const { return device_; }
    bool controls() const { return controls_; }
    double padding() const { return padding_; }
    double delay() const { return delay_; }
    double resume() const { return resume_; }
    bool closed() const { return closed_; }
    bool started() const { return started_; }
    // The inhibitor that keeps the display awake is wanted (held or on its way).
    bool activity() const { return sleep_.wanted(); }
    const SleepInhibitor &sleepInhibitor() const { return sleep_; }
    Clock::time_point lastMotion() const { return lastMotion_; }
    void setLastMotion(Clock::time_point when) { lastMotion_ = when; }
    void setControls(bool shown);

    VideoView *surface() const;
    void setSurface(VideoView *view);

    // Called with true when the file played to its end, false when it ended any
    // other way or cannot be shown.
    std::function<void(bool)> ended;
    void setEnded(std::function<void(bool)> handler) override { ended = std::move(handler); }

    // Loads the file and starts the poll; once only, never after shutdown(). A URL
    // that libmpv must not open (see loadable()) is not loaded: it ends as a failure.
    void begin() override;
    // The user's subtitle file (or link): added and selected now, or right after
    // the film's own subtitle once the file has loaded.
    void attach(const QString &subtitle) override;

    // What the cloud side reports of a download job: its issue text, and whether a
    // read of its stream failed. Set by the transfer engine; without it a job
    // reports nothing.
    struct JobReports {
        std::function<std::optional<QString>(const QJob &)> issue;
        std::function<bool(const QJob &)> readFailed;
        // A consistent snapshot of the job's progress.
        std::function<QProgress(const QJob &)> progress;
    };
    static void setJobReports(JobReports reports);
    std::optional<QString> issue() const override;
    bool streamFailed() const override;
    // The download job's progress, when there is a job and a report of it.
    std::optional<QProgress> progress() const;

    // A libmpv command as an argument array, sent asynchronously; replies unread.
    void command(const QStringList &args) override;
    void command(std::initializer_list<QString> args) { command(QStringList(args)); }
    // A property as text, "" when none; as a number, 0 when none or not a number.
    QString get(const QString &property) const;
    double number(const QString &property) const;
    void set(const QString &property, const QString &value) override;
    // Frees the render context, then destroys the core in the background. Once.
    void shutdown() override;

    // One poll tick: drains the events and copies the state (the timer calls it).
    void update();
    void refreshTracks();
    // One entry of the track list from libmpv's fields of it (codec as libmpv
    // names it, external file path or "").
    static Track makeTrack(int64_t id, const QString &type, const QString &lang, const QString &title,
                           const QString &external, const QString &codec);

    // Latency compensation for an output `delay` seconds late.
    void sync(double delay) override;
    // Absolute exact seek to a time the user sees (lead-in excluded).
    void seek(double target);
    void skip(double seconds) { seek(position_ + seconds); }
    // Shifts the subtitles by `delta` seconds on a 0.1 s grid.
    void offset(double delta);
    void toggle();
    // Records user activity and shows the bars.
    void show();

    // The output device's volume (0–100) and mute, through the volume backend.
    void adjust(double delta);
    void setVolume(double level);
    void mute();
    // Reads the device again; `device` changes (and is announced) only on a difference.
    void refreshVolume();
    // The device side of every player (the sound server unless a test sets another).
    static void setVolumeBackend(VolumeBackend *backend);
    static VolumeBackend &volumeBackend();

signals:
    void positionChanged(double);
    void durationChanged(double);
    void pausedChanged(bool);
    void loadedChanged(bool);
    void tracksChanged();
    void audioChanged(int64_t);
    void subtitleChanged(int64_t);
    void subAdjustChanged(double);
    void controlsChanged(bool);
    void deviceChanged();

private:
    Playback(mpv_handle *handle, const Film &film, double delay, double resume);
    QObject *ownerObject() override { return this; }
    void fileLoaded();
    void manageSleep();

    mpv_handle *handle_ = nullptr;
    Film film_;
    std::shared_ptr<QJob> job_;
    SubtitleCenter subs_;
    double position_ = 0;
    double duration_ = 0;
    bool paused_ = false;
    bool loaded_ = false;
    QVector<Track> tracks_;
    int64_t audio_ = 0;
    int64_t subtitle_ = 0;
    double subAdjust_ = 0;
    DeviceVolume device_;
    bool controls_ = true;
    double padding_ = 0;
    QTimer *poll_ = nullptr;
    PlayerKeys *keys_ = nullptr;
    SleepInhibitor sleep_{QStringLiteral("影片播放")};
    Clock::time_point lastMotion_ = Clock::now();
    struct PendingSeek {
        double target;
        Clock::time_point sent;
    };
    std::optional<PendingSeek> pendingSeek_; // a seek libmpv may not have taken up yet
    bool closed_ = false;
    bool started_ = false;
    QPointer<QObject> surface_;
    double delay_ = 0;
    double resume_ = 0;
    QStringList waitingSubs_;
};
