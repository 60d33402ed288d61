#pragma once
// Small pieces the drive screens share: the spinner, plain-text labels and the
// text rules for names from a share (a label shows them plain, a tool tip
// escapes them, a menu or button title doubles "&").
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
// Return and Enter press a focused button of these screens as Space does (a
// push button outside a dialog, a tool button, a segment of a picker).
void pressOnReturn(QAbstractButton *button);

// A small circular activity indicator; turns only while shown.
class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget *parent = nullptr, int side = 16);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

} // namespace DriveUi
