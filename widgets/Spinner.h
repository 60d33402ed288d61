#pragma once
// The turning indicator shown while work runs (a scan, a search, a film that
// buffers). It turns only while it is shown, a twelfth of a turn a step.
#include <QColor>
#include <QTimer>
#include <QWidget>

class Spinner final : public QWidget {
    Q_OBJECT
public:
    enum class Shape { arc, spokes };
    struct Look {
        int side = 16; // the widget's width and height
        Shape shape = Shape::arc;
        int margin = 2;      // arc: between the edge and the arc
        qreal ink = 0.55;    // arc: its share of the text colour
        qreal inner = 3.5;   // spokes: where they start and end, from the centre
        qreal outer = 7;
        qreal pen = 1.6;
        QColor color = {};   // invalid: the palette's text colour
        int stepMs = 80;
    };
    explicit Spinner(const Look &look, QWidget *parent = nullptr);

signals:
    // After each step; a view that composes the spinner over video redraws then.
    void turned();

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void paintEvent(QPaintEvent *) override;

private:
    Look look_;
    QTimer timer_;
    int step_ = 0;
};
