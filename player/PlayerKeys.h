#pragma once
// The player's keys and pointer activity: an application-wide event filter that
// acts only on events of the player's window, before its widgets see them. Every
// pointer press, move and key press there shows the bars; the player's keys are
// swallowed, everything else (and anything with Ctrl, Alt or Meta) passes on.
// Installed by Playback::begin(), removed by its shutdown().
#include <QObject>
#include <QPointer>

class Playback;
class QKeyEvent;
class QWidget;

class PlayerKeys final : public QObject {
    Q_OBJECT
public:
    explicit PlayerKeys(Playback *player);
    ~PlayerKeys() override;

    // Removes the filter now; the object itself may be deleted later.
    void remove();

    // The window the player's picture is in, or null.
    static QWidget *playerWindow(Playback *player);
    // Whether a receiver belongs to that window.
    static bool inWindow(QObject *receiver, QWidget *window);
    // Full screen on and off for the window.
    static void toggleFullScreen(QWidget *window);

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override;

private:
    bool key(Playback &p, QWidget *window, QKeyEvent *event);
    // Stops playing through the library, keeping the player alive until the end
    // of this event and deleting it on a later turn.
    static void stopPlaying();

    QPointer<Playback> player_;
    bool installed_ = false;
};
