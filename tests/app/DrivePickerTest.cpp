/*
 * Checks the picker for the number of parallel download requests against the preference it reads
 * and writes. No rig is needed: a test sets or clears the key in the shared store, builds pickers
 * and looks at which segments are checked. Since that store outlives a single picker, pickers have
 * to follow each other through it.
 */
#include "app/QParallelPicker.h"

#include "cloud/QAdaptive.h"
#include "library/AppData.h"
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Searches by accessible name while checked() reports the text, so a segment has to carry its
// label in both.
QAbstractButton *segment(QWidget *picker, const QString &name)
{
    for (QAbstractButton *b : picker->findChildren<QAbstractButton *>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

// Returns a list and not one name, so that no selection and a double selection are both noticed.
QStringList checked(QWidget *picker)
{
    QStringList names;
    for (QAbstractButton *b : picker->findChildren<QAbstractButton *>())
        if (b->isChecked())
            names << b->text();
    return names;
}

const QString prefKey = QStringLiteral("quarkParallelism");

} // namespace

TEST(DrivePicker, SegmentsInOrderWithTitleAndTooltip)
{
    QParallelPicker picker;
    picker.show();
    QStringList texts;
    for (QAbstractButton *b : picker.findChildren<QAbstractButton *>())
        texts << b->text();
    EXPECT_EQ(texts, (QStringList{"自动", "8 路", "16 路", "32 路"}));
    EXPECT_NE(picker.findChild<QLabel *>(), nullptr);
    EXPECT_EQ(picker.findChild<QLabel *>()->text(), QStringLiteral("下载并发"));
    EXPECT_EQ(picker.toolTip(), QStringLiteral("并发数为同时请求的分片上限，服务繁忙时会临时降低。"));
}

// What the stored value selects: no key is automatic, an option its segment, a
// value outside the options none.
TEST(DrivePicker, StoredValueSelectsItsSegment)
{
    struct Case {
        std::optional<int> stored;
        QStringList selected;
    };
    const Case cases[] = {{std::nullopt, {"自动"}}, {16, {"16 路"}}, {12, {}}, {0, {"自动"}}, {32, {"32 路"}}};
    for (const Case &c : cases) {
        if (c.stored)
            Preferences::store().set(prefKey, *c.stored);
        else
            Preferences::store().remove(prefKey);
        // Built only after the store is prepared, so this tests what a new picker reads at the
        // start.
        QParallelPicker picker;
        EXPECT_EQ(checked(&picker), c.selected) << (c.stored ? *c.stored : -1);
    }
}

TEST(DrivePicker, PickingWritesAtOnceAndEveryPickerFollows)
{
    QParallelPicker a, b;
    a.show();
    b.show();
    QTest::mouseClick(segment(&a, QStringLiteral("16 路")), Qt::LeftButton);
    EXPECT_EQ(Preferences::store().object(prefKey), std::optional<QJsonValue>(16));
    EXPECT_EQ(QAdaptive::preferred(), 16);
    EXPECT_EQ(checked(&a), QStringList{"16 路"});
    // Picker b was not touched and no event loop is run here, so the change has to reach it during
    // the click.
    EXPECT_EQ(checked(&b), QStringList{"16 路"});

    // Clicking the selected segment again keeps it selected (a toggle would uncheck it).
    QTest::mouseClick(segment(&b, QStringLiteral("16 路")), Qt::LeftButton);
    EXPECT_EQ(checked(&b), QStringList{"16 路"});

    // A change made elsewhere (another value outside the options) shows in both.
    Preferences::store().set(prefKey, 12);
    EXPECT_TRUE(checked(&a).isEmpty());
    EXPECT_TRUE(checked(&b).isEmpty());
    QTest::mouseClick(segment(&b, QStringLiteral("自动")), Qt::LeftButton);
    // Automatic is written as 0; the key is not removed, though a missing key selects the same
    // segment.
    EXPECT_EQ(Preferences::store().object(prefKey), std::optional<QJsonValue>(0));
    EXPECT_EQ(checked(&a), QStringList{"自动"});
}
