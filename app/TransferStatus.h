#pragma once
// The banner in the library window's bottom inset while a cloud film is being
// prepared for play (saved from a share, given a download request), and its
// error form when that failed: the reason, "登录夸克" when a login is wanted,
// "重试", and the close button that stops waiting. Hidden it takes no room.
#include <QWidget>

class FitLabel;
class Library;
class QDrive;
class QLabel;
class QPushButton;
class QToolButton;
class Spinner;

class TransferStatus : public QWidget {
    Q_OBJECT
public:
    explicit TransferStatus(Library &library, QWidget *parent = nullptr);
    TransferStatus(QDrive &drive, Library &library, QWidget *parent = nullptr);

    void refresh();
    // A fixed height comes from the size hint: as high as the wrapped message
    // needs at the banner's own width.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QDrive &q_;
    Library &lib_;
    Spinner *spinner_;
    QLabel *status_;
    FitLabel *title_;
    QLabel *symbol_;
    FitLabel *error_;
    QPushButton *login_;
    QPushButton *retry_;
    QToolButton *close_;
};
