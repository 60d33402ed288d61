#pragma once
// The library window over a library with fakes for every service (a fake player
// that needs no libmpv), shown under Xvfb.
#include "app/Commands.h"
#include "app/LibraryWindow.h"
#include "app/Tarv.h"
#include "widgets/ReturnPress.h"
#include "widgets/Style.h"
#include "app/Wall.h"
#include "library/CatalogJson.h"
#include "library/Fakes.h"

#include <QApplication>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
#include <QTest>
#include <gtest/gtest.h>

// A player that records what the library tells it.
class ShellPlayer final : public PlaybackControl {
public:
    explicit ShellPlayer(Film f) : film_(std::move(f)) {}
    const Film &film() const override { return film_; }
    bool loaded() const override { return true; }
    double position() const override { return at; }
    double duration() const override { return length; }
    bool paused() const override { return false; }
    void sync(double) override {}
    void shutdown() override { ++shutdowns; }
    void attach(const QString &subtitle) override { attached.append(subtitle); }
    void setEnded(std::function<void(bool)> handler) override { ended = std::move(handler); }

    double at = 0;
    double length = 0;
    QStringList attached;
    int shutdowns = 0;
    // The library's end report: the test ends the film with it.
    std::function<void(bool)> ended;

private:
    Film film_;
};

class Shell : public ::testing::Test {
protected:
    // Writes `titles` (and roots) as the library file, then makes the shared
    // library and the window.
    void open(const QVector<Film> &titles = {}, const QVector<Url> &roots = {})
    {
        if (!titles.isEmpty() || !roots.isEmpty())
            writeFile(libraryFile(), encodeCollection(catalogOf(titles, roots)));
        LibraryServices s = h.services();
        s.makePlayer = [this](const Film &film, double, double, std::shared_ptr<const DownloadRequest>) {
            auto p = std::make_shared<ShellPlayer>(film);
            players.append(p);
            return p;
        };
        tune(s);
        Library::setSharedServices(s);
        lib = &Library::shared();
        if (beforeWindow)
            beforeWindow();
        Style::setUp();
        returnPressesButtons(); // as the application does
        window = new LibraryWindow(*lib);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        settle(20);
    }
    // Lets a test change the services before the library is made.
    virtual void tune(LibraryServices &) {}
    // Runs once the library exists, before the window is made.
    std::function<void()> beforeWindow;

    void TearDown() override
    {
        delete window;
        settle(10);
    }

    Wall *wall() const { return window->wall(); }
    Commands &menu() const { return window->commands(); }

    Harness h;
    Library *lib = nullptr;
    LibraryWindow *window = nullptr;
    QVector<std::shared_ptr<ShellPlayer>> players;
};

inline Film local(const QString &name, double added = 700000000)
{
    Film f = filmAt(scratchDir() + QLatin1Char('/') + name);
    f.added = added;
    return f;
}
