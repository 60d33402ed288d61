// Every test runs in a process of its own (CTest + gtest_discover_tests); this
// main gives the process a fresh data folder (TARV_TEST_ROOT) and private XDG
// folders before anything reads them, and removes them afterwards.
#include "support/TestSupport.h"

#include <QCoreApplication>
#ifdef TARV_TEST_GUI
#include <QApplication>
#endif
#include <QDir>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {
QString g_root;
QString g_scratch;
}

const QString &testRoot() { return g_root; }
const QString &scratchDir() { return g_scratch; }

int main(int argc, char **argv)
{
    // Listing the tests (CTest's discovery) needs no display, no data folder and
    // no application object; without a display the GUI one would abort.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }

    testing::InitGoogleTest(&argc, argv);

    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
    QByteArray tmpl = base + "/tarv-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 2;
    }
    const QString top = QString::fromLocal8Bit(tmpl);
    g_root = top + "/data";
    g_scratch = top + "/scratch";
    for (const char *sub : {"/data", "/scratch", "/config", "/share", "/cache"})
        QDir().mkpath(top + sub);
    qputenv("TARV_TEST_ROOT", g_root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (top + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (top + "/share").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (top + "/cache").toLocal8Bit());

#ifdef TARV_TEST_GUI
    // As the program does: the login page's engine needs it before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    setlocale(LC_NUMERIC, "C");
    const int rc = RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("TARV_KEEP_TEST_ROOT"))
        QDir(top).removeRecursively();
    return rc;
}
