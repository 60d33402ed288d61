#pragma once
#include <QString>

// The two product texts: the display name from the info file beside the program
// (a built-in default when it names none), and the tagline.
namespace Brand {

// Read once, on first use (thread-safe), and never changed afterwards.
const QString &name();
inline const QString tagline = QStringLiteral("好好看电影");

} // namespace Brand
