#pragma once
// The sheet that matches a film to a catalog entry by hand, shown over the detail
// sheet. This one only names the film; the catalog search and its poster tiles
// come with the online panels.
#include "library/Catalog.h"

#include <QDialog>

class Library;

class MatchPanel final : public QDialog {
    Q_OBJECT
public:
    MatchPanel(Library &library, const Film &film, QWidget *parent = nullptr);

    const Film &film() const { return film_; }

private:
    Film film_;
};
