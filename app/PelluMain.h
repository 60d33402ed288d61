#pragma once
// The program's entry: the application object, the locale libmpv needs, one
// instance per data folder, the splash, then the library window.
#include "platform/Url.h"

#include <QVector>

#include <functional>

class Library;
class QLocale;
class SingleInstance;
class Tarv;

class PelluMain {
public:
    PelluMain() = delete;
    static int main(int argc, char **argv);
    // From the claim on: the splash (whose event loop already answers later
    // starts), then the library window over the library `makeLibrary` gives once
    // the splash is over. The window opens `urls` first, then what later starts
    // handed to `instance` meanwhile, in their order; after that a hand-over opens
    // as it comes. None when a signal ended the splash.
    static Tarv *start(SingleInstance &instance, const QVector<Url> &urls, const std::function<Library &()> &makeLibrary);
    // Before any thread starts: a few malloc arenas for all threads. Each of the
    // many short-lived threads (libmpv's, the artwork and scan pools', llvmpipe's)
    // would otherwise get an arena of its own up to eight per core, and what
    // they free stays resident there.
    static void boundAllocator();
    // What the program sets up before its application object, in its order:
    // the allocator's bound, then OpenGL contexts shared from the start (which
    // makes the application object create the shared context at once).
    static void beforeApplication();
    // Qt's own texts (the file dialogs' columns and buttons, the text fields'
    // menus) in the language of `locale`, from Qt's installed translations.
    // False when Qt has none for it (its texts stay English).
    static bool translateQt(const QLocale &locale);
};
