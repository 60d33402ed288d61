/*
 * Checks the hashed keys, the data folder, the extension sets, the file names derived from a film,
 * and how preferences fall back to defaults. Most tests run in test mode and share the one
 * preference store of the process, so PreferenceRules needs its keys unset when it starts. Normal
 * mode cannot be tried in the same process, so the last test starts this binary again and lets
 * only the child test run there.
 */
#include "library/AppData.h"
#include "library/Catalog.h"
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Ends in a slash, so callers append a file name directly.
QString configFolder() { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/TarvPlayer/"; }

Url fileUrl(const QString &path) { return Url::fromPath(path); }

} // namespace

TEST(AppData, KeyIsLowerHexSha256OfUtf8)
{
    EXPECT_EQ(key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(key(QString::fromUtf8("中文.mkv")), "bd471609e2d8bcd277e70acf4f6c37895e743e64ce94f01c064b3b8b5bd59df8");
    // The key of a URL's string, not of the path it names.
    const Url url = fileUrl("/films/中文.mkv");
    EXPECT_NE(key(url.string()), key("/films/中文.mkv"));
}

TEST(AppData, TestModeDataFolderIsTheVariableItself)
{
    EXPECT_TRUE(testMode());
    // The second argument marks the path as a folder, which gives the URL the trailing slash
    // checked next.
    EXPECT_EQ(appData(), Url::fromPath(testRoot(), true));
    EXPECT_TRUE(appData().string().endsWith('/'));
    EXPECT_FALSE(appData().string().contains("TarvPlayer"));
    EXPECT_EQ(appData().appending("Library.json").path(), testRoot() + "/Library.json");
}

TEST(AppData, FirstUseFromManyThreadsMakesOneValue)
{
    std::vector<std::thread> threads;
    // Both vectors have their full size before any thread starts, and each thread writes only its
    // own slot, so no lock is needed. The joins make the slots readable below.
    std::vector<const void *> seen(8);
    std::vector<const void *> stores(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[size_t(i)] = &appData();
            stores[size_t(i)] = &Preferences::store();
            (void)formats().size();
        });
    for (auto &t : threads)
        t.join();
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(seen[size_t(i)], seen[0]);
        EXPECT_EQ(stores[size_t(i)], stores[0]);
    }
    // Made on a worker thread, the store still belongs to the main thread.
    EXPECT_EQ(Preferences::store().thread(), QCoreApplication::instance()->thread());
}

TEST(AppData, ExtensionSets)
{
    // The exact counts make a format added to or dropped from a set show up here, even when no
    // path in the table uses it.
    EXPECT_EQ(formats().size(), 21);
    EXPECT_EQ(subtitles().size(), 7);
    // Only the last extension counts, in any letter case: "b.mkv.txt" is no video, "/a/mkv" has no
    // extension, and "b.mk" shows that part of a known extension is not enough.
    const struct {
        const char *path;
        bool video;
        bool subtitle;
    } cases[] = {
        {"/a/Film.AVI", true, false},   {"/a/b.mkv", true, false},      {"/a/b.M2TS", true, false},
        {"/a/b.3gp", true, false},      {"/a/b.m3u8", true, false},     {"/a/b.mkv.txt", false, false},
        {"/a/mkv", false, false},       {"/a/b.mk", false, false},      {"/a/b.SRT", false, true},
        {"/a/b.idx", false, true},      {"/a/b.sup", false, true},      {"/a/b.", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isVideo(fileUrl(c.path)), c.video) << c.path;
        EXPECT_EQ(isSubtitle(fileUrl(c.path)), c.subtitle) << c.path;
    }
}

TEST(AppData, FilmFileNamesComeFromKeys)
{
    Film upper;
    upper.url = fileUrl("/films/Movie.mkv");
    Film lower;
    lower.url = fileUrl("/films/movie.mkv");
    // The two paths differ only in the case of one letter. The name is the hash of the whole URL
    // string, so even that must lead to separate files.
    EXPECT_EQ(upper.cache().string(), appData().string() + "Art/" + key(upper.url.string()) + ".jpg");
    EXPECT_EQ(upper.localSub().string(), appData().string() + "Subs/" + key(upper.url.string()) + ".srt");
    EXPECT_NE(upper.cache(), lower.cache());
    EXPECT_NE(upper.localSub(), lower.localSub());

    // Episodes of one series share one manual cover; each has its own still frame.
    Film one, two;
    one.url = fileUrl("/shows/a/1.mkv");
    two.url = fileUrl("/shows/a/2.mkv");
    // Source, title and season are the same for both episodes. Only the URL and the number set
    // below differ, and neither may change the manual cover's name.
    for (Film *f : {&one, &two}) {
        f->source = Url::fromPath("/shows/", true);
        f->collectionTitle = QString("Show");
        f->collectionSeason = 1;
    }
    one.collectionNumber = 1;
    two.collectionNumber = 2;
    EXPECT_EQ(one.manualCover(), two.manualCover());
    EXPECT_NE(one.cache(), two.cache());
    EXPECT_TRUE(one.manualCover().string().startsWith(appData().string() + "Art/manual-"));
    EXPECT_EQ(one.manualCover().string(), appData().string() + "Art/manual-" + key(one.catalogKey()) + ".jpg");
    // Films outside a series do not share a manual cover.
    EXPECT_NE(upper.manualCover(), lower.manualCover());
}

TEST(AppData, TestModePreferencesAreASuiteOfTheirOwn)
{
    PrefStore &store = Preferences::store();
    // The hash of the root variable is part of the file name, so runs with different roots keep
    // separate preference files.
    EXPECT_EQ(store.path(), configFolder() + "local.pellu.test." + key(qEnvironmentVariable("TARV_TEST_ROOT")) + ".json");
    ASSERT_TRUE(store.set("autoNext", false));
    EXPECT_TRUE(QFileInfo::exists(store.path()));
    EXPECT_FALSE(QFileInfo::exists(configFolder() + "preferences.json"));
}

TEST(AppData, PreferenceRules)
{
    PrefStore &store = Preferences::store();
    // Absent: the defaults.
    EXPECT_TRUE(Preferences::autoNext());
    EXPECT_TRUE(Preferences::onlineArt());
    EXPECT_FALSE(Preferences::onlineSubs());
    EXPECT_EQ(Preferences::language(), "zh-Hans");

    // Only a real JSON boolean counts; any other type gives the default. So the string "false"
    // reads as true for autoNext, and the string "true" reads as false for onlineSubs.
    const struct {
        const char *key;
        QJsonValue stored;
        bool expected;
        bool (*read)();
    } cases[] = {
        {"autoNext", false, false, Preferences::autoNext},
        {"autoNext", true, true, Preferences::autoNext},
        {"autoNext", QString("false"), true, Preferences::autoNext},
        {"autoNext", 0, true, Preferences::autoNext},
        {"onlineArt", false, false, Preferences::onlineArt},
        {"onlineArt", QString("false"), true, Preferences::onlineArt},
        {"onlineArt", QString("NO"), true, Preferences::onlineArt},
        {"onlineSubs", true, true, Preferences::onlineSubs},
        {"onlineSubs", QString("true"), false, Preferences::onlineSubs},
        {"onlineSubs", false, false, Preferences::onlineSubs},
    };
    for (const auto &c : cases) {
        // Each case overwrites the value left by the one before, so a failed set() must stop the
        // test: the read would otherwise be judged on an older value.
        ASSERT_TRUE(store.set(c.key, c.stored));
        // Read at each call: the change shows at once.
        EXPECT_EQ(c.read(), c.expected) << c.key << " = " << QJsonDocument(QJsonArray{c.stored}).toJson().toStdString();
    }

    store.set("language", QString("en"));
    EXPECT_EQ(Preferences::language(), "en");
    // A number is no language, so the default comes back instead of the "en" stored before.
    store.set("language", 5);
    EXPECT_EQ(Preferences::language(), "zh-Hans");

    // A stored false stays false for the next run.
    store.set("autoNext", false);
    // A second PrefStore on the same path has to get the value from the file, which shows that it
    // was written and not just kept in memory.
    EXPECT_FALSE(PrefStore(store.path()).object("autoNext")->toBool());
    // toBool() also gives false for a value that is not a boolean, so the type is checked as well.
    EXPECT_TRUE(PrefStore(store.path()).object("autoNext")->isBool());
}

// Normal mode needs a process where TARV_TEST_ROOT was never seen: the test below
// runs this binary again with only the child test, which drops the variable first.
TEST(AppDataNormalMode, Child)
{
    // The variable is set only by the parent test below; in an ordinary run this test skips
    // itself.
    if (qEnvironmentVariableIsEmpty("TARV_APPDATA_CHILD"))
        GTEST_SKIP() << "run by AppDataNormalMode.DataAndPreferencesLiveInXdgFolders";
    // Must come before the first call that looks at the mode or the data folder, since appData()
    // and the store are made once per process.
    qunsetenv("TARV_TEST_ROOT");
    EXPECT_FALSE(testMode());
    EXPECT_EQ(appData(), Url::fromPath(qEnvironmentVariable("XDG_DATA_HOME") + "/TarvPlayer/", true));
    EXPECT_EQ(Preferences::store().path(), configFolder() + "preferences.json");
    ASSERT_TRUE(Preferences::store().set("onlineArt", false));
    EXPECT_FALSE(Preferences::onlineArt());
    EXPECT_TRUE(QFileInfo::exists(configFolder() + "preferences.json"));
    // Nothing of the test-mode naming leaks in.
    EXPECT_TRUE(QDir(configFolder()).entryList({"local.pellu.test.*"}, QDir::Files).isEmpty());
}

TEST(AppDataNormalMode, DataAndPreferencesLiveInXdgFolders)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child inherits the rest of the environment, including the XDG folders that both
    // processes use.
    env.insert("TARV_APPDATA_CHILD", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AppDataNormalMode.Child"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // A skipped test also ends with exit code 0, so only this line proves that the child test
    // really ran and passed.
    EXPECT_TRUE(out.contains("[       OK ] AppDataNormalMode.Child")) << out.toStdString();
}
