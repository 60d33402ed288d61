#pragma once
// The splash: a frameless, translucent square with the background artwork, the
// name and the tagline, shown for at most 1.2 s once it is on screen. A key press
// ends it early and (unless it is Escape) is kept for the library window; a left
// press on it ends it and does nothing else.
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

class Welcome final : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 480;
    explicit Welcome(QWidget *parent = nullptr);

    // The image resources/<name>.png, or the play symbol when it is missing or
    // does not load.
    static QPixmap artwork(const QString &name, bool *found = nullptr);
    bool ridgeFound() const { return ridgeFound_; }
    bool taglineFound() const { return taglineFound_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap ridge_;
    bool ridgeFound_ = false;
    bool taglineFound_ = false;
};

// A key press that ended the splash, kept for the application.
struct KeptKey {
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    QString text;
    bool autoRepeat = false;
    quint32 scanCode = 0, virtualKey = 0, nativeModifiers = 0;
};

// How the splash ended.
struct SplashEnd {
    enum class Why { time, key, escape, click, otherClick } why = Why::time;
    std::optional<KeptKey> key;
};

class Splash final : public QObject {
    Q_OBJECT
public:
    Splash();
    ~Splash() override;
    // Shows the splash and pumps the event loop until it ends (at most `ms`
    // after it was exposed).
    SplashEnd run(int ms = 1200);
    QWidget *window() const { return panel_; }
    Welcome *welcome() const { return welcome_; }
    // When the count started (after the window was exposed), ms since epoch.
    qint64 shownAt() const { return shownAt_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void end(SplashEnd outcome);
    QWidget *panel_ = nullptr;
    Welcome *welcome_ = nullptr;
    class QEventLoop *loop_ = nullptr;
    std::optional<SplashEnd> ended_;
    qint64 shownAt_ = 0;
};

// Hands a kept key to `window` once it is active: the enabled action whose
// shortcut the key names runs, else the window's focus widget receives the key.
void replayKey(QWidget *window, const KeptKey &key);
