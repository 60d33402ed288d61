#pragma once
// One subtitle candidate as the subtitle add-on lists it, with the name, the
// language and the cache file derived from it.
#include "library/Catalog.h"

#include <QString>
#include <functional>
#include <optional>

class JsonValue;

struct SubFile {
    QString id;   // the service's identifier; the identity of the record
    QString lang; // the service's language code
    // Where the file is fetched from, as the service wrote it. Only a missing,
    // non-string or empty value fails the decoding; the guarded fetch refuses
    // anything else it will not fetch, with its own message.
    QString url;
    std::optional<QString> subtitleFileName;
    std::optional<QString> movieReleaseName;

    // subtitleFileName, else movieReleaseName, else id (only absence falls through).
    QString name() const;
    // SubLang::identify(lang, name()).
    QString language() const;
    // The file in Subs/ holding this candidate for `film` in the output language
    // `lang`: Subs/<key(film.id|id|lang)>.<lang>.<ass|ssa|vtt|srt>. Only the four
    // known codes reach the name; any other `lang` is taken as "zh-Hans".
    // Computes the location only.
    Url cache(const Film &film, const QString &lang) const;

    // Decodes one entry of the service's answer; throws JsonError naming `where`.
    static SubFile decode(const JsonValue &value, const std::function<QString()> &where);

    friend bool operator==(const SubFile &, const SubFile &) = default;
};

size_t qHash(const SubFile &file, size_t seed = 0);
