#pragma once
// The boundary between the program and its web engine, which lives in a module of
// its own (libtarv_web.so) loaded when the login page is first shown: linking the
// engine into the program would load some 150 MB of libraries and change the
// application's OpenGL set-up at every start, for a page most runs never show.
// Only plain types and callbacks cross it (no QObject signals: the module's meta
// objects are not visible to the program, nor the program's to the module).
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace LoginEngine {

struct Cookie {
    QString name;
    QString value;
    QString domain;
    QString path;
    std::optional<QDateTime> expires; // none: a session cookie
};

struct Setup {
    QString storageName; // the profile's fixed identifier
    QString storagePath; // folders made (0700) by the program
    QString cachePath;
    // Asked with the SHA-256 of a server certificate whose authority is unknown:
    // true accepts it. Only test mode ever answers true (for its own server).
    std::function<bool(const QByteArray &sha256)> trusts;
    std::function<void(const Cookie &)> cookieAdded;
    std::function<void(const Cookie &)> cookieRemoved;
};

// What a page reports; each runs on the main thread.
struct Events {
    std::function<bool(const QUrl &)> allows; // main-frame navigations and new windows
    std::function<void()> started;            // a main-frame load began
    std::function<void()> succeeded;
    std::function<void(int code, bool httpStatus)> failed; // stopped loads too (code -3)
};

class View {
public:
    virtual ~View() = default;
    // The web view; null once the profile was dropped under it.
    virtual QWidget *widget() = 0;
    virtual void load(const QUrl &url) = 0;
    virtual void stop() = 0;
    virtual QUrl url() const = 0;
    virtual double zoom() const = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    // A view on the one profile, made on first use. The caller owns the view.
    virtual std::unique_ptr<View> makeView(Events events) = 0;
    // Deletes every page, then the profile (a next view makes a new one).
    virtual void dropProfile() = 0;
    virtual bool hasProfile() const = 0;
};

inline constexpr int abiVersion = 1;
using EntryPoint = Engine *(*)(int abi, const Setup *setup);
inline constexpr const char *entryName = "tarv_login_engine";

} // namespace LoginEngine
