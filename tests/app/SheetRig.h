/*
 * Sets up a library on fake services with a visible window for sheets to open over, plus helpers
 * that find a sheet's widgets by their text or name. Tests make films with movie() and episode(),
 * hand them over with setFilms(), and read played to see what was started.
 */
#pragma once
// A library with films for the sheet tests: a folder of films, a series of three
// seasons, a player factory that records what it was asked to play.
#include "library/Fakes.h"

#include <QAbstractButton>
#include <QLabel>

struct SheetRig {
    struct Played {
        QString url;
        double resume;
    };

    Harness h;
    QVector<Played> played;
    std::unique_ptr<Library> lib;
    QWidget window;
    Url movies, shows;

    SheetRig()
    {
        movies = folderUrl(scratchDir() + "/Movies");
        shows = folderUrl(scratchDir() + "/Shows");
        h.output->value = Output{1, QStringLiteral("Tarv-Null"), 4800, 48000};
        LibraryServices s = h.services();
        // Replaced before the library is built from these services. It notes only the URL and the
        // resume position, and captures this, so the rig must not move.
        s.makePlayer = [this](const Film &film, double, double resume, std::shared_ptr<const DownloadRequest>) {
            played.append({film.url.string(), resume});
            return std::make_shared<FakePlayer>(film);
        };
        lib = std::make_unique<Library>(s);
        window.resize(900, 900);
        window.show();
    }

    // Only describes a film; it joins the catalog through setFilms().
    Film movie(const QString &name) const { return filmAt(scratchDir() + "/Movies/" + name, movies); }
    Film episode(const QString &name) const { return filmAt(scratchDir() + "/Shows/" + name, shows); }
    void setFilms(QVector<Film> films) { lib->setDb(catalogOf(std::move(films), {movies, shows})); }
};

// Takes the first child whose text, accessible name or object name matches, or null. T needs a
// text() of its own.
template <typename T = QAbstractButton> T *buttonNamed(QWidget *w, const QString &text)
{
    for (T *b : w->findChildren<T *>())
        if (b->text() == text || b->accessibleName() == text || b->objectName() == text)
            return b;
    return nullptr;
}

inline QLabel *labelNamed(QWidget *w, const QString &name) { return w->findChild<QLabel *>(name); }
