#pragma once
// The menu commands of the library window and their enablement, re-evaluated on
// every change of the library. Every action is also added to the window itself,
// so its shortcut works while the menu bar is hidden (full screen).
#include <QList>
#include <QObject>

class Library;
class LibraryWindow;
class QAction;
class QMenu;

class Commands final : public QObject {
    Q_OBJECT
public:
    Commands(Library &library, LibraryWindow *window);

    // The application menu (named after the program).
    QMenu *appMenu = nullptr;
    QAction *about = nullptr;        // "关于 " + name
    QAction *checkUpdates = nullptr; // "检查更新…"
    QAction *settings = nullptr;     // Ctrl+,
    QAction *quit = nullptr;         // Ctrl+Q
    // The file menu.
    QMenu *fileMenu = nullptr;
    QAction *openFilm = nullptr;   // "打开影片…" Ctrl+O
    QMenu *importMenu = nullptr;   // "导入影片"
    QList<QAction *> importActions;
    QAction *downloads = nullptr;  // "下载管理…" Ctrl+U
    QAction *connect = nullptr;    // "连接服务器" Ctrl+K
    QAction *addSub = nullptr;     // "添加字幕…" Ctrl+Shift+S
    QAction *syncTest = nullptr;   // "音画同步测试" Ctrl+T
    QAction *closeWindow = nullptr; // Ctrl+W

    // All of the above that carry a shortcut, in menu order.
    QList<QAction *> all() const;
    void update();

    // Plays the test video beside the program from its start, emptying the queue;
    // nothing when it is missing.
    static void playTestVideo(Library &library);

signals:
    void quitRequested();

private:
    Library &lib_;
};
