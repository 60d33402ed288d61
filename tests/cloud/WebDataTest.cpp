/*
 * Checks how cookies are kept, both by the mirror alone and by the web data folder that owns one.
 * Persistence is tested by building a second object on the same path, so what it reports can only
 * have come from disk. Time is passed in as an argument, which lets a test expire cookies without
 * waiting.
 */
#include "cloud/QWebData.h"
#include "library/Fakes.h"
#include "support/TestSupport.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

// The inner braces build the QWebCookie, and the path sits beside it in the mirror's record. An
// `expires` of nullopt makes a session cookie.
QMirrorCookie cookie(const char *name, const char *value, const char *domain, const char *path,
                     std::optional<QDateTime> expires)
{
    return {{name, value, domain, expires}, path};
}

// Joins each cookie as name=value, so one list comparison checks order and content together.
// Domain and path are left out: the two "a" cookies differ here by value alone.
QStringList names(const QVector<QWebCookie> &cookies)
{
    QStringList out;
    for (const QWebCookie &c : cookies)
        out << c.name + u'=' + c.value;
    return out;
}

} // namespace

TEST(QCookieMirror, KeepsOneCookiePerNameDomainAndPathInOrderAcrossRuns)
{
    const QString file = scratchDir() + "/mirror.json";
    const QDateTime later = QDateTime::currentDateTimeUtc().addDays(30);
    {
        // No flush() is called in this scope, so the test relies on the mirror's end to leave the
        // file complete for `next`.
        QCookieMirror m(file);
        m.add(cookie("a", "1", ".quark.cn", "/", later));
        m.add(cookie("b", "2", ".quark.cn", "/", later));
        m.add(cookie("a", "3", ".quark.cn", "/", later));      // replaces in place
        m.add(cookie("a", "4", ".quark.cn", "/sub", later));   // another path: another cookie
        m.add(cookie("s", "5", ".quark.cn", "/", std::nullopt)); // this run's session cookie
        m.add(cookie("gone", "6", ".quark.cn", "/", later));
        m.remove(cookie("gone", "", ".quark.cn", "/", std::nullopt)); // removal goes by name, domain, path
        EXPECT_EQ(names(m.live(QDateTime::currentDateTimeUtc())), QStringList({"a=3", "b=2", "a=4", "s=5"}));
    }
    QCookieMirror next(file);
    EXPECT_EQ(names(next.live(QDateTime::currentDateTimeUtc())), QStringList({"a=3", "b=2", "a=4"}))
        << "the next run starts without the session cookies";
    EXPECT_EQ(names(next.live(later.addSecs(1))), QStringList()) << "expired cookies leave at the harvest";
    // live() must have dropped the expired cookies from the mirror itself, since the file read
    // back through all(), which takes no time, has to be empty.
    next.flush();
    EXPECT_EQ(QCookieMirror(file).all().size(), 0);
}

TEST(QCookieMirror, ADamagedFileIsAnEmptyMirrorThatTheNextChangeReplaces)
{
    // The JSON stops inside its array, so it cannot be parsed.
    const QString file = writeFile(scratchDir() + "/mirror.json", "{\"cookies\": [");
    QCookieMirror m(file);
    EXPECT_TRUE(m.all().isEmpty());
    m.add(cookie("a", "1", ".quark.cn", "/", QDateTime::currentDateTimeUtc().addDays(1)));
    m.flush();
    EXPECT_EQ(QCookieMirror(file).all().size(), 1);
}

TEST(QWebData, ClearWithoutAnEngineRemovesTheProfileFolderAndEmptiesTheMirror)
{
    const QString folder = scratchDir() + "/WebData";
    QWebData data(folder);
    ASSERT_TRUE(data.makeFolders());
    writeFile(data.storagePath() + "/Cookies", "engine database");
    data.mirror().add(cookie("a", "1", ".quark.cn", "/", QDateTime::currentDateTimeUtc().addDays(1)));
    bool dropped = false;
    // The callback captures locals by reference, so clear() has to finish before they go.
    data.setDropProfile([&] {
        dropped = true;
        // The profile goes before its folders do.
        EXPECT_TRUE(QFileInfo::exists(data.storagePath()));
    });
    finish(data.clear(), 20000);
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(QFileInfo::exists(data.profileFolder()));
    EXPECT_TRUE(QWebData(folder).mirror().all().isEmpty());
}
