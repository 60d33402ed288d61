#pragma once
#include "platform/Url.h"

#include <QFuture>
#include <QString>

// The desktop around the program: the file manager and the handlers of URL
// schemes. Everything goes out as argument lists, never through a shell.
namespace Desktop {

// Shows the file or folder `item` (a file URL) selected in the file manager (its
// D-Bus interface); when no file manager answers, opens its folder instead.
void reveal(const Url &item);

// What reveal hands the file manager: the item's URL (a folder's without its
// trailing "/") and its folder's. Both are the file URLs as kept, so they name the
// real files even where a name is not UTF-8 (a decoded path would not).
struct RevealTarget {
    QString item;
    QString folder;
};
RevealTarget revealTarget(const Url &item);

// True when the desktop has a handler for URLs of `scheme` ("smb", "davs", ...).
// Runs xdg-mime and waits for it (up to 3 s): never on the main thread.
bool hasHandler(const QString &scheme);

// Opens `url` with its scheme's handler, waiting for the check: never on the main
// thread. False when no handler is installed or starting it failed.
bool openUrlNow(const QString &url);

// openUrlNow on a worker thread; the future says whether it worked (the caller
// tells the user when not). Returns at once.
QFuture<bool> openUrl(const QString &url);

} // namespace Desktop
