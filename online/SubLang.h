#pragma once
// The subtitle languages a user can prefer, their display names, and the guess of
// a subtitle's (or an audio track's) language from its code and its label.
#include <QString>
#include <QStringList>

namespace SubLang {

// "zh-Hans", "zh-Hant", "en", in the order the settings offer them.
const QStringList &choices();

// "简体中文", "繁體中文", "English", "中文" for the four codes we know (exact,
// case-sensitive); any other code comes back unchanged.
QString title(const QString &code);

// "zh-Hans", "zh-Hant", "zh", "en", or `lang` unchanged. `name` is a free label: a
// file name, a release name, or a track's title and external file name.
QString identify(const QString &lang, const QString &name);

// True for the four codes of this vocabulary: "zh-Hans", "zh-Hant", "zh", "en".
bool known(const QString &code);

// The stored "language" preference as a code that may reach a file name or a
// preference key: one of choices(), else "zh-Hans" (the store may hold anything).
QString preferred();

} // namespace SubLang
