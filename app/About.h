#pragma once
// The About sheet: the product picture, name, tagline, version, web site, the
// update status line and the check button. Window-modal, opened with open().
#include <QDialog>

class Library;
class Updates;
class QLabel;
class QPushButton;

class About final : public QDialog {
    Q_OBJECT
public:
    About(Library &library, QWidget *parent = nullptr);
    About(Library &library, Updates &updates, QWidget *parent = nullptr);

private:
    void refresh();

    Library &library_;
    Updates &updates_;
    QLabel *status_ = nullptr;
    QPushButton *check_ = nullptr;
};
