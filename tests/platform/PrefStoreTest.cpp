/*
 * Checks a store of named preferences that keeps typed values in memory and writes each change to
 * a JSON file. Most tests set values through one PrefStore and then look at the result through a
 * second store on the same path or by reading the file directly, so that memory alone cannot
 * satisfy them. Others cover what happens when the file is damaged, when a value or a write is
 * refused, and when several threads read during changes.
 */
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

QString prefsPath() { return scratchDir() + "/config/TarvPlayer/preferences.json"; }

// Reads the file with Qt and not through PrefStore, so it shows what was really written. A missing
// or invalid file gives an empty object, so a lookup in it fails the comparison instead of
// crashing.
QJsonObject onDisk(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

} // namespace

TEST(PrefStore, ValuesKeepTheirTypesAcrossARestart)
{
    {
        // The inner block destroys this store before the next one opens the file, which stands for
        // a restart.
        PrefStore store(prefsPath()); // folder does not exist yet
        ASSERT_TRUE(store.set("autoNext", false));
        ASSERT_TRUE(store.set("language", QString("en")));
        ASSERT_TRUE(store.set("quarkParallelism", 12));
        ASSERT_TRUE(store.set("big", qint64(1) << 62));
        ASSERT_TRUE(store.set("ratio", 0.25));
        ASSERT_TRUE(store.set("list", QJsonArray{1, "two"}));
    }
    PrefStore again(prefsPath());
    EXPECT_FALSE(again.damaged());
    const auto autoNext = again.object("autoNext");
    // Fatal, since the lines below dereference the optional. The type is checked as well as the
    // value because false must come back as a Boolean, not as 0 or as absent.
    ASSERT_TRUE(autoNext.has_value());
    EXPECT_TRUE(autoNext->isBool());
    EXPECT_FALSE(autoNext->toBool());
    EXPECT_EQ(again.stringValue("language"), "en");
    EXPECT_EQ(again.integerValue("quarkParallelism"), 12);
    EXPECT_EQ(again.integerValue("big"), qint64(1) << 62);
    EXPECT_EQ(again.object("ratio")->toDouble(), 0.25);
    EXPECT_EQ(again.object("list")->toArray(), (QJsonArray{1, "two"}));
    EXPECT_FALSE(again.object("absent").has_value());
}

TEST(PrefStore, TypedReadersFallBackOnAbsentOrOtherTypes)
{
    PrefStore store(prefsPath());
    store.set("t", true);
    store.set("s", QString("true"));
    // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. 1e300 lies outside qint64
    // and gives 0, the same answer as for a value of another type.
    store.set("n", 2.9);
    store.set("neg", -2.9);
    store.set("huge", 1e300);
    store.set("numtext", QString("5"));

    EXPECT_TRUE(store.boolValue("t"));
    EXPECT_FALSE(store.boolValue("s")); // a string is not a Boolean
    EXPECT_FALSE(store.boolValue("n"));
    EXPECT_FALSE(store.boolValue("absent"));
    EXPECT_EQ(store.stringValue("s"), "true");
    EXPECT_EQ(store.stringValue("t"), "");
    EXPECT_EQ(store.stringValue("absent"), "");
    EXPECT_EQ(store.integerValue("n"), 2);
    EXPECT_EQ(store.integerValue("neg"), -2);
    EXPECT_EQ(store.integerValue("huge"), 0);
    EXPECT_EQ(store.integerValue("numtext"), 0);
    EXPECT_EQ(store.integerValue("t"), 0);
}

TEST(PrefStore, EveryChangeIsOnDiskAndSignalledForItsKey)
{
    PrefStore store(prefsPath());
    // The five set and remove calls below all return true, but only three change anything: setting
    // the same language again and removing an absent key report success without a signal. The
    // subscriber hears just the one change to its own key.
    QSignalSpy all(&store, &PrefStore::changed);
    int languageChanges = 0;
    QObject context;
    store.subscribe("language", &context, [&] { ++languageChanges; });

    ASSERT_TRUE(store.set("onlineSubs", true));
    EXPECT_EQ(onDisk(prefsPath()).value("onlineSubs"), QJsonValue(true));
    ASSERT_TRUE(store.set("language", QString("zh-Hant")));
    EXPECT_EQ(onDisk(prefsPath()).value("language"), QJsonValue("zh-Hant"));
    ASSERT_TRUE(store.set("language", QString("zh-Hant"))); // same value: no signal
    ASSERT_TRUE(store.remove("onlineSubs"));
    EXPECT_FALSE(onDisk(prefsPath()).contains("onlineSubs"));
    ASSERT_TRUE(store.remove("onlineSubs")); // already gone: no signal

    ASSERT_EQ(all.count(), 3);
    EXPECT_EQ(all.at(0).at(0).toString(), "onlineSubs");
    EXPECT_EQ(all.at(1).at(0).toString(), "language");
    EXPECT_EQ(all.at(2).at(0).toString(), "onlineSubs");
    EXPECT_EQ(languageChanges, 1);
}

TEST(PrefStore, ADamagedFileIsKeptUntilSomethingChanges)
{
    // Cut-off text, valid JSON whose root is not an object, and an empty file all count as
    // damaged.
    for (const QByteArray &bad : {QByteArray("{\"autoNext\": fals"), QByteArray("[true]"), QByteArray()}) {
        SCOPED_TRACE(bad.toStdString());
        const QString path = writeFile(prefsPath(), bad);
        // The path is the same for each round, so the previous copy has to go; otherwise this
        // round's copy would get a numbered name and the last check would read the old one.
        QFile::remove(path + ".damaged");
        {
            PrefStore store(path);
            EXPECT_TRUE(store.damaged());
            EXPECT_FALSE(store.object("autoNext").has_value());
            EXPECT_FALSE(store.boolValue("autoNext"));
        }
        EXPECT_EQ(readFile(path), bad); // reading alone changes nothing

        // Loads the bad file afresh. The first successful set() both puts the old bytes aside and
        // starts a new file holding only that key, after which the store no longer reports damage.
        PrefStore store(path);
        ASSERT_TRUE(store.set("onlineArt", false));
        EXPECT_FALSE(store.damaged());
        EXPECT_EQ(onDisk(path), (QJsonObject{{"onlineArt", false}}));
        EXPECT_EQ(readFile(path + ".damaged"), bad); // the user's old file is not lost
    }
}

TEST(PrefStore, EachDamagedFileGetsACopyOfItsOwn)
{
    // The first damaged file held the user's real settings; damaging the file
    // again must not move the second one onto that copy.
    const QString path = prefsPath();
    const QByteArray first("{\"language\": \"en\", \"autoNext\": false");
    const QByteArray second("[1, 2");
    // The explicit length keeps the leading NUL; without it the array would be empty.
    const QByteArray third("\x00\xff", 2);
    // Each round overwrites the valid file left by the round before, so each new store meets
    // damage again and has to find the next free copy name.
    for (const QByteArray &bad : {first, second, third}) {
        writeFile(path, bad);
        PrefStore store(path);
        ASSERT_TRUE(store.damaged());
        ASSERT_TRUE(store.set("onlineArt", false));
    }
    EXPECT_EQ(readFile(path + ".damaged"), first);
    EXPECT_EQ(readFile(path + ".damaged-2"), second);
    EXPECT_EQ(readFile(path + ".damaged-3"), third);
    EXPECT_EQ(onDisk(path), (QJsonObject{{"onlineArt", false}}));
}

TEST(PrefStore, RefusesValuesJsonCannotHoldAndReportsWriteFailures)
{
    PrefStore store(prefsPath());
    QString error;
    // A number JSON cannot express is refused outright and not kept in memory either, unlike the
    // failed write below, after which the value can still be read.
    EXPECT_FALSE(store.set("ratio", std::nan(""), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(store.object("ratio").has_value());
    EXPECT_FALSE(store.set("ratio", INFINITY));

    // A file where the folder should be: the write fails with the path named, and
    // the value still holds for this run.
    writeFile(scratchDir() + "/blocked", "file");
    PrefStore blocked(scratchDir() + "/blocked/preferences.json");
    error.clear();
    EXPECT_FALSE(blocked.set("autoNext", false, &error));
    EXPECT_TRUE(error.contains(scratchDir() + "/blocked/preferences.json")) << error.toStdString();
    ASSERT_TRUE(blocked.object("autoNext").has_value());
    EXPECT_FALSE(blocked.object("autoNext")->toBool());
}

TEST(PrefStore, ReadersOnOtherThreadsSeeWholeValues)
{
    PrefStore store(prefsPath());
    // Set before the readers start, so the counter they see begins at 0 and can only rise.
    store.set("counter", 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            qint64 last = 0;
            while (!done.load()) {
                const qint64 now = store.integerValue("counter");
                const QString name = store.stringValue("name");
                // A name is either still unset or starts with n; anything else would be a
                // half-written string. Each thread keeps its own last count, so a counter that
                // appears to go back is caught per reader.
                if (now < last || !(name.isEmpty() || name.startsWith('n')))
                    ++wrong;
                last = now;
            }
        });
    for (int i = 1; i <= 100; ++i) {
        store.set("counter", i);
        store.set("name", QString("n%1").arg(i));
    }
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Opens a second store while the first is still alive, so the final count must have reached
    // the file by itself, without help from a destructor.
    EXPECT_EQ(PrefStore(prefsPath()).integerValue("counter"), 100);
}
