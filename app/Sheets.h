#pragma once
// How a sheet follows the Library field it shows: a window-modal dialog opened
// with open() (no nested event loop) while the field holds a value, closed when
// the field is cleared or changes to another value (which opens a fresh dialog),
// and the field cleared when the user dismisses the dialog.
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class Library;
class QKeyEvent;
class QMessageBox;


class SheetBinding final : public QObject {
    Q_OBJECT
public:
    struct Field {
        // Which Library signal announces a change of the field.
        void (Library::*signal)();
        // The field's identity: empty while it holds nothing. A different non-empty
        // value means another sheet (another film, a new draft).
        std::function<QString()> key;
        // Makes the dialog for the current value; parent it to `window`.
        std::function<QDialog *(QWidget *window)> make;
        // Clears the field (the dialog was dismissed).
        std::function<void()> clear;
    };

    SheetBinding(QWidget *window, Library &library, Field field);
    ~SheetBinding() override;

    QDialog *dialog() const { return dialog_; }
    // Re-reads the field (the binding also does it on every change signal).
    void sync();

private:
    void finished(QDialog *which);

    QPointer<QWidget> window_;
    Field field_;
    QPointer<QDialog> dialog_;
    QString shown_;
    bool closing_ = false;
};
