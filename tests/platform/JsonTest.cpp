/*
 * Checks a JSON reader, its value tree and its writer against fixed cases, against each other and
 * against Qt's own JSON classes. Bytes go through parseJson into a JsonValue, or end in a
 * JsonError whose message carries a position and a reason; JsonWriter takes single values or whole
 * trees back to bytes, which take() hands over. The reader is tested first on text it must refuse,
 * then on text it must accept, then the writer on exact output bytes. The round-trip tests join
 * the two, using seeded random trees so that a failure repeats on the next run.
 */
#include "platform/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

// Readable failure output for byte strings and Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QByteArray &b, std::ostream *os) { *os << '"' << b.toStdString() << '"'; }
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

QByteArray bytes(const char *s) { return QByteArray(s); }
// The length is passed for texts with a NUL inside: the one-argument form stops at the first NUL,
// so the five bytes of "a\0b" with its quotes would shrink to two and test an unterminated string
// instead.
QByteArray bytes(const char *s, size_t n) { return QByteArray(s, qsizetype(n)); }

// An empty result means the text was accepted, so callers test isEmpty(). This relies on each
// JsonError having a non-empty message; an error without one would look like success here.
QString parseError(const QByteArray &text)
{
    try {
        parseJson(text);
    } catch (const JsonError &e) {
        return e.message();
    }
    return QString();
}

// Uses a new writer for each call, so no comma or nesting state carries over from one value to the
// next.
QByteArray written(const JsonValue &v)
{
    JsonWriter w;
    w.value(v);
    return w.take();
}

} // namespace

// ---------------------------------------------------------------------------
// Reader: everything that is not RFC 8259 JSON fails, with a reason.

struct BadJson {
    const char *name;
    QByteArray text;
    // Holds UTF-8, decoded with fromUtf8 before the comparison. It is matched as a substring, so
    // the position in the message can change without touching the table.
    const char *reason; // part of the message
};

// Googletest finds this overload through the argument's type. Printing the name alone keeps a case
// such as the million-bracket one from filling the log.
void PrintTo(const BadJson &c, std::ostream *os) { *os << c.name; }

class JsonRejects : public ::testing::TestWithParam<BadJson> {};

// The first check is fatal because an accepted text leaves no message to examine. The prefix check
// then demands a line number in each error, including those for empty input.
TEST_P(JsonRejects, WithReason)
{
    const BadJson &c = GetParam();
    const QString message = parseError(c.text);
    ASSERT_FALSE(message.isEmpty()) << c.name << " was accepted";
    EXPECT_TRUE(message.startsWith(QStringLiteral("JSON 格式错误（第 "))) << qPrintable(message);
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.reason))) << c.name << ": " << qPrintable(message);
}

// Some reasons depend on which rule is reached first. For 0x10 the number 0 is complete, so x10
// counts as surplus text; a string cut inside a UTF-8 sequence with no closing quote is reported
// as unterminated, not as bad UTF-8. The hostile depth cases are never closed, yet must fail on
// the depth limit, so that check has to come while descending. The lambda at the end turns each
// name into part of a test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Reader, JsonRejects,
    ::testing::Values(
        BadJson{"empty", bytes(""), "内容为空"},
        BadJson{"only_space", bytes(" \n\t\r "), "内容为空"},
        BadJson{"only_bom", bytes("\xEF\xBB\xBF"), "内容为空"},
        BadJson{"trailing_comma_array", bytes("[1,]"), "尾随逗号"},
        BadJson{"trailing_comma_object", bytes("{\"a\":1,}"), "尾随逗号"},
        BadJson{"leading_comma", bytes("[,1]"), "应为值"},
        BadJson{"missing_comma", bytes("[1 2]"), "“,”或“]”"},
        BadJson{"missing_colon", bytes("{\"a\" 1}"), "“:”"},
        BadJson{"bare_key", bytes("{a:1}"), "键"},
        BadJson{"single_quotes", bytes("['a']"), "应为值"},
        BadJson{"line_comment", bytes("// c\n1"), "注释"},
        BadJson{"block_comment", bytes("[1,/* x */2]"), "注释"},
        BadJson{"comment_after", bytes("[1] // x"), "多余"},
        BadJson{"nan", bytes("NaN"), "NaN"},
        BadJson{"infinity", bytes("[Infinity]"), "Infinity"},
        BadJson{"minus_infinity", bytes("-Infinity"), "Infinity"},
        BadJson{"leading_zero", bytes("01"), "前导零"},
        BadJson{"negative_leading_zero", bytes("[-012]"), "前导零"},
        BadJson{"double_zero", bytes("00"), "前导零"},
        BadJson{"dot_without_digits", bytes("1."), "数字格式"},
        BadJson{"dot_first", bytes(".5"), "应为值"},
        BadJson{"plus_sign", bytes("+1"), "应为值"},
        BadJson{"bare_minus", bytes("-"), "数字格式"},
        BadJson{"exponent_without_digits", bytes("1e"), "数字格式"},
        BadJson{"exponent_sign_only", bytes("1e+"), "数字格式"},
        BadJson{"hex", bytes("0x10"), "多余"},
        BadJson{"too_large", bytes("[1e400]"), "超出范围"},
        BadJson{"too_large_negative", bytes("-1.5e309"), "超出范围"},
        BadJson{"unterminated_string", bytes("\"abc"), "字符串未结束"},
        BadJson{"unterminated_after_escape", bytes("\"abc\\"), "字符串未结束"},
        BadJson{"raw_tab_in_string", bytes("\"a\tb\""), "控制字符"},
        BadJson{"raw_newline_in_string", bytes("\"a\nb\""), "控制字符"},
        BadJson{"raw_nul_in_string", bytes("\"a\0b\"", 5), "控制字符"},
        BadJson{"bad_escape", bytes("\"\\x\""), "转义序列"},
        BadJson{"short_u_escape", bytes("\"\\u12\""), "\\u"},
        BadJson{"bad_hex_u_escape", bytes("\"\\u12G4\""), "\\u"},
        BadJson{"lone_high_surrogate", bytes("\"\\ud800\""), "代理项"},
        BadJson{"lone_low_surrogate", bytes("\"\\udc00\""), "代理项"},
        BadJson{"high_then_letter", bytes("\"\\ud800\\u0041\""), "代理项"},
        BadJson{"high_then_text", bytes("\"\\ud83dx\""), "代理项"},
        BadJson{"two_highs", bytes("\"\\ud83d\\ud83d\""), "代理项"},
        BadJson{"utf8_ff", bytes("\"\xff\""), "UTF-8"},
        BadJson{"utf8_lone_continuation", bytes("\"\x80\""), "UTF-8"},
        BadJson{"utf8_overlong_slash", bytes("\"\xc0\xaf\""), "UTF-8"},
        BadJson{"utf8_overlong_3", bytes("\"\xe0\x80\xaf\""), "UTF-8"},
        BadJson{"utf8_surrogate", bytes("\"\xed\xa0\x80\""), "UTF-8"},
        BadJson{"utf8_above_max", bytes("\"\xf4\x90\x80\x80\""), "UTF-8"},
        BadJson{"utf8_truncated", bytes("\"\xe4\xb8\""), "UTF-8"},
        BadJson{"utf8_truncated_at_end", bytes("\"\xe4\xb8"), "字符串未结束"},
        BadJson{"utf8_in_escaped_string", bytes("\"\\n\xff\""), "UTF-8"},
        BadJson{"misspelt_true", bytes("tru"), "应为值"},
        BadJson{"capital_true", bytes("True"), "应为值"},
        BadJson{"misspelt_null", bytes("[nul]"), "应为值"},
        BadJson{"two_values", bytes("1 2"), "多余"},
        BadJson{"two_objects", bytes("{}{}"), "多余"},
        BadJson{"vertical_tab", bytes("\v1"), "应为值"},
        BadJson{"form_feed", bytes("[1,\f2]"), "应为值"},
        BadJson{"nul_byte", bytes("\0", 1), "应为值"},
        BadJson{"unclosed_array", bytes("[1,2"), "数组未结束"},
        BadJson{"unclosed_object", bytes("{\"a\":1"), "对象未结束"},
        BadJson{"key_without_value", bytes("{\"a\":"), "内容已结束"},
        BadJson{"close_mismatch", bytes("[1}"), "“,”或“]”"},
        BadJson{"too_deep", QByteArray(jsonMaxDepth + 1, '[') + QByteArray(jsonMaxDepth + 1, ']'), "512"},
        BadJson{"hostile_depth", QByteArray(1000000, '['), "512"},
        BadJson{"hostile_object_depth", QByteArray("{\"a\":").repeated(100000), "512"}),
    [](const ::testing::TestParamInfo<BadJson> &info) { return std::string(info.param.name); });

TEST(JsonReader, ErrorNamesLineAndColumn)
{
    EXPECT_EQ(parseError("{\n  \"a\": 1,\n}"), QStringLiteral("JSON 格式错误（第 3 行第 1 列）：不允许尾随逗号"));
    // Columns count characters, not bytes.
    EXPECT_EQ(parseError("[\"片库\", x]"), QStringLiteral("JSON 格式错误（第 1 行第 8 列）：此处应为值"));
    // An unterminated string is reported where it opens.
    EXPECT_EQ(parseError("[1,\n \"abc]"), QStringLiteral("JSON 格式错误（第 2 行第 2 列）：字符串未结束"));
}

TEST(JsonReader, IntegersStayExactAndOtherNumbersAreDoubles)
{
    // Only the field matching the type is compared; the other is filled with 0 and ignored.
    struct Case {
        const char *text;
        JsonValue::Type type;
        int64_t integer;
        double real;
    };
    // A number is an Integer when it has no fraction or exponent and fits int64_t. So 2.0 and 1e2
    // are doubles although whole, and 9223372036854775808, one past the maximum, becomes the
    // double 2^63. 9007199254740993 is 2^53 + 1, which would lose its last digit if it passed
    // through a double on the way.
    const Case cases[] = {
        {"0", JsonValue::Type::Integer, 0, 0},
        {" 42 ", JsonValue::Type::Integer, 42, 0},
        {"-17", JsonValue::Type::Integer, -17, 0},
        {"9007199254740993", JsonValue::Type::Integer, 9007199254740993, 0}, // not a double
        {"9223372036854775807", JsonValue::Type::Integer, std::numeric_limits<int64_t>::max(), 0},
        {"-9223372036854775808", JsonValue::Type::Integer, std::numeric_limits<int64_t>::min(), 0},
        {"9223372036854775808", JsonValue::Type::Double, 0, 9223372036854775808.0},
        {"-9223372036854775809", JsonValue::Type::Double, 0, -9223372036854775808.0},
        {"123456789012345678901234567890", JsonValue::Type::Double, 0, 1.2345678901234568e29},
        {"1.5", JsonValue::Type::Double, 0, 1.5},
        {"2.0", JsonValue::Type::Double, 0, 2.0},
        {"1e2", JsonValue::Type::Double, 0, 100},
        {"-2.5E-3", JsonValue::Type::Double, 0, -0.0025},
        {"0.1", JsonValue::Type::Double, 0, 0.1},
        {"-63114076800", JsonValue::Type::Integer, -63114076800, 0},
        {"1.7976931348623157e308", JsonValue::Type::Double, 0, 1.7976931348623157e308},
        {"5e-324", JsonValue::Type::Double, 0, 5e-324},
        {"1e-400", JsonValue::Type::Double, 0, 0.0}, // too small: rounds to zero
        {"0.00000e99999", JsonValue::Type::Double, 0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const JsonValue v = parseJson(c.text);
        // Fatal, so that a value of the wrong type is not then read through the accessor for the
        // expected one.
        ASSERT_EQ(v.type(), c.type);
        if (c.type == JsonValue::Type::Integer)
            EXPECT_EQ(v.toInteger(), c.integer);
        else
            EXPECT_EQ(v.toDouble(), c.real);
    }
    // An integer has no negative zero, so -0 must become a double to keep its sign. The sign bit
    // is tested because -0.0 == 0.0 is true and an equality check would miss the loss.
    const JsonValue minusZero = parseJson("-0");
    ASSERT_TRUE(minusZero.isDouble());
    EXPECT_TRUE(std::signbit(minusZero.toDouble()));
    EXPECT_TRUE(std::signbit(parseJson("-1e-400").toDouble()));
}

TEST(JsonReader, StringsAndEscapes)
{
    EXPECT_EQ(parseJson(R"("a\"b\\c\/d\b\f\n\r\t")").toString(), QStringLiteral("a\"b\\c/d\b\f\n\r\t"));
    // The last two escapes are a surrogate pair and must join into one emoji, while the first two
    // each stand for one UTF-16 unit.
    EXPECT_EQ(parseJson(R"("\u00e9\u7247\uD83D\uDE00")").toString(), QStringLiteral("é片😀"));
    EXPECT_EQ(parseJson("\"片库 😀 é\"").toString(), QStringLiteral("片库 😀 é"));
    // The size is checked first: a string cut at the NUL would have length 1, and at(1) would then
    // be out of range.
    const QString nul = parseJson(R"("a\u0000b")").toString();
    ASSERT_EQ(nul.size(), 3);
    EXPECT_EQ(nul.at(1), QChar(0));
    EXPECT_EQ(parseJson("\"\"").toString(), QString());
    // A long plain run goes through the eight-bytes-at-once path; the quote must
    // still be found at every offset.
    for (int n = 0; n < 40; ++n) {
        // Lengths 0 to 39 put the closing quote, an escape, a control character and a bad byte at
        // each of the eight positions within a block, with up to four full blocks before them.
        const QByteArray body(n, 'x');
        EXPECT_EQ(parseJson("\"" + body + "\"").toString(), QString::fromLatin1(body));
        EXPECT_EQ(parseJson("\"" + body + "\\n\"").toString(), QString::fromLatin1(body) + QLatin1Char('\n'));
        EXPECT_FALSE(parseError("\"" + body + "\x01\"").isEmpty());
        EXPECT_FALSE(parseError("\"" + body + "\xff\"").isEmpty());
    }
    // Noncharacters and the highest code point are valid UTF-8.
    EXPECT_EQ(parseJson("\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"").toString().size(), 3);
}

TEST(JsonReader, ObjectsKeepOrderAndTheLastDuplicateIsFound)
{
    // Both "b" members stay in the list, giving four entries, and find("b") returns the later one.
    // The empty name is an ordinary key that can be looked up too.
    const JsonValue v = parseJson(R"( {"b":1, "a":[true,false,null,{}], "b":"two", "":[]} )");
    ASSERT_TRUE(v.isObject());
    const auto &m = v.members();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].key, QStringLiteral("b"));
    EXPECT_EQ(m[1].key, QStringLiteral("a"));
    EXPECT_EQ(m[2].key, QStringLiteral("b"));
    EXPECT_EQ(m[3].key, QString());
    // Fatal, because the next line dereferences the pointer, and find() answers nullptr for a name
    // that is not there.
    ASSERT_NE(v.find(u"b"), nullptr);
    EXPECT_EQ(v.find(u"b")->toString(), QStringLiteral("two"));
    EXPECT_EQ(v.find(u"missing"), nullptr);
    const auto &a = v.find(u"a")->items();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_TRUE(a[0].isBool() && a[0].toBool());
    EXPECT_TRUE(a[1].isBool() && !a[1].toBool());
    EXPECT_TRUE(a[2].isNull());
    EXPECT_TRUE(a[3].isObject() && a[3].members().empty());
    EXPECT_TRUE(v.find(u"")->isArray());
}

TEST(JsonReader, AcceptsByteOrderMarkAndTheDeepestAllowedNesting)
{
    EXPECT_TRUE(parseJson("\xEF\xBB\xBF {\"a\":1}").isObject());
    JsonValue v = parseJson(QByteArray(jsonMaxDepth, '[') + QByteArray(jsonMaxDepth, ']'));
    int depth = 0;
    // Follows the first element downwards and counts each array, the innermost empty one included.
    // The break leaves before the step expression runs on an empty array, so its nullptr branch is
    // not reached and p is not dereferenced as null.
    for (const JsonValue *p = &v; p->isArray(); p = p->items().empty() ? nullptr : &p->items()[0]) {
        ++depth;
        if (p->items().empty())
            break;
    }
    EXPECT_EQ(depth, jsonMaxDepth);
}

TEST(JsonReader, ManyRepeatedKeysShareNothingWrong)
{
    // The key cache must never hand one name's text to another name that lands in
    // the same slot.
    QByteArray text = "[";
    // Entry 5 reads {"k5":5,"same":-5}. The 3000 different names force a cache of limited size to
    // reuse slots, while "same" returns between them and must still come back intact.
    for (int i = 0; i < 3000; ++i) {
        if (i)
            text += ',';
        text += "{\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",\"same\":" +
            QByteArray::number(-i) + "}";
    }
    text += "]";
    const JsonValue v = parseJson(text);
    ASSERT_EQ(v.items().size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        const auto &m = v.items()[size_t(i)].members();
        // The value is checked along with the name, so text or numbers that slipped to a
        // neighbouring entry show up as well.
        ASSERT_EQ(m[0].key, QStringLiteral("k%1").arg(i));
        ASSERT_EQ(m[0].value.toInteger(), i);
        ASSERT_EQ(m[1].key, QStringLiteral("same"));
        ASSERT_EQ(m[1].value.toInteger(), -i);
    }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, EscapesExactly)
{
    JsonWriter w;
    w.value(QStringLiteral("a/b\"c\\d\b\f\n\r\t") + QChar(1) + QChar(0x1f) + QChar(0) + QChar(0x7f) +
            QStringLiteral("片é😀"));
    EXPECT_EQ(w.take(), QByteArray("\"a\\/b\\\"c\\\\d\\b\\f\\n\\r\\t\\u0001\\u001f\\u0000\x7f"
                                   "\xe7\x89\x87\xc3\xa9\xf0\x9f\x98\x80\""));
}

TEST(JsonWriter, UnpairedSurrogatesBecomeReplacementCharacters)
{
    // Otherwise the file could not be read back by our own strict reader.
    JsonWriter w;
    w.beginArray();
    // A high surrogate followed by an ordinary letter: only the surrogate is replaced, by the
    // bytes EF BF BD, and the x after it must survive.
    w.value(QString(QChar(0xD800)) + QLatin1Char('x'));
    w.value(QString(QChar(0xDC00)));
    w.value(QString(QChar(0xD83D)));
    w.endArray();
    const QByteArray out = w.take();
    EXPECT_EQ(out, QByteArray("[\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\",\"\xef\xbf\xbd\"]"));
    EXPECT_NO_THROW(parseJson(out));
}

TEST(JsonWriter, CompactStructureAndScalars)
{
    // The caller gives only keys, values and begin/end calls; the writer places commas and colons
    // itself. The empty object and array inside the list check that closing a container leaves the
    // outer one ready for its next comma.
    JsonWriter w;
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.value(1);
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // minimum cannot be spelled as a negated literal.
    w.value(int64_t(-9223372036854775807LL - 1));
    w.value(true);
    w.value(false);
    w.null();
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    // Keys go through the same escaping as values, here for a slash and a quote.
    w.key(QStringLiteral("片/\""));
    w.value(QLatin1StringView("x/y"));
    w.key("b");
    w.value("é");
    w.endObject();
    EXPECT_EQ(w.take(),
              QByteArray("{\"a\":[1,-9223372036854775808,true,false,null,{},[]],\"\xe7\x89\x87\\/\\\"\":\"x\\/y\","
                         "\"b\":\"\xc3\xa9\"}"));
}

TEST(JsonWriter, DoublesInShortestRoundTripForm)
{
    struct Case {
        double value;
        const char *text;
    };
    // Whole doubles lose their fraction: 12.0 is written as 12, which parseJson reads back as an
    // Integer. 2^53 is still written out in digits while 1e20 takes an exponent, and -0.0 keeps
    // its sign so that it reads back as a double.
    const Case cases[] = {
        {0.1, "0.1"},       {12.0, "12"},           {-0.0, "-0"},     {0.0, "0"},
        {-63114076800.0, "-63114076800"},           {725000000.0, "725000000"},
        {9007199254740991.0, "9007199254740991"},  {9007199254740992.0, "9007199254740992"},
        {1e20, "1e+20"},    {1.5e-7, "1.5e-07"},    {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {749876543.123456, "749876543.123456"},
    };
    for (const Case &c : cases) {
        JsonWriter w;
        w.value(c.value);
        EXPECT_EQ(w.take(), QByteArray(c.text)) << c.text;
    }
}

TEST(JsonWriter, NonFiniteNumbersThrowAndWriteNothing)
{
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonWriter w;
        w.beginArray();
        w.value(1);
        // Taken after the first element, when the next value needs a comma. A writer that put out
        // the comma before looking at the number would change the size here and end with [1,,2].
        const qsizetype before = w.size();
        EXPECT_THROW(w.value(bad), JsonError);
        EXPECT_EQ(w.size(), before);
        // The writer stays usable and well-formed.
        w.value(2);
        w.endArray();
        EXPECT_EQ(w.take(), QByteArray("[1,2]"));
    }
    // A tree with a NaN deep inside writes nothing at all.
    JsonWriter w;
    // The valid member "a" comes before the NaN, so a writer that checked numbers only on reaching
    // them would already have put out {"a":1. The size of 0 shows that the whole tree is checked
    // before the first byte.
    const JsonValue tree(std::vector<JsonMember>{{"a", JsonValue(1)}, {"b", JsonValue(std::vector<JsonValue>{std::nan("")})}});
    EXPECT_THROW(w.value(tree), JsonError);
    EXPECT_EQ(w.size(), 0);
}

// ---------------------------------------------------------------------------
// Round trips

namespace {

// Joins 0 to 11 pieces, so empty strings turn up and object keys can repeat. No piece is a lone
// surrogate, which the writer would replace and so break an exact round trip.
QString randomString(QRandomGenerator &rng)
{
    QString s;
    const int n = rng.bounded(12);
    for (int i = 0; i < n; ++i) {
        switch (rng.bounded(5)) {
        case 0: s += QChar(char16_t(rng.bounded(0x80))); break;        // ASCII incl. controls
        case 1: s += QChar(char16_t(0x4e00 + rng.bounded(0x5000))); break; // Han
        // Gives 0x80 to 0x7ff, the characters that take two bytes in UTF-8.
        case 2: s += QChar(char16_t(0x80 + rng.bounded(0x780))); break;
        // Gives code points from 0x10000 to 0x10FFFE, each of which takes two UTF-16 units and
        // four UTF-8 bytes. The temporary string lives until the end of the full expression, so
        // its data pointer is valid during the call.
        case 3: s += QString::fromUcs4(std::u32string(1, char32_t(0x10000 + rng.bounded(0xFFFFF))).data(), 1); break;
        default: s += QLatin1String("/\\\""); break;
        }
    }
    return s;
}

double randomDouble(QRandomGenerator &rng)
{
    // Draws again on infinity or NaN, whose exponent bits are all ones. That is 1 pattern in 2048,
    // so a repeat is rare. Using raw bits reaches subnormal and very large values that a uniform
    // range would hardly ever produce.
    for (;;) {
        const quint64 bits = rng.generate64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            return d;
    }
}

JsonValue randomValue(QRandomGenerator &rng, int depth)
{
    // Past depth 3 the draw covers only cases 0 to 5, the scalars, which is what ends the
    // recursion. With at most four children per container, the trees stay small.
    switch (rng.bounded(depth > 3 ? 6 : 8)) {
    case 0: return JsonValue();
    case 1: return JsonValue(rng.bounded(2) == 1);
    case 2: return JsonValue(int64_t(rng.generate64()));
    case 3: return JsonValue(randomDouble(rng));
    case 4: return JsonValue(rng.bounded(1000.0) - 500.0);
    case 5: return JsonValue(randomString(rng));
    case 6: {
        std::vector<JsonValue> items;
        for (int i = rng.bounded(5); i > 0; --i)
            items.push_back(randomValue(rng, depth + 1));
        return JsonValue(std::move(items));
    }
    default: {
        std::vector<JsonMember> members;
        for (int i = rng.bounded(5); i > 0; --i)
            members.push_back({randomString(rng), randomValue(rng, depth + 1)});
        return JsonValue(std::move(members));
    }
    }
}

// The same value as Qt reads it (integers beyond 2^53 aside, which Qt keeps as doubles).
bool sameAsQt(const JsonValue &v, const QJsonValue &q)
{
    switch (v.type()) {
    case JsonValue::Type::Null: return q.isNull();
    case JsonValue::Type::Bool: return q.isBool() && q.toBool() == v.toBool();
    // Compared as doubles, so a large integer passes if both sides round to the same double. The
    // exact value is checked by comparing the trees themselves.
    case JsonValue::Type::Integer: return q.isDouble() && q.toDouble() == double(v.toInteger());
    case JsonValue::Type::Double: return q.isDouble() && q.toDouble() == v.toDouble();
    case JsonValue::Type::String: return q.isString() && q.toString() == v.toString();
    case JsonValue::Type::Array: {
        if (!q.isArray() || q.toArray().size() != qsizetype(v.items().size()))
            return false;
        for (size_t i = 0; i < v.items().size(); ++i)
            if (!sameAsQt(v.items()[i], q.toArray().at(qsizetype(i))))
                return false;
        return true;
    }
    case JsonValue::Type::Object: {
        if (!q.isObject())
            return false;
        const QJsonObject o = q.toObject();
        // find() points into the tree at the last member of that name, so comparing addresses
        // tells an earlier duplicate from the one that counts. Sizes are not compared as they are
        // for arrays, since repeated keys give v more members than Qt's object holds.
        for (const auto &m : v.members()) {
            // Qt keeps the last of repeated keys too.
            if (v.find(m.key) != &m.value)
                continue;
            if (!o.contains(m.key) || !sameAsQt(m.value, o.value(m.key)))
                return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace

TEST(JsonRoundTrip, RandomTreesReadBackExactly)
{
    QRandomGenerator rng(20240105);
    for (int i = 0; i < 2000; ++i) {
        const JsonValue v = randomValue(rng, 0);
        const QByteArray text = written(v);
        const JsonValue back = parseJson(text);
        // Compares the trees before the text; writing the tree again must then give the same
        // bytes, so a saved file does not change merely by being read and written.
        ASSERT_EQ(back, v) << text.constData();
        ASSERT_EQ(written(back), text);
        // An independent reader agrees with what we wrote.
        QJsonParseError error;
        // A QJsonDocument has an array or object at its root, while these trees may be bare
        // scalars, so the text is wrapped in an array and taken out again with at(0).
        const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << text.constData();
        ASSERT_TRUE(sameAsQt(v, doc.array().at(0))) << text.constData();
    }
}

TEST(JsonRoundTrip, EveryDoubleBitPatternSurvives)
{
    // Samples 100,000 finite patterns from a fixed seed. The result is compared bit by bit, which
    // also catches a lost sign on zero that == would accept.
    QRandomGenerator rng(7);
    for (int i = 0; i < 100000; ++i) {
        const double d = randomDouble(rng);
        JsonWriter w;
        w.value(d);
        const QByteArray text = w.take();
        const double back = parseJson(text).toDouble();
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text.constData();
    }
}

TEST(JsonRoundTrip, EveryCodePointSurvives)
{
    QString all;
    // Runs through all 1,112,064 code points outside the surrogate range, NUL and noncharacters
    // included. Surrogates are skipped because the writer replaces unpaired ones, so the text read
    // back would differ.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        all += QString::fromUcs4(&cp, 1);
    }
    JsonWriter w;
    w.value(all);
    const QByteArray text = w.take();
    EXPECT_EQ(parseJson(text).toString(), all);
    EXPECT_EQ(QJsonDocument::fromJson("[" + text + "]").array().at(0).toString(), all);
}

TEST(JsonRoundTrip, ReadsWhatQtWrites)
{
    QJsonObject o;
    o.insert("text", QStringLiteral("片库\n\"/\\\u0001"));
    o.insert("list", QJsonArray{1, 2.5, -0.125, true, QJsonValue(), QStringLiteral("é")});
    o.insert("nested", QJsonObject{{"a", QJsonObject{{"b", 1e300}}}});
    // The indented form adds line breaks and spaces between tokens; both forms must give the same
    // tree.
    for (auto format : {QJsonDocument::Compact, QJsonDocument::Indented}) {
        const QByteArray text = QJsonDocument(o).toJson(format);
        const JsonValue v = parseJson(text);
        EXPECT_TRUE(sameAsQt(v, o)) << text.constData();
    }
}

TEST(JsonError, CarriesItsMessageAcrossClones)
{
    const JsonError e(QStringLiteral("片库读取失败"));
    EXPECT_STREQ(e.what(), "片库读取失败");
    // clone() hands over a heap object, owned by the unique_ptr from here on. raise() on the copy
    // must throw a JsonError and not the QException base, or the handler below would not match and
    // the message would be lost.
    std::unique_ptr<QException> copy(e.clone());
    try {
        copy->raise();
        FAIL() << "raise() returned";
    } catch (const JsonError &caught) {
        EXPECT_EQ(caught.message(), QStringLiteral("片库读取失败"));
    }
}

TEST(JsonReader, TellsTheRootTypeFromItsFirstToken)
{
    using T = JsonValue::Type;
    // One token is enough, so unfinished text still has a type, but a keyword must be complete:
    // "nul" gives none. Numbers give no type either, the same answer as for blank or invalid text.
    const std::pair<QByteArray, std::optional<T>> cases[] = {
        {"{\"a\":1}", T::Object},
        {"\xEF\xBB\xBF \n{", T::Object}, // unfinished, but an object is what it starts
        {"  [1,2", T::Array},
        {"\"text", T::String},
        {"true", T::Bool},
        {"false ", T::Bool},
        {"null", T::Null},
        {"nul", std::nullopt},
        {"12", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto &[text, type] : cases)
        EXPECT_EQ(jsonRootType(text), type) << text.toStdString();
}

TEST(JsonReader, RefusesATreeFarLargerThanItsTextBeforeBuildingIt)
{
    // 24 MB of two-byte numbers would be a tree of 384 MB; 24 MB of short
    // strings, as a real file holds them, reads fine.
    constexpr int count = 12'000'000;
    // One 0 plus count - 1 copies of ",0" makes 12,000,000 numbers in 24 MB. At 32 bytes a value
    // they would need the 384 MB named above, so the limit must act on the count and not on the
    // length of the text.
    QByteArray tiny = "{\"titles\":[0" + QByteArray(",0").repeated(count - 1) + "]}";
    try {
        parseJson(tiny);
        ADD_FAILURE() << "a tree of 32 bytes per 2-byte value was built";
    } catch (const JsonError &e) {
        EXPECT_TRUE(e.message().contains("超出读取的内存上限")) << e.message().toStdString();
    }
    // Releases the 24 MB text before the second one of that size is built.
    tiny.clear();

    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += ",\"file:\\/\\/\\/m\\/" + QByteArray::number(i) + ".mkv\"";
    // The leading "x" lets each piece start with a comma. A chunk of 1000 strings is 23,890 bytes
    // and is repeated 1004 times, giving about a million values, a twelfth of the number above for
    // nearly the same length of text.
    const QByteArray urls = "[\"x\"" + chunk.repeated(int(24'000'000 / chunk.size())) + "]";
    const JsonValue v = parseJson(urls);
    ASSERT_TRUE(v.isArray());
    EXPECT_EQ(v.items().back().toString().left(10), "file:///m/");
}
