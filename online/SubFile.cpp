/*
 * Turns one JSON entry into a subtitle candidate and derives its label, language and cache
 * location from the decoded fields. decode() fills the fields or throws, name() picks the label,
 * and both language() and cache() build on that label, so a change to name() also changes the
 * detected language and the cached file's extension.
 */
#include "online/SubFile.h"

#include "library/AppData.h"
#include "online/SubLang.h"
#include "platform/Json.h"

#include <QHash>

QString SubFile::name() const
{
    if (subtitleFileName)
        return *subtitleFileName;
    if (movieReleaseName)
        return *movieReleaseName;
    return id;
}

QString SubFile::language() const { return SubLang::identify(lang, name()); }

Url SubFile::cache(const Film &film, const QString &lang) const
{
    // Replaced before the key is built, because the code goes into both the key and the file name:
    // "fr" leads to the same file as "zh-Hans".
    const QString code = SubLang::known(lang) ? lang : QStringLiteral("zh-Hans");
    const QString n = name();
    QString extension = QStringLiteral("srt");
    // The last dot decides: "Film.2020.ASS" gives "ass", while "Film.zip" or a name without a dot
    // keeps "srt".
    const qsizetype dot = n.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        const QString e = n.mid(dot + 1).toLower();
        if (e == QLatin1String("ass") || e == QLatin1String("ssa") || e == QLatin1String("vtt"))
            extension = e;
    }
    const QString k = key(film.id() + QLatin1Char('|') + id + QLatin1Char('|') + code);
    return appData().appending(QStringLiteral("Subs"), true).appending(k + QLatin1Char('.') + code + QLatin1Char('.') + extension);
}

SubFile SubFile::decode(const JsonValue &value, const std::function<QString()> &where)
{
    if (!value.isObject())
        throw JsonError(where() + QStringLiteral("不是对象"));
    auto required = [&](const char *k) -> QString {
        const JsonValue *v = value.find(QString::fromLatin1(k));
        if (!v)
            throw JsonError(where() + QStringLiteral("缺少“%1”").arg(QLatin1String(k)));
        if (!v->isString())
            throw JsonError(where() + QStringLiteral("的“%1”不是字符串").arg(QLatin1String(k)));
        return v->toString();
    };
    // A missing member and a JSON null both give nullopt; an empty string counts as present.
    auto optional = [&](const char *k) -> std::optional<QString> {
        const JsonValue *v = value.find(QString::fromLatin1(k));
        if (!v || v->isNull())
            return std::nullopt;
        if (!v->isString())
            throw JsonError(where() + QStringLiteral("的“%1”不是字符串").arg(QLatin1String(k)));
        return v->toString();
    };
    SubFile f;
    f.id = required("id");
    f.lang = required("lang");
    f.url = required("url");
    if (f.url.isEmpty())
        throw JsonError(where() + QStringLiteral("的“url”为空"));
    f.subtitleFileName = optional("subtitleFileName");
    f.movieReleaseName = optional("movieReleaseName");
    return f;
}

size_t qHash(const SubFile &f, size_t seed)
{
    // An absent name hashes like an empty one although == tells them apart; equal records still
    // hash equally, as a hash requires.
    return qHashMulti(seed, f.id, f.lang, f.url, f.subtitleFileName.value_or(QString()),
                      f.movieReleaseName.value_or(QString()));
}
