#include "app/PelluMain.h"

#include "app/Desktop.h"
#include "app/DialogPicker.h"
#include "app/LoginWeb.h"
#include "app/SingleInstance.h"
#include "widgets/Style.h"
#include "app/Tarv.h"
#include "app/Updates.h"
#include "app/Welcome.h"
#include "drive/QDrive.h"
#include "library/Artwork.h"
#include "library/Library.h"
#include "platform/Resources.h"
#include "player/LibraryWiring.h"
#include "player/Playback.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTranslator>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
// A signal that came while the splash showed: the splash's loop ends, and the
// program then leaves before the library is read instead of starting the window
// (quitting an event loop that is not running yet would do nothing).
bool g_quitBeforeWindow = false;

void onSignal(int)
{
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM and SIGINT end the program as Ctrl+Q does; the handler only writes a
// byte, the event loop does the rest.
void catchSignals(Tarv *&tarv)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [&tarv] {
        char buffer[16];
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], buffer, sizeof buffer);
        if (tarv) {
            tarv->quit();
        } else {
            g_quitBeforeWindow = true;
            QCoreApplication::quit();
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Qt's translations. Qt 6 asks for the file panel's types ("Folder", "Drive",
// "Unknown") under the file icon provider's new context, while the installed
// catalogs still hold them under the file dialog's: those are looked up there.
class QtTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;
    QString translate(const char *context, const char *source, const char *disambiguation, int n) const override
    {
        QString text = QTranslator::translate(context, source, disambiguation, n);
        if (text.isEmpty() && qstrcmp(context, "QAbstractFileIconProvider") == 0) {
            text = QTranslator::translate("QFileDialog", source, disambiguation, n);
            if (text.isEmpty())
                text = QTranslator::translate("QFileDialog", source, nullptr, n);
        }
        return text;
    }
};

} // namespace

void PelluMain::boundAllocator() { mallopt(M_ARENA_MAX, 4); }

void PelluMain::beforeApplication()
{
    boundAllocator();
    // The login page's web engine, loaded later, needs contexts shared from the start.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

bool PelluMain::translateQt(const QLocale &locale)
{
    auto *translator = new QtTexts(qApp);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

Tarv *PelluMain::start(SingleInstance &instance, const QVector<Url> &urls, const std::function<Library &()> &makeLibrary)
{
    SplashEnd splash;
    {
        Splash panel;
        splash = panel.run();
    }
    if (g_quitBeforeWindow)
        return nullptr;

    auto *tarv = new Tarv(makeLibrary());
    QObject::connect(&instance, &SingleInstance::opened, tarv, [tarv](const QVector<Url> &handed) {
        tarv->open(handed);
        tarv->show();
    });
    tarv->show(splash.key);
    tarv->open(urls);
    // What later starts handed over during the splash plays now, after our own.
    instance.release();
    return tarv;
}

int PelluMain::main(int argc, char **argv)
{
    beforeApplication();
    QApplication app(argc, argv);
    // Before any thread starts: libmpv refuses a locale with a decimal comma.
    setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Tarv"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarv"));
    translateQt(QLocale::system());

    // A second start hands its files over and leaves before the library is read.
    // The arguments' own bytes (QApplication has taken its options out of argv):
    // a file name need not be UTF-8, and arguments() would decode it.
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));
    const QVector<Url> urls = SingleInstance::fromArguments(arguments);
    SingleInstance instance;
    switch (instance.claim(urls)) {
    case SingleInstance::Role::forwarded: return 0;
    case SingleInstance::Role::failed:
        QTextStream(stderr) << "Tarv is already running for this library, but it does not answer.\n";
        return 1;
    case SingleInstance::Role::primary:
    case SingleInstance::Role::alone: break;
    }

    Tarv *tarv = nullptr;
    catchSignals(tarv);
    // The sound sink settles during the splash, before the first film starts.
    Playback::warmSound();
    Style::setUp();
    const QString icon = QDir(resourcesDir()).filePath(QStringLiteral("tarv.svg"));
    if (QFile::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));

    tarv = start(instance, urls, []() -> Library & {
        // The drive controller's panels and the file manager are the shell's.
        QDriveSeams drive;
        drive.pickFolder = &DialogPicker::folder;
        drive.reveal = [](const Url &file) { Desktop::reveal(file); };
        QDrive::setSharedSeams(std::move(drive));

        LibraryServices services;
        services.picker = std::make_shared<DialogPicker>();
        services.updates = Updates::service();
        Library::setSharedServices(withPlayer(std::move(services)));
        Library &library = Library::shared();
        LoginWeb::install();
        return library;
    });
    if (!tarv)
        return 0;
    Library &library = Library::shared();

    const int rc = app.exec();
    library.stop(false);
    delete tarv;
    // The login pages went with the windows; their profile goes before the application.
    LoginWeb::shutdown();
    Playback::joinTeardowns();
    // Artwork jobs run on threads of their own that would otherwise go on past
    // this point, encoding a frame with image plugins the application is about to
    // unload: the waiting ones are dropped, the running ones (a frame or a
    // picture each) are waited for.
    artQueue().clear();
    artQueue().waitForDone(10000);
    return rc;
}
