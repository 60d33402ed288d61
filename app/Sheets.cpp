#include "app/Sheets.h"

#include "library/Library.h"

#include <QAbstractButton>
#include <QKeyEvent>

SheetBinding::SheetBinding(QWidget *window, Library &library, Field field)
    : QObject(window), window_(window), field_(std::move(field))
{
    connect(&library, field_.signal, this, &SheetBinding::sync);
    // The first sync runs once the window's event loop turns, so a field that is
    // already set when the window is built opens its sheet over the shown window.
    QMetaObject::invokeMethod(this, &SheetBinding::sync, Qt::QueuedConnection);
}

SheetBinding::~SheetBinding()
{
    if (dialog_) {
        closing_ = true;
        dialog_->disconnect(this);
        delete dialog_;
    }
}

void SheetBinding::sync()
{
    if (!window_)
        return;
    const QString now = field_.key();
    if (now == shown_ && (dialog_ || now.isEmpty()))
        return;
    if (dialog_) {
        // Closed by the field, not the user: the field already says what it holds.
        closing_ = true;
        QDialog *old = dialog_;
        dialog_ = nullptr;
        old->disconnect(this);
        old->close();
        old->deleteLater();
        closing_ = false;
    }
    shown_ = now;
    if (now.isEmpty())
        return;
    QDialog *d = field_.make(window_);
    if (!d) {
        shown_.clear();
        return;
    }
    dialog_ = d;
    d->setWindowModality(Qt::WindowModal);
    connect(d, &QDialog::finished, this, [this, d] { finished(d); });
    d->open();
}

void SheetBinding::finished(QDialog *which)
{
    if (closing_ || which != dialog_)
        return;
    dialog_ = nullptr;
    shown_.clear();
    which->deleteLater();
    // Clearing the field announces a change; the binding then sees nothing to do.
    field_.clear();
}
