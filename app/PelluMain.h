#pragma once
// The program's entry: the application object, the locale libmpv needs, one
// instance per data folder, the splash, then the library window.
class PelluMain {
public:
    PelluMain() = delete;
    static int main(int argc, char **argv);
};
