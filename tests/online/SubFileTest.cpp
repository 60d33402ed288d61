// Subtitle candidates: decoding, names, languages and cache files.
#include "online/SubFile.h"

#include "library/AppData.h"
#include "library/Fakes.h"
#include "online/SubLang.h"
#include "platform/Json.h"
#include "platform/PrefStore.h"

#include <QJsonValue>
#include <gtest/gtest.h>

namespace {
// The callable supplies the label of the item being decoded, for use in an error message.
SubFile decoded(const char *json)
{
    return SubFile::decode(parseJson(QByteArray(json)), [] { return QStringLiteral("第 1 项"); });
}
} // namespace

TEST(SubFile, DecodesRequiredAndOptionalKeys)
{
    // A null counts as an absent optional key, and the unknown key "x" is ignored.
    const SubFile f = decoded(R"({"id":"7","lang":"chi","url":"http://a/b","subtitleFileName":null,"movieReleaseName":"Rel","x":1})");
    EXPECT_EQ(f.id, "7");
    EXPECT_EQ(f.lang, "chi");
    EXPECT_EQ(f.url, "http://a/b") << "an address the fetch will refuse still decodes";
    EXPECT_EQ(f.subtitleFileName, std::nullopt);
    EXPECT_EQ(f.movieReleaseName, QStringLiteral("Rel"));

    // Each string is well-formed JSON, so the error comes from decoding the candidate. Required
    // keys must be present as strings, and the address must not be empty. An optional key may be
    // missing or null, but a number in it fails the whole candidate, as does an array in place of
    // the object.
    const char *refused[] = {
        R"({"lang":"chi","url":"https://a/b"})",
        R"({"id":7,"lang":"chi","url":"https://a/b"})",
        R"({"id":"7","url":"https://a/b"})",
        R"({"id":"7","lang":"chi"})",
        R"({"id":"7","lang":"chi","url":""})",
        R"({"id":"7","lang":"chi","url":3})",
        R"({"id":"7","lang":"chi","url":"https://a/b","subtitleFileName":5})",
        R"(["7"])",
    };
    for (const char *json : refused)
        EXPECT_THROW(decoded(json), JsonError) << json;
}

TEST(SubFile, NameLanguageAndCacheFile)
{
    const Film film = filmAt(QStringLiteral("/m/Heat.mkv"));
    // With both names absent the id serves as the name, and the language rests on the code alone.
    SubFile f{QStringLiteral("42"), QStringLiteral("chi"), QStringLiteral("https://s/x"), std::nullopt, std::nullopt};
    EXPECT_EQ(f.name(), "42");
    EXPECT_EQ(f.language(), "zh");
    const QString subs = testRoot() + QStringLiteral("/Subs/");
    // The output language goes into the hashed key as well as the suffix. The extension falls back
    // to srt because the name, "42", has none.
    EXPECT_EQ(f.cache(film, QStringLiteral("zh-Hans")).path(),
              subs + key(film.id() + QStringLiteral("|42|zh-Hans")) + QStringLiteral(".zh-Hans.srt"));

    // The label now decides twice: CHT narrows the plain Chinese code to traditional, and ASS
    // gives the extension in lower case.
    f.movieReleaseName = QStringLiteral("Heat.1995.CHT.ASS");
    EXPECT_EQ(f.name(), "Heat.1995.CHT.ASS");
    EXPECT_EQ(f.language(), "zh-Hant");
    EXPECT_TRUE(f.cache(film, QStringLiteral("zh-Hant")).path().endsWith(QLatin1String(".zh-Hant.ass")));
    // A present but empty string still counts as a name. It hides the release name, so the
    // extension drops back from ass to srt.
    f.subtitleFileName = QString();
    EXPECT_EQ(f.name(), "") << "only absence falls through";
    EXPECT_TRUE(f.cache(film, QStringLiteral("en")).path().endsWith(QLatin1String(".en.srt")));
    // Only extensions the cache knows are taken over, in lower case; "sub" and a missing one both
    // become srt.
    for (const char *name : {"a.sub", "a", "a.vtt", "a.SSA"}) {
        f.subtitleFileName = QString::fromLatin1(name);
        const QString ext = QFileInfo(f.cache(film, QStringLiteral("en")).path()).suffix();
        const QString want = QString::fromLatin1(name).endsWith(QLatin1String("vtt"))   ? QStringLiteral("vtt")
                             : QString::fromLatin1(name).endsWith(QLatin1String("SSA")) ? QStringLiteral("ssa")
                                                                                          : QStringLiteral("srt");
        EXPECT_EQ(ext, want) << name;
    }

    // A language that is none of ours never reaches a file name.
    for (const char *lang : {"../x", "zh-Hans/../../y", ""}) {
        const Url u = f.cache(film, QString::fromLatin1(lang));
        // The whole address is equal, so the odd value is replaced before the key is hashed, not
        // just in the suffix.
        EXPECT_EQ(u, f.cache(film, QStringLiteral("zh-Hans"))) << lang;
        EXPECT_EQ(QFileInfo(u.path()).absolutePath(), QFileInfo(subs).absolutePath());
    }
}

TEST(SubLang, PreferredReadsOnlyKnownChoices)
{
    // Nothing has been stored yet, so this reads the default.
    EXPECT_EQ(SubLang::preferred(), "zh-Hans");
    // The match is exact: "EN" is refused for its case, and "zh" because it is a language a
    // candidate can have but no choice. "../x" follows "en", so its zh-Hans must be the default
    // and not a value left from the previous case.
    const std::pair<const char *, const char *> cases[] = {
        {"zh-Hant", "zh-Hant"}, {"en", "en"}, {"../x", "zh-Hans"}, {"zh", "zh-Hans"}, {"EN", "zh-Hans"}};
    for (const auto &[stored, read] : cases) {
        ASSERT_TRUE(Preferences::store().set(QStringLiteral("language"), QJsonValue(QString::fromLatin1(stored))));
        EXPECT_EQ(SubLang::preferred(), QString::fromLatin1(read)) << stored;
    }
}
