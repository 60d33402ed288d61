#pragma once
// The player screen: what the library window shows while a film plays. The
// picture fills it (VideoView); over it a top bar and a floating transport bar
// fade out while the film plays untouched, a spinner shows until the file has
// loaded, and the tracks button opens the track panel, a popup window of its own.
//
// The bars are real widgets laid out beneath the picture's native window, never
// seen there: their pixels are handed to the view, which blends them over each
// frame, and the pointer events that reach the picture are passed to the control
// under them. While the bars are hidden the picture is drawn alone.
//
// One screen per player: a new player gets a new screen. Whatever the screen
// asks of the library that may drop the player (back, next, dropped files, a
// subtitle file) runs on a later turn, never while the screen's own code runs.
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class IconButton;
class JumpSlider;
class Library;
class Playback;
class QComboBox;
class QFrame;
class QLabel;
class QHBoxLayout;
class Spinner;
class VideoView;

class Cinema : public QWidget {
    Q_OBJECT
public:
    Cinema(Library &library, Playback *player, QWidget *parent = nullptr);
    ~Cinema() override;

    Playback *player() const;
    VideoView *view() const { return view_; }

    // The bars are shown: the player's `controls`, the pointer on the transport
    // bar, the time slider held, or the track panel open.
    bool visibleBars() const;
    bool hovering() const { return hovering_; }
    std::optional<double> dragging() const { return dragging_; }
    bool expanded() const { return expanded_; }
    bool isFull() const { return isFull_; }
    // The bars' opacity now (it follows visibleBars() over 0.18 s).
    double barsOpacity() const { return opacity_; }
    int fadeMs() const { return fade_.duration(); }

    void setExpanded(bool open);
    // The track panel (a popup window); it exists while the screen does.
    QFrame *trackPanel() const { return panel_; }

    // Seconds as the clocks show them: 00:00, 59:59, 1:00:00.
    static QString clock(double seconds);

signals:
    void visibleBarsChanged(bool);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildTopBar();
    void buildTransport();
    void buildBuffering();
    void buildPanel();
    void layoutLayers();

    // Model to widgets.
    void refreshAll();
    void refreshTimes();
    void refreshPlayState();
    void refreshVolume();
    void refreshNext();
    void refreshOutput();
    void refreshPanel();
    void refreshJob();
    void refreshFull();

    void visibilityMayHaveChanged();
    void setHovering(bool hovering);
    // The pixels of the layers, drawn again on the next turn.
    void scheduleOverlay();
    void paintOverlay();

    // The picture's pointer events.
    bool surfaceInput(QEvent *event);
    QWidget *controlAt(const QPoint &pos) const;
    QWidget *tipAt(const QPoint &pos) const;
    void forward(QWidget *target, QMouseEvent *event, QEvent::Type type);
    void hoverTo(QWidget *target, const QPoint &global);
    bool takeDrop(QEvent *event);

    void toggleFullScreen();
    void showMenuBar(bool shown);
    // Runs `call` on the library on a later turn, when both still exist.
    void later(std::function<void(Library &)> call);

    QPointer<Library> library_;
    QPointer<Playback> player_;
    VideoView *view_ = nullptr;

    // The layers (beneath the picture's window; their pixels go to the view).
    QWidget *top_ = nullptr;
    QWidget *transport_ = nullptr;
    QWidget *material_ = nullptr; // the transport bar's rounded backdrop
    QWidget *buffering_ = nullptr;

    // Top bar.
    IconButton *back_ = nullptr;
    QLabel *title_ = nullptr;
    QWidget *jobStatus_ = nullptr;
    QLabel *jobText_ = nullptr;
    QLabel *outputName_ = nullptr;
    QHBoxLayout *topLayout_ = nullptr;
    // Transport.
    QLabel *elapsed_ = nullptr;
    JumpSlider *time_ = nullptr;
    QLabel *total_ = nullptr;
    IconButton *skipBack_ = nullptr;
    IconButton *play_ = nullptr;
    IconButton *skipForward_ = nullptr;
    IconButton *next_ = nullptr;
    IconButton *mute_ = nullptr;
    JumpSlider *volume_ = nullptr;
    QLabel *volumeText_ = nullptr;
    QLabel *deviceOnly_ = nullptr;
    IconButton *tracks_ = nullptr;
    IconButton *full_ = nullptr;
    // Buffering.
    Spinner *spinner_ = nullptr;
    QLabel *bufferingText_ = nullptr;
    // Track panel.
    QFrame *panel_ = nullptr;
    QLabel *panelOutput_ = nullptr;
    QComboBox *audioPicker_ = nullptr;
    QComboBox *subPicker_ = nullptr;
    QLabel *offsetText_ = nullptr;

    std::optional<double> dragging_;
    bool hovering_ = false;
    bool expanded_ = false;
    bool isFull_ = false;
    bool shownOnce_ = false;
    bool lastVisible_ = true;
    double opacity_ = 1;
    QVariantAnimation fade_;
    QTimer singleClick_;
    QTimer jobClock_;
    QTimer tooltip_;
    bool overlayPending_ = false;
    QPointer<QWidget> grab_;  // the control holding the pointer
    QPointer<QWidget> under_; // the control under the pointer
    QPoint lastGlobal_;
    QPointer<QWidget> watchedWindow_;
};
