#include "platform/ShownName.h"
#include "platform/Url.h"

#include <gtest/gtest.h>

TEST(Url, FileUrlFromPathIsPercentEncodedAndKeepsPathCharacters)
{
    // Parentheses stay as they are, while the space and each UTF-8 byte of the Chinese name are
    // escaped: 影 becomes %E5%BD%B1.
    EXPECT_EQ(Url::fromPath("/srv/影片/The Office (US)/S01E01.mkv").string(),
              "file:///srv/%E5%BD%B1%E7%89%87/The%20Office%20(US)/S01E01.mkv");
    // Left bare, # and ? would end the path and % would start an escape, so the three become %23,
    // %3F and %25.
    EXPECT_EQ(Url::fromPath("/a/b#c?d%e.mkv").string(), "file:///a/b%23c%3Fd%25e.mkv");
    // The directory flag adds the final slash only where it is missing, so both spellings give one
    // URL.
    EXPECT_EQ(Url::fromPath("/media/Films", true).string(), "file:///media/Films/");
    EXPECT_EQ(Url::fromPath("/media/Films/", true).string(), "file:///media/Films/");
}

TEST(Url, DecodedPathHelpers)
{
    const Url u = Url::fromPath("/srv/某剧/第2季/07 终章.MKV");
    EXPECT_EQ(u.path(), "/srv/某剧/第2季/07 终章.MKV");
    EXPECT_EQ(u.lastPathComponent(), "07 终章.MKV");
    EXPECT_EQ(u.pathExtension(), "MKV");
    EXPECT_EQ(u.baseName(), "07 终章");
    // The parent comes back as a directory URL, ending in a slash. The next line shows that this
    // slash does not count as an empty last component.
    EXPECT_EQ(u.deletingLastPathComponent().string(), Url::fromPath("/srv/某剧/第2季", true).string());
    EXPECT_EQ(u.deletingLastPathComponent().lastPathComponent(), "第2季");
    EXPECT_TRUE(u.isFile());
    EXPECT_FALSE(u.hasDirectoryPath());
    EXPECT_TRUE(u.deletingLastPathComponent().hasDirectoryPath());
}

TEST(Url, ExtensionRules)
{
    struct Case { const char *path; const char *ext; const char *base; };
    // The split is at the last dot, and only when text stands on both sides of it: a leading or
    // trailing dot leaves the extension empty and the base name whole.
    const Case cases[] = {
        {"/a/archive.tar.gz", "gz", "archive.tar"},
        {"/a/.hidden", "", ".hidden"},
        {"/a/noext", "", "noext"},
        {"/a/trailing.", "", "trailing."},
        {"/a/Movie.2010.mkv", "mkv", "Movie.2010"},
    };
    for (const Case &c : cases) {
        const Url u = Url::fromPath(QString::fromUtf8(c.path));
        EXPECT_EQ(u.pathExtension(), QString::fromUtf8(c.ext)) << c.path;
        EXPECT_EQ(u.baseName(), QString::fromUtf8(c.base)) << c.path;
    }
}

TEST(Url, CloudStreamUrlWithLongHostKeepsItsExactString)
{
    // A DNS label holds at most 63 characters, so a parser that enforces host name rules would
    // refuse this one of 64.
    const QString host(64, QLatin1Char('a'));
    const QString text = "pelluquark://" + host + "/%E7%AC%AC01%E9%9B%86.mp4";
    const auto u = Url::parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), text);
    EXPECT_EQ(u->scheme(), "pelluquark");
    EXPECT_EQ(u->host(), host);
    EXPECT_EQ(u->lastPathComponent(), "第01集.mp4");
    EXPECT_EQ(u->deletingLastPathComponent().string(), "pelluquark://" + host + "/");
}

TEST(Url, ParseRejectsWhatIsNotAUrl)
{
    // In order: empty text, a bare space, an escape without hex digits, a cut escape, an empty
    // scheme, a scheme starting with a digit, angle brackets, a backslash and unescaped UTF-8.
    for (const char *bad : {"", "file:///a b.mkv", "file:///a%zz", "file:///a%4", ":nothing", "1http://x/",
                            "http://x/<y>", "file:///a\\b", "http://x/\xe5\xbd\xb1"}) {
        EXPECT_FALSE(Url::parse(QString::fromUtf8(bad))) << bad;
    }
    for (const char *good : {"file:///a%20b.mkv", "https://example.com/v.mp4?x=1#t", "ftp://h:21/p",
                             "relative/path.mkv", "http://[::1]:8080/a"}) {
        EXPECT_TRUE(Url::parse(QString::fromUtf8(good))) << good;
    }
}

TEST(Url, HostAndQueryDoNotLeakIntoThePath)
{
    // The slash inside the query is deliberate: cutting at the last slash of the whole text would
    // take "2#frag" for the file name.
    const auto u = Url::parse("https://user@cdn.example.com:8443/dir/clip.webm?sig=1/2#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host(), "cdn.example.com");
    EXPECT_EQ(u->path(), "/dir/clip.webm");
    EXPECT_EQ(u->pathExtension(), "webm");
    EXPECT_EQ(u->deletingLastPathComponent().string(), "https://user@cdn.example.com:8443/dir/");
}

TEST(Url, AppendingAndReplacingExtension)
{
    const Url root = Url::fromPath("/media/剧集", true);
    // "Show 1" is appended without the directory flag, yet the next append still puts one slash
    // between the two.
    const Url film = root.appending("Show 1").appending("A b.mkv");
    EXPECT_EQ(film.string(), "file:///media/%E5%89%A7%E9%9B%86/Show%201/A%20b.mkv");
    EXPECT_EQ(film.replacingPathExtension("jpg").string(), "file:///media/%E5%89%A7%E9%9B%86/Show%201/A%20b.jpg");
    EXPECT_EQ(root.appending("sub", true).string(), "file:///media/%E5%89%A7%E9%9B%86/sub/");
    // The same relative path always gives the same string, so a film keeps its identity across scans.
    EXPECT_EQ(root.appending("Show 1").appending("A b.mkv"), film);
}

TEST(Url, PercentDecodeLeavesBrokenEscapesAlone)
{
    // An escape needs two hex digits, so "%2" stays as text. Below, three escapes join into one
    // character and the lone % after them survives.
    EXPECT_EQ(percentDecode("a%2"), "a%2");
    EXPECT_EQ(percentDecode("%E5%BD%B1%"), "影%");
    EXPECT_EQ(percentDecode("100%25"), "100%");
}

TEST(Url, RawPathsKeepBytesThatAreNotUtf8)
{
    // Names from old shares in GBK or Big5: each byte that is not part of valid
    // UTF-8 is escaped as itself, so the URL names that one file.
    struct Case {
        // Bytes, not a QString: decoding would turn each stray byte into U+FFFD and lose which one
        // it was.
        QByteArray path;
        const char *url;
    };
    const Case cases[] = {
        {"/m/bad\xff.mkv", "file:///m/bad%FF.mkv"},
        {"/m/bad\xfe.mkv", "file:///m/bad%FE.mkv"},
        {"/m/\xd3\xb0\xc6\xac/01.mkv", "file:///m/%D3%B0%C6%AC/01.mkv"}, // "影片" in GBK
        {"/m/\xe5\xbd\xb1\xff.mkv", "file:///m/%E5%BD%B1%FF.mkv"},      // valid UTF-8, then a stray byte
        {"/m/\xe5\xbd.mkv", "file:///m/%E5%BD.mkv"},                      // a cut sequence
    };
    for (const Case &c : cases) {
        const Url u = Url::fromRawPath(c.path);
        EXPECT_EQ(u.string(), QString::fromLatin1(c.url)) << c.url;
        EXPECT_EQ(u.rawPath(), c.path) << c.url;
        // Escapes that do not decode to UTF-8, such as %FF, must still parse and compare equal.
        EXPECT_EQ(Url::parse(u.string()), u) << "a URL our own reader accepts";
    }
    EXPECT_NE(Url::fromRawPath("/m/bad\xff.mkv"), Url::fromRawPath("/m/bad\xfe.mkv"));
    // Shown lossily: the title is the name as UTF-8, U+FFFD for the stray byte.
    EXPECT_EQ(Url::fromRawPath("/m/bad\xff.mkv").baseName(), QString::fromUtf8("bad\xef\xbf\xbd"));
    EXPECT_EQ(Url::fromRawPath("/m", true).appendingRaw("x\xff.mkv").string(), "file:///m/x%FF.mkv");
    EXPECT_EQ(Url::fromRawPath("/m/d\xff", true).string(), "file:///m/d%FF/");
}

TEST(Url, RawPathsOfValidUtf8NamesGiveTodaysUrlsByteForByte)
{
    // Stored catalogs hold URLs made from decoded names; they must not change.
    const QString paths[] = {"/srv/影片/The Office (US)/S01E01.mkv", "/a/b#c?d%e.mkv", "/x/😀 emoji.mp4",
                             "/plain/ascii-name_1.mkv", "/sp ace/ü.mkv"};
    for (const QString &p : paths) {
        EXPECT_EQ(Url::fromRawPath(p.toUtf8()).string(), Url::fromPath(p).string()) << p.toStdString();
        EXPECT_EQ(Url::fromRawPath(p.toUtf8(), true).string(), Url::fromPath(p, true).string());
        EXPECT_EQ(Url::fromPath(p).rawPath(), p.toUtf8());
        // mid(1) drops the leading slash, leaving a relative path of several components, such as
        // "x/😀 emoji.mp4".
        EXPECT_EQ(Url::fromPath("/m", true).appendingRaw(p.mid(1).toUtf8()), Url::fromPath("/m", true).appending(p.mid(1)));
    }
}

TEST(Url, ShownNamesReadGbkAsChinese)
{
    // "老电影" and "电影" in GBK. "影片" in UTF-8 is also valid GB18030 ("褰辩墖"),
    // and "影片" in GBK happens to be valid UTF-8 ("ӰƬ"): UTF-8 goes first.
    const QByteArray oldFilm("\xc0\xcf\xb5\xe7\xd3\xb0 (1998)");
    struct Case {
        QByteArray bytes;
        QString shown;
    };
    const Case cases[] = {
        {oldFilm, QStringLiteral("老电影 (1998)")},
        {"\xb5\xe7\xd3\xb0 S01E02", QStringLiteral("电影 S01E02")},
        {"\xd3\xb0\xc6\xac", QStringLiteral("ӰƬ")},
        {"\x81\x30\x81\x30", QString(QChar(0x80))}, // GB18030's four-byte form
        {"影片 (2020)", QStringLiteral("影片 (2020)")},
        {"plain name", QStringLiteral("plain name")},
        // Neither: shown as before, U+FFFD for what is not UTF-8.
        {"bad\xff", QString::fromUtf8("bad\xff")},
        {"\xc0\xcf\xb5", QString::fromUtf8("\xc0\xcf\xb5")}, // GBK cut off after a lead byte
        {"x\x81\x30", QString::fromUtf8("x\x81\x30")},       // a cut four-byte form
    };
    for (const Case &c : cases) {
        const std::string what = c.bytes.toPercentEncoding().toStdString();
        EXPECT_EQ(shownName(c.bytes), c.shown) << what;
        const Url file = Url::fromRawPath("/m/" + c.bytes + ".mkv");
        EXPECT_EQ(shownBaseName(file), c.shown) << what;
        EXPECT_EQ(shownLastPathComponent(file), c.shown + ".mkv") << what;
        // The identity, the bytes and the decoding of identities stay as they were.
        EXPECT_EQ(file.string(), "file:///m/" + percentEncodePathBytes(c.bytes + ".mkv")) << what;
        EXPECT_EQ(file.rawPath(), "/m/" + c.bytes + ".mkv") << what;
        EXPECT_EQ(file.baseName(), QString::fromUtf8(c.bytes)) << what;
    }
    EXPECT_EQ(shownLastPathComponent(Url::fromRawPath("/m/" + oldFilm, true)), QStringLiteral("老电影 (1998)"));
    EXPECT_EQ(Url::fromRawPath("/m/" + oldFilm, true).appendingRaw("a.mkv").rawPath(), "/m/" + oldFilm + "/a.mkv");
    EXPECT_EQ(shownBaseName(Url::fromRawPath("/m/\xc0\xcf.tar.gz")), QStringLiteral("老.tar"));
    EXPECT_EQ(shownLastPathComponent(Url::fromRawPath("/")), "/");
}
