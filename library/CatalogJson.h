#pragma once
// The exact form of Library.json: CollectionData, Film, Listing (and QMedia,
// library/QMedia.cpp) to and from JSON.
//
// Writing: compact, absent optionals left out (never null), "excluded" in sorted
// order so that two saves of one catalog give the same bytes. A non-finite number
// makes encoding throw JsonError and nothing is returned.
//
// Reading is all or nothing: a missing required key, a value of the wrong type
// (a string date, 0/1 for a Boolean, 1.5 for an integer) or an invalid URL
// anywhere throws JsonError whose message says what and where. A null or missing
// optional key reads as absent; unknown keys are ignored at every level.
#include "library/Catalog.h"
#include "platform/Json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>

QByteArray encodeCollection(const CollectionData &data);
CollectionData decodeCollection(QByteArrayView bytes);

void writeFilm(JsonWriter &out, const Film &film);
void writeListing(JsonWriter &out, const Listing &listing);

// `where` names the record in messages ("第 3 部影片"), made only on failure.
using JsonWhere = std::function<QString()>;
Film decodeFilm(const JsonValue &value, const JsonWhere &where);
Listing decodeListing(const JsonValue &value, const JsonWhere &where);

// The members of one JSON object picked by name, for the record decoders. The
// readers below throw JsonError naming `where` and the key.
// The member names of one record type, made once (a static of the decoder).
struct JsonFieldNames {
    JsonFieldNames(std::initializer_list<const char *> names);
    QLatin1StringView names[16];
    int count = 0;
};

class JsonFields {
public:
    // Throws when `value` is not an object. A name that occurs more than once
    // takes its last occurrence.
    JsonFields(const JsonValue &value, const JsonFieldNames &names, JsonWhere where);

    // The value of name i; nullptr when it is missing or null.
    const JsonValue *optional(int i) const;

    QString string(int i) const;
    std::optional<QString> optionalString(int i) const;
    bool boolean(int i) const;
    std::optional<bool> optionalBoolean(int i) const;
    double number(int i) const;
    int64_t integer(int i) const;
    std::optional<int64_t> optionalInteger(int i) const;
    Url url(int i) const;
    std::optional<Url> optionalUrl(int i) const;
    // A required value of any type (null counts as present, of type null).
    const JsonValue &required(int i) const;

    // "<where>的“<name>”": how messages about name i start.
    QString subject(int i) const;

private:
    const JsonValue *slots_[16] = {};
    const JsonFieldNames &names_;
    JsonWhere where_;
};

// Single values, with `subject` naming the value in messages ("“roots”的第 2 项").
QString jsonToString(const JsonValue &value, const JsonWhere &subject);
bool jsonToBool(const JsonValue &value, const JsonWhere &subject);
double jsonToNumber(const JsonValue &value, const JsonWhere &subject);
int64_t jsonToInteger(const JsonValue &value, const JsonWhere &subject);
Url jsonToUrl(const JsonValue &value, const JsonWhere &subject);
