#include "app/Commands.h"

#include "app/Brand.h"
#include "app/ImportActions.h"
#include "app/LibraryWindow.h"
#include "app/Updates.h"
#include "drive/QDrive.h"
#include "library/Library.h"
#include "platform/Resources.h"
#include "widgets/Style.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>

Commands::Commands(Library &library, LibraryWindow *window) : QObject(window), lib_(library)
{
    // An empty key sequence, passed as {}, leaves the action without a shortcut. The lambda can
    // capture by reference since it is used only inside the constructor; the handlers that outlive
    // it capture this or window by value.
    auto make = [&](QMenu *menu, const QString &text, const QKeySequence &keys, auto slot) {
        auto *a = new QAction(text, window);
        if (!keys.isEmpty())
            a->setShortcut(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        // Written with QObject:: because the member named connect hides the inherited function in
        // this class.
        QObject::connect(a, &QAction::triggered, this, slot);
        menu->addAction(a);
        window->addAction(a);
        return a;
    };

    appMenu = window->menuBar()->addMenu(Brand::name());
    about = make(appMenu, QStringLiteral("关于 ") + Brand::name(), {}, [this] { lib_.setAbout(true); });
    checkUpdates = make(appMenu, QStringLiteral("检查更新…"), {}, [] { Updates::shared().check(); });
    appMenu->addSeparator();
    settings = make(appMenu, QStringLiteral("设置…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                    [window] { window->openSettings(); });
    appMenu->addSeparator();
    quit = make(appMenu, QStringLiteral("退出 ") + Brand::name(), QKeySequence(Qt::CTRL | Qt::Key_Q),
                [this] { emit quitRequested(); });
    quit->setMenuRole(QAction::QuitRole);

    fileMenu = window->menuBar()->addMenu(QStringLiteral("文件"));
    openFilm = make(fileMenu, QStringLiteral("打开影片…"), QKeySequence(Qt::CTRL | Qt::Key_O),
                    [this] { lib_.select(false, false); });
    importMenu = fileMenu->addMenu(QStringLiteral("导入影片"));
    importActions = ImportActions(lib_, true, window);
    for (QAction *a : std::as_const(importActions)) {
        importMenu->addAction(a);
        window->addAction(a);
    }
    downloads = make(fileMenu, QStringLiteral("下载管理…"), QKeySequence(Qt::CTRL | Qt::Key_U),
                     [] { QDrive::shared().manage(); });
    connect = make(fileMenu, QStringLiteral("连接服务器"), QKeySequence(Qt::CTRL | Qt::Key_K),
                   [this] { lib_.navigate(Library::Destination::connections); });
    addSub = make(fileMenu, QStringLiteral("添加字幕…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                  [this] { lib_.chooseSub(); });
    syncTest = make(fileMenu, QStringLiteral("音画同步测试"), QKeySequence(Qt::CTRL | Qt::Key_T),
                    [this] { playTestVideo(lib_); });
    fileMenu->addSeparator();
    closeWindow = make(fileMenu, QStringLiteral("关闭窗口"), QKeySequence(Qt::CTRL | Qt::Key_W),
                       [window] { window->close(); });

    QObject::connect(&lib_, &Library::changed, this, &Commands::update);
    // The signal reports later changes only, so the starting state has to be set here.
    update();
}

QList<QAction *> Commands::all() const
{
    QList<QAction *> list{about, checkUpdates, settings, quit, openFilm};
    list += importActions;
    list += {downloads, connect, addSub, syncTest, closeWindow};
    return list;
}

void Commands::update()
{
    const bool playing = lib_.player() != nullptr;
    checkUpdates->setEnabled(!playing);
    importMenu->setEnabled(!playing);
    // The submenu's own shortcuts follow it: nothing imports while a film plays.
    for (QAction *a : std::as_const(importActions))
        a->setEnabled(!playing);
    downloads->setEnabled(!playing);
    addSub->setEnabled(lib_.active().has_value());
}

void Commands::playTestVideo(Library &library)
{
    const QString path = QDir(resourcesDir()).filePath(QStringLiteral("Sync.mp4"));
    // A missing file returns before the queue is touched, so the current queue survives.
    if (!QFileInfo(path).isFile())
        return;
    library.setQueue({});
    library.play(Url::fromPath(QFileInfo(path).absoluteFilePath()), true);
}
