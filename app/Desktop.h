#pragma once
#include <QString>

// The desktop around the program: the file manager and the handlers of URL
// schemes. Everything goes out as argument lists, never through a shell.
namespace Desktop {

// Shows the file or folder at `path` selected in the file manager (its D-Bus
// interface); when no file manager answers, opens the parent folder instead.
void reveal(const QString &path);

// True when the desktop has a handler for URLs of `scheme` ("smb", "davs", ...).
bool hasHandler(const QString &scheme);

// Opens `url` with its scheme's handler. False when no handler is installed or
// starting it failed; the caller says so to the user.
bool openUrl(const QString &url);

} // namespace Desktop
