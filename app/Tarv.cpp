#include "app/Tarv.h"

#include "app/Commands.h"
#include "app/LibraryWindow.h"
#include "app/Updates.h"
#include "app/Welcome.h"
#include "library/Library.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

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
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || !button->isEnabled() || !button->hasFocus())
            return false;
        auto *push = qobject_cast<QPushButton *>(button);
        if (push ? push->autoDefault() || push->isDefault() : !qobject_cast<QToolButton *>(button))
            return false;
        // Space itself, so a menu button opens its menu and a held key repeats as Space does.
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

Tarv::Tarv(Library &library, QObject *parent) : QObject(parent), lib_(library)
{
    returnPressesButtons();
    window_ = new LibraryWindow(lib_);
    connect(window_, &LibraryWindow::closing, this, &Tarv::quit);
    connect(&window_->commands(), &Commands::quitRequested, this, &Tarv::quit);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && !quitting_)
            lib_.refreshLists(15);
    });
}

Tarv::~Tarv() { delete window_; }

void Tarv::show(const std::optional<KeptKey> &key)
{
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (!shown_) {
        shown_ = true;
        lib_.refreshLists(15);
        Updates::shared().start();
    }
    if (key)
        replayKey(window_, *key);
}

void Tarv::open(const QVector<Url> &urls)
{
    if (!urls.isEmpty())
        lib_.open(urls);
}

void Tarv::quit()
{
    if (quitting_)
        return;
    quitting_ = true;
    lib_.stop(false);
    QCoreApplication::quit();
}
