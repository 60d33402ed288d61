#pragma once
// The program's entry: the application object, the locale libmpv needs, one
// instance per data folder, the splash, then the library window.
class QLocale;

class PelluMain {
public:
    PelluMain() = delete;
    static int main(int argc, char **argv);
    // Before any thread starts: a few malloc arenas for all threads. Each of the
    // many short-lived threads (libmpv's, the artwork and scan pools', llvmpipe's)
    // would otherwise get an arena of its own up to eight per core, and what
    // they free stays resident there.
    static void boundAllocator();
    // Qt's own texts (the file dialogs' columns and buttons, the text fields'
    // menus) in the language of `locale`, from Qt's installed translations.
    // False when Qt has none for it (its texts stay English).
    static bool translateQt(const QLocale &locale);
};
