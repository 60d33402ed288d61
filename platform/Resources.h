#pragma once
#include <QString>

// The files shipped beside the program: resources/ next to the executable (the
// test video, the images, the info file). Tests may point at another folder,
// with pieces missing, before anything reads it.
QString resourcesDir();
void setResourcesDirForTesting(const QString &dir);

// The info file (resources/Info.json): what the package says about itself. A
// missing or unreadable file, or a missing field, gives the empty string.
struct AppInfo {
    QString displayName;
    QString version;
    QString build;
    QString website;
    QString updateFeed; // https address of the update feed; empty = no update checks
};
AppInfo appInfo();
