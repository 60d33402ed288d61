#include "app/SingleInstance.h"

#include "library/AppData.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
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
    if (!bus.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportScriptableSlots))
        return Role::alone;
    if (bus.registerService(serviceName())) {
        registered_ = true;
        return Role::primary;
    }
    bus.unregisterObject(QStringLiteral("/"));

    QStringList strings;
    for (const Url &u : urls)
        strings.append(u.string());
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(), QStringLiteral("/"),
                                                       QStringLiteral("io.tarv.Instance"), QStringLiteral("Open"));
    call << strings;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage ? Role::forwarded : Role::failed;
}

void SingleInstance::Open(const QStringList &urls)
{
    QVector<Url> list;
    for (const QString &s : urls)
        if (const auto u = Url::parse(s))
            list.append(*u);
    emit opened(list);
}

QVector<Url> SingleInstance::fromArguments(const QStringList &arguments)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QVector<Url> out;
    for (const QString &arg : arguments) {
        if (arg.isEmpty())
            continue;
        QString path;
        if (arg.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl u(arg);
            if (!u.isLocalFile())
                continue;
            path = u.toLocalFile();
        } else if (scheme.match(arg).hasMatch()) {
            if (const auto u = Url::parse(arg))
                out.append(*u);
            continue;
        } else {
            path = arg;
        }
        const QFileInfo info(path);
        out.append(Url::fromPath(info.absoluteFilePath(), info.isDir()));
    }
    return out;
}
