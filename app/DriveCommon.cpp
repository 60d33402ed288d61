#include "app/DriveCommon.h"

#include "widgets/Style.h"

#include <QPainter>

QLabel *DriveUi::plain(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QString DriveUi::buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

DriveUi::Spinner::Spinner(QWidget *parent, int side) : QWidget(parent)
{
    setObjectName(QStringLiteral("spinner"));
    setAccessibleName(QStringLiteral("正在处理"));
    setFixedSize(side, side);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void DriveUi::Spinner::showEvent(QShowEvent *) { timer_.start(); }
void DriveUi::Spinner::hideEvent(QHideEvent *) { timer_.stop(); }

void DriveUi::Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Style::secondary(palette()), 2, Qt::SolidLine, Qt::RoundCap));
    const double m = 3;
    p.drawArc(QRectF(m, m, width() - 2 * m, height() - 2 * m), -angle_ * 16, 270 * 16);
}
