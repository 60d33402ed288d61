#pragma once
// The library window: its root shows the wall, or the player's screen while
// Library::player is set (a fresh screen per player, and a fresh wall when the
// player goes); the About sheet sits above that switch. Closing the window quits.
#include <QMainWindow>
#include <QPointer>

#include <memory>

class Commands;
class Library;
class PlaybackControl;
class SettingsWindow;
class SheetBinding;
class QStackedWidget;
class Wall;

class LibraryWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit LibraryWindow(Library &library, QWidget *parent = nullptr);
    ~LibraryWindow() override;

    Library &library() const { return lib_; }
    Commands &commands() const { return *commands_; }
    // The wall while no player is set, else null.
    Wall *wall() const;
    // The player's screen while a player is set, else null.
    QWidget *playerScreen() const;
    // The settings window, made on first use.
    SettingsWindow &settings();
    void openSettings();
    SheetBinding &aboutSheet() const { return *about_; }

signals:
    // The user closed the window: the program quits.
    void closing();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void follow();
    void showWall();
    void showPlayer(const std::shared_ptr<PlaybackControl> &player);
    // The screen for one player; a bare video view until the player screen lands.
    QWidget *makePlayerScreen(const std::shared_ptr<PlaybackControl> &player);
    void wallTitle();
    template <typename T> void retire(QPointer<T> &screen);

    Library &lib_;
    QStackedWidget *root_ = nullptr;
    QPointer<Wall> wall_;
    QPointer<QWidget> playerScreen_;
    std::weak_ptr<PlaybackControl> shown_;
    Commands *commands_ = nullptr;
    SheetBinding *about_ = nullptr;
    QPointer<SettingsWindow> settings_;
};
