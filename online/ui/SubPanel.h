#pragma once
// The online-subtitle section at the foot of the player's track panel: a lookup
// by hand, the catalog entry to pick when the match is unsure, the preferred
// language and the automatic download (both stored preferences, followed live),
// and the versions found, each to load as it is or converted between simplified
// and traditional Chinese. Everything it shows belongs to the player's subtitle
// centre; the panel keeps nothing of its own.
#include "online/SubFile.h"
#include "online/SubtitleCenter.h"

#include <QPointer>
#include <QVector>
#include <QWidget>

class FitLabel;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class SubPanel : public QWidget {
    Q_OBJECT
public:
    // For the centre of the playing film; the preferred language ("language",
    // `lang` when unset) and the automatic download ("onlineSubs", `automatic`
    // when unset) are read from and written to the preference store.
    explicit SubPanel(SubtitleCenter &center, QWidget *parent = nullptr);
    SubPanel(SubtitleCenter &center, QString lang, bool autoDefault, QWidget *parent = nullptr);

    SubtitleCenter *center() const { return center_; }

    // The versions in the order shown: the preferred language first, otherwise
    // the centre's order.
    static QVector<SubFile> ordered(const QVector<SubFile> &options, const QString &lang);
    // The buttons of one version: its label and the language it loads in.
    static QVector<std::pair<QString, QString>> choices(const SubFile &file);

private:
    void build();
    void refresh();
    void rebuildRows();
    QString lang() const;
    bool automatic() const;
    void pickLanguage(const QString &code);
    void switchAutomatic(bool on);

    QPointer<SubtitleCenter> center_;
    QString langDefault_;
    bool autoDefault_ = false;

    QWidget *spinner_ = nullptr;
    QPushButton *lookup_ = nullptr;
    QButtonGroup *languages_ = nullptr;
    QCheckBox *auto_ = nullptr;
    QLabel *matched_ = nullptr;
    FitLabel *status_ = nullptr;
    QPushButton *suggestions_ = nullptr;
    QScrollArea *versions_ = nullptr;
    QVBoxLayout *rows_ = nullptr;
    QVector<QAbstractButton *> rowButtons_;
    QVector<SubFile> shownOptions_;
    QString shownLang_;
};
