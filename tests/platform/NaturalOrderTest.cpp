#include "platform/NaturalOrder.h"

#include <QLocale>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

struct Case {
    const char *a;
    const char *b;
    int expected; // sign of naturalCompare(a, b)
};

const Case cases[] = {
    {"Episode 2", "Episode 10", -1},
    {"Show 10", "Show 2", 1},
    {"file9", "file10", -1},
    {"a 1 b 2", "a 1 b 10", -1},
    {"S01E09", "S01E10", -1},
    {"第2集", "第10集", -1},
    {"a", "A", 0},
    {"Episode 2", "EPISODE 2", 0},
    {"abc", "abd", -1},
    {"abc", "abcd", -1},
    {"", "a", -1},
};

// Sorted in the order a file manager would show them.
const QStringList sortedNames = {
    "1 Pilot", "2 Second", "10 Tenth", "Episode 1", "episode 2", "Episode 10", "Episode 100",
    "Season 2", "season 9", "Season 10", "Zed",
};

QStringList shuffledNames()
{
    QStringList s = sortedNames;
    std::reverse(s.begin(), s.end());
    std::swap(s[1], s[5]);
    return s;
}

} // namespace

TEST(NaturalOrder, ComparesDigitRunsByValueIgnoringCase)
{
    for (const Case &c : cases) {
        const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
        EXPECT_EQ(sign(naturalCompare(a, b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(naturalCompare(b, a)), -c.expected) << c.b << " vs " << c.a;
        // The sort key orders exactly as the comparison does.
        EXPECT_EQ(sign(naturalSortKey(a).compare(naturalSortKey(b))), c.expected) << "key " << c.a << " vs " << c.b;
    }
}

TEST(NaturalOrder, IgnoresACLocaleProcess)
{
    // CI runs with LANG=C.UTF-8, where a collator built from the process locale
    // silently compares "Episode 10" before "Episode 2". The comparison runs on a
    // fresh thread so its collator is made after the locale is switched.
    qputenv("LANG", "C.UTF-8");
    qputenv("LC_ALL", "C.UTF-8");
    std::setlocale(LC_ALL, "C.UTF-8");
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    int result = 0;
    std::thread([&] { result = naturalCompare("Episode 2", "Episode 10"); }).join();
    QLocale::setDefault(before);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_LT(result, 0);
}

TEST(NaturalOrder, SortsTheSameOnManyThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                QStringList s = shuffledNames();
                std::sort(s.begin(), s.end(), [](const QString &a, const QString &b) { return naturalCompare(a, b) < 0; });
                // "Episode 1"/"episode 2" differ; no two names here compare equal.
                if (s != sortedNames)
                    ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
