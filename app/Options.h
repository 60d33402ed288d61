#pragma once
// The settings window's first tab ("播放与在线服务"): the playback and online
// preferences, each control bound to one key of the shared preference store,
// written at once and following changes made elsewhere (the episode list's own
// "自动下一集" edits the same key).
#include <QWidget>

class QCheckBox;
class QComboBox;

class Options final : public QWidget {
    Q_OBJECT
public:
    explicit Options(QWidget *parent = nullptr);

private:
    void load();

    QCheckBox *next_ = nullptr;
    QCheckBox *posters_ = nullptr;
    QCheckBox *subs_ = nullptr;
    QComboBox *lang_ = nullptr;
};
