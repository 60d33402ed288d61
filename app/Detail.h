#pragma once
// The detail sheet of one film over the library window: its wide picture, title
// and favourite heart, its catalog match, the episode section of a series, a
// line of technical facts and the play, start-over, poster and rename actions.
// Window-modal, opened with open(); closing it clears Library::info (the
// window's binding does that).
#include "library/Catalog.h"

#include <QDialog>
#include <QPointer>

class Library;
class MatchPanel;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

class Detail final : public QDialog {
    Q_OBJECT
public:
    Detail(Library &library, const Film &film, QWidget *parent = nullptr);

    const Film &film() const { return film_; }
    // True while the match panel is shown over this sheet.
    bool matching() const { return matching_; }
    MatchPanel *matchPanel() const;

    void play();
    void playFromStart();
    void toggleFavorite();
    void showMatch();
    void chooseCover();
    void cancelMatch();
    void renameSeries();

protected:
    bool event(QEvent *event) override;

private:
    void refresh();
    void fitHeight();
    std::optional<Listing> listing() const;
    bool favorite() const;

    Library &l_;
    const Film film_;
    bool matching_ = false;
    QPointer<QDialog> match_;

    QToolButton *heart_ = nullptr;
    QLabel *catalog_ = nullptr;
    QLabel *tech_ = nullptr;
    QMenu *posterMenu_ = nullptr;
    QAction *cancelMatch_ = nullptr;
};
