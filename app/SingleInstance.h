#pragma once
// One program per data folder: the first start owns a name on the session bus
// (derived from the data folder, so test runs with their own folder never meet);
// a later start hands its arguments to it and exits before it reads or writes
// anything of the library. Without a session bus every start runs on its own.
#include "platform/Url.h"

#include <QObject>
#include <QStringList>
#include <QVector>

class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.tarv.Instance")
public:
    enum class Role {
        primary,   // this process owns the name; open() reports what later starts hand over
        forwarded, // another process took the arguments: exit
        alone,     // no session bus: run without the service
        failed,    // the name is taken but its owner did not answer
    };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // The bus name for the current data folder.
    static QString serviceName();
    // Claims the name, or hands `urls` to its owner.
    Role claim(const QVector<Url> &urls);
    // Until this is called, what later starts hand over waits here (the splash's
    // event loop already answers the bus); then it is reported through opened(),
    // in the order it came, and from then on as it comes.
    void release();

    // Command-line arguments, as the bytes the program was given, as URLs: paths
    // (relative to the working folder) become file URLs of exactly those bytes
    // (a name need not be UTF-8), folders ending in "/"; "file:" URIs are read
    // back as paths; other URLs are kept as written. Arguments that are neither
    // are skipped.
    static QVector<Url> fromArguments(const QList<QByteArray> &arguments);

public slots:
    Q_SCRIPTABLE void Open(const QStringList &urls);

signals:
    void opened(const QVector<Url> &urls);

private:
    bool registered_ = false;
    bool released_ = false;
    QVector<QVector<Url>> waiting_;
};
