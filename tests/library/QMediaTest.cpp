/*
 * Checks how a QMedia turns into a local path, when that path counts as a finished download, what
 * its JSON looks like, and what QProgress shows. The helpers build a QMedia from few arguments and
 * work out the expected folder and fallback name with their own hashing, so the expectations do
 * not come from the code under test. The name tests only compare paths, while the completeness
 * tests put real files and folders at them. JSON passes through written() and read(), and
 * readError() turns a failure into text so that good and bad input share one table.
 */
#include "library/QMedia.h"

#include "library/AppData.h"
#include "library/CatalogJson.h"
#include "platform/Json.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <gtest/gtest.h>

// Readable failure output for byte strings and Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QByteArray &b, std::ostream *os) { *os << '"' << b.toStdString() << '"'; }
// gtest finds PrintTo by argument-dependent lookup, so the overloads must sit in the namespace of
// the Qt types, which is a real one when Qt is built with a namespace.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Hashes the UTF-8 bytes and gives 64 lower-case hex digits. The encoding matters, because many
// names here are not ASCII.
QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The aggregate is filled by position: fid, size, name, share, parent, show, number. Reordering
// the fields of QMedia would silently change what these tests build.
QMedia media(const QString &name, int64_t size = 1000, const QString &fid = QStringLiteral("fid-1"))
{
    return QMedia{fid, size, name, std::nullopt, QStringLiteral("parent-1"), std::nullopt, std::nullopt};
}

// The folder depends on fid and size alone, joined by "|". The name is not part of the key, so two
// names with the same fid and size share a folder.
QString folderOf(const QMedia &m)
{
    return testRoot() + "/Quark/" + sha256(m.fid + "|" + QString::number(m.size));
}

// The file name part of QMedia.file.
QString fileName(const QMedia &m) { return m.file().lastPathComponent(); }

// The dot stays even when the extension is empty, so such a name ends in "." after the 12 hash
// digits.
QString fallback(const QString &name, const QString &extension)
{
    return "Pellu-" + sha256(name).left(12) + "." + extension;
}

// Returns the exact bytes, so comparisons also cover key order and escaping.
QByteArray written(const QMedia &m)
{
    JsonWriter w;
    m.write(w);
    return w.take();
}

// The second argument is the subject that error messages start with, as in "记录缺少“fid”".
QMedia read(const QByteArray &json) { return QMedia::fromJson(parseJson(json), QStringLiteral("记录")); }

// An empty result means the JSON was read. Only JsonError is caught; another exception leaves the
// helper and fails the running test.
QString readError(const QByteArray &json)
{
    try {
        read(json);
    } catch (const JsonError &e) {
        return e.message();
    }
    return QString();
}

} // namespace

// ---------------------------------------------------------------------------
// file

TEST(QMediaFile, LivesInTheFolderOfFidAndSize)
{
    // The directory part of the name is dropped: "剧集/第1集.mkv" ends up as "第1集.mkv" directly in the
    // hashed folder.
    const QMedia m = media(QStringLiteral("剧集/第1集.mkv"), 1048576, QStringLiteral("abc"));
    EXPECT_EQ(m.file().path(), testRoot() + "/Quark/" + sha256("abc|1048576") + "/第1集.mkv");
    EXPECT_TRUE(m.file().isFile());
    // Same fid and size: the same folder and file, whatever else differs.
    QMedia other = m;
    other.share = QStringLiteral("s");
    other.parent = QStringLiteral("elsewhere");
    EXPECT_EQ(other.file(), m.file());
    // One byte more in the size is enough to change the hash and with it the folder.
    EXPECT_NE(media(m.name, 1048577, m.fid).file(), m.file());
}

TEST(QMediaFile, NamesAreKeptExceptColons)
{
    // Each colon becomes its own underscore, so "a:b::c.mkv" gives two in a row. Percent signs,
    // "#" and "?" are taken literally, not as URL syntax. "..." is an ordinary name, unlike "."
    // and "..", and "Video.part" passes because the reserved names are matched whole and by case.
    const std::pair<const char *, const char *> cases[] = {
        {"a.mkv", "a.mkv"},
        {"Show: Part 1.mkv", "Show_ Part 1.mkv"},
        {"a:b::c.mkv", "a_b__c.mkv"},
        {"dir/sub/film.mkv", "film.mkv"},
        {"dir/film.mkv/", "film.mkv"},
        {"片 名 [1080p].mp4", "片 名 [1080p].mp4"},
        {"%20 #?.mkv", "%20 #?.mkv"},
        {".hidden", ".hidden"},
        {"...", "..."},
        {"video.part.mkv", "video.part.mkv"},
        {"Video.part", "Video.part"},
    };
    for (const auto &[name, expected] : cases) {
        const QMedia m = media(QString::fromUtf8(name));
        EXPECT_EQ(fileName(m), QString::fromUtf8(expected)) << name;
        // The parent must be the hashed folder itself, so a slash in the name has not added a
        // level.
        EXPECT_EQ(QFileInfo(m.file().path()).absolutePath(), folderOf(m)) << name;
    }
}

TEST(QMediaFile, UnusableNamesTakeTheFallbackName)
{
    struct Case {
        QString name;
        QString extension;
    };
    // A NUL would end the path early in a C-style file call, so the name cannot be used as it
    // stands, although its extension can.
    const QString nul = QStringLiteral("bad") + QChar(0) + QStringLiteral("name.mkv");
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral("."), QString()},
        {QStringLiteral(".."), QString()},
        {QStringLiteral("dir/.."), QString()},
        {QStringLiteral("/"), QString()},
        {QStringLiteral("///"), QString()},
        // The piece cache's own files in the same folder.
        {QStringLiteral("video.part"), QStringLiteral("part")},
        {QStringLiteral("video.map"), QStringLiteral("map")},
        {QStringLiteral("folder/video.map"), QStringLiteral("map")},
        {nul, QStringLiteral("mkv")},
    };
    for (const Case &c : cases) {
        const QMedia m = media(c.name);
        // The hash covers the complete name including its folders, so "folder/video.map" and
        // "video.map" get different fallback names.
        EXPECT_EQ(fileName(m), fallback(c.name, c.extension)) << qPrintable(c.name);
        EXPECT_EQ(QFileInfo(m.file().path()).absolutePath(), folderOf(m)) << qPrintable(c.name);
        EXPECT_FALSE(m.file().path().contains(QChar(0)));
    }
    EXPECT_TRUE(QRegularExpression("^Pellu-[0-9a-f]{12}\\.$").match(fileName(media(QString()))).hasMatch());
}

TEST(QMediaFile, LongNamesAreCutAt240Bytes)
{
    const QString exact = QString(236, QLatin1Char('a')) + ".mkv"; // 240 bytes
    EXPECT_EQ(fileName(media(exact)), exact);
    const QString over = QString(237, QLatin1Char('a')) + ".mkv"; // 241 bytes
    EXPECT_EQ(fileName(media(over)), fallback(over, "mkv"));
    // The limit counts UTF-8 bytes, not characters. U+7247 takes three bytes, so 81 of them are
    // too long although the string has only 81 characters.
    const QString han81 = QString(81, QChar(0x7247)); // 243 bytes, no extension
    EXPECT_EQ(fileName(media(han81)), fallback(han81, QString()));
    const QString han80 = QString(80, QChar(0x7247)); // 240 bytes exactly
    EXPECT_EQ(fileName(media(han80)), han80);
    // 240 bytes plus the four of ".mkv" make 244. The extension counts towards the limit.
    EXPECT_EQ(fileName(media(han80 + ".mkv")), fallback(han80 + ".mkv", "mkv"));
    // The key is of the whole name, the extension of its last component only.
    const QString nested = "dir/" + over;
    EXPECT_EQ(fileName(media(nested)), fallback(nested, "mkv"));
}

TEST(QMediaFile, TheFallbackKeepsOnlyAShortPlainExtension)
{
    // 250 bytes already exceed the limit, so each case built on this base takes the fallback
    // whatever follows the dot.
    const QString longBase = QString(250, QLatin1Char('b'));
    // An extension of 16 characters is kept and one of 17 is dropped whole rather than cut. Case
    // is preserved, as "M2TS" shows, and a character other than a plain letter or digit in these
    // cases leaves the extension empty.
    const std::pair<QString, QString> cases[] = {
        {longBase + ".mkv", "mkv"},
        {longBase + ".M2TS", "M2TS"},
        {longBase + "." + QString(16, QLatin1Char('e')), QString(16, QLatin1Char('e'))},
        {longBase + "." + QString(17, QLatin1Char('e')), QString()},
        {longBase + "." + QString(300, QLatin1Char('e')), QString()},
        {longBase + ".片", QString()},
        {longBase + ".mk v", QString()},
        {longBase + ".a:b", QString()}, // "a_b" after the colon rule
        {longBase + ".", QString()},
        {QStringLiteral("video.") + QChar(0), QString()},
    };
    for (const auto &[name, extension] : cases) {
        const QString b = fileName(media(name));
        EXPECT_EQ(b, fallback(name, extension)) << qPrintable(name.right(20));
        // The longest fallback is 6 bytes for "Pellu-", 12 hash digits, the dot and 16 for the
        // extension, 35 in total.
        EXPECT_LE(b.toUtf8().size(), 6 + 12 + 1 + 16);
    }
}

// ---------------------------------------------------------------------------
// complete (real files in the data folder)

TEST(QMediaComplete, OnlyAnOwnFileOfExactlyTheSize)
{
    QMedia m = media(QStringLiteral("第1集.mkv"), 4096);
    EXPECT_FALSE(m.complete()); // nothing there yet
    writeFile(m.file().path(), QByteArray(4095, 'x'));
    EXPECT_FALSE(m.complete()); // one byte short
    writeFile(m.file().path(), QByteArray(4097, 'x'));
    EXPECT_FALSE(m.complete()); // one byte long
    writeFile(m.file().path(), QByteArray(4096, 'x'));
    EXPECT_TRUE(m.complete());
    m.share = QStringLiteral("share-code");
    EXPECT_FALSE(m.complete()); // still in someone else's share
    // The same object changes its answer as share is set and cleared, so the result follows the
    // current fields and the disk and must not be remembered.
    m.share.reset();
    EXPECT_TRUE(m.complete());
}

TEST(QMediaComplete, AFolderOfTheRightSizeIsNotADownload)
{
    // The size a folder reports depends on the file system, so it is measured on a probe first.
    // Because size is part of the folder key, the second QMedia then gets a path of its own, where
    // a check of the size alone would be satisfied.
    const QMedia probe = media(QStringLiteral("film.mkv"), 1);
    ASSERT_TRUE(QDir().mkpath(probe.file().path()));
    const qint64 folderSize = QFileInfo(probe.file().path()).size();
    const QMedia m = media(QStringLiteral("film.mkv"), folderSize);
    ASSERT_TRUE(QDir().mkpath(m.file().path()));
    EXPECT_FALSE(m.complete());
}

TEST(QMediaComplete, ThePieceCacheIsNeverMistakenForTheFilm)
{
    // A drive file named like the cache's partial file: the cache's bytes must not
    // count as the finished film.
    const QMedia m = media(QStringLiteral("video.part"), 10);
    // The file has exactly the expected 10 bytes. Only the fallback name, which leads file()
    // elsewhere, keeps it from passing for the film.
    writeFile(folderOf(m) + "/video.part", QByteArray(10, 'p'));
    EXPECT_NE(m.file().path(), folderOf(m) + "/video.part");
    EXPECT_FALSE(m.complete());
}

// ---------------------------------------------------------------------------
// JSON form

TEST(QMediaJson, WithoutOptionalsItHasExactlyFourKeys)
{
    const QMedia m{"f", 42, "a/b.mkv", std::nullopt, "p", std::nullopt, std::nullopt};
    // Absent optionals leave out their keys instead of writing null, and the slash is escaped.
    EXPECT_EQ(written(m), QByteArray(R"({"fid":"f","size":42,"name":"a\/b.mkv","parent":"p"})"));
    const QMedia back = read(written(m));
    EXPECT_EQ(back, m);
    EXPECT_FALSE(back.share || back.show || back.number);
}

TEST(QMediaJson, AllFieldsRoundTrip)
{
    // The largest 64-bit integer would be rounded up by one in a double, so an exact round trip
    // shows that the size stays an integer on the way out and back.
    const QMedia m{"f", 9223372036854775807LL, "剧.mkv", QStringLiteral("s"), "p", QStringLiteral("剧"), -3};
    EXPECT_EQ(written(m), QByteArray(R"({"fid":"f","size":9223372036854775807,"name":"剧.mkv","share":"s",)"
                                     R"("parent":"p","show":"剧","number":-3})"));
    EXPECT_EQ(read(written(m)), m);
}

TEST(QMediaJson, ReadingRules)
{
    struct Case {
        QByteArray json;
        const char *message; // empty: reads fine
    };
    // For an optional field null means the same as a missing key, while for a required one it is a
    // type error and not "missing". Unknown keys are ignored. 1.5 and 1e30 are told apart: the
    // first is no integer, the second is whole but too large.
    const Case cases[] = {
        {R"({"fid":"f","size":1,"name":"n","parent":"p","share":null,"show":null,"number":null})", ""},
        {R"({"fid":"f","size":1,"name":"n","parent":"p","other":[1,2]})", ""},
        {R"({"size":1,"name":"n","parent":"p"})", "记录缺少“fid”"},
        {R"({"fid":"f","name":"n","parent":"p"})", "记录缺少“size”"},
        {R"({"fid":"f","size":1,"parent":"p"})", "记录缺少“name”"},
        {R"({"fid":"f","size":1,"name":"n"})", "记录缺少“parent”"},
        {R"({"fid":null,"size":1,"name":"n","parent":"p"})", "记录的“fid”应为字符串，实际为 null"},
        {R"({"fid":"f","size":1.5,"name":"n","parent":"p"})", "记录的“size”应为整数，实际为小数"},
        {R"({"fid":"f","size":1e30,"name":"n","parent":"p"})", "记录的“size”超出 64 位整数的范围"},
        {R"({"fid":"f","size":1,"name":7,"parent":"p"})", "记录的“name”应为字符串，实际为整数"},
        {R"({"fid":"f","size":1,"name":"n","parent":"p","share":5})", "记录的“share”应为字符串，实际为整数"},
        {R"({"fid":"f","size":1,"name":"n","parent":"p","number":"3"})", "记录的“number”应为整数，实际为字符串"},
        {R"(["f"])", "记录应为对象，实际为数组"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readError(c.json), QString::fromUtf8(c.message)) << c.json.constData();
}

// ---------------------------------------------------------------------------
// QProgress

TEST(QProgressText, LabelInOrderOfPrecedence)
{
    struct Case {
        QProgress p;
        QString label;
    };
    // An error text wins over a finished download, which wins over the paused state, which wins
    // over a notice; the figures come last. Speed uses decimal megabytes, so 123456789 bytes per
    // second show as 123.5 MB/s. One byte of a total of zero is not finished, and shows as 100.0%.
    const Case cases[] = {
        {{524288000, 1048576000, 8, 2500000, std::nullopt, false, std::nullopt}, "50.0%  ·  2.5 MB/s  ·  8 路"},
        {{0, 0, 0, 0, std::nullopt, false, std::nullopt}, "已下载"},
        {{1048576000, 1048576000, 0, 0, std::nullopt, true, std::nullopt}, "已下载"},
        {{1048576000, 1048576000, 0, 0, QStringLiteral("分片校验失败"), true, std::nullopt}, "分片校验失败"},
        {{10, 100, 0, 0, std::nullopt, true, QStringLiteral("正在重新连接")}, "已暂停"},
        {{10, 100, 3, 0, std::nullopt, false, QStringLiteral("服务繁忙，稍后重试")}, "服务繁忙，稍后重试"},
        {{1, 3, 32, 123456789, std::nullopt, false, std::nullopt}, "33.3%  ·  123.5 MB/s  ·  32 路"},
        {{1, 0, 1, 0, std::nullopt, false, std::nullopt}, "100.0%  ·  0.0 MB/s  ·  1 路"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.p.label(), c.label) << qPrintable(c.label);
}

TEST(QProgressText, FractionAndComplete)
{
    // The extra parentheses are needed because the commas inside the braces would otherwise split
    // the macro's arguments.
    EXPECT_EQ((QProgress{0, 0, 0, 0, std::nullopt, false, std::nullopt}.fraction()), 0.0);
    EXPECT_EQ((QProgress{1, 1, 0, 0, std::nullopt, false, std::nullopt}.fraction()), 1.0);
    EXPECT_EQ((QProgress{25, 100, 0, 0, std::nullopt, false, std::nullopt}.fraction()), 0.25);
    // A total below one is treated as one, which avoids a division by zero and a negative result:
    // 5 of -3 gives 5 / 1. The result is not capped at 1.
    EXPECT_EQ((QProgress{5, -3, 0, 0, std::nullopt, false, std::nullopt}.fraction()), 5.0);
    // An error keeps a download from being complete even when all 100 bytes are there; the paused
    // flag alone does not, as the last check shows.
    const QProgress stopped{100, 100, 0, 0, QStringLiteral("下载中断"), true, std::nullopt};
    EXPECT_FALSE(stopped.complete());
    EXPECT_EQ(stopped.label(), QStringLiteral("下载中断"));
    EXPECT_TRUE((QProgress{100, 100, 0, 0, std::nullopt, true, std::nullopt}.complete()));
}
