/*
 * Checks that the options tab and the preference store follow each other: the defaults shown for
 * an empty store, changes written as soon as a control is used, and a value set elsewhere
 * appearing in an open tab. Controls are found by accessible name or type and worked with real
 * mouse and key events. Both tests count on starting from a store without saved values.
 */
#include "app/Options.h"

#include "library/AppData.h"
#include "platform/PrefStore.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Null when no checkbox has this name. Callers use the result unchecked, so the name must match
// exactly.
QCheckBox *toggle(QWidget *w, const QString &name)
{
    for (QCheckBox *b : w->findChildren<QCheckBox *>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

} // namespace

TEST(OptionsTab, AFreshStoreShowsTheDefaults)
{
    Options tab;
    tab.show();
    EXPECT_TRUE(toggle(&tab, QStringLiteral("自动播放下一集"))->isChecked());
    EXPECT_TRUE(toggle(&tab, QStringLiteral("自动匹配海报"))->isChecked());
    EXPECT_FALSE(toggle(&tab, QStringLiteral("缺少首选字幕时自动下载"))->isChecked());
    auto *lang = tab.findChild<QComboBox *>();
    ASSERT_NE(lang, nullptr);
    // findChild() without a name takes the first combo box it finds; this confirms that it is the
    // subtitle language one.
    EXPECT_EQ(lang->accessibleName(), QStringLiteral("首选字幕"));
    EXPECT_EQ(lang->currentText(), QStringLiteral("简体中文"));
    ASSERT_EQ(lang->count(), 3);
    EXPECT_EQ(lang->itemText(1), QStringLiteral("繁體中文"));
    EXPECT_EQ(lang->itemText(2), QStringLiteral("English"));
    QStringList texts;
    for (QLabel *l : tab.findChildren<QLabel *>())
        texts << l->text();
    for (const char *t : {"播放", "夸克网盘", "在线服务", "自动从 8 路起步，最高 32 路。持续掉速时尝试重连，服务限流时降低并发并等待。"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    // Nothing is written until the user changes something.
    EXPECT_FALSE(Preferences::store().object(QStringLiteral("autoNext")).has_value());
}

TEST(OptionsTab, ChangesAreWrittenAtOnceAndChangesElsewhereShow)
{
    Options tab;
    tab.show();
    QTest::mouseClick(toggle(&tab, QStringLiteral("自动播放下一集")), Qt::LeftButton);
    // Reads the raw stored value as well as the getter below, since the getter also answers when
    // nothing is stored.
    EXPECT_EQ(Preferences::store().object(QStringLiteral("autoNext")), std::optional<QJsonValue>(false));
    EXPECT_FALSE(Preferences::autoNext());
    QTest::mouseClick(toggle(&tab, QStringLiteral("缺少首选字幕时自动下载")), Qt::LeftButton);
    EXPECT_TRUE(Preferences::onlineSubs());
    QTest::mouseClick(toggle(&tab, QStringLiteral("自动匹配海报")), Qt::LeftButton);
    EXPECT_FALSE(Preferences::onlineArt());

    auto *lang = tab.findChild<QComboBox *>();
    lang->setFocus();
    // Two steps down from index 0 reach index 2, English. What gets stored is the code "en", not
    // the label.
    QTest::keyClick(lang, Qt::Key_Down);
    QTest::keyClick(lang, Qt::Key_Down);
    EXPECT_EQ(Preferences::store().stringValue(QStringLiteral("language")), QStringLiteral("en"));

    // Another screen (the episode list's switch) turns it on again.
    Preferences::store().set(QStringLiteral("autoNext"), true);
    // No waiting here: the open tab must have changed by the time set() returns.
    EXPECT_TRUE(toggle(&tab, QStringLiteral("自动播放下一集"))->isChecked());
    // A reopened tab shows what is stored.
    Options again;
    EXPECT_EQ(again.findChild<QComboBox *>()->currentText(), QStringLiteral("English"));
    EXPECT_TRUE(toggle(&again, QStringLiteral("缺少首选字幕时自动下载"))->isChecked());
}
