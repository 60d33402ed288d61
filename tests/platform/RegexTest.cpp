#include "platform/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string u8(const QString &s) { return s.toStdString(); }
}

TEST(Regex, GroupsTellParticipationTextAndUtf16Start)
{
    const Regex re(QStringLiteral("(?:S(\\d+)E(\\d+)|EP(\\d+))(x)?()"));
    // The emoji before the match is two UTF-16 units, as ICU counts positions.
    const QString text = QStringLiteral("😀 S01E02");
    const RegexMatch m = re.match(text);
    ASSERT_TRUE(m.hasMatch());
    EXPECT_EQ(m.groupCount(), 5);
    EXPECT_EQ(m.capturedStart(), 3);
    EXPECT_EQ(m.capturedEnd(), 9);
    EXPECT_EQ(u8(m.captured()), "S01E02");
    EXPECT_TRUE(m.matched(1));
    EXPECT_EQ(u8(m.captured(1)), "01");
    EXPECT_EQ(m.capturedStart(1), 4);
    EXPECT_EQ(u8(m.captured(2)), "02");
    EXPECT_EQ(m.capturedStart(2), 7);
    // A group of the other alternative, and an optional group that was skipped.
    EXPECT_FALSE(m.matched(3));
    EXPECT_TRUE(m.captured(3).isNull());
    EXPECT_EQ(m.capturedStart(3), -1);
    EXPECT_FALSE(m.matched(4));
    // An empty group that took part: empty text, not null.
    EXPECT_TRUE(m.matched(5));
    EXPECT_TRUE(m.captured(5).isEmpty());
    EXPECT_FALSE(m.captured(5).isNull());
    EXPECT_EQ(m.capturedStart(5), 9);
    // Out of range groups are simply absent.
    EXPECT_FALSE(m.matched(6));
    EXPECT_FALSE(m.matched(-1));

    const RegexMatch none = re.match(QStringLiteral("nothing"));
    EXPECT_FALSE(none.hasMatch());
    EXPECT_FALSE(none.matched(0));
    EXPECT_EQ(none.capturedStart(), -1);
    EXPECT_EQ(re.groupCount(), 5);
}

TEST(Regex, IcuSemantics)
{
    struct Case {
        const char *pattern;
        const char *text;
        bool found;
        const char *match; // whole match when found
    };
    const Case cases[] = {
        // Unicode \d: full-width, Arabic-Indic and Devanagari digits are digits.
        {"\\d+", "S０１", true, "０１"},
        {"^\\d{3}$", "٣٤٥", true, "٣٤٥"},
        {"\\d", "१", true, "१"},
        {"\\d", "第二季", false, ""},
        // Unicode \s: the ideographic space and no-break space are white space.
        {"a\\sb", "a\u3000b", true, "a\u3000b"},
        {"a\\sb", "a\u00A0b", true, "a\u00A0b"},
        // (?i) folds beyond ASCII.
        {"(?i)école", "ÉCOLE", true, "ÉCOLE"},
        {"(?i)season", "SeAsOn", true, "SeAsOn"},
        {"season", "SeAsOn", false, ""},
        // Look-behind and look-ahead.
        {"(?<!\\d)(?:19|20)\\d\\d(?!\\d)", "x11999 1998", true, "1998"},
        {"(?<!\\d)(?:19|20)\\d\\d(?!\\d)", "219990", false, ""},
        {"^\\d{1,3}(?=[ ._-])", "03 name", true, "03"},
        // \b: a word boundary needs a non-word character (or the end) after the tag.
        {"(?i)[. _-]+(1080p)\\b.*", "Film.1080p.x", true, ".1080p.x"},
        {"(?i)[. _-]+(1080p)\\b.*", "Film.1080px", false, ""},
        {"(?i)[. _-]+(1080p)\\b.*", "Film.1080p", true, ".1080p"},
        // Characters beyond the BMP count as one character for ".".
        {"^.$", "𠀀", true, "𠀀"},
    };
    for (const Case &c : cases) {
        const Regex re(QString::fromUtf8(c.pattern));
        const RegexMatch m = re.match(QString::fromUtf8(c.text));
        EXPECT_EQ(m.hasMatch(), c.found) << c.pattern << " on " << c.text;
        EXPECT_EQ(re.contains(QString::fromUtf8(c.text)), c.found) << c.pattern << " on " << c.text;
        if (c.found) {
            EXPECT_EQ(u8(m.captured()), c.match) << c.pattern << " on " << c.text;
        }
    }
}

TEST(Regex, FindFromWholeMatchAndIndex)
{
    const Regex re(QStringLiteral("b+"));
    const QString text = QStringLiteral("abbcab");
    EXPECT_EQ(re.indexIn(text), 1);
    EXPECT_EQ(re.indexIn(QStringLiteral("xyz")), -1);
    EXPECT_EQ(re.match(text, 3).capturedStart(), 5);
    EXPECT_FALSE(re.match(text, 6).hasMatch());
    EXPECT_FALSE(re.match(text, 7).hasMatch()); // beyond the end: nothing, no crash
    EXPECT_FALSE(re.match(text, -1).hasMatch());

    EXPECT_TRUE(re.contains(text));
    EXPECT_FALSE(re.matchesWhole(text));
    EXPECT_TRUE(re.matchesWhole(QStringLiteral("bbb")));
    EXPECT_FALSE(re.matchesWhole(QString()));

    const QVector<RegexMatch> all = re.matchAll(text);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].capturedStart(), 1);
    EXPECT_EQ(u8(all[0].captured()), "bb");
    EXPECT_EQ(all[1].capturedStart(), 5);

    // Empty matches step forward instead of looping.
    const Regex empty(QStringLiteral("x*"));
    EXPECT_EQ(empty.matchAll(QStringLiteral("ab")).size(), 3);
}

TEST(Regex, ReplaceFirstAndAll)
{
    struct Case {
        const char *pattern;
        const char *text;
        const char *replacement;
        const char *first;
        const char *all;
    };
    const Case cases[] = {
        {"[._]+", "The..Office_US.", " ", "The Office_US.", "The Office US "},
        {"\\s+", "a \t\n b\u3000c", " ", "a b\u3000c", "a b c"},
        {"(\\d+)x(\\d+)", "1x2 3x4", "$2-$1", "2-1 3x4", "2-1 4-3"},
        {"(?i)[. _-]+(1080p|bluray)\\b.*", "Movie.2010.BluRay.x264", "", "Movie.2010", "Movie.2010"},
        {"z", "abc", "Q", "abc", "abc"},
        {"x*", "ab", "-", "-ab", "-a-b-"},
        {"b", "", "Q", "", ""},
    };
    for (const Case &c : cases) {
        const Regex re(QString::fromUtf8(c.pattern));
        const QString text = QString::fromUtf8(c.text);
        const QString repl = QString::fromUtf8(c.replacement);
        EXPECT_EQ(u8(re.replaceFirst(text, repl)), c.first) << c.pattern << " on " << c.text;
        EXPECT_EQ(u8(re.replaceAll(text, repl)), c.all) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, EscapedTextIsLiteral)
{
    // Every printable ASCII character, plus text outside ASCII, matches itself.
    QString all;
    for (char c = 0x20; c < 0x7f; ++c)
        all += QLatin1Char(c);
    all += QStringLiteral("某剧 😀 \t\n");
    const Regex re(Regex::escape(all));
    EXPECT_TRUE(re.matchesWhole(all));
    EXPECT_FALSE(re.matchesWhole(all.left(all.size() - 1)));

    // A replacement made from outside text inserts it as it is.
    const Regex digits(QStringLiteral("\\d+"));
    const QString odd = QStringLiteral("$1 \\ $");
    EXPECT_EQ(u8(digits.replaceAll(QStringLiteral("a1b22"), Regex::escapeReplacement(odd))), "a$1 \\ $b$1 \\ $");
}

TEST(Regex, OnePatternServesManyThreadsAtOnce)
{
    static const Regex re(QStringLiteral("(?i)S(\\d{1,3})E(\\d{1,4})"));
    static const QString shared = QStringLiteral("共享 E1 s12e345");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                const QString text = QStringLiteral("x").repeated(i % 7) + QStringLiteral("s%1e%2").arg(t).arg(i);
                const RegexMatch m = re.match(text);
                if (!m || m.captured(1) != QString::number(t) || m.captured(2) != QString::number(i) ||
                    m.capturedStart() != i % 7)
                    ++wrong;
                if (re.replaceAll(text, QStringLiteral("$2")) != QStringLiteral("x").repeated(i % 7) + QString::number(i))
                    ++wrong;
                // One const text read by every thread at once.
                if (re.match(shared).capturedStart() != 6 || re.replaceFirst(shared, QString()) != QStringLiteral("共享 E1 "))
                    ++wrong;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RegexDeathTest, PatternThatDoesNotCompileStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ Regex broken(QStringLiteral("(unclosed")); }, "does not compile");
}

// Searching never touches the text: a literal's buffer stays where it is (a
// reallocation here would race when threads share one const string).
TEST(Regex, LeavesTheSearchedTextUntouched)
{
    static const Regex re(QStringLiteral("(\\d+)"));
    const QString literal = QStringLiteral("S01E02");
    const QString raw = QString::fromRawData(literal.constData() + 1, 2); // "01", no terminator
    const QChar *before = literal.constData();
    const QChar *rawBefore = raw.constData();
    EXPECT_EQ(re.match(literal).captured(1), QStringLiteral("01"));
    EXPECT_EQ(re.replaceAll(literal, QStringLiteral("<$1>")), QStringLiteral("S<01>E<02>"));
    EXPECT_TRUE(re.matchesWhole(raw));
    EXPECT_EQ(re.match(raw).capturedEnd(), 2); // the length, not up to a terminator
    EXPECT_EQ(literal.constData(), before);
    EXPECT_EQ(raw.constData(), rawBefore);
}
