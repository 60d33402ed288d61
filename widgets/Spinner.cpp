/*
 * Draws the indicator from one counter, `step_`, which the timer moves through 0 to 11. The timer
 * runs between the show and hide events, so a hidden spinner causes no repaints and resumes at the
 * step where it stopped.
 */
#include "widgets/Spinner.h"

#include <QPainter>

Spinner::Spinner(const Look &look, QWidget *parent) : QWidget(parent), look_(look)
{
    setFixedSize(look.side, look.side);
    timer_.setInterval(look.stepMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
        emit turned();
    });
}

void Spinner::showEvent(QShowEvent *) { timer_.start(); }
void Spinner::hideEvent(QHideEvent *) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = look_.color.isValid() ? look_.color : palette().color(QPalette::WindowText);
    if (look_.shape == Shape::arc) {
        ink.setAlphaF(look_.ink);
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
        const qreal m = look_.margin;
        // Qt counts angles in sixteenths of a degree, counter-clockwise, so the minus sign turns
        // the arc clockwise: step 3 starts it at -90 degrees.
        p.drawArc(QRectF(m, m, look_.side - 2 * m, look_.side - 2 * m), -step_ * 30 * 16, 270 * 16);
        return;
    }
    // Twelve spokes, the leading one darkest and each one behind it fainter.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(step_ * 30);
    for (int i = 0; i < 12; ++i) {
        // Alpha falls from 255 to 57 at the twelfth spoke.
        ink.setAlpha(255 - i * 18);
        p.setPen(QPen(ink, look_.pen, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -look_.inner), QPointF(0, -look_.outer));
        p.rotate(-30);
    }
}
