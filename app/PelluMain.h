#pragma once
// The program's entry: the application object, the locale libmpv needs, one
// instance per data folder, the splash, then the library window.
class QLocale;

class PelluMain {
public:
    PelluMain() = delete;
    static int main(int argc, char **argv);
    // Qt's own texts (the file dialogs' columns and buttons, the text fields'
    // menus) in the language of `locale`, from Qt's installed translations.
    // False when Qt has none for it (its texts stay English).
    static bool translateQt(const QLocale &locale);
};
