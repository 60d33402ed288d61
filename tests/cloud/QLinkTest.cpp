/*
 * Checks that a share link and its pass code are picked out of pasted text, and that listing
 * entries are decoded from JSON. A table of inputs drives one parameterised test, which builds a
 * QLink from each row and compares either its two results or the message of the error it throws.
 * The remaining tests change the web host through the environment, feed good and malformed JSON to
 * the list decoder, and query single items for being a video and for their readable size.
 */
#include "cloud/QItem.h"
#include "cloud/QLink.h"
#include "library/Catalog.h"
#include "platform/Json.h"

#include <gtest/gtest.h>

namespace {

struct LinkCase {
    const char *name;
    // UTF-8 text as a user would paste it, with the link and possibly a pass code somewhere
    // inside.
    const char *text;
    // Pass code entered separately. If it is not empty it beats one found in the text and is kept
    // unchanged, blanks included.
    const char *typed;
    const char *code;     // nullptr: no link is recognised
    // Expected pass code, empty if none is found. It is not compared in rows whose code is
    // nullptr.
    const char *password;
};

// Rows come in pairs around each limit: share codes of 80 and 4 characters are accepted, 81 and 3
// are not; a pass code run of 10 is cut to 8, a run of 3 is dropped. What follows the code matters
// too: a full-width comma or a slash ends it, while an ASCII full stop or comma makes the link
// unrecognised.
const LinkCase linkCases[] = {
    {"bare link", "https://pan.quark.cn/s/abcd1234", "", "abcd1234", ""},
    {"share message with 提取码 and a full-width colon", "我用夸克网盘分享了「电影」，链接：https://pan.quark.cn/s/3f9aB_x-Q2 提取码：Wx7k", "",
     "3f9aB_x-Q2", "Wx7k"},
    {"密码 with an equals sign and blanks", "https://pan.quark.cn/s/abcd1234 密码 = zz99", "", "abcd1234", "zz99"},
    {"pwd in the query", "https://pan.quark.cn/s/abcd1234?pwd=k3k3", "", "abcd1234", "k3k3"},
    {"passcode after &", "https://pan.quark.cn/s/abcd1234#/list?x=1&passcode=ABCD12", "", "abcd1234", "ABCD12"},
    {"typed code wins, blanks kept", "https://pan.quark.cn/s/abcd1234 提取码：Wx7k", " my pass ", "abcd1234", " my pass "},
    {"link followed by a full-width comma", "链接https://pan.quark.cn/s/abcd1234，提取码:1234", "", "abcd1234", "1234"},
    {"link followed by 。", "https://pan.quark.cn/s/abcd1234。", "", "abcd1234", ""},
    {"link in brackets", "[https://pan.quark.cn/s/abcd1234]", "", "abcd1234", ""},
    {"link in parentheses", "(https://pan.quark.cn/s/abcd1234)", "", "abcd1234", ""},
    {"link followed by a slash", "https://pan.quark.cn/s/abcd1234/", "", "abcd1234", ""},
    {"upper-case scheme and host, code keeps its case", "HTTPS://PAN.QUARK.CN/s/AbCd", "", "AbCd", ""},
    {"pass code run of 10 gives its first 8", "https://pan.quark.cn/s/abcd1234 提取码：abcdefghij", "", "abcd1234", "abcdefgh"},
    {"pass code run of 3 gives none", "https://pan.quark.cn/s/abcd1234 提取码：abc", "", "abcd1234", ""},
    {"short run skipped for a later match", "https://pan.quark.cn/s/abcd1234 提取码：abc 密码：wxyz", "", "abcd1234", "wxyz"},
    {"ASCII full stop after the code, second link taken", "https://pan.quark.cn/s/aaaa1111. https://pan.quark.cn/s/bbbb2222", "", "bbbb2222", ""},
    {"80 characters", "https://pan.quark.cn/s/"
                      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
    {"ASCII full stop after the code", "https://pan.quark.cn/s/abcd1234.", "", nullptr, ""},
    {"ASCII comma after the code", "https://pan.quark.cn/s/abcd1234,提取码:1234", "", nullptr, ""},
    {"3 characters", "https://pan.quark.cn/s/abc", "", nullptr, ""},
    {"81 characters", "https://pan.quark.cn/s/"
                      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "", nullptr, ""},
    {"plain http", "http://pan.quark.cn/s/abcd1234", "", nullptr, ""},
    {"another host", "https://pan.quark.cn.evil.test/s/abcd1234", "", nullptr, ""},
    {"a dot of the host is not a wildcard", "https://panxquark.cn/s/abcd1234", "", nullptr, ""},
    {"no link at all", "提取码：1234", "", nullptr, ""},
};

class QLinkParse : public testing::TestWithParam<LinkCase> {};

} // namespace

TEST_P(QLinkParse, FindsCodeAndPassCode)
{
    const LinkCase &c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    if (!c.code) {
        try {
            // The constructor does the parsing, so a refusal can only show up as an exception; the
            // temporary itself is not needed.
            QLink(text, QString::fromUtf8(c.typed));
            FAIL() << "recognised a link in " << c.text;
        } catch (const OnlineError &e) {
            // The whole message is compared because the user reads it, and it names the expected
            // link prefix.
            EXPECT_EQ(e.message(), QStringLiteral("请粘贴 https://pan.quark.cn/s/ 开头的分享链接"));
        }
        return;
    }
    const QLink link(text, QString::fromUtf8(c.typed));
    EXPECT_EQ(link.code, QString::fromUtf8(c.code));
    EXPECT_EQ(link.password, QString::fromUtf8(c.password));
}

// GoogleTest wants unique test names made of letters, digits and underscores, so the free-text row
// names are converted: "bare link" becomes "bare_link_0".
INSTANTIATE_TEST_SUITE_P(Cases, QLinkParse, testing::ValuesIn(linkCases), [](const auto &info) {
    std::string n;
    // Works byte by byte; the cast is needed because isalnum is undefined for negative char
    // values, which UTF-8 bytes can be.
    for (char ch : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    // The index keeps names distinct even when two rows differ only in replaced characters.
    return n + "_" + std::to_string(info.index);
});

TEST(QLink, TheWebHostIsASetting)
{
    // Must be set before the QLink is built, and must take effect even if earlier tests already
    // parsed links with the default host.
    qputenv("TARV_TEST_QUARK_WEB", "share.example.test");
    EXPECT_EQ(QLink(QStringLiteral("https://share.example.test/s/abcd"), {}).code, QStringLiteral("abcd"));
    try {
        // With another host set, the default one is no longer accepted, and the message names the
        // new host.
        QLink(QStringLiteral("https://pan.quark.cn/s/abcd"), {});
        FAIL();
    } catch (const OnlineError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("请粘贴 https://share.example.test/s/ 开头的分享链接"));
    }
    // The environment belongs to the whole process, so later tests would see this host too.
    qunsetenv("TARV_TEST_QUARK_WEB");
}

TEST(QItem, DecodesEntriesAndRefusesMissingOrMistypedKeys)
{
    // The first entry also carries an unknown key, which must be ignored. The token is given once
    // as text, once as null and once not at all; the last two both decode to an empty optional.
    const QVector<QItem> items = QItem::listFromJson(parseJson(
        R"([{"fid":"f1","file_name":"a.mkv","size":12,"dir":false,"share_fid_token":"t1","other":[1]},
            {"fid":"f2","file_name":"d","size":0,"dir":true,"share_fid_token":null},
            {"fid":"f3","file_name":"b.mp4","size":9000000000,"dir":false}])"));
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0], (QItem{"f1", "a.mkv", 12, false, QString("t1")}));
    EXPECT_EQ(items[1], (QItem{"f2", "d", 0, true, std::nullopt}));
    // Larger than 32 bits can hold, so a narrowing conversion on the way would show here.
    EXPECT_EQ(items[2].size, 9000000000LL);
    EXPECT_FALSE(items[2].share_fid_token);

    // The token may be absent, but if present it must be text or null. The last input is a single
    // object where an array is required.
    for (const char *bad : {R"([{"fid":"f","file_name":"a","size":1}])",                 // no dir
                            R"([{"fid":1,"file_name":"a","size":1,"dir":false}])",        // fid not text
                            R"([{"fid":"f","file_name":"a","size":1.5,"dir":false}])",    // size not integer
                            R"([{"fid":"f","file_name":"a","size":1,"dir":0}])",          // dir not Boolean
                            R"([{"fid":"f","file_name":"a","size":1,"dir":false,"share_fid_token":3}])",
                            R"([{"fid":"f","file_name":"a","size":1,"dir":false}, 7])",   // one bad entry fails all
                            R"({"fid":"f"})"})
        EXPECT_THROW(QItem::listFromJson(parseJson(bad)), JsonError) << bad;
}

TEST(QItem, VideoNeedsAFileWithBytesAndAVideoExtensionOtherThanM3u8)
{
    // Case does not matter, only the part after the last dot counts, and a dot is required: "mkv"
    // has no extension and "a.mkv." has an empty one. Sizes of 0 and -1 both rule a file out.
    struct Case {
        QItem item;
        bool video;
    } cases[] = {
        {{"1", "a.MKV", 10, false, {}}, true},
        {{"2", "a.mp4", 0, false, {}}, false},
        {{"3", "film.mkv", 10, true, {}}, false},
        {{"4", "a.m3u8", 10, false, {}}, false},
        {{"5", "a.txt", 10, false, {}}, false},
        {{"6", "mkv", 10, false, {}}, false},
        {{"7", "a.mkv.", 10, false, {}}, false},
        {{"8", "Show.S01E01.ts", 10, false, {}}, true},
        {{"9", "a.mkv", -1, false, {}}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.item.video(), c.video) << c.item.file_name.toStdString();
}

TEST(QItem, ReadableSizeUsesDecimalMultiples)
{
    // 1500000 / 1000000 gives 1.5, whereas binary multiples would give about 1.43. Only the number
    // is checked, leaving the unit's wording free.
    EXPECT_TRUE(QItem({"1", "a", 1500000, false, {}}).readableSize().contains(QStringLiteral("1.5")));
}
