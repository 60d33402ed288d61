#include "widgets/ReturnPress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

namespace {

class ReturnPresses final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // The button its window has the focus on, whether or not that window is
        // the active one (a dialog would otherwise press its default button).
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || !button->isEnabled() || !button->isVisible() || button->window()->focusWidget() != button)
            return false;
        // Space itself, so a menu button opens its menu, a check box toggles and a
        // held key repeats as Space does.
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
        QCoreApplication::sendEvent(button, &space);
        return true;
    }
};

} // namespace

void returnPressesButtons()
{
    static QPointer<ReturnPresses> installed;
    if (installed || !qApp)
        return;
    installed = new ReturnPresses(qApp);
    qApp->installEventFilter(installed);
}
