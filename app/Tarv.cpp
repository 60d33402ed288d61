/*
 * Ties one library window to the library. The constructor makes the window and routes its closing
 * signal and the quit command into quit(); show() brings it to the front, and open() passes URLs
 * on to the library.
 */
#include "app/Tarv.h"

#include "app/Commands.h"
#include "app/LibraryWindow.h"
#include "app/Updates.h"
#include "app/Welcome.h"
#include "library/Library.h"
#include "widgets/ReturnPress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>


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

// The window is made without a parent, so it is deleted here.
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
    // Closing the window and the quit command both lead here. The flag is set before stop(), so a
    // repeated request returns at once and activation no longer refreshes the lists.
    if (quitting_)
        return;
    quitting_ = true;
    lib_.stop(false);
    QCoreApplication::quit();
}
