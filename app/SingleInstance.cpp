/*
 * Lets one process per data folder take over the URLs of later starts through the session bus.
 * claim() exports this object and then asks for the bus name: the winner stays, a loser sends its
 * URLs to the owner's Open and reads from the reply whether they arrived. Open turns the strings
 * back into URLs and holds them until release(), after which opened() reports them directly.
 * fromArguments() is independent of the bus and turns raw argument bytes into URLs.
 */
#include "app/SingleInstance.h"

#include "library/AppData.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    // Set only when claim() won the name, so a process that forwarded its URLs or runs alone has
    // nothing to take back.
    if (registered_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(serviceName());
        bus.unregisterObject(QStringLiteral("/"));
    }
}

QString SingleInstance::serviceName()
{
    // A name element may not begin with a digit.
    return QStringLiteral("io.tarv.Library.d") + key(appData().string()).left(24);
}

SingleInstance::Role SingleInstance::claim(const QVector<Url> &urls)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Role::alone;
    // The object is exported before the name is requested, so a later start that finds the name
    // taken can already reach Open.
    if (!bus.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportScriptableSlots))
        return Role::alone;
    if (bus.registerService(serviceName())) {
        registered_ = true;
        return Role::primary;
    }
    // The name belongs to another process, so this one stops exporting Open before it calls the
    // owner.
    bus.unregisterObject(QStringLiteral("/"));

    QStringList strings;
    for (const Url &u : urls)
        strings.append(u.string());
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(), QStringLiteral("/"),
                                                       QStringLiteral("io.tarv.Instance"), QStringLiteral("Open"));
    call << strings;
    // Waits up to 10 seconds without running the event loop. An error reply and a timeout both end
    // as failed.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage ? Role::forwarded : Role::failed;
}

void SingleInstance::release()
{
    if (released_)
        return;
    // Set before the signals go out, so an Open that arrives while a slot runs is reported
    // directly and not put into a queue nobody empties again. The queue is moved out first, so the
    // loop walks a list that cannot change.
    released_ = true;
    const QVector<QVector<Url>> waiting = std::exchange(waiting_, {});
    for (const QVector<Url> &list : waiting)
        emit opened(list);
}

void SingleInstance::Open(const QStringList &urls)
{
    // Strings that do not parse are dropped, but the list is passed on even when empty, so a start
    // without arguments is still noticed.
    QVector<Url> list;
    for (const QString &s : urls)
        if (const auto u = Url::parse(s))
            list.append(*u);
    // Acknowledged at once, so the second start can leave; kept until the
    // library window can take it.
    if (!released_)
        waiting_.append(list);
    else
        emit opened(list);
}

namespace {

// "/a/./b//c/../d" -> "/a/b/d", by the bytes (".." above the root stays at it).
QByteArray cleanPath(const QByteArray &absolute)
{
    QList<QByteArray> kept;
    for (const QByteArray &part : absolute.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    QByteArray out;
    for (const QByteArray &part : std::as_const(kept))
        out += '/' + part;
    return out.isEmpty() ? QByteArray("/") : out;
}

// The working folder as the kernel names it.
QByteArray workingFolder()
{
    QByteArray buffer(4096, Qt::Uninitialized);
    // ERANGE means the buffer is too short, so it doubles from 4096 bytes until the path fits;
    // other errors give an empty result.
    while (!::getcwd(buffer.data(), size_t(buffer.size()))) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    return QByteArray(buffer.constData());
}

// The path bytes of a local "file:" URI, none for another host or a relative path.
std::optional<QByteArray> filePath(const QByteArray &uri)
{
    QByteArray rest = uri.mid(5); // after "file:"
    // Query and fragment are cut before percent-decoding, so an encoded "%3F" or "%23" stays part
    // of the file name.
    for (const char stop : {'?', '#'})
        if (const qsizetype at = rest.indexOf(stop); at >= 0)
            rest.truncate(at);
    if (rest.startsWith("//")) {
        const qsizetype slash = rest.indexOf('/', 2);
        const QByteArray host = rest.mid(2, slash < 0 ? -1 : slash - 2);
        if (!host.isEmpty() && host.toLower() != "localhost")
            return std::nullopt;
        rest = slash < 0 ? QByteArray() : rest.mid(slash);
    }
    if (!rest.startsWith('/'))
        return std::nullopt;
    return QByteArray::fromPercentEncoding(rest);
}

} // namespace

QVector<Url> SingleInstance::fromArguments(const QList<QByteArray> &arguments)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QVector<Url> out;
    for (const QByteArray &arg : arguments) {
        if (arg.isEmpty())
            continue;
        QByteArray path;
        if (arg.left(5).toLower() == "file:") {
            const std::optional<QByteArray> local = filePath(arg);
            if (!local)
                continue;
            path = *local;
        } else if (scheme.match(QString::fromLatin1(arg)).hasMatch()) {
            if (const auto u = Url::parse(QString::fromLatin1(arg)))
                out.append(*u);
            continue;
        } else {
            path = arg;
        }
        // "%00" in a URI decodes to a zero byte, at which stat() would end the path early.
        if (path.contains('\0'))
            continue;
        if (!path.startsWith('/')) {
            const QByteArray here = workingFolder();
            if (here.isEmpty())
                continue;
            path = here + '/' + path;
        }
        path = cleanPath(path);
        // A path that does not exist or cannot be read still becomes a URL, as a file and not a
        // folder.
        struct stat st;
        out.append(Url::fromRawPath(path, ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)));
    }
    return out;
}
