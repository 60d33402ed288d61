#include <QCoreApplication>
#include <QTextStream>

// The application window comes with the application shell; until then the build
// holds the library core and its tests, and there is nothing to start.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "Tarv is built (library core). There is no application window to start yet.\n";
    return 0;
}
