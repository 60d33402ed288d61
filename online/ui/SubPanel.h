#pragma once
// The online-subtitle section at the foot of the player's track panel, for the
// player's subtitle centre. This body shows the centre's status line; the lookup,
// the versions and their choices arrive with the subtitle service.
#include <QPointer>
#include <QWidget>

class QLabel;
#include "online/SubtitleCenter.h"

class SubPanel : public QWidget {
    Q_OBJECT
public:
    explicit SubPanel(SubtitleCenter &center, QWidget *parent = nullptr);

    SubtitleCenter *center() const { return center_; }

private:
    void refresh();

    QPointer<SubtitleCenter> center_;
    QLabel *status_ = nullptr;
};
