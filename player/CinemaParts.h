#pragma once
// The small controls of the player screen: symbol buttons, a slider that jumps to
// where it is pressed and reports one release, the buffering spinner, and the
// symbols themselves (the icon theme's, tinted white, or drawn here where the
// theme has nothing that fits).
#include <QAbstractButton>
#include <QPixmap>
#include <QProxyStyle>
#include <QSlider>
#include <QTimer>
#include <QWidget>

// A symbol of the screen ("play.fill", "gobackward.30", ...) at `pointSize`
// pixels, white.
QPixmap symbolPixmap(const QString &symbol, int pointSize, qreal ratio);

// A borderless button showing a symbol, centred in a 32 × 32 square that takes
// clicks in whole; its help text is its tooltip and accessible name.
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(const QString &symbol, const QString &help, int pointSize, QWidget *parent = nullptr);
    void setSymbol(const QString &symbol);
    const QString &symbol() const { return symbol_; }
    void setHelp(const QString &help);
    QSize sizeHint() const override { return {32, 32}; }
    bool hovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    QString symbol_;
    int pointSize_;
    bool hovered_ = false;
};

// A slider for the pointer alone: a press anywhere on it moves the knob there and
// holds it (a plain QSlider pages towards the press instead and never reports a
// release), moves drag it, and the release reports once.
class JumpSlider : public QSlider {
    Q_OBJECT
public:
    explicit JumpSlider(QWidget *parent = nullptr);

    // A time slider: the knob at `position` of `duration` seconds. The whole
    // numbers are milliseconds while the length fits them and a coarser step
    // beyond (milliseconds in an int run out past about 596 hours).
    void setTimes(double position, double duration);
    // The time in seconds a value of a time slider stands for.
    double secondsAt(int value) const { return value * step_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    int valueAt(const QPoint &pos) const;

    double step_ = 0.001; // seconds per value of a time slider
};

// Check boxes on the dark track panel: the desktop's style draws their box in
// shades of the panel, which leaves an unchecked one all but invisible. A light
// frame, and the accent with a white tick when on.
class DarkCheckStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override;
    // Gives every check box below `root` this style (each owns its own).
    static void apply(QWidget *root);
};

