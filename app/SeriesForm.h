#pragma once
// The sheet "整理剧集": names a group of videos as one series and imports them
// under that name. Opened while Library::seriesDraft holds a draft.
#include "library/Library.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

class SeriesForm final : public QDialog {
    Q_OBJECT
public:
    SeriesForm(Library &library, const SeriesDraft &draft, QWidget *parent = nullptr);

    QLineEdit *nameField() const { return name_; }
    QPushButton *saveButton() const { return save_; }
    QPushButton *cancelButton() const { return cancel_; }

protected:

private:
    void save();

    Library &lib_;
    SeriesDraft draft_;
    QLineEdit *name_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *cancel_ = nullptr;
};
