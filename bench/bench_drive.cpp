// The drive controller's figures (`./dev bench drive`).
#include "DriveJobsBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <clocale>

int main(int argc, char **argv)
{
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/tarv-bench-drive-XXXXXX"));
    qputenv("TARV_TEST_ROOT", (tmp.path() + QStringLiteral("/data")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    benchDriveJobs();
    return 0;
}
