#include "online/SubLang.h"

#include "library/AppData.h"
#include "platform/Regex.h"

namespace SubLang {

const QStringList &choices()
{
    static const QStringList list{QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant"), QStringLiteral("en")};
    return list;
}

QString title(const QString &code)
{
    if (code == QLatin1String("zh-Hans"))
        return QStringLiteral("简体中文");
    if (code == QLatin1String("zh-Hant"))
        return QStringLiteral("繁體中文");
    if (code == QLatin1String("en"))
        return QStringLiteral("English");
    if (code == QLatin1String("zh"))
        return QStringLiteral("中文");
    return code;
}

QString identify(const QString &lang, const QString &name)
{
    // The short codes count only as whole tokens: after the start or a character
    // outside a-z, and not followed by a-z ("Hanson" is no "hans").
    static const Regex simplified(QStringLiteral(
        "简体|简中|簡體|簡中|simplified|(?:^|[^a-z])(chs|zhs|hans|zh[-_.]?(cn|sg)|gb2312)(?![a-z])"));
    static const Regex traditional(QStringLiteral(
        "繁體|繁体|繁中|traditional|(?:^|[^a-z])(cht|zht|hant|zh[-_.]?(tw|hk)|big5)(?![a-z])"));

    // The code is part of the label, so "zh-CN" or "chs" decides on its own; the
    // Chinese tests come first, so "chs&eng" is Chinese.
    const QString s = (lang + QLatin1Char(' ') + name).toLower();
    if (simplified.contains(s))
        return QStringLiteral("zh-Hans");
    if (traditional.contains(s))
        return QStringLiteral("zh-Hant");
    const QString code = lang.toLower();
    if (code == QLatin1String("chi") || code == QLatin1String("zho") || code == QLatin1String("zh")
        || code == QLatin1String("cmn") || s.contains(QStringLiteral("中文")))
        return QStringLiteral("zh");
    if (code == QLatin1String("en") || code == QLatin1String("eng") || s.contains(QLatin1String("english")))
        return QStringLiteral("en");
    return lang;
}

bool known(const QString &code)
{
    return code == QLatin1String("zh-Hans") || code == QLatin1String("zh-Hant") || code == QLatin1String("zh")
        || code == QLatin1String("en");
}

QString preferred()
{
    const QString stored = Preferences::language();
    return choices().contains(stored) ? stored : QStringLiteral("zh-Hans");
}

} // namespace SubLang
