// Every picker, alert and sheet of the shell opens without an event loop of its
// own, so what arrives meanwhile (a file handed over by a second start, a player
// starting, a film ending) runs in the program's one loop: a dialog whose owner
// goes away goes with it, and its choice never arrives. Under ASan a dialog
// deleted inside its own nested loop (as a picker once was) aborts the test.
#include "ShellFixture.h"

#include "app/About.h"
#include "app/Detail.h"
#include "app/DialogPicker.h"
#include "app/PelluMain.h"
#include "app/SeriesForm.h"
#include "app/SingleInstance.h"
#include "app/UpdateFeed.h"
#include "online/ui/MatchPanel.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace {

// True once `p` is gone; runs the deletions the event loop has queued (a test's
// wait does not return to the loop level that queued them).
template <typename T> bool gone(const QPointer<T> &p)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return p.isNull();
}

// A dialog that ran an event loop of its own would hold the test inside it until
// the test's time limit. This timer turns in every loop, the test's waits and a
// dialog's alike: in a loop deeper than the test's own it reports the dialog at
// once, runs what was to arrive meanwhile (there, as a second start's hand-over
// would), and ends the loop by rejecting the dialogs (or, failing that, by ending
// every loop of the thread), so the test goes on and fails.
class LoopWatch {
public:
    LoopWatch() : base_(QThread::currentThread()->loopLevel())
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { check(); });
        timer_.start();
    }
    // Runs inside a loop of a dialog's own, once, if one turns.
    std::function<void()> meanwhile;
    int loops = 0;

private:
    void check()
    {
        if (QThread::currentThread()->loopLevel() <= base_)
            return;
        if (++loops > 1) {
            QThread::currentThread()->exit(); // not a dialog's loop: end them all
            return;
        }
        QWidget *modal = QApplication::activeModalWidget();
        ADD_FAILURE() << "an event loop of its own turns for "
                      << (modal ? modal->metaObject()->className() : "a widget that is not modal");
        if (auto run = std::exchange(meanwhile, nullptr))
            run();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible())
                dialog->reject();
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    }
    const int base_;
    QTimer timer_;
};

class Dialogs : public Shell {
protected:
    void tune(LibraryServices &s) override { s.picker = std::make_shared<DialogPicker>(); }
    void TearDown() override
    {
        EXPECT_EQ(loops.loops, 0) << "no dialog runs an event loop of its own";
        Shell::TearDown();
    }
    LoopWatch loops;

    // The sheet that shows the detail of `film`, opened as a click on its card does.
    Detail *detail(const Film &film)
    {
        lib->setInfo(film);
        Detail *sheet = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            sheet = window->findChild<Detail *>();
            return sheet && sheet->isVisible();
        }));
        if (sheet) {
            sheet->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
        }
        return sheet;
    }
    static QAction *action(QWidget *w, const QString &text)
    {
        for (QAction *a : w->findChildren<QAction *>())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // The panel the picker has just opened.
    static QFileDialog *panel()
    {
        QFileDialog *p = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (p = DialogPicker::current()) && p->isVisible(); }));
        return p;
    }
    template <typename T> T *shown()
    {
        T *d = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            for (T *candidate : window->findChildren<T *>())
                if (candidate->isVisible())
                    d = candidate;
            return d != nullptr;
        }));
        return d;
    }
};

struct Opening {
    const char *name;
    // Opens the dialog over the wall; returns it.
    std::function<QWidget *()> open;
    // Whether it belongs to the window, which outlives both the wall and the player.
    bool staysOpen;
};

struct Event {
    const char *name;
    std::function<void(Library &)> run;
};

} // namespace

// Each dialog of the wall, with each event that replaces the wall by a player.
TEST_F(Dialogs, WhatArrivesWhileADialogIsOpenRunsAndTheDialogGoesWithItsOwner)
{
    open({local("A.mp4"), local("B.mp4"), local("C.mp4")});
    int folderPanels = 0;
    QVector<std::optional<QString>> folderAnswers;
    const QVector<Opening> dialogs{
        {"detail sheet", [this]() -> QWidget * { return detail(local("A.mp4")); }, false},
        {"local picture picker over the detail sheet",
         [this]() -> QWidget * {
             Detail *sheet = detail(local("A.mp4"));
             if (!sheet)
                 return nullptr;
             QAction *choose = action(sheet, QStringLiteral("选择本地图片…"));
             EXPECT_TRUE(choose);
             if (!choose)
                 return nullptr;
             choose->trigger();
             QFileDialog *p = panel();
             EXPECT_TRUE(p && p->parent() == sheet)
                 << "the panel belongs to the sheet, not "
                 << (p && p->parent() ? p->parent()->metaObject()->className() : "nothing");
             return p;
         },
         false},
        {"match panel over the detail sheet",
         [this]() -> QWidget * {
             Detail *sheet = detail(local("A.mp4"));
             if (!sheet)
                 return nullptr;
             QAction *match = action(sheet, QStringLiteral("在线匹配…"));
             EXPECT_TRUE(match);
             if (!match)
                 return nullptr;
             match->trigger();
             return shown<MatchPanel>();
         },
         false},
        {"series form",
         [this]() -> QWidget * {
             lib->setSeriesDraft(SeriesDraft({local("B.mp4"), local("C.mp4")}, QStringLiteral("剧")));
             return shown<SeriesForm>();
         },
         false},
        {"alert",
         [this]() -> QWidget * {
             lib->setMessage(QStringLiteral("无法读取。"));
             return shown<QMessageBox>();
         },
         false},
        {"open panel of the wall",
         [this]() -> QWidget * {
             lib->select();
             return panel();
         },
         false},
        {"folder panel of an export",
         [&, this]() -> QWidget * {
             ++folderPanels;
             DialogPicker::folder(scratchDir(), QStringLiteral("保存副本"),
                                  [&folderAnswers](std::optional<QString> f) { folderAnswers.append(f); });
             return panel();
         },
         false},
        {"about sheet",
         [this]() -> QWidget * {
             lib->setAbout(true);
             return shown<About>();
         },
         true},
        // The update prompts belong to the window: their answer (open the release
        // page) stays the user's to give.
        {"update prompt",
         [this]() -> QWidget * {
             makeDialogPrompt()->upToDate();
             QMessageBox *box = shown<QMessageBox>();
             EXPECT_TRUE(box && box->parent() == window)
                 << (box && box->parent() ? box->parent()->metaObject()->className() : "no parent");
             return box;
         },
         true},
    };
    const QVector<Event> events{
        // A second start's hand-over, as the program wires it (the bus call's slot,
        // its report to Tarv::open, which hands it to the library).
        {"a file handed over",
         [](Library &l) {
             SingleInstance instance;
             QObject::connect(&instance, &SingleInstance::opened, &l, [&l](const QVector<Url> &urls) { l.open(urls); });
             instance.release();
             instance.Open({local("B.mp4").url.string()});
         }},
        {"a player starting", [](Library &l) { l.play(local("C.mp4").url); }},
    };
    for (const Opening &d : dialogs) {
        for (const Event &e : events) {
            SCOPED_TRACE(std::string(d.name) + " / " + e.name);
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            const int before = players.size();
            // Were the dialog to turn a loop of its own, the event arrives there.
            bool arrived = false;
            loops.meanwhile = [&] {
                arrived = true;
                e.run(*lib);
            };
            QPointer<QWidget> dialog = d.open();
            loops.meanwhile = nullptr;
            ASSERT_FALSE(arrived) << "the dialog's opening returned only once its own loop ended";
            ASSERT_TRUE(dialog);
            ASSERT_TRUE(dialog->isVisible());
            e.run(*lib);
            ASSERT_EQ(players.size(), before + 1) << "the film plays";
            ASSERT_TRUE(waitUntil([&] { return window->playerScreen() != nullptr; }));
            if (d.staysOpen) {
                settle(20);
                EXPECT_TRUE(dialog && dialog->isVisible());
            } else {
                EXPECT_TRUE(waitUntil([&] { return gone(dialog); }, 15000)) << "the dialog went with its owner";
            }
            if (dialog)
                dialog->close();
            lib->stop(false);
            lib->setAbout(false);
            lib->setMessage(std::nullopt);
            lib->setSeriesDraft(std::nullopt); // a draft outlives the film; its form would open again
            ASSERT_TRUE(waitUntil([&] { return wall() != nullptr; }));
            settle(20);
        }
    }
    // Nothing chosen in a picker that went away reached the library; each folder
    // panel that went with its owner answered none, once.
    EXPECT_EQ(folderAnswers.size(), folderPanels);
    for (const std::optional<QString> &f : folderAnswers)
        EXPECT_FALSE(f.has_value());
    EXPECT_EQ(lib->artRevision(), 0);
    EXPECT_FALSE(QFileInfo::exists(local("A.mp4").manualCover().path()));
}

// While a film plays: the subtitle panel belongs to the player's screen and goes
// when the film ends; the About sheet stays with the window.
TEST_F(Dialogs, AFilmEndingWhileADialogIsOpen)
{
    open({local("A.mp4"), local("B.mp4")});
    struct Case {
        const char *name;
        std::function<QWidget *()> open;
        bool staysOpen;
    };
    const QVector<Case> cases{
        {"subtitle panel",
         [&]() -> QWidget * {
             lib->chooseSub();
             QFileDialog *p = panel();
             EXPECT_TRUE(p && p->parent() == window->playerScreen()) << "the panel belongs to the player's screen";
             return p;
         },
         false},
        {"about sheet",
         [&]() -> QWidget * {
             lib->setAbout(true);
             return shown<About>();
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lib->play(local("A.mp4").url);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(waitUntil([&] { return window->playerScreen() != nullptr; }));
        std::shared_ptr<ShellPlayer> playing = players.last();
        ASSERT_TRUE(playing->ended);
        QPointer<QWidget> dialog = c.open();
        ASSERT_TRUE(dialog);
        playing->at = playing->length = 100;
        playing->ended(true);
        ASSERT_TRUE(waitUntil([&] { return !lib->player() && wall() != nullptr; }));
        EXPECT_TRUE(lib->db().titles[*lib->index(local("A.mp4").url)].watched);
        if (c.staysOpen) {
            settle(20);
            EXPECT_TRUE(dialog && dialog->isVisible());
            dialog->close();
            lib->setAbout(false);
        } else {
            EXPECT_TRUE(waitUntil([&] { return gone(dialog); }, 15000)) << "the dialog went with its owner";
        }
        EXPECT_TRUE(playing->attached.isEmpty());
        EXPECT_FALSE(lib->message()) << "nothing late reached the library";
        settle(20);
    }
}

// A panel still open is answered as the user answers it: the choice arrives once,
// the panel goes, and a cancelled panel sends nothing.
TEST_F(Dialogs, APanelsChoiceArrivesOnceWhenAccepted)
{
    const QString film = writeFile(scratchDir() + "/Chosen.mp4", "x");
    open({local("A.mp4")});
    lib->select(false, true); // import only: the choice lands in the catalog
    QPointer<QFileDialog> p = panel();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent(), wall());
    EXPECT_TRUE(p->isModal() || p->windowModality() == Qt::WindowModal);
    p->selectFile(film);
    QMetaObject::invokeMethod(p, "accept"); // the panel's own check of the choice, then its answer
    ASSERT_TRUE(waitUntil([&] { return lib->index(Url::fromPath(film)).has_value(); }));
    EXPECT_TRUE(waitUntil([&] { return gone(p); }, 15000)) << "an answered panel is deleted";

    lib->select(false, true);
    QPointer<QFileDialog> cancelled = panel();
    ASSERT_TRUE(cancelled);
    const qsizetype films = lib->db().titles.size();
    cancelled->reject();
    EXPECT_TRUE(waitUntil([&] { return gone(cancelled); }, 15000));
    EXPECT_EQ(lib->db().titles.size(), films);
}

// The export's folder panel returns at once and answers exactly once: the folder
// when accepted, none when cancelled (and none when its owner goes: the table above).
TEST_F(Dialogs, TheFolderPanelAnswersOnceWithoutALoopOfItsOwn)
{
    const QString target = scratchDir() + "/Target";
    QDir().mkpath(target);
    QVector<std::optional<QString>> answers;
    const auto record = [&](std::optional<QString> folder) { answers.append(folder); };

    DialogPicker::folder(scratchDir(), "保存副本", record);
    EXPECT_TRUE(answers.isEmpty()) << "no answer before the user gives one";
    QPointer<QFileDialog> p = panel();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->labelText(QFileDialog::Accept), "保存副本");
    p->setDirectory(target);
    p->selectFile(target);
    QMetaObject::invokeMethod(p, "accept");
    ASSERT_TRUE(waitUntil([&] { return !answers.isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return gone(p); }, 15000));
    ASSERT_EQ(answers.size(), 1);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(QFileInfo(*answers[0]).canonicalFilePath(), QFileInfo(target).canonicalFilePath());

    answers.clear();
    DialogPicker::folder(scratchDir(), "保存副本", record);
    QPointer<QFileDialog> cancelled = panel();
    ASSERT_TRUE(cancelled);
    cancelled->reject();
    EXPECT_TRUE(waitUntil([&] { return gone(cancelled); }, 15000));
    ASSERT_EQ(answers.size(), 1);
    EXPECT_FALSE(answers[0].has_value());

}

// Qt's own dialogs speak the user's language: the file panel's type column says
// 文件夹, not "Folder", once Qt's Chinese translations are loaded.
TEST(QtTranslations, TheFilePanelsTypeColumnIsChinese)
{
    ASSERT_TRUE(PelluMain::translateQt(QLocale(QLocale::Chinese, QLocale::China)));
    EXPECT_FALSE(PelluMain::translateQt(QLocale(QLocale::Swahili, QLocale::Kenya))) << "no translation: nothing installed";
    const QString base = scratchDir() + "/panel";
    ASSERT_TRUE(QDir().mkpath(base + "/Films"));
    QFileDialog dialog(nullptr, QString(), base);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(760, 480);
    dialog.show();
    auto *model = dialog.findChild<QFileSystemModel *>();
    ASSERT_TRUE(model);
    QModelIndex films;
    ASSERT_TRUE(waitUntil([&] { return (films = model->index(base + "/Films")).isValid(); }));
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("类型"));
    ASSERT_TRUE(waitUntil([&] { return !model->data(films.siblingAtColumn(2)).toString().isEmpty(); }));
    EXPECT_EQ(model->data(films.siblingAtColumn(2)).toString(), QStringLiteral("文件夹"));
    dialog.close();

    // The panel as the library opens it, for a person to look at.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    DialogPicker picker;
    PickRequest request;
    request.folders = true;
    request.multiple = true;
    request.prompt = QStringLiteral("导入影片文件夹");
    request.message = QStringLiteral("自动扫描所选文件夹及子文件夹。可在「设置 → 媒体来源」中管理。");
    picker.pick(request, [](QVector<Url>) {});
    QPointer<QFileDialog> shown = DialogPicker::current();
    ASSERT_TRUE(shown);
    shown->setDirectory(base);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
    settle(300);
    shown->grab().save(QStringLiteral(TARV_BUILD_DIR) + "/file-panel.png");
    shown->reject();
}
