/*
 * Turns the catalog records into compact JSON and back. Decoding parses the whole text into a
 * tree, then wraps each record object in a JsonFields, which finds the wanted members in one pass
 * and hands them to the jsonTo… converters by index. The converters check the type and throw a
 * JsonError whose subject is put together from callbacks, so the wording costs nothing while the
 * data is good. Encoding streams straight into a JsonWriter and leaves out empty optionals. The
 * key strings of the writers, the name lists of the decoders and the index enums describe the same
 * format and have to change together.
 */
#include "library/CatalogJson.h"

#include <cmath>
#include <cstring>

namespace {

QString quoted(const QString &name) { return QStringLiteral("“") + name + QStringLiteral("”"); }

// Member names from the file can be long (catalog keys hold whole URLs); keep
// messages readable.
QString shortened(const QString &text)
{
    // Counted in UTF-16 code units: a name of 60 passes unchanged, one of 61 becomes its first 60
    // and an ellipsis.
    constexpr qsizetype limit = 60;
    return text.size() <= limit ? text : text.left(limit) + QStringLiteral("…");
}

// The single exit for type mismatches. Since it never returns, the converters can carry on after
// the call as if the type were right.
[[noreturn]] void wrongType(const JsonValue &value, const char *expected, const JsonWhere &subject)
{
    // "null" is set off from the Chinese text by a space.
    const QString actual = value.isNull() ? QStringLiteral(" null") : jsonTypeName(value.type());
    // The three-argument arg() fills the places in one pass, so a "%2" inside a subject, which may
    // quote a percent-encoded URL from the file, is not taken for a placeholder.
    throw JsonError(QStringLiteral("%1应为%2，实际为%3").arg(subject(), QString::fromUtf8(expected), actual));
}

} // namespace

// ---------------------------------------------------------------------------
// Single values

QString jsonToString(const JsonValue &value, const JsonWhere &subject)
{
    if (!value.isString())
        wrongType(value, "字符串", subject);
    return value.toString();
}

bool jsonToBool(const JsonValue &value, const JsonWhere &subject)
{
    if (!value.isBool())
        wrongType(value, "布尔值", subject);
    return value.toBool();
}

double jsonToNumber(const JsonValue &value, const JsonWhere &subject)
{
    if (!value.isNumber())
        wrongType(value, "数字", subject);
    return value.toDouble();
}

int64_t jsonToInteger(const JsonValue &value, const JsonWhere &subject)
{
    // Integers skip the detour through double, which would round values beyond 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    if (value.isInteger())
        return value.toInteger();
    if (!value.isDouble())
        wrongType(value, "整数", subject);
    // A number written with a fraction or an exponent counts when it is a whole
    // number that fits ("2.0", "1e3").
    const double d = value.toDouble();
    // 1.5 truncates to 1 and is refused, while 1e3 equals its truncation and goes on. An infinity
    // also equals its truncation and is left to the range check below.
    if (d != std::trunc(d))
        throw JsonError(QStringLiteral("%1应为整数，实际为小数").arg(subject()));
    // The lower bound, -2^63, is itself a valid int64_t; the upper one, 2^63, is one past the
    // largest, hence >= against <. The test has to come before the cast, because converting a
    // double outside the range is undefined behaviour.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw JsonError(QStringLiteral("%1超出 64 位整数的范围").arg(subject()));
    return static_cast<int64_t>(d);
}

// Two failures with different messages: a value that is not a string is reported as a type
// mismatch, a string that does not parse as an invalid address.
Url jsonToUrl(const JsonValue &value, const JsonWhere &subject)
{
    const QString text = jsonToString(value, subject);
    auto url = Url::parse(text);
    if (!url)
        throw JsonError(QStringLiteral("%1不是有效的网址").arg(subject()));
    return std::move(*url);
}

// ---------------------------------------------------------------------------
// JsonFields

JsonFieldNames::JsonFieldNames(std::initializer_list<const char *> list)
{
    // The limit is the size of names here and of slots_ in JsonFields, which share their indexes;
    // a record with more keys needs both arrays enlarged. The views do not copy the text, so the
    // list must hold string literals or other storage that lives as long.
    Q_ASSERT(list.size() <= 16);
    for (const char *n : list)
        names[count++] = QLatin1StringView(n);
}

namespace {
// Compares in place, without building a QString for each member and name pair; the length test
// settles most mismatches early. The cast to unsigned char keeps a Latin-1 byte above 0x7F from
// being sign-extended to a different code unit.
inline bool sameName(const QString &key, QLatin1StringView name)
{
    const qsizetype n = key.size();
    if (n != name.size())
        return false;
    const char16_t *k = QStringView(key).utf16();
    const char *l = name.data();
    for (qsizetype i = 0; i < n; ++i)
        if (k[i] != char16_t(static_cast<unsigned char>(l[i])))
            return false;
    return true;
}
} // namespace

// Keeps pointers into the members of `value` and a reference to `names`, so both must outlive this
// object. The decoders meet this with a static name list and a tree held by their caller.
JsonFields::JsonFields(const JsonValue &value, const JsonFieldNames &names, JsonWhere where)
    : names_(names), where_(std::move(where))
{
    // The message must use where_, because the parameter has already been moved from.
    if (!value.isObject())
        wrongType(value, "对象", where_);
    // A member that matches no name leaves the inner loop without touching a slot, which is how
    // unknown keys are ignored.
    for (const JsonMember &m : value.members()) {
        for (int i = 0; i < names_.count; ++i) {
            if (sameName(m.key, names_.names[i])) {
                slots_[i] = &m.value; // a repeated name: the last one counts
                break;
            }
        }
    }
}

// With the place "第 3 部影片" and the name url this gives "第 3 部影片的“url”".
QString JsonFields::subject(int i) const
{
    return where_() + QStringLiteral("的") + quoted(QString(names_.names[i]));
}

// Folds a missing key and an explicit null into one result, so the optional readers need a single
// test.
const JsonValue *JsonFields::optional(int i) const
{
    const JsonValue *v = slots_[i];
    return v && !v->isNull() ? v : nullptr;
}

// Only a missing key fails here. A null is passed on, and the converter or arrayOf then refuses it
// as a wrong type, so the user can tell the two cases apart.
const JsonValue &JsonFields::required(int i) const
{
    if (!slots_[i])
        throw JsonError(where_() + QStringLiteral("缺少") + quoted(QString(names_.names[i])));
    return *slots_[i];
}

// The readers from here on follow one pattern: fetch the slot, then convert it with a lambda that
// builds the subject only if the conversion fails.
QString JsonFields::string(int i) const
{
    return jsonToString(required(i), [&] { return subject(i); });
}

// Optional covers absence only: a value that is present with the wrong type still throws instead
// of reading as absent.
std::optional<QString> JsonFields::optionalString(int i) const
{
    if (const JsonValue *v = optional(i))
        return jsonToString(*v, [&] { return subject(i); });
    return std::nullopt;
}

bool JsonFields::boolean(int i) const
{
    return jsonToBool(required(i), [&] { return subject(i); });
}

std::optional<bool> JsonFields::optionalBoolean(int i) const
{
    if (const JsonValue *v = optional(i))
        return jsonToBool(*v, [&] { return subject(i); });
    return std::nullopt;
}

double JsonFields::number(int i) const
{
    return jsonToNumber(required(i), [&] { return subject(i); });
}

int64_t JsonFields::integer(int i) const
{
    return jsonToInteger(required(i), [&] { return subject(i); });
}

std::optional<int64_t> JsonFields::optionalInteger(int i) const
{
    if (const JsonValue *v = optional(i))
        return jsonToInteger(*v, [&] { return subject(i); });
    return std::nullopt;
}

Url JsonFields::url(int i) const
{
    return jsonToUrl(required(i), [&] { return subject(i); });
}

std::optional<Url> JsonFields::optionalUrl(int i) const
{
    if (const JsonValue *v = optional(i))
        return jsonToUrl(*v, [&] { return subject(i); });
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Film and Listing

namespace {

// Indexes into the name list of decodeFilm, in the same order. The compiler does not check this:
// swapping kSource and kPoster alone would silently exchange the two URLs.
enum FilmKey {
    kUrl, kSource, kPoster, kFavorite, kPosition, kDuration, kWatched, kRecent, kAdded,
    kCloud, kTitleOverride, kSingle, kCollectionTitle, kCollectionSeason, kCollectionNumber
};

// Indexes into the name list of decodeListing, in the same order.
enum ListingKey { kId, kName, kReleaseInfo, kType };

// A double the file cannot hold stops the save with a message that names the film.
void filmNumber(JsonWriter &out, const Film &film, const char *name, double value)
{
    // JSON has no notation for NaN or infinity. Throwing here leaves `out` half written, so the
    // caller has to abandon the writer, as encodeCollection does by letting the exception pass.
    if (!std::isfinite(value))
        throw JsonError(QStringLiteral("无法保存影片“%1”：“%2”不是有限数值")
                            .arg(film.url.lastPathComponent(), QString::fromLatin1(name)));
    out.key(QLatin1StringView(name));
    out.value(value);
}

} // namespace

// Keys that decodeFilm requires are written unconditionally, the others only when they hold a
// value. The test is for presence, not truth: a `single` set to false is written as false and
// stays distinct from an absent one.
void writeFilm(JsonWriter &out, const Film &f)
{
    out.beginObject();
    out.key(QLatin1StringView("url"));
    out.value(f.url.string());
    if (f.source) {
        out.key(QLatin1StringView("source"));
        out.value(f.source->string());
    }
    if (f.poster) {
        out.key(QLatin1StringView("poster"));
        out.value(f.poster->string());
    }
    out.key(QLatin1StringView("favorite"));
    out.value(f.favorite);
    filmNumber(out, f, "position", f.position);
    filmNumber(out, f, "duration", f.duration);
    out.key(QLatin1StringView("watched"));
    out.value(f.watched);
    filmNumber(out, f, "recent", f.recent);
    filmNumber(out, f, "added", f.added);
    if (f.cloud) {
        out.key(QLatin1StringView("cloud"));
        // QMedia writes its own object as the value of the key just given; QMedia::fromJson reads
        // it back in decodeFilm.
        f.cloud->write(out);
    }
    if (f.titleOverride) {
        out.key(QLatin1StringView("titleOverride"));
        out.value(*f.titleOverride);
    }
    if (f.single) {
        out.key(QLatin1StringView("single"));
        out.value(*f.single);
    }
    if (f.collectionTitle) {
        out.key(QLatin1StringView("collectionTitle"));
        out.value(*f.collectionTitle);
    }
    if (f.collectionSeason) {
        out.key(QLatin1StringView("collectionSeason"));
        out.value(*f.collectionSeason);
    }
    if (f.collectionNumber) {
        out.key(QLatin1StringView("collectionNumber"));
        out.value(*f.collectionNumber);
    }
    out.endObject();
}

Film decodeFilm(const JsonValue &value, const JsonWhere &where)
{
    // The order must match FilmKey. Being static, the list is built once and outlives the
    // reference that `in` keeps to it.
    static const JsonFieldNames names{"url", "source", "poster", "favorite", "position", "duration", "watched",
                                      "recent", "added", "cloud", "titleOverride", "single", "collectionTitle",
                                      "collectionSeason", "collectionNumber"};
    const JsonFields in(value, names, where);
    // The defaults of Film do not stand in for missing data: `added` starts as the current time,
    // but a record without that key throws before the film is returned.
    Film f;
    f.url = in.url(kUrl);
    f.source = in.optionalUrl(kSource);
    f.poster = in.optionalUrl(kPoster);
    f.favorite = in.boolean(kFavorite);
    f.position = in.number(kPosition);
    f.duration = in.number(kDuration);
    f.watched = in.boolean(kWatched);
    f.recent = in.number(kRecent);
    f.added = in.number(kAdded);
    if (const JsonValue *cloud = in.optional(kCloud))
        f.cloud = QMedia::fromJson(*cloud, in.subject(kCloud));
    f.titleOverride = in.optionalString(kTitleOverride);
    f.single = in.optionalBoolean(kSingle);
    f.collectionTitle = in.optionalString(kCollectionTitle);
    f.collectionSeason = in.optionalInteger(kCollectionSeason);
    f.collectionNumber = in.optionalInteger(kCollectionNumber);
    return f;
}

void writeListing(JsonWriter &out, const Listing &l)
{
    out.beginObject();
    out.key(QLatin1StringView("id"));
    out.value(l.id);
    out.key(QLatin1StringView("name"));
    out.value(l.name);
    if (l.releaseInfo) {
        out.key(QLatin1StringView("releaseInfo"));
        out.value(*l.releaseInfo);
    }
    out.key(QLatin1StringView("type"));
    out.value(l.type);
    out.endObject();
}

// Checks types only, so an id of any form is accepted; whether it has the "tt" and digits form is
// answered separately by Listing::safe().
Listing decodeListing(const JsonValue &value, const JsonWhere &where)
{
    static const JsonFieldNames names{"id", "name", "releaseInfo", "type"};
    const JsonFields in(value, names, where);
    Listing l;
    l.id = in.string(kId);
    l.name = in.string(kName);
    l.releaseInfo = in.optionalString(kReleaseInfo);
    l.type = in.string(kType);
    return l;
}

// ---------------------------------------------------------------------------
// CollectionData

QByteArray encodeCollection(const CollectionData &data)
{
    // Films take 300 to 500 bytes; pages not written to cost nothing.
    JsonWriter out(qsizetype(data.titles.size()) * 512 + 4096);
    out.beginObject();
    // An optional map that is present but empty is written as {} and reads back as present, so it
    // does not turn into an absent one.
    if (data.matches) {
        out.key(QLatin1StringView("matches"));
        out.beginObject();
        // QMap iterates in key order, which keeps the output the same from save to save.
        for (auto it = data.matches->cbegin(); it != data.matches->cend(); ++it) {
            out.key(it.key());
            writeListing(out, it.value());
        }
        out.endObject();
    }
    if (data.useOnlineCover) {
        out.key(QLatin1StringView("useOnlineCover"));
        out.beginObject();
        for (auto it = data.useOnlineCover->cbegin(); it != data.useOnlineCover->cend(); ++it) {
            out.key(it.key());
            out.value(it.value());
        }
        out.endObject();
    }
    if (data.excluded) {
        // A std::set: already in sorted order, so two saves give the same bytes.
        out.key(QLatin1StringView("excluded"));
        out.beginArray();
        for (const Url &u : *data.excluded)
            out.value(u.string());
        out.endArray();
    }
    // roots and titles are written even when empty, because decodeCollection throws if either key
    // is missing. Both keep the order of their lists.
    out.key(QLatin1StringView("roots"));
    out.beginArray();
    for (const Url &u : data.roots)
        out.value(u.string());
    out.endArray();
    out.key(QLatin1StringView("titles"));
    out.beginArray();
    for (const Film &f : data.titles)
        writeFilm(out, f);
    out.endArray();
    out.endObject();
    return out.take();
}

namespace {
// Indexes into the name list of decodeCollection, in the same order.
enum RootKey { kMatches, kUseOnlineCover, kExcluded, kRoots, kTitles };

// Returns its own argument once the type is checked, so a caller can go straight on to items().
// The result refers into the parsed tree and is valid only as long as that is.
const JsonValue &arrayOf(const JsonFields &in, int i, const JsonValue &value)
{
    if (!value.isArray())
        wrongType(value, "数组", [&] { return in.subject(i); });
    return value;
}

const JsonValue &objectOf(const JsonFields &in, int i, const JsonValue &value)
{
    if (!value.isObject())
        wrongType(value, "对象", [&] { return in.subject(i); });
    return value;
}

// Counts from one for the reader: index 1 of roots gives "“roots”的第 2 项".
QString itemSubject(const char *array, size_t index)
{
    return QStringLiteral("“%1”的第 %2 项").arg(QString::fromLatin1(array)).arg(index + 1);
}

QString entrySubject(const char *map, const QString &key)
{
    return QStringLiteral("“%1”中%2的条目").arg(QString::fromLatin1(map), quoted(shortened(key)));
}
} // namespace

CollectionData decodeCollection(QByteArrayView bytes)
{
    // A root of another type is refused at its first byte, before a tree of a
    // large file is built only to be thrown away.
    if (const auto type = jsonRootType(bytes); type && *type != JsonValue::Type::Object)
        throw JsonError(QStringLiteral("片库文件的根应为对象，实际为%1").arg(jsonTypeName(*type)));
    // The slots of `in` and the item lists below refer into this tree, so it has to stay alive
    // until the last record is decoded. Input whose root type could not be told also arrives here,
    // and the parser deals with it.
    const JsonValue root = parseJson(bytes);
    static const JsonFieldNames names{"matches", "useOnlineCover", "excluded", "roots", "titles"};
    const JsonFields in(root, names, [] { return QStringLiteral("片库文件的根"); });
    CollectionData data;

    if (const JsonValue *v = in.optional(kMatches)) {
        // Filled apart and moved in when complete. insert() replaces an existing entry, so of a
        // repeated key the last one counts, as it does in JsonFields.
        QMap<QString, Listing> matches;
        for (const JsonMember &m : objectOf(in, kMatches, *v).members())
            matches.insert(m.key, decodeListing(m.value, [&] { return entrySubject("matches", m.key); }));
        data.matches = std::move(matches);
    }
    if (const JsonValue *v = in.optional(kUseOnlineCover)) {
        QMap<QString, bool> choices;
        for (const JsonMember &m : objectOf(in, kUseOnlineCover, *v).members())
            choices.insert(m.key, jsonToBool(m.value, [&] { return entrySubject("useOnlineCover", m.key); }));
        data.useOnlineCover = std::move(choices);
    }
    if (const JsonValue *v = in.optional(kExcluded)) {
        // A URL listed twice collapses into one entry, and the order in the file does not matter.
        std::set<Url> excluded;
        const auto &items = arrayOf(in, kExcluded, *v).items();
        for (size_t i = 0; i < items.size(); ++i)
            excluded.insert(jsonToUrl(items[i], [&] { return itemSubject("excluded", i); }));
        data.excluded = std::move(excluded);
    }
    {
        // Missing roots fail in required(), a null or another type in arrayOf(); an empty array is
        // accepted and gives an empty list.
        const auto &items = arrayOf(in, kRoots, in.required(kRoots)).items();
        data.roots.reserve(qsizetype(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            data.roots.append(jsonToUrl(items[i], [&] { return itemSubject("roots", i); }));
    }
    {
        // One bad film throws out of the loop and discards everything decoded so far, so a caller
        // never receives part of a catalog. The message counts from one: index 2 is named "第 3
        // 部影片".
        const auto &items = arrayOf(in, kTitles, in.required(kTitles)).items();
        data.titles.reserve(qsizetype(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            data.titles.append(decodeFilm(items[i], [i] { return QStringLiteral("第 %1 部影片").arg(i + 1); }));
    }
    return data;
}
