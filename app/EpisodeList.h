#pragma once
// The episode picker of the detail sheet: a season picker, the "自动下一集"
// switch (the autoNext preference, the same key as the settings' switch) and a
// grid of the chosen season's episodes; a click plays that episode.
#include "library/Catalog.h"

#include <QVector>
#include <QWidget>

class Library;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QScrollArea;
class QToolButton;

class EpisodeList final : public QWidget {
    Q_OBJECT
public:
    // The episodes are Library::showEpisodes(film), read again whenever the
    // catalog changes; the chosen season survives that.
    EpisodeList(Library &library, const Film &film, QWidget *parent = nullptr);

    int64_t season() const { return season_; }
    void setSeason(int64_t season);
    // The seasons the picker offers, ascending.
    QVector<int64_t> seasons() const;
    // The cells of the chosen season, in order.
    QVector<QToolButton *> cells() const { return cells_; }

signals:
    // The grid took another height (its columns follow the width it gets).
    void gridHeightChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void reload();
    void rebuildSeasons();
    void rebuildGrid();
    void placeCells();

    Library &l_;
    Film film_;
    QVector<Film> episodes_;
    int64_t season_ = 0;

    QComboBox *picker_ = nullptr;
    QCheckBox *autoNext_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *grid_ = nullptr;
    QGridLayout *gridLayout_ = nullptr;
    QVector<QToolButton *> cells_;
    int columns_ = 0;
};
