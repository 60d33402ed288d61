/*
 * Reads JSON text into a tree of JsonValue and writes JSON text from such trees or from single
 * calls. parseJson makes a Parser for one text: a first pass counts the items of the containers,
 * then a recursive descent builds the tree, taking those counts in the order the containers open
 * and charging storage to a memory budget. Faults in the text leave as a JsonError with line and
 * column. JsonWriter appends to one buffer and places commas from a stack with one flag per open
 * container; take() hands the text over and resets the writer. A number written here reads back as
 * an equal value.
 */
#include "platform/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

// utf8_ is made from the stored message, not from the parameter, which has been moved from by
// then. This needs message_ to be declared before utf8_, since members are initialised in
// declaration order.
JsonError::JsonError(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}

// ---------------------------------------------------------------------------
// JsonValue

JsonValue::JsonValue(std::vector<JsonValue> items) noexcept : type_(Type::Array)
{
    new (&a_) std::vector<JsonValue>(std::move(items));
}

JsonValue::JsonValue(std::vector<JsonMember> members) noexcept : type_(Type::Object)
{
    new (&o_) std::vector<JsonMember>(std::move(members));
}

JsonValue::JsonValue(const JsonValue &other) : type_(Type::Null) { copyFrom(other); }

JsonValue::JsonValue(JsonValue &&other) noexcept : type_(Type::Null) { moveFrom(std::move(other)); }

JsonValue &JsonValue::operator=(const JsonValue &other)
{
    if (this != &other) {
        // It is also complete before destroy(), so `other` may be an element inside this value.
        JsonValue copy(other); // a throwing copy leaves *this as it was
        destroy();
        moveFrom(std::move(copy));
    }
    return *this;
}

JsonValue &JsonValue::operator=(JsonValue &&other) noexcept
{
    if (this != &other) {
        destroy();
        moveFrom(std::move(other));
    }
    return *this;
}

// Ends the life of the payload member that type_ names, then sets Null so that a second call does
// nothing. Null, Bool, Integer and Double hold nothing to release; for arrays and objects the
// vector's destructor destroys the nested values in turn.
void JsonValue::destroy() noexcept
{
    switch (type_) {
    case Type::String: s_.~QString(); break;
    case Type::Array: a_.~vector(); break;
    case Type::Object: o_.~vector(); break;
    default: break;
    }
    type_ = Type::Null;
}

// Expects that no payload member is alive here, as after construction or destroy(). type_ is set
// last: if a nested copy throws, this value is still Null and does not claim a member that was not
// built.
void JsonValue::copyFrom(const JsonValue &other)
{
    switch (other.type_) {
    case Type::Null: break;
    case Type::Bool: b_ = other.b_; break;
    case Type::Integer: i_ = other.i_; break;
    case Type::Double: d_ = other.d_; break;
    case Type::String: new (&s_) QString(other.s_); break;
    case Type::Array: new (&a_) std::vector<JsonValue>(other.a_); break;
    case Type::Object: new (&o_) std::vector<JsonMember>(other.o_); break;
    }
    type_ = other.type_;
}

// Same precondition as copyFrom. The moved-from string or vector still needs its destructor, so
// other.destroy() ends it and leaves `other` as Null rather than as an empty value of its old
// type.
void JsonValue::moveFrom(JsonValue &&other) noexcept
{
    switch (other.type_) {
    case Type::Null: break;
    case Type::Bool: b_ = other.b_; break;
    case Type::Integer: i_ = other.i_; break;
    case Type::Double: d_ = other.d_; break;
    case Type::String: new (&s_) QString(std::move(other.s_)); break;
    case Type::Array: new (&a_) std::vector<JsonValue>(std::move(other.a_)); break;
    case Type::Object: new (&o_) std::vector<JsonMember>(std::move(other.o_)); break;
    }
    type_ = other.type_;
    other.destroy();
}

double JsonValue::toDouble() const
{
    if (type_ == Type::Double)
        return d_;
    if (type_ == Type::Integer)
        return static_cast<double>(i_);
    return 0;
}

// Gives a reference in both cases: to the payload, which lasts until this value changes or dies,
// or to a shared empty string. items() and members() work the same way.
const QString &JsonValue::toString() const
{
    static const QString empty;
    return type_ == Type::String ? s_ : empty;
}

const std::vector<JsonValue> &JsonValue::items() const
{
    static const std::vector<JsonValue> empty;
    return type_ == Type::Array ? a_ : empty;
}

const std::vector<JsonMember> &JsonValue::members() const
{
    static const std::vector<JsonMember> empty;
    return type_ == Type::Object ? o_ : empty;
}

const JsonValue *JsonValue::find(QStringView key) const
{
    if (type_ != Type::Object)
        return nullptr;
    // The parser keeps duplicate names in text order, so searching from the back makes the last
    // one win: in {"a":1,"a":2} the key a gives 2.
    for (auto it = o_.rbegin(); it != o_.rend(); ++it)
        if (it->key == key)
            return &it->value;
    return nullptr;
}

namespace {
// An integer and a double are the same number when the double is integral, in
// range, and converts to exactly that integer.
bool sameNumber(int64_t i, double d)
{
    // The upper bound is 2^63, which a double can hold and int64_t cannot, so it is excluded; the
    // lower bound -2^63 fits both. The negated form also refuses NaN. The casts below are defined
    // only after this test.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    // Casting back catches a fraction: for i = 3 and d = 3.5 the cast gives 3, which equals i, but
    // 3.0 is not 3.5.
    return static_cast<int64_t>(d) == i && static_cast<double>(static_cast<int64_t>(d)) == d;
}
} // namespace

bool operator==(const JsonValue &a, const JsonValue &b)
{
    using T = JsonValue::Type;
    // Different types are unequal except for an Integer and a Double of the same number. The
    // writer prints the double 5.0 as 5, which reads back as an Integer, and the two still have to
    // compare equal.
    if (a.type_ != b.type_) {
        if (a.type_ == T::Integer && b.type_ == T::Double)
            return sameNumber(a.i_, b.d_);
        if (a.type_ == T::Double && b.type_ == T::Integer)
            return sameNumber(b.i_, a.d_);
        return false;
    }
    switch (a.type_) {
    case T::Null: return true;
    case T::Bool: return a.b_ == b.b_;
    case T::Integer: return a.i_ == b.i_;
    case T::Double: return a.d_ == b.d_;
    case T::String: return a.s_ == b.s_;
    case T::Array: return a.a_ == b.a_;
    case T::Object: return a.o_ == b.o_;
    }
    return false;
}

QString jsonTypeName(JsonValue::Type type)
{
    switch (type) {
    case JsonValue::Type::Null: return QStringLiteral("null");
    case JsonValue::Type::Bool: return QStringLiteral("布尔值");
    case JsonValue::Type::Integer: return QStringLiteral("整数");
    case JsonValue::Type::Double: return QStringLiteral("数字");
    case JsonValue::Type::String: return QStringLiteral("字符串");
    case JsonValue::Type::Array: return QStringLiteral("数组");
    case JsonValue::Type::Object: return QStringLiteral("对象");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reader

namespace {

using uchar8 = unsigned char;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Sets the top bit of each zero byte. The subtraction can borrow, so a 0x01 above a zero byte is
// flagged too; use the result only as zero or non-zero. XOR with a repeated character turns that
// character into a zero byte, which is how the callers search.
inline uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Eight bytes at once: true when none of them ends the plain run of a string
// (quote, backslash, control character or a non-ASCII byte).
inline bool plainAscii8(const uchar8 *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t special = hasZeroByte(v ^ (kOnes * '"')) | hasZeroByte(v ^ (kOnes * '\\'))
        | ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
    return special == 0;
}

// Eight bytes at once: true when one of them is a quote or a backslash.
inline bool quoteOrBackslash8(const uchar8 *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return (hasZeroByte(v ^ (kOnes * '"')) | hasZeroByte(v ^ (kOnes * '\\'))) != 0;
}

inline bool isDigit(uchar8 c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence that starts at p (a non-ASCII lead byte),
// 0 when it is malformed: overlong forms, surrogates and code points above
// U+10FFFF are refused.
inline int utf8Length(const uchar8 *p, const uchar8 *end)
{
    // The caller passes the end of the string body, so a sequence cut off by the closing quote is
    // malformed. cont(i) tests the bound before it reads, and the checks on p[1] below rely on it
    // having run.
    const uchar8 c = p[0];
    auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c < 0xC2)
        return 0;
    if (c < 0xE0)
        return cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (!cont(1) || !cont(2))
            return 0;
        // E0 9F BF would be U+07FF, which fits two bytes; second bytes from A0 on begin at U+0800.
        if (c == 0xE0 && p[1] < 0xA0)
            return 0;
        if (c == 0xED && p[1] > 0x9F)
            return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        // F0 8F BF BF would be U+FFFF, which fits three bytes.
        if (c == 0xF0 && p[1] < 0x90)
            return 0;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (c == 0xF4 && p[1] > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

inline int hexDigit(uchar8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Member names repeat in every record of a file ("url", "position", ...): one
// QString per distinct name, shared by every object that uses it.
class KeyCache {
public:
    // The text of the raw (still escaped) name bytes [s, s + n); `decode` makes it
    // when the name is not in the cache.
    template <class Decode> QString get(const uchar8 *s, size_t n, Decode decode)
    {
        if (n > 32)
            return decode();
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; ++i)
            h = (h ^ s[i]) * 16777619u;
        // The mask works because kSlots is a power of two. A slot holds one name and a different
        // name that lands there replaces it, so the bytes are compared before a hit counts: a
        // collision costs a decode, not a wrong name.
        Slot &slot = slots_[h & (kSlots - 1)];
        if (slot.used && slot.bytes.size() == n && std::memcmp(slot.bytes.data(), s, n) == 0)
            return slot.text;
        // decode() may throw, so it runs before the slot changes. A QString is implicitly shared,
        // so a later hit needs neither a new buffer nor a charge to the budget.
        QString text = decode();
        slot.used = true;
        slot.bytes.assign(reinterpret_cast<const char *>(s), n);
        slot.text = text;
        return text;
    }

private:
    struct Slot {
        bool used = false;
        std::string bytes;
        QString text;
    };
    static constexpr size_t kSlots = 256;
    Slot slots_[kSlots];
};

// The most the tree of a text of `size` bytes may take. A library file's tree
// takes about three times its size (a member of a few bytes is a 56-byte record);
// the margin is for texts of many small values, the constant for small texts.
size_t jsonBudget(size_t size) { return (size_t(16) << 20) + 8 * size; }

// Handles one text and is then finished: position, depth, counts and spent budget are not reset.
// It borrows the bytes, which must stay in place until parseDocument() returns; the tree holds
// copies.
class Parser {
public:
    Parser(const uchar8 *begin, const uchar8 *end) : begin_(begin), p_(begin), end_(end)
    {
        budget_ = jsonBudget(size_t(end - begin));
    }

    JsonValue parseDocument()
    {
        // Skips a UTF-8 byte order mark at the very start. begin_ stays put, so error positions
        // count from the true start of the text.
        if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF)
            p_ += 3;
        // Must come before the parse, which takes the counts one by one. It leaves p_ alone, so
        // both passes start at the same byte.
        census();
        skipSpace();
        if (p_ == end_)
            fail(p_, "内容为空");
        JsonValue v = parseValue();
        skipSpace();
        if (p_ != end_)
            fail(p_, "JSON 文本之后还有多余的内容");
        return v;
    }

private:
    // A first pass that builds nothing: the number of items of every container,
    // in the order the parse meets them, so each container is made at its final
    // size (no growth, no copy) and its cost is known before it is made. Tolerant
    // of faults: the parse that follows finds and reports them.
    void census()
    {
        struct Open {
            uint32_t index;
            bool any;
        };
        // Traced on [1,[2,3],{}]: the containers open in the order outer, inner, empty object, and
        // counts_ ends as 3, 2, 0. Commas give 2 and 1, and the closing bracket adds one where
        // `any` says an item was seen; without that flag the empty object would count 1.
        std::vector<Open> open;
        const uchar8 *q = p_;
        while (q < end_) {
            const uchar8 c = *q;
            switch (c) {
            case ' ': case '\n': case '\r': case '\t': case ':':
                ++q;
                continue;
            case '[': case '{':
                if (!open.empty())
                    open.back().any = true;
                if (open.size() > size_t(jsonMaxDepth))
                    return; // the parse refuses this depth
                open.push_back(Open{uint32_t(counts_.size()), false});
                if (counts_.size() == counts_.capacity()) {
                    const size_t grown = std::max<size_t>(64, counts_.capacity() * 2);
                    charge(q, (grown - counts_.capacity()) * sizeof(uint32_t));
                    counts_.reserve(grown);
                }
                counts_.push_back(0);
                ++q;
                continue;
            case ']': case '}':
                if (open.empty())
                    return;
                if (open.back().any && counts_[open.back().index] < UINT32_MAX)
                    ++counts_[open.back().index]; // commas + 1
                open.pop_back();
                ++q;
                continue;
            case ',':
                if (!open.empty() && counts_[open.back().index] < UINT32_MAX)
                    ++counts_[open.back().index];
                ++q;
                continue;
            case '"':
                if (!open.empty())
                    open.back().any = true;
                ++q;
                // Brackets and commas inside a string must not count, so it is stepped over. A
                // backslash takes the next character with it, so an escaped quote does not end the
                // string.
                for (;;) {
                    while (end_ - q >= 8 && !quoteOrBackslash8(q))
                        q += 8;
                    while (q < end_ && *q != '"' && *q != '\\')
                        ++q;
                    if (q >= end_ || (end_ - q < 2 && *q == '\\'))
                        return;
                    if (*q == '"')
                        break;
                    q += 2;
                }
                ++q;
                continue;
            default:
                if (!open.empty())
                    open.back().any = true;
                // A number or word. The stop characters are those with a case of their own above,
                // so at least one byte is consumed here; a stop character without a case would
                // loop for ever.
                while (q < end_ && *q != ',' && *q != ']' && *q != '}' && *q != ' ' && *q != '\n' && *q != '\r'
                       && *q != '\t' && *q != ':' && *q != '"' && *q != '[' && *q != '{')
                    ++q;
                continue;
            }
        }
    }

    // Line and column are worked out only now, by rereading from the start, so the parse need not
    // track them. Columns count code points: UTF-8 continuation bytes (10xxxxxx) do not advance
    // them.
    [[noreturn]] void fail(const uchar8 *at, const char *reason) const
    {
        int line = 1;
        int column = 1;
        for (const uchar8 *q = begin_; q < at && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                column = 1;
            } else if ((*q & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw JsonError(QStringLiteral("JSON 格式错误（第 %1 行第 %2 列）：%3")
                            .arg(line)
                            .arg(column)
                            .arg(QString::fromUtf8(reason)));
    }

    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    JsonValue parseValue()
    {
        if (p_ == end_)
            fail(p_, "此处应为值，但内容已结束");
        switch (*p_) {
        case '{': return parseObject();
        case '[': return parseArray();
        case '"': return JsonValue(parseString(false));
        case 't': literal("true"); return JsonValue(true);
        case 'f': literal("false"); return JsonValue(false);
        case 'n': literal("null"); return JsonValue();
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return parseNumber();
        case '/': fail(p_, "不允许注释");
        case 'N': case 'I': fail(p_, "不允许 NaN 或 Infinity");
        case ']': case '}': fail(p_, "此处应为值（不允许尾随逗号）");
        default: fail(p_, "此处应为值");
        }
    }

    void literal(const char *word)
    {
        const size_t n = std::strlen(word);
        if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            fail(p_, "此处应为值");
        p_ += n;
    }

    // Bounds the recursion, and with it the stack used. Successful returns from parseObject and
    // parseArray undo the increment; a failure throws and ends the parser. The 512 in the message
    // is plain text and has to follow jsonMaxDepth.
    void enter()
    {
        if (++depth_ > jsonMaxDepth)
            fail(p_, "嵌套超过 512 层");
    }

    // The item count the census found for the next container (a hint: exact for
    // valid text), charged to the budget before its storage is made.
    template <class T> void reserveNext(std::vector<T> &out)
    {
        // Has to run once per container, empty ones too, at its opening and before its children;
        // otherwise later containers would take another one's count.
        const size_t hint = next_ < counts_.size() ? counts_[next_] : 0;
        ++next_;
        if (hint == 0)
            return;
        charge(p_, hint * sizeof(T) + kBlockCost);
        out.reserve(hint);
    }

    // Appending past the census's count (only invalid text gets there) is charged too.
    template <class T, class V> void append(std::vector<T> &out, V &&value)
    {
        const size_t before = out.capacity();
        out.push_back(std::forward<V>(value));
        if (out.capacity() != before)
            charge(p_, (out.capacity() - before) * sizeof(T) + kBlockCost);
    }

    JsonValue parseObject()
    {
        enter();
        ++p_;
        std::vector<JsonMember> out;
        reserveNext(out);
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return JsonValue(std::move(out));
        }
        for (;;) {
            if (p_ == end_)
                fail(p_, "对象未结束");
            // After a comma the loop comes back here, so a '}' at this point follows a trailing
            // comma; an empty object has already returned above.
            if (*p_ != '"')
                fail(p_, *p_ == '}' ? "不允许尾随逗号" : "此处应为用字符串写的键");
            QString name = parseString(true);
            skipSpace();
            if (p_ == end_ || *p_ != ':')
                fail(p_, "此处应为“:”");
            ++p_;
            skipSpace();
            JsonValue v = parseValue();
            append(out, JsonMember{std::move(name), std::move(v)});
            skipSpace();
            if (p_ == end_)
                fail(p_, "对象未结束");
            if (*p_ == ',') {
                ++p_;
                skipSpace();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            fail(p_, "此处应为“,”或“}”");
        }
        --depth_;
        return JsonValue(std::move(out));
    }

    JsonValue parseArray()
    {
        enter();
        ++p_;
        std::vector<JsonValue> out;
        reserveNext(out);
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return JsonValue(std::move(out));
        }
        for (;;) {
            append(out, parseValue());
            skipSpace();
            if (p_ == end_)
                fail(p_, "数组未结束");
            if (*p_ == ',') {
                ++p_;
                skipSpace();
                if (p_ < end_ && *p_ == ']')
                    fail(p_, "不允许尾随逗号");
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            fail(p_, "此处应为“,”或“]”");
        }
        --depth_;
        return JsonValue(std::move(out));
    }

    // Two passes: find the closing quote (stepping over escaped characters), then
    // decode, validate and convert to UTF-16 in one go. No escape or UTF-8
    // sequence grows in UTF-16, so the result is sized once.
    QString parseString(bool isKey)
    {
        // Kept for the error of an unclosed string, which points at its opening quote rather than
        // at the end of the text.
        const uchar8 *open = p_;
        const uchar8 *s = p_ + 1;
        const uchar8 *q = s;
        for (;;) {
            while (end_ - q >= 8 && !quoteOrBackslash8(q))
                q += 8;
            while (q < end_ && *q != '"' && *q != '\\')
                ++q;
            if (q >= end_)
                fail(open, "字符串未结束");
            if (*q == '"')
                break;
            if (end_ - q < 2)
                fail(open, "字符串未结束");
            q += 2; // the backslash and the character it escapes
        }
        p_ = q + 1;
        // Only names use the cache, looked up by their raw bytes: a name spelled with an escape is
        // cached apart from the same name spelled without one.
        if (isKey)
            return keys_.get(s, size_t(q - s), [&] { return decode(s, q); });
        return decode(s, q);
    }

    QString decode(const uchar8 *p, const uchar8 *e)
    {
        // An empty string needs no buffer and no charge; it becomes a null QString, which compares
        // equal to an empty one.
        if (p == e)
            return QString();
        charge(p, size_t(e - p) * sizeof(char16_t) + kBlockCost);
        QString out(qsizetype(e - p), Qt::Uninitialized);
        char16_t *const start = reinterpret_cast<char16_t *>(out.data());
        char16_t *o = start;
        while (p < e) {
            if (e - p >= 8 && plainAscii8(p)) {
                for (int i = 0; i < 8; ++i)
                    o[i] = p[i];
                p += 8;
                o += 8;
                continue;
            }
            const uchar8 c = *p;
            if (c < 0x80) {
                if (c == '\\') {
                    p = escape(p, e, o);
                    continue;
                }
                if (c < 0x20)
                    fail(p, "字符串中不能有未转义的控制字符");
                *o++ = c;
                ++p;
                continue;
            }
            const int n = utf8Length(p, e);
            if (n == 2) {
                *o++ = char16_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
            } else if (n == 3) {
                *o++ = char16_t(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            } else if (n == 4) {
                // F0 9F 98 80 gives U+1F600; less 0x10000 that is 0xF600, whose upper and lower
                // ten bits make D83D and DE00.
                const char32_t cp =
                    (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
                *o++ = char16_t(0xD800 + ((cp - 0x10000) >> 10));
                *o++ = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                fail(p, "无效的 UTF-8 编码");
            }
            p += n;
        }
        out.truncate(o - start);
        return out;
    }

    // One escape at p (a backslash); returns the position after it.
    const uchar8 *escape(const uchar8 *p, const uchar8 *e, char16_t *&o)
    {
        // p[1] exists: parseString stepped over the backslash together with the next byte before
        // it met the closing quote at e.
        switch (p[1]) {
        case '"': *o++ = '"'; return p + 2;
        case '\\': *o++ = '\\'; return p + 2;
        case '/': *o++ = '/'; return p + 2;
        case 'b': *o++ = '\b'; return p + 2;
        case 'f': *o++ = '\f'; return p + 2;
        case 'n': *o++ = '\n'; return p + 2;
        case 'r': *o++ = '\r'; return p + 2;
        case 't': *o++ = '\t'; return p + 2;
        case 'u': break;
        default: fail(p, "无效的转义序列");
        }
        const char16_t hi = hex4(p, e);
        if (hi >= 0xDC00 && hi <= 0xDFFF)
            fail(p, "不成对的 UTF-16 代理项");
        if (hi < 0xD800 || hi > 0xDBFF) {
            *o++ = hi;
            return p + 6;
        }
        const uchar8 *second = p + 6;
        if (e - second < 2 || second[0] != '\\' || second[1] != 'u')
            fail(p, "不成对的 UTF-16 代理项");
        const char16_t lo = hex4(second, e);
        if (lo < 0xDC00 || lo > 0xDFFF)
            fail(p, "不成对的 UTF-16 代理项");
        *o++ = hi;
        *o++ = lo;
        return second + 6;
    }

    // The four hex digits of the "\u" escape at p.
    char16_t hex4(const uchar8 *p, const uchar8 *e)
    {
        // Six bytes are the backslash, the u and four digits. The bound is the end of the string,
        // so digits are not taken from behind the quote.
        if (e - p < 6)
            fail(p, "无效的 \\u 转义");
        char16_t v = 0;
        for (int i = 2; i < 6; ++i) {
            const int d = hexDigit(p[i]);
            if (d < 0)
                fail(p, "无效的 \\u 转义");
            v = char16_t(v * 16 + d);
        }
        return v;
    }

    JsonValue parseNumber()
    {
        // The grammar is checked by hand first, because from_chars takes forms that JSON does not
        // have, such as 01 or a point with no digit after it.
        const uchar8 *s = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_ || !isDigit(*p_)) {
            if (p_ < end_ && *p_ == 'I')
                fail(s, "不允许 NaN 或 Infinity");
            fail(s, "数字格式错误");
        }
        const uchar8 *intBegin = p_;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && isDigit(*p_))
                fail(s, "数字不能有前导零");
        } else {
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        const uchar8 *intEnd = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !isDigit(*p_))
                fail(s, "数字格式错误");
            while (p_ < end_ && isDigit(*p_))
                ++p_;
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !isDigit(*p_))
                fail(s, "数字格式错误");
            while (p_ < end_ && isDigit(*p_))
                ++p_;
            integral = false;
        }
        // "-0" stays a double so that its sign survives.
        if (integral && !(negative && intEnd - intBegin == 1 && *intBegin == '0')) {
            const size_t digits = size_t(intEnd - intBegin);
            // Eighteen digits reach at most 999999999999999999, below the int64_t limit of about
            // 9.22e18, so neither the sum nor its negation can overflow. Longer ones go through
            // from_chars, which checks the range and reads the sign itself, so
            // -9223372036854775808 still fits.
            if (digits <= 18) {
                int64_t v = 0;
                for (const uchar8 *q = intBegin; q < intEnd; ++q)
                    v = v * 10 + (*q - '0');
                return JsonValue(negative ? -v : v);
            }
            int64_t v = 0;
            if (std::from_chars(reinterpret_cast<const char *>(s), reinterpret_cast<const char *>(intEnd), v).ec
                == std::errc())
                return JsonValue(v);
            // Too large for 64 bits: read as a double below.
        }
        double d = 0;
        const auto r = std::from_chars(reinterpret_cast<const char *>(s), reinterpret_cast<const char *>(p_), d);
        // Out of range may mean too large or too small, and from_chars leaves d unset in both
        // cases. 1e400 is refused, while 1e-400 becomes 0, with the sign kept for -1e-400.
        if (r.ec == std::errc::result_out_of_range) {
            if (!underflows(intBegin, p_))
                fail(s, "数值超出范围");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char *>(p_)) {
            fail(s, "数字格式错误");
        }
        return JsonValue(d);
    }

    // For a number that does not fit a double: true when it is too small (rounds to
    // zero) rather than too large. [digits, end) is the number without its sign.
    static bool underflows(const uchar8 *digits, const uchar8 *end)
    {
        // Decimal exponent of the first non-zero digit, from the digits...
        int64_t magnitude = 0;
        // Traced on 0.00012e-400: the integer part is a lone zero and three zeros follow the
        // point, so magnitude is -4, and -4 - 400 is below 0. For 123.4e400 the three integer
        // digits give 2, and 402 means too large. parseNumber has already checked the form, so a
        // digit follows the exponent mark or its sign.
        const uchar8 *q = digits;
        int64_t intDigits = 0;
        while (q < end && isDigit(*q)) {
            ++intDigits;
            ++q;
        }
        bool leadingZero = intDigits == 1 && *digits == '0';
        if (!leadingZero) {
            magnitude = intDigits - 1;
        } else {
            magnitude = 0;
            if (q < end && *q == '.') {
                ++q;
                int64_t zeros = 0;
                while (q < end && *q == '0') {
                    ++zeros;
                    ++q;
                }
                magnitude = -zeros - 1;
            }
        }
        while (q < end && *q != 'e' && *q != 'E')
            ++q;
        // ... plus the written exponent (saturated: only its sign matters far out).
        int64_t exponent = 0;
        if (q < end) {
            ++q;
            bool neg = false;
            if (*q == '+' || *q == '-')
                neg = *q++ == '-';
            while (q < end && isDigit(*q)) {
                if (exponent < 1000000000)
                    exponent = exponent * 10 + (*q - '0');
                ++q;
            }
            if (neg)
                exponent = -exponent;
        }
        return magnitude + exponent < 0;
    }

    const uchar8 *begin_;
    const uchar8 *p_;
    const uchar8 *end_;
    int depth_ = 0;
    // Every allocation of the tree is charged here first, so a text whose tree
    // would outgrow the budget is refused before the memory is taken.
    void charge(const uchar8 *at, size_t bytes)
    {
        spent_ += bytes;
        if (spent_ > budget_)
            fail(at, "内容展开后过大，超出读取的内存上限");
    }

    // What a heap block costs beyond its payload (header and rounding).
    static constexpr size_t kBlockCost = 32;

    // One count per container, in the order the containers open; next_ is the index that the next
    // container takes.
    std::vector<uint32_t> counts_;
    size_t next_ = 0;
    size_t spent_ = 0;
    size_t budget_ = 0;
    KeyCache keys_;
};

} // namespace

std::optional<JsonValue::Type> jsonRootType(QByteArrayView text)
{
    // Looks at the first token only and builds nothing, so the answer does not say whether the
    // rest is valid. A number at the root gives nullopt, the same as empty text, although
    // parseJson() accepts it.
    const auto *p = reinterpret_cast<const uchar8 *>(text.data());
    const auto *end = p + text.size();
    if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        p += 3;
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    if (p == end)
        return std::nullopt;
    auto word = [&](const char *w) {
        const size_t n = std::strlen(w);
        return size_t(end - p) >= n && std::memcmp(p, w, n) == 0;
    };
    switch (*p) {
    case '{': return JsonValue::Type::Object;
    case '[': return JsonValue::Type::Array;
    case '"': return JsonValue::Type::String;
    case 't': return word("true") ? std::optional(JsonValue::Type::Bool) : std::nullopt;
    case 'f': return word("false") ? std::optional(JsonValue::Type::Bool) : std::nullopt;
    case 'n': return word("null") ? std::optional(JsonValue::Type::Null) : std::nullopt;
    default: return std::nullopt;
    }
}

JsonValue parseJson(QByteArrayView text)
{
    const auto *b = reinterpret_cast<const uchar8 *>(text.data());
    Parser parser(b, b + text.size());
    return parser.parseDocument();
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// What each ASCII character becomes inside a string: 0 as it is, 'u' as
// \u00XX, any other letter as that short escape.
struct EscapeTable {
    char code[128];
    constexpr EscapeTable() : code()
    {
        // Control characters all start as 'u' and five of them get their short form right after,
        // so the order matters. 0x7F stays 0 and is written as it is.
        for (int c = 0; c < 0x20; ++c)
            code[c] = 'u';
        code['\b'] = 'b';
        code['\f'] = 'f';
        code['\n'] = 'n';
        code['\r'] = 'r';
        code['\t'] = 't';
        code['"'] = '"';
        code['\\'] = '\\';
        code['/'] = '/';
    }
};
constexpr EscapeTable kEscape;

// Four UTF-16 units at once: true when all of them are ASCII that is written as
// it is (no control character, quote, backslash or slash).
inline bool plainAscii4(const char16_t *u)
{
    constexpr uint64_t ones = 0x0001000100010001ull;
    constexpr uint64_t highs = 0x8000800080008000ull;
    uint64_t v;
    std::memcpy(&v, u, 8);
    // Refuses units of 0x80 or more first; the lane tests below then look for the quote,
    // backslash, slash and control characters. These have to match the characters with a code in
    // kEscape, as string() copies four such units without looking at the table.
    if (v & 0xFF80FF80FF80FF80ull)
        return false;
    auto zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    const uint64_t special = zero(v ^ (ones * '"')) | zero(v ^ (ones * '\\')) | zero(v ^ (ones * '/'))
        | ((v - ones * 0x20) & ~v & highs);
    return special == 0;
}

bool isAsciiOnly(const char *s)
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80)
            return false;
    return true;
}

// Walks the whole tree before value(const JsonValue &) writes any of it, so a NaN deep inside
// throws while the buffer is still unchanged.
bool allFinite(const JsonValue &v)
{
    switch (v.type()) {
    case JsonValue::Type::Double: return std::isfinite(v.toDouble());
    case JsonValue::Type::Array:
        for (const auto &item : v.items())
            if (!allFinite(item))
                return false;
        return true;
    case JsonValue::Type::Object:
        for (const auto &m : v.members())
            if (!allFinite(m.value))
                return false;
        return true;
    default: return true;
    }
}

} // namespace

JsonWriter::JsonWriter() = default;

JsonWriter::JsonWriter(qsizetype reserve) { buf_.resize(reserve); }

// Makes space for n bytes behind the text and returns where they go; the caller writes them and
// adds to len_ itself. The next call may move the buffer, so the pointer is good only until then.
// buf_.size() is the space available, len_ the length of the text.
char *JsonWriter::room(qsizetype n)
{
    if (len_ + n > buf_.size()) {
        qsizetype grown = std::max<qsizetype>(buf_.size() * 2, 256);
        if (grown < len_ + n)
            grown = len_ + n;
        buf_.resize(grown);
    }
    return buf_.data() + len_;
}

// Runs before each key and value. After a key it only clears the flag, since the comma came before
// the key. In {"a":1,"b":2} the key a clears the mark in first_, 1 finds afterKey_ set, and b
// finds the mark cleared and writes the comma. With no container open it writes nothing.
void JsonWriter::separate()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (first_.back()) {
            first_.back() = false;
        } else {
            *room(1) = ',';
            ++len_;
        }
    }
}

void JsonWriter::beginObject()
{
    // A comma belongs to the container around this one, so separate() runs before the new mark is
    // pushed.
    separate();
    *room(1) = '{';
    ++len_;
    first_.push_back(true);
}

void JsonWriter::endObject()
{
    // The caller has to pair the calls: an end without a begin, or right after a key, is tested
    // only in builds with Q_ASSERT on.
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    *room(1) = '}';
    ++len_;
}

void JsonWriter::beginArray()
{
    separate();
    *room(1) = '[';
    ++len_;
    first_.push_back(true);
}

void JsonWriter::endArray()
{
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    *room(1) = ']';
    ++len_;
}

void JsonWriter::key(QLatin1StringView name)
{
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(name.data()[i]);
        // One character that needs escaping or is not ASCII hands the whole name to the
        // QStringView overload. This happens before separate(), which that overload calls itself;
        // otherwise a comma could be written twice.
        if (c >= 0x80 || kEscape.code[c] != 0) {
            const QString wide = name.toString();
            key(QStringView(wide));
            return;
        }
    }
    separate();
    char *o = room(n + 3);
    *o++ = '"';
    std::memcpy(o, name.data(), size_t(n));
    o += n;
    *o++ = '"';
    *o++ = ':';
    len_ += n + 3;
    afterKey_ = true;
}

void JsonWriter::key(const char *name)
{
    // A QLatin1StringView reads each byte as one character, so UTF-8 text beyond ASCII has to be
    // decoded instead.
    if (isAsciiOnly(name)) {
        key(QLatin1StringView(name));
    } else {
        const QString wide = QString::fromUtf8(name);
        key(QStringView(wide));
    }
}

// Without this overload a string literal would go to value(bool), since a pointer converts to bool
// ahead of a conversion to a class.
void JsonWriter::value(const char *utf8)
{
    const QString wide = QString::fromUtf8(utf8);
    value(QStringView(wide));
}

void JsonWriter::key(QStringView name)
{
    separate();
    string(name);
    *room(1) = ':';
    ++len_;
    afterKey_ = true;
}

void JsonWriter::null()
{
    separate();
    std::memcpy(room(4), "null", 4);
    len_ += 4;
}

void JsonWriter::value(bool b)
{
    separate();
    if (b) {
        std::memcpy(room(4), "true", 4);
        len_ += 4;
    } else {
        std::memcpy(room(5), "false", 5);
        len_ += 5;
    }
}

void JsonWriter::value(int64_t i)
{
    separate();
    // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run
    // out of room.
    char *o = room(24);
    const auto r = std::to_chars(o, o + 24, i);
    len_ += r.ptr - o;
}

void JsonWriter::value(double d)
{
    // JSON has no text for these values. The test comes before separate(), so a throw leaves the
    // writer unchanged.
    if (!std::isfinite(d))
        throw JsonError(QStringLiteral("无法写入非有限数值（NaN 或无穷大）"));
    separate();
    char *o = room(32);
    // Whole numbers of ordinary size (dates, durations) as plain integers, as
    // people expect to read them ("725000000", not "7.25e+08"); they read back as
    // the same double. Everything else in the shortest text that reads back as
    // exactly this double. -0 keeps its sign.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
        const auto r = std::to_chars(o, o + 32, static_cast<int64_t>(d));
        len_ += r.ptr - o;
        return;
    }
    const auto r = std::to_chars(o, o + 32, d);
    len_ += r.ptr - o;
}

void JsonWriter::value(QStringView s)
{
    separate();
    string(s);
}

void JsonWriter::value(QLatin1StringView s)
{
    separate();
    string(QString(s));
}

void JsonWriter::value(const JsonValue &v)
{
    if (!allFinite(v))
        throw JsonError(QStringLiteral("无法写入非有限数值（NaN 或无穷大）"));
    switch (v.type()) {
    case JsonValue::Type::Null: null(); break;
    case JsonValue::Type::Bool: value(v.toBool()); break;
    case JsonValue::Type::Integer: value(v.toInteger()); break;
    case JsonValue::Type::Double: value(v.toDouble()); break;
    case JsonValue::Type::String: value(v.toString()); break;
    case JsonValue::Type::Array:
        beginArray();
        for (const auto &item : v.items())
            value(item);
        endArray();
        break;
    case JsonValue::Type::Object:
        beginObject();
        // Members come out in stored order, duplicates included, so the last one still wins when
        // the text is read again.
        for (const auto &m : v.members()) {
            key(m.key);
            value(m.value);
        }
        endObject();
        break;
    }
}

void JsonWriter::string(QStringView s)
{
    static const char hex[] = "0123456789abcdef";
    // One room() call covers the whole string, so `o` stays good through the loop. Ten units
    // reserve 62 bytes, but only the bytes really written are added to len_ at the end.
    const qsizetype n = s.size();
    // Worst case per UTF-16 unit: six bytes (\u00XX); a surrogate pair makes four.
    char *o = room(6 * n + 2);
    char *const start = o;
    *o++ = '"';
    const char16_t *u = s.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        if (n - i >= 4 && plainAscii4(u + i)) {
            o[0] = char(u[i]);
            o[1] = char(u[i + 1]);
            o[2] = char(u[i + 2]);
            o[3] = char(u[i + 3]);
            o += 4;
            i += 3;
            continue;
        }
        const char16_t c = u[i];
        if (c < 0x80) {
            const char code = kEscape.code[c];
            if (code == 0) {
                *o++ = char(c);
            } else if (code == 'u') {
                *o++ = '\\';
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 15];
            } else {
                *o++ = '\\';
                *o++ = code;
            }
        } else if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            char32_t cp = 0xFFFD; // an unpaired surrogate has no UTF-8 form
            // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and ++i steps over
            // the second half. Half a pair alone leaves U+FFFD, written as EF BF BD.
            if (c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(u[i + 1]) - 0xDC00);
                ++i;
            }
            if (cp >= 0x10000) {
                *o++ = char(0xF0 | (cp >> 18));
                *o++ = char(0x80 | ((cp >> 12) & 0x3F));
                *o++ = char(0x80 | ((cp >> 6) & 0x3F));
                *o++ = char(0x80 | (cp & 0x3F));
            } else {
                *o++ = char(0xE0 | (cp >> 12));
                *o++ = char(0x80 | ((cp >> 6) & 0x3F));
                *o++ = char(0x80 | (cp & 0x3F));
            }
        } else {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        }
    }
    *o++ = '"';
    len_ += o - start;
}

QByteArray JsonWriter::take()
{
    // Cuts off the unused space, hands the bytes over and returns the writer to an empty state,
    // ready for another text. Nothing here tests that the containers were closed, so call it after
    // the last end.
    buf_.truncate(len_);
    QByteArray out = std::move(buf_);
    buf_ = QByteArray();
    len_ = 0;
    first_.clear();
    afterKey_ = false;
    return out;
}
