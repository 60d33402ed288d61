// The subtitle panel as a widget over a real subtitle centre, a stand-in player
// and the fake catalog services: what it shows, when its switch acts, the order
// and buttons of the versions, and what is held back while the centre works.
#include "online/CenterSupport.h"

#include "online/ui/SubPanel.h"
#include "widgets/FitLabel.h"

#include <QCheckBox>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>

namespace {

// Every test drives one SubPanel through its widgets and checks the results on three sides: the
// widget tree, the state of `host->subs`, and the request counts of `server`. Answers are
// registered on the server before anything that looks them up, and a lookup is run to idle before
// its rows are read. The helpers find widgets by object name, so renaming one in the panel breaks
// them.
class SubPanelTest : public CenterTest {
protected:
    void SetUp() override
    {
        CenterTest::SetUp();
        host->subs.start(*host);
    }

    // The caller owns the panel. It is really shown because Qt reports children of a hidden window
    // as not visible, and its size is fixed because the shortened name and the list height depend
    // on it.
    std::unique_ptr<SubPanel> show()
    {
        auto panel = std::make_unique<SubPanel>(host->subs);
        panel->resize(344, 520);
        panel->show();
        return panel;
    }

    // Lists the versions of the fake film by hand.
    void listVersions(const QList<QByteArray> &entries)
    {
        answerMatrixSearch();
        answerSubtitles(entries);
        // The answers above must be in place first, since this starts the requests.
        host->subs.lookup(false);
        ASSERT_TRUE(idle(host->subs));
    }

    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: a
    // missing widget is reported by name and null is returned.
    template <typename W> W *child(QWidget &panel, const char *name)
    {
        W *w = panel.findChild<W *>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }

    // The version rows in the order shown.
    static QVector<QWidget *> rowWidgets(QWidget &panel)
    {
        // Walks the layout instead of calling findChildren, whose order is that of the parent's
        // child list and need not follow a reordering on screen.
        QVector<QWidget *> out;
        QLayout *layout = panel.findChild<QScrollArea *>(QStringLiteral("subVersions"))->widget()->layout();
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget *row = layout->itemAt(i)->widget())
                out << row;
        return out;
    }

    // Each row's name and its buttons' labels.
    static QList<QStringList> rows(QWidget &panel)
    {
        QList<QStringList> out;
        for (QWidget *row : rowWidgets(panel)) {
            // The full text, since the label's own text may be shortened to fit the width.
            QStringList texts{row->findChild<FitLabel *>(QStringLiteral("subName"))->fullText()};
            for (QPushButton *b : row->findChildren<QPushButton *>())
                texts << b->text();
            out << texts;
        }
        return out;
    }

    // The first button that has this exact label in a row with this exact full name, or null if
    // there is none. Names have to be unique within a test's list.
    static QPushButton *rowButton(QWidget &panel, const QString &name, const QString &label)
    {
        for (QWidget *row : rowWidgets(panel))
            if (row->findChild<FitLabel *>(QStringLiteral("subName"))->fullText() == name)
                for (QPushButton *b : row->findChildren<QPushButton *>())
                    if (b->text() == label)
                        return b;
        return nullptr;
    }
};

// The languages are interleaved so that sorting has to move rows, and the two English entries show
// whether equal ones keep their order.
const QList<QByteArray> mixed = {
    subEntry(QStringLiteral("e1"), QStringLiteral("eng"), QStringLiteral("A.en.srt")),
    subEntry(QStringLiteral("s1"), QStringLiteral("zh-CN"), QStringLiteral("B.chs.srt")),
    subEntry(QStringLiteral("t1"), QStringLiteral("zh-TW"), QStringLiteral("C.cht.srt")),
    subEntry(QStringLiteral("c1"), QStringLiteral("chi"), QStringLiteral("D.srt")),
    subEntry(QStringLiteral("e2"), QStringLiteral("eng"), QStringLiteral("E.en.srt")),
};

} // namespace

TEST_F(SubPanelTest, AnIdleCentreShowsOnlyTheFixedParts)
{
    setPreference(QStringLiteral("onlineSubs"), true);
    auto panel = show();
    // Leaves time for a run started from the event loop to show itself before the checks below.
    settle(100);
    EXPECT_TRUE(child<QCheckBox>(*panel, "subAuto")->isChecked());
    EXPECT_TRUE(child<QPushButton>(*panel, "subLang-zh-Hans")->isChecked());
    EXPECT_TRUE(child<QPushButton>(*panel, "subLookup")->isEnabled());
    for (const char *hidden : {"subMatched", "subStatus", "subSuggestions", "subVersions"})
        EXPECT_FALSE(child<QWidget>(*panel, hidden)->isVisible()) << hidden;
    // Showing the panel with the switch on starts nothing.
    EXPECT_FALSE(host->subs.busy());
    // Not being busy could also mean a run that has already ended; the request count rules that
    // out.
    EXPECT_EQ(server->totalHits(), 0);
    QStringList texts;
    for (QLabel *l : panel->findChildren<QLabel *>())
        if (l->isVisible())
            texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("在线字幕")));
    EXPECT_TRUE(texts.contains(QStringLiteral("通过 Cinemeta 和 OpenSubtitles v3 查询片名、影片编号与季集。")));
}

TEST_F(SubPanelTest, OnlyASwitchOnByTheUserWhileIdleStartsAnAutomaticRun)
{
    answerMatrixSearch();
    answerSubtitles({subEntry(QStringLiteral("s1"), QStringLiteral("chi"), QStringLiteral("Matrix.chs.srt"))});
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("你好")), 800);
    auto panel = show();
    auto *box = child<QCheckBox>(*panel, "subAuto");

    // Stored elsewhere (the settings window): the box follows, nothing starts.
    setPreference(QStringLiteral("onlineSubs"), true);
    EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(host->subs.busy());
    setPreference(QStringLiteral("onlineSubs"), false);
    EXPECT_FALSE(box->isChecked());

    // On by the user: the choice by hand is dropped and an automatic run starts,
    // which installs.
    host->subs.setManual(true);
    // click() emits clicked as a user's press does, whereas setting the checked state from code
    // emits only toggled.
    box->click();
    EXPECT_TRUE(Preferences::onlineSubs());
    EXPECT_FALSE(host->subs.manual());
    EXPECT_TRUE(host->subs.busy());
    EXPECT_EQ(host->subs.status(), QStringLiteral("正在匹配影片…"));
    ASSERT_TRUE(waitUntil([&] { return host->subs.status() == QStringLiteral("正在下载字幕…"); }, 10000));

    // Off, then on again while the download runs: stored, nothing else.
    host->subs.setManual(true);
    // The manual flag is set again as a probe: a new automatic run would clear it, as the first
    // one did. It survives both clicks, and the running download then ends by keeping the manual
    // choice.
    box->click();
    EXPECT_FALSE(Preferences::onlineSubs());
    box->click();
    EXPECT_TRUE(Preferences::onlineSubs());
    EXPECT_TRUE(host->subs.manual());
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.status(), QStringLiteral("保留手动选择"));
    // Still the one search of the first run, so switching on again did not queue another.
    EXPECT_EQ(server->hits(matrixSearch), 1);

    // Off while idle starts nothing.
    box->click();
    EXPECT_FALSE(host->subs.busy());
    EXPECT_EQ(server->hits(matrixSearch), 1);
}

TEST_F(SubPanelTest, VersionsPutThePreferredLanguageFirstAndReorderWhenItChanges)
{
    listVersions(mixed);
    auto panel = show();
    // Name, language label, then the conversions offered: a simplified file offers traditional, a
    // traditional one simplified, plain "chi" both, English none. Only B counts as the preferred
    // language and moves up; A, C, D and E keep the order of `mixed`.
    const QList<QStringList> zhHans{
        {"B.chs.srt", "简体中文 · 原版", "轉繁體"},
        {"A.en.srt", "English · 原版"},
        {"C.cht.srt", "繁體中文 · 原版", "转简体"},
        {"D.srt", "中文 · 原版", "转简体", "轉繁體"},
        {"E.en.srt", "English · 原版"},
    };
    EXPECT_EQ(rows(*panel), zhHans);
    EXPECT_TRUE(child<QWidget>(*panel, "subVersions")->isVisible());
    EXPECT_EQ(child<QWidget>(*panel, "subVersions")->height(), 142);
    EXPECT_TRUE(child<QLabel>(*panel, "subMatched")->isVisible());
    EXPECT_EQ(child<QLabel>(*panel, "subMatched")->text(), QStringLiteral("The Matrix  1999"));
    EXPECT_EQ(child<FitLabel>(*panel, "subStatus")->fullText(), QStringLiteral("找到 5 个版本"));

    // Remembered to show that reordering works on the list already fetched.
    const int hits = server->totalHits();
    child<QPushButton>(*panel, "subLang-en")->click();
    EXPECT_EQ(Preferences::language(), QStringLiteral("en"));
    // Lets an update queued on the event loop run before the rows are read.
    QCoreApplication::processEvents();
    // Both English rows move up in their old order, A then E, followed by B, C and D. The texts
    // and buttons of each row stay the same.
    const QList<QStringList> en{zhHans[1], zhHans[4], zhHans[0], zhHans[2], zhHans[3]};
    EXPECT_EQ(rows(*panel), en);
    // A change made elsewhere reorders the rows too.
    setPreference(QStringLiteral("language"), QStringLiteral("zh-Hant"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(child<QPushButton>(*panel, "subLang-zh-Hant")->isChecked());
    EXPECT_EQ(rows(*panel).first().first(), QStringLiteral("C.cht.srt"));
    EXPECT_EQ(server->totalHits(), hits);
    EXPECT_FALSE(host->subs.busy());
}

TEST_F(SubPanelTest, AVersionButtonLoadsInItsLanguageAndEverythingWaitsMeanwhile)
{
    listVersions(mixed);
    answerFile(QStringLiteral("s1"), srtText(QStringLiteral("汉语")), 600);
    auto panel = show();
    QPushButton *convert = rowButton(*panel, QStringLiteral("B.chs.srt"), QStringLiteral("轉繁體"));
    ASSERT_TRUE(convert);
    convert->click();
    EXPECT_TRUE(host->subs.manual());
    // Checked straight after the click with no event processing between, so the buttons have to be
    // disabled within the click itself.
    EXPECT_FALSE(child<QPushButton>(*panel, "subLookup")->isEnabled());
    for (QWidget *row : rowWidgets(*panel))
        for (QPushButton *b : row->findChildren<QPushButton *>())
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    // The busy indicator is found by its accessible name.
    bool spinning = false;
    for (QWidget *w : panel->findChildren<QWidget *>())
        if (w->accessibleName() == QStringLiteral("正在处理"))
            spinning = w->isVisible();
    EXPECT_TRUE(spinning);

    ASSERT_TRUE(idle(host->subs));
    EXPECT_TRUE(child<QPushButton>(*panel, "subLookup")->isEnabled());
    EXPECT_TRUE(rowButton(*panel, QStringLiteral("D.srt"), QStringLiteral("转简体"))->isEnabled());
    ASSERT_EQ(host->commands.size(), 1);
    // The first three arguments are skipped. The title and language code are those of the
    // converted text, zh-Hant, not of the zh-CN file it was made from.
    EXPECT_EQ(host->commands[0].mid(3), (QStringList{"繁體中文 · 转换 · B.chs.srt", "zh-Hant"}));
    EXPECT_EQ(child<FitLabel>(*panel, "subStatus")->fullText(), QStringLiteral("已载入 繁體中文（转换版）"));
}

TEST_F(SubPanelTest, SuggestionsOfferTheHitsAndAPickedOneIsLookedUp)
{
    // Neither hit is taken as the match by itself, so the panel offers both. One title has an
    // ampersand and one year is a range, to test the menu texts.
    const QList<Listing> hits{
        {QStringLiteral("tt1000001"), QStringLiteral("The Matrix & Co"), QStringLiteral("1999"), QStringLiteral("movie")},
        {QStringLiteral("tt1000002"), QStringLiteral("Matrix"), QStringLiteral("1999–2001"), QStringLiteral("movie")},
    };
    server->answer(matrixSearch, jsonReply(metasOf(hits)));
    server->answer("/subtitles/movie/tt1000002.json", jsonReply(subList({})));
    host->subs.lookup(false);
    ASSERT_TRUE(idle(host->subs));
    auto panel = show();
    auto *menuButton = child<QPushButton>(*panel, "subSuggestions");
    ASSERT_TRUE(menuButton->isVisible());
    EXPECT_EQ(menuButton->text(), QStringLiteral("选择影片"));
    const QList<QAction *> entries = menuButton->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    // Qt reads a single & in an action's text as a shortcut marker; doubled, it is shown as one.
    EXPECT_EQ(entries[0]->text(), QStringLiteral("The Matrix && Co 1999"));
    // Only the first year of "1999–2001" is used.
    EXPECT_EQ(entries[1]->text(), QStringLiteral("Matrix 1999"));
    // Triggers the action without opening the menu, which would need a user to close it.
    entries[1]->trigger();
    ASSERT_TRUE(idle(host->subs));
    EXPECT_EQ(host->subs.matched()->id, QStringLiteral("tt1000002"));
    EXPECT_EQ(child<QLabel>(*panel, "subMatched")->text(), QStringLiteral("Matrix  1999"));
    EXPECT_FALSE(menuButton->isVisible());
    EXPECT_EQ(server->hits("/subtitles/movie/tt1000002.json"), 1);
}

TEST_F(SubPanelTest, ALongNameStaysOnOneLineShortenedInTheMiddle)
{
    // The 40 x's make the name too wide for the panel, and the tags would turn bold if it were
    // taken as rich text.
    const QString longName = QStringLiteral("The.Matrix.1999.") + QString(40, QLatin1Char('x')) +
                             QStringLiteral(".BluRay.1080p.x264-GROUP.<b>bold</b>.chs.srt");
    listVersions({subEntry(QStringLiteral("s1"), QStringLiteral("zh-CN"), longName)});
    auto panel = show();
    auto *name = panel->findChild<FitLabel *>(QStringLiteral("subName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->fullText(), longName);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // text() is what is drawn, with an ellipsis in place of the middle; both ends survive, so the
    // title and the language suffix stay readable.
    EXPECT_TRUE(name->text().contains(QChar(0x2026)));
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("The.Matrix")));
    EXPECT_TRUE(name->text().endsWith(QStringLiteral(".chs.srt")));
    EXPECT_FALSE(name->text().contains(QLatin1Char('\n')));
    // Measured in the label's own font, so the check holds whichever font the machine has.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());
    // Tooltips can be rendered as rich text, so the name is expected escaped there, with <b> as
    // &lt;b&gt;.
    EXPECT_TRUE(name->toolTip().contains(longName.toHtmlEscaped()));
}
