#pragma once
// Small pieces the drive screens share: the spinner, plain-text labels and the
// text rules for names from a share (a label shows them plain, a tool tip
// escapes them, a menu or button title doubles "&").
#include "widgets/Spinner.h"
#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace DriveUi {

// A label that never reads its text as rich text.
QLabel *plain(const QString &text, QWidget *parent);
// A button or menu title for outside text.
QString buttonText(QString text);

// The screens' busy spinner, named for screen readers.
Spinner *spinner(QWidget *parent);

} // namespace DriveUi
