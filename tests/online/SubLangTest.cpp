// The subtitle-language vocabulary: choices, titles and the guess from code and label.
#include "online/SubLang.h"

#include <gtest/gtest.h>

// The order counts in this comparison. Plain "zh" is missing because it says nothing about the
// script, so it can describe a candidate but not be asked for.
TEST(SubLang, Choices)
{
    EXPECT_EQ(SubLang::choices(), (QStringList{"zh-Hans", "zh-Hant", "en"}));
}

// Codes are matched with their exact case, and one without a title is returned as it is: "zh-hans"
// and "EN" come back unchanged, and an empty code stays empty.
TEST(SubLang, Titles)
{
    const std::pair<const char *, const char *> cases[] = {
        {"zh-Hans", "简体中文"}, {"zh-Hant", "繁體中文"}, {"en", "English"}, {"zh", "中文"},
        {"zh-hans", "zh-hans"}, {"", ""}, {"ja", "ja"}, {"EN", "EN"},
    };
    for (const auto &[code, title] : cases)
        EXPECT_EQ(SubLang::title(QString::fromUtf8(code)), QString::fromUtf8(title)) << code;
}

// The label outranks the code where it names a language: "eng" with a Chinese label gives zh,
// "ger" with "English" gives en. A label that says nothing leaves the code to decide, and an
// unknown code is returned with its spelling kept, as "Fre" is. The bare word "Chinese" does not
// count as a label.
TEST(SubLang, Identify)
{
    struct Case {
        const char *lang, *name, *expected;
    };
    // Short marks such as chs must stand apart from other letters, so "xchs" and "Hanson" do not
    // match, while a digit may touch them, as in "1chs". When both scripts are named, as in 简体&繁體,
    // the result is simplified.
    const Case cases[] = {
        // codes alone
        {"chi", "Movie.2019", "zh"}, {"zho", "", "zh"}, {"CMN", "", "zh"}, {"zh", "", "zh"},
        {"eng", "Movie.2019", "en"}, {"EN", "", "en"},
        {"Fre", "Movie.2019", "Fre"}, {"", "Movie.2019", ""}, {"", "Chinese", ""}, {"jpn", "Chinese", "jpn"},
        {"zh-CN", "", "zh-Hans"}, {"zh_tw", "", "zh-Hant"}, {"chs", "", "zh-Hans"}, {"cht", "", "zh-Hant"},
        // simplified tokens and words
        {"", "movie.zh-cn.srt", "zh-Hans"}, {"", "movie.zh_sg.srt", "zh-Hans"}, {"", "movie.zhcn.srt", "zh-Hans"},
        {"", "movie.chs.srt", "zh-Hans"}, {"", "movie.zhs.ass", "zh-Hans"}, {"", "movie.hans.srt", "zh-Hans"},
        {"", "movie.gb2312.srt", "zh-Hans"}, {"", "电影 简体", "zh-Hans"}, {"", "简中字幕", "zh-Hans"},
        {"", "簡體", "zh-Hans"}, {"", "簡中", "zh-Hans"}, {"", "SIMPLIFIED Chinese", "zh-Hans"},
        // traditional
        {"", "movie.zh-tw.srt", "zh-Hant"}, {"", "movie.zh.hk.srt", "zh-Hant"}, {"", "movie.zhtw.srt", "zh-Hant"},
        {"", "movie.cht.srt", "zh-Hant"}, {"", "movie.zht.srt", "zh-Hant"}, {"", "Hant", "zh-Hant"},
        {"", "BIG5", "zh-Hant"}, {"", "繁體", "zh-Hant"}, {"", "繁体", "zh-Hant"}, {"", "繁中", "zh-Hant"},
        {"", "Traditional", "zh-Hant"},
        // order and whole tokens
        {"", "movie.chs&eng.srt", "zh-Hans"}, {"", "简体&繁體", "zh-Hans"}, {"eng", "中文字幕", "zh"},
        {"", "Hanson", ""}, {"", "Dachshund", ""}, {"", "xchs", ""}, {"", "chsx", ""}, {"", "zh-cnx", ""},
        {"", "1chs", "zh-Hans"}, {"", "english", "en"}, {"ger", "English", "en"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SubLang::identify(QString::fromUtf8(c.lang), QString::fromUtf8(c.name)), QString::fromUtf8(c.expected))
            << "lang '" << c.lang << "' name '" << c.name << "'";
}
