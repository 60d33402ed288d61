#pragma once
// The fallback lister: the drive's command-line component "quark" beside the
// program lists a folder of the own drive when the API's answer has no list. The
// component is not shipped with this build, so by default a listing through it
// ends with "安装包缺少夸克组件".
#include "cloud/QItem.h"

#include <QString>
#include <QVector>

namespace QCLI {

struct Options {
    QString component;       // empty: "quark" in the program's own folder
    int watchdogMs = 45000;  // a component still running then is terminated
};

// Blocking (worker threads only): runs the component once with the cookie on its
// standard input and decodes {"entries":[...]} from its standard output (at most
// 16 MB). Throws OnlineError.
QVector<QItem> list(const QString &fid, const QString &cookie, const Options &options = {});

// Largest standard output read from the component.
inline constexpr qsizetype outputLimit = 16 * 1024 * 1024;

} // namespace QCLI
