#include "app/DriveCommon.h"

#include "widgets/Style.h"

#include <QKeyEvent>
#include <QPainter>

namespace {

// One filter for every button it serves.
class ReturnPresses final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || mods != Qt::NoModifier || !button->isEnabled() || !button->isVisible())
            return false;
        if (!key->isAutoRepeat())
            button->click(); // as a push button of a dialog does on Return
        return true;
    }
};

} // namespace

void DriveUi::pressOnReturn(QAbstractButton *button)
{
    static ReturnPresses *filter = new ReturnPresses;
    button->installEventFilter(filter);
}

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
