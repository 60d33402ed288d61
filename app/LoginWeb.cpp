#include "app/LoginWeb.h"

#include "library/AppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

namespace {

std::shared_ptr<QWebData> g_data;
LoginEngine::Engine *g_engine = nullptr; // lives until the process ends; the module is never unloaded
QString g_failure;
bool g_tried = false;
QString g_module;
QByteArray g_pin;
std::optional<QString> g_unavailable; // tests only

QString modulePath()
{
    if (!g_module.isEmpty())
        return g_module;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libtarv_web.so"));
}

// Chromium ends the whole process when it runs as root with its sandbox on; the
// program never turns the sandbox off itself.
bool sandboxForbidsRoot()
{
    if (::geteuid() != 0)
        return false;
    if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        return false;
    return !qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(u' ').contains(QStringLiteral("--no-sandbox"));
}

} // namespace

namespace LoginWeb {

void install()
{
    if (g_data)
        return;
    g_data = std::make_shared<QWebData>(appData().path() + QStringLiteral("WebData"));
    g_data->setDropProfile([] {
        if (g_engine)
            g_engine->dropProfile();
    });
    QBrowser::setStore(g_data);
}

std::shared_ptr<QWebData> data()
{
    install();
    return g_data;
}

QString unavailable()
{
    if (g_unavailable)
        return *g_unavailable;
    if (g_engine)
        return {};
    if (sandboxForbidsRoot())
        return QStringLiteral("以 root 身份运行时无法显示网盘登录页面，请以普通用户身份运行本程序。");
    return g_failure;
}

LoginEngine::Engine *engine()
{
    if (g_unavailable)
        return nullptr;
    if (g_engine || g_tried || sandboxForbidsRoot())
        return g_engine;
    g_tried = true;
    const std::shared_ptr<QWebData> d = data();
    const QString path = modulePath();
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    auto entry = handle ? reinterpret_cast<LoginEngine::EntryPoint>(::dlsym(handle, LoginEngine::entryName)) : nullptr;
    if (!entry || !d->makeFolders()) {
        g_failure = QStringLiteral("无法加载网盘登录页面组件，请重新安装本程序。");
        return nullptr;
    }
    LoginEngine::Setup setup;
    setup.storageName = QBrowser::storeIdentifier;
    setup.storagePath = d->storagePath();
    setup.cachePath = d->cachePath();
    setup.trusts = [](const QByteArray &sha256) { return testMode() && !g_pin.isEmpty() && sha256 == g_pin; };
    // The store's data lives as long as the process (install keeps it), so the
    // mirror outlives every notification.
    QWebData *raw = d.get();
    setup.cookieAdded = [raw](const LoginEngine::Cookie &c) {
        raw->mirror().add({{c.name, c.value, c.domain, c.expires}, c.path});
    };
    setup.cookieRemoved = [raw](const LoginEngine::Cookie &c) {
        raw->mirror().remove({{c.name, c.value, c.domain, c.expires}, c.path});
    };
    g_engine = entry(LoginEngine::abiVersion, &setup);
    if (!g_engine)
        g_failure = QStringLiteral("无法加载网盘登录页面组件，请重新安装本程序。");
    return g_engine;
}

std::unique_ptr<LoginEngine::View> makeView(LoginEngine::Events events)
{
    LoginEngine::Engine *e = engine();
    if (!e)
        return nullptr;
    std::unique_ptr<LoginEngine::View> view = e->makeView(std::move(events));
    // The engine's own context ends in a routine of the application's destructor,
    // registered with the first profile; ours, registered after it, runs before
    // it, so pages and profile never outlive the context even when a caller
    // forgot shutdown().
    static const bool guarded = [] {
        qAddPostRoutine(shutdown);
        return true;
    }();
    (void)guarded;
    return view;
}

void shutdown()
{
    if (g_engine)
        g_engine->dropProfile();
    if (g_data)
        g_data->mirror().flush();
}

void setModuleForTesting(const QString &path)
{
    if (testMode())
        g_module = path;
}

void setPinForTesting(const QByteArray &sha256)
{
    if (testMode())
        g_pin = sha256;
}

void setUnavailableForTesting(std::optional<QString> why)
{
    if (testMode())
        g_unavailable = std::move(why);
}

} // namespace LoginWeb
