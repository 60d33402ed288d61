#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "Tarv: the library core is built; the application window is not part of this build yet.\n";
    return 0;
}
