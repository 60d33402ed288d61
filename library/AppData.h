#pragma once
// Process-wide values every subsystem shares: the data folder, the cache-key
// function, the extension sets and the preference store. Each is made once, on
// first use (thread-safe), and never changes during the run.
#include "platform/Url.h"

#include <QSet>
#include <QString>

class PrefStore;

// Lower-case hex SHA-256 of the text's UTF-8 bytes: always 64 characters.
QString key(const QString &text);

// TARV_TEST_ROOT when set (whatever its value), else "TarvPlayer" under the XDG
// data home. A folder URL (ends in "/"). Nothing is created here.
const Url &appData();
bool testMode();

// The 21 video extensions and the 7 subtitle extensions, lower case. Compare
// them with a path extension in lower case.
const QSet<QString> &formats();
const QSet<QString> &subtitles();
bool isVideo(const Url &url);
bool isSubtitle(const Url &url);

namespace Preferences {
// The shared store: the normal one, or in test mode a suite of its own named
// "local.pellu.test." + key(TARV_TEST_ROOT).
PrefStore &store();
// Read from the store at each call, never cached.
bool autoNext();   // absent or not a Boolean -> true
bool onlineArt();  // absent or not a Boolean -> true
bool onlineSubs(); // Boolean reading, false when absent
QString language(); // string reading, "zh-Hans" when absent
}
