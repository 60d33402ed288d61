#pragma once
// What the subtitle-centre tests share (the centre's own tests and the subtitle
// panel's): a stand-in player that records what it is told, the fake catalog
// services routed from this process, and the answers of a typical film.
#include "fakes/FakeCatalogServer.h"
#include "library/AppData.h"
#include "library/Fakes.h"
#include "library/Library.h"
#include "online/SubtitleCenter.h"
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

// A player as the centre sees it: its film and tracks, and a log of every
// command (as its argument array) and property it was given.
class FakeHost final : public QObject, public SubtitleHost, public PlaybackControl {
public:
    explicit FakeHost(Film film) : film_(std::move(film)) {}
    QObject *ownerObject() override { return this; }
    const Film &film() const override { return film_; }
    const QVector<Track> &tracks() const override { return trackList; }
    void command(const QStringList &args) override { commands.append(args); }
    void set(const QString &property, const QString &value) override { sets.append({property, value}); }
    bool loaded() const override { return true; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    bool paused() const override { return false; }
    void sync(double) override {}
    void shutdown() override {}

    SubtitleCenter subs;
    QVector<Track> trackList;
    QList<QStringList> commands;
    QList<std::pair<QString, QString>> sets;

private:
    Film film_;
};

inline Track subTrack(int64_t id, const QString &language, const QString &path = {})
{
    return Track(id, QStringLiteral("sub"), QStringLiteral("track %1").arg(id), language, path);
}

inline QByteArray subEntry(const QString &id, const QString &lang, const QString &name)
{
    return QStringLiteral(R"({"id":"%1","lang":"%2","url":"https://subs.strem.test/file/%1","subtitleFileName":"%3"})")
        .arg(id, lang, name)
        .toUtf8();
}

inline QByteArray subList(const QList<QByteArray> &entries) { return "{\"subtitles\":[" + entries.join(',') + "]}"; }

inline QByteArray metasOf(const QList<Listing> &listings)
{
    QStringList items;
    for (const Listing &l : listings)
        items << QStringLiteral(R"({"id":"%1","name":"%2","releaseInfo":"%3","type":"%4"})")
                     .arg(l.id, l.name, l.releaseInfo.value_or(QString()), l.type);
    return "{\"metas\":[" + items.join(QLatin1Char(',')).toUtf8() + "]}";
}

inline QByteArray srtText(const QString &line)
{
    return (QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n") + line + QLatin1Char('\n')).toUtf8();
}

inline const Listing &matrixListing()
{
    static const Listing l{QStringLiteral("tt0133093"), QStringLiteral("The Matrix"), QStringLiteral("1999"),
                           QStringLiteral("movie")};
    return l;
}

inline void setPreference(const QString &key, const QJsonValue &value) { Preferences::store().set(key, value); }

// Points the process's online client at the fake services. Call before anything
// makes Online::shared().
inline void useFakeOnlineHosts()
{
    qputenv("TARV_TEST_CATALOG_HOST", FakeHosts::catalog().toUtf8());
    qputenv("TARV_TEST_SUBTITLE_HOST", FakeHosts::subtitles().toUtf8());
    qputenv("TARV_TEST_CATALOG_DOMAIN", FakeHosts::domain().toUtf8());
    qputenv("TARV_TEST_POSTER_HOST", FakeHosts::posters().toUtf8());
    qputenv("TARV_TEST_SUGGESTION_HOST", FakeHosts::suggestions().toUtf8());
}

// The fake services and a film of "The Matrix" playing in a stand-in player that
// is the library's current one. The film's search, its subtitle list and the
// files are scripted by each test.
class CenterTest : public testing::Test {
protected:
    void SetUp() override
    {
        useFakeOnlineHosts();
        LibraryServices services;
        services.tickTimer = false;
        services.testVideo = Url::fromPath(scratchDir() + QStringLiteral("/resources/Sync.mp4"));
        Library::setSharedServices(services);
        server = std::make_unique<FakeCatalogServer>(scratchDir() + QStringLiteral("/tls"));
        server->route();
        QDir().mkpath(testRoot() + QStringLiteral("/Art"));
        QDir().mkpath(testRoot() + QStringLiteral("/Subs"));
        host = play(filmAt(QStringLiteral("/films/The.Matrix.1999.1080p.mkv")));
    }

    // A new stand-in player for `film`, made the library's current player.
    std::shared_ptr<FakeHost> play(const Film &film)
    {
        auto h = std::make_shared<FakeHost>(film);
        Library::shared().setPlayer(h);
        return h;
    }

    void answerMatrixSearch() { server->answer(matrixSearch, jsonReply(metasOf({matrixListing()}))); }
    void answerSubtitles(const QList<QByteArray> &entries) { server->answer(matrixSubs, jsonReply(subList(entries))); }
    void answerFile(const QString &id, const QByteArray &body, int pauseMs = 0)
    {
        FakeReply reply = fakeReply(200, body, "text/plain");
        if (pauseMs) {
            reply.chunk = body.size();
            reply.pauseMs = pauseMs;
        }
        server->answer(QStringLiteral("/file/") + id, reply);
    }
    bool idle(SubtitleCenter &center, int ms = 15000)
    {
        return waitUntil([&] { return !center.busy(); }, ms);
    }
    QString subsPath(const QString &name) const { return testRoot() + QStringLiteral("/Subs/") + name; }
    std::optional<QJsonValue> memory(const Film &film, const QString &lang) const
    {
        return Preferences::store().object(SubtitleCenter::memoryKey(film, lang));
    }

    const QString matrixSearch = QStringLiteral("/catalog/movie/top/search=The%20Matrix.json");
    const QString matrixSubs = QStringLiteral("/subtitles/movie/tt0133093.json");
    std::unique_ptr<FakeCatalogServer> server;
    std::shared_ptr<FakeHost> host;
};
