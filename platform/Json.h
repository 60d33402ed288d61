#pragma once
// Our JSON: a strict reader (all or nothing) and a compact streaming writer.
//
// The reader takes RFC 8259 text and nothing else: no comments, no trailing
// commas, no NaN/Infinity, no leading zeros, valid UTF-8 only, \u escapes with
// their surrogate pairs checked, and a nesting limit so that hostile input cannot
// exhaust the stack. Objects keep their members in file order. A number written
// as an integer that fits in 64 bits stays an exact integer; any other number is
// a double.
//
// The writer produces the library file's bytes: compact, "/" escaped as "\/",
// non-ASCII as UTF-8, doubles in shortest round-trip form, and it refuses
// non-finite numbers (JsonError, nothing written).
#include <QByteArray>
#include <QByteArrayView>
#include <QException>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A failure to read or write JSON, with a short message for the user.
class JsonError : public QException {
public:
    explicit JsonError(QString message);
    const QString &message() const { return message_; }
    const char *what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    JsonError *clone() const override { return new JsonError(*this); }

private:
    QString message_;
    QByteArray utf8_;
};

struct JsonMember;

class JsonValue {
public:
    enum class Type : uint8_t { Null, Bool, Integer, Double, String, Array, Object };

    JsonValue() noexcept : type_(Type::Null) {}
    JsonValue(std::nullptr_t) noexcept : type_(Type::Null) {}
    JsonValue(bool b) noexcept : type_(Type::Bool) { b_ = b; }
    JsonValue(int i) noexcept : type_(Type::Integer) { i_ = i; }
    JsonValue(int64_t i) noexcept : type_(Type::Integer) { i_ = i; }
    JsonValue(long long i) noexcept : type_(Type::Integer) { i_ = int64_t(i); }
    JsonValue(double d) noexcept : type_(Type::Double) { d_ = d; }
    JsonValue(QString s) noexcept : type_(Type::String) { new (&s_) QString(std::move(s)); }
    JsonValue(const char *utf8) : JsonValue(QString::fromUtf8(utf8)) {}
    JsonValue(std::vector<JsonValue> items) noexcept;
    JsonValue(std::vector<JsonMember> members) noexcept;

    JsonValue(const JsonValue &other);
    JsonValue(JsonValue &&other) noexcept;
    JsonValue &operator=(const JsonValue &other);
    JsonValue &operator=(JsonValue &&other) noexcept;
    ~JsonValue() { destroy(); }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isInteger() const { return type_ == Type::Integer; }
    bool isDouble() const { return type_ == Type::Double; }
    bool isNumber() const { return type_ == Type::Integer || type_ == Type::Double; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    // Each reads the value of its own type; of another type it gives the empty or
    // zero value (check the type first where that matters).
    bool toBool() const { return type_ == Type::Bool && b_; }
    int64_t toInteger() const { return type_ == Type::Integer ? i_ : 0; }
    double toDouble() const;  // an Integer converted, a Double as it is
    const QString &toString() const;
    const std::vector<JsonValue> &items() const;
    const std::vector<JsonMember> &members() const;

    // The value of the last member named `key` of an object (the one a reader
    // that assigns members in order ends up with), else nullptr.
    const JsonValue *find(QStringView key) const;

    // Same type and value; numbers compare by value across Integer and Double when
    // the double holds that integer exactly; objects member by member in order.
    friend bool operator==(const JsonValue &a, const JsonValue &b);

private:
    void destroy() noexcept;
    void copyFrom(const JsonValue &other);
    void moveFrom(JsonValue &&other) noexcept;

    Type type_;
    union {
        bool b_;
        int64_t i_;
        double d_;
        QString s_;
        std::vector<JsonValue> a_;
        std::vector<JsonMember> o_;
    };
};

struct JsonMember {
    QString key;
    JsonValue value;
    friend bool operator==(const JsonMember &, const JsonMember &) = default;
};

// The Chinese name of a JSON type, for messages ("字符串", "数字", ...).
QString jsonTypeName(JsonValue::Type type);

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int jsonMaxDepth = 512;

// Reads one JSON text (optionally after a UTF-8 byte-order mark). Throws
// JsonError with the line, column and reason of the first fault. A text whose
// tree would take more than a few times its own size (a long run of tiny values)
// is refused before that memory is taken.
JsonValue parseJson(QByteArrayView text);

// The type of the text's root as its first token tells it, after a byte-order
// mark and white space: Object, Array, String, Bool or Null; none for a number,
// an empty text or a fault that parseJson should report. Reads nothing beyond
// that token, so a caller can refuse a wrong root at once, however long the text.
std::optional<JsonValue::Type> jsonRootType(QByteArrayView text);

// Compact streaming writer. Members and items are separated automatically:
//   JsonWriter w; w.beginObject(); w.key("a"); w.value(1); w.endObject();
//   QByteArray bytes = w.take();
// The caller keeps the structure well-formed (a key before each member value).
class JsonWriter {
public:
    JsonWriter();
    explicit JsonWriter(qsizetype reserve);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // A member name. The Latin-1 form is for the literal keys of our records.
    void key(QLatin1StringView name);
    void key(QStringView name);
    void key(const QString &name) { key(QStringView(name)); }
    void key(const char *utf8);

    void null();
    void value(bool b);
    void value(int i) { value(int64_t(i)); }
    void value(int64_t i);
    void value(long long i) { value(int64_t(i)); }
    // Throws JsonError for NaN and infinities; nothing is written then.
    void value(double d);
    void value(QStringView s);
    void value(const QString &s) { value(QStringView(s)); }
    void value(QLatin1StringView s);
    void value(const char *utf8);
    // A whole tree (throws like value(double) before anything of a bad number is written).
    void value(const JsonValue &v);

    qsizetype size() const { return len_; }
    // The bytes written so far; the writer is empty afterwards.
    QByteArray take();

private:
    void separate();
    char *room(qsizetype n);
    void string(QStringView s);

    QByteArray buf_;
    qsizetype len_ = 0;
    // One flag per open container: true until its first member or item.
    std::vector<bool> first_;
    bool afterKey_ = false;
};
