/*
 * Works on one stored string that no method changes: the queries find a slice of it and decode
 * that, and the builders return a new Url with encoded text joined on. The path methods rest on
 * pathRange(), which in turn rests on schemeLength(). Escapes stand for bytes, not characters, so
 * names that are not valid UTF-8 survive through the raw variants. Only parse() checks its input;
 * the other builders join text that is already encoded.
 */
#include "platform/Url.h"

namespace {

bool isHex(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

int hexValue(char16_t u)
{
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return u - 'A' + 10;
}

bool isAlpha(char16_t u) { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'); }
bool isDigit(char16_t u) { return u >= '0' && u <= '9'; }

// Length of "scheme:" at the start, 0 when the text has no scheme.
int schemeLength(const QString &t)
{
    // The first character must be a letter, so "3d:x" has no scheme. The returned length counts
    // the colon: "file:" gives 5.
    if (t.isEmpty() || !isAlpha(t.at(0).unicode()))
        return 0;
    for (int i = 1; i < t.size(); ++i) {
        const char16_t u = t.at(i).unicode();
        if (u == ':')
            return i + 1;
        if (!(isAlpha(u) || isDigit(u) || u == '+' || u == '-' || u == '.'))
            return 0;
    }
    return 0;
}

// Characters a file URL's path keeps as they are.
bool pathAllowed(unsigned char c)
{
    if (isAlpha(c) || isDigit(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

} // namespace

QString percentEncodePath(const QString &path)
{
    // Most names are plain ASCII that needs no escape: hand those back as they are.
    bool plain = true;
    // A "%" in a name is not an allowed character, so it is escaped too: the file "100%" becomes
    // "100%25" and decodes back to itself.
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || !pathAllowed(static_cast<unsigned char>(u))) {
            plain = false;
            break;
        }
    }
    if (plain)
        return path;

    return percentEncodePathBytes(path.toUtf8());
}

QString percentEncodePathBytes(QByteArrayView bytes)
{
    bool plain = true;
    for (const char ch : bytes)
        if (!pathAllowed(static_cast<unsigned char>(ch))) {
            plain = false;
            break;
        }
    if (plain)
        return QString::fromLatin1(bytes);

    static const char hex[] = "0123456789ABCDEF";
    // Three characters per byte is the worst case, so the raw pointer cannot run past the end;
    // truncate() then cuts the unused tail. The two bytes C3 A9 fill all six places as "%C3%A9".
    QString out(bytes.size() * 3, Qt::Uninitialized);
    QChar *w = out.data();
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (pathAllowed(c)) {
            *w++ = QLatin1Char(static_cast<char>(c));
        } else {
            *w++ = QLatin1Char('%');
            *w++ = QLatin1Char(hex[c >> 4]);
            *w++ = QLatin1Char(hex[c & 15]);
        }
    }
    out.truncate(w - out.data());
    return out;
}

QString percentDecode(const QString &encoded)
{
    if (!encoded.contains(QLatin1Char('%')))
        return encoded;
    return QString::fromUtf8(percentDecodeBytes(encoded));
}

QByteArray percentDecodeBytes(const QString &encoded)
{
    QByteArray bytes;
    bytes.reserve(encoded.size());
    const QByteArray utf8 = encoded.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        // A "%" without two hex digits behind it is copied as it stands, so "50%" stays "50%". A
        // good escape gives one byte: "%4B" is 4 * 16 + 11 = 75, the letter K; i then skips the
        // two digits.
        if (c == '%' && i + 2 < utf8.size() && isHex(QLatin1Char(utf8.at(i + 1))) && isHex(QLatin1Char(utf8.at(i + 2)))) {
            bytes.append(static_cast<char>(hexValue(utf8.at(i + 1)) * 16 + hexValue(utf8.at(i + 2))));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    return bytes;
}

std::optional<Url> Url::parse(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (int i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u <= 0x20 || u >= 0x7f)
            return std::nullopt;
        switch (u) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return std::nullopt;
        case '%':
            if (i + 2 >= text.size() || !isHex(text.at(i + 1)) || !isHex(text.at(i + 2)))
                return std::nullopt;
            break;
        default:
            break;
        }
    }
    // A leading ":" or a scheme with a bad character is not a URL; a colon later in
    // a relative reference ("a/b:c") is fine.
    if (text.at(0) == QLatin1Char(':'))
        return std::nullopt;
    // A colon before the first slash claims to end a scheme, so schemeLength() must agree: "a_b:c"
    // is refused for its underscore.
    const int colon = text.indexOf(QLatin1Char(':'));
    const int slash = text.indexOf(QLatin1Char('/'));
    if (colon > 0 && (slash < 0 || colon < slash) && schemeLength(text) == 0)
        return std::nullopt;
    return Url(text);
}

Url Url::fromPath(const QString &path, bool directory)
{
    QString p = path;
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    if (directory && !p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    return Url(QStringLiteral("file://") + percentEncodePath(p));
}

Url Url::fromRawPath(QByteArrayView path, bool directory)
{
    QByteArray p = path.toByteArray();
    if (!p.startsWith('/'))
        p.prepend('/');
    if (directory && !p.endsWith('/'))
        p += '/';
    return Url(QStringLiteral("file://") + percentEncodePathBytes(p));
}

QString Url::scheme() const
{
    const int n = schemeLength(text_);
    return n ? text_.left(n - 1).toLower() : QString();
}

void Url::pathRange(int &begin, int &end) const
{
    int i = schemeLength(text_);
    if (text_.mid(i, 2) == QLatin1String("//")) {
        i += 2;
        while (i < text_.size()) {
            const QChar c = text_.at(i);
            if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#'))
                break;
            ++i;
        }
    }
    begin = i;
    end = i;
    while (end < text_.size() && text_.at(end) != QLatin1Char('?') && text_.at(end) != QLatin1Char('#'))
        ++end;
}

QString Url::host() const
{
    const int n = schemeLength(text_);
    if (text_.mid(n, 2) != QLatin1String("//"))
        return {};
    int b, e;
    pathRange(b, e);
    // n + 2 skips the scheme and the two slashes; b is where the path starts. User details go
    // first, up to the last "@", so a colon in them is not taken for the port's.
    QString authority = text_.mid(n + 2, b - n - 2);
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    if (!authority.startsWith(QLatin1Char('['))) {
        const int colon = authority.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0)
            authority.truncate(colon);
    }
    return authority;
}

QString Url::encodedPath() const
{
    int b, e;
    pathRange(b, e);
    return text_.mid(b, e - b);
}

QString Url::path() const { return percentDecode(encodedPath()); }

QByteArray Url::rawPath() const { return percentDecodeBytes(encodedPath()); }

bool Url::hasDirectoryPath() const { return encodedPath().endsWith(QLatin1Char('/')); }

QString Url::lastPathComponent() const
{
    QString p = encodedPath();
    // Keeps at least one character, so the root path "/" is returned as "/" and not as an empty
    // name.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return p;
    // The split happens on the encoded text, so an escaped slash (%2F) stays inside the name
    // instead of cutting it.
    return percentDecode(p.mid(p.lastIndexOf(QLatin1Char('/')) + 1));
}

QString Url::pathExtension() const
{
    const QString last = lastPathComponent();
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    // A dot in first place marks no extension (".hidden"), nor does one at the very end ("film.");
    // "a.tar.gz" gives "gz".
    if (dot <= 0 || dot == last.size() - 1)
        return {};
    return last.mid(dot + 1);
}

QString Url::baseName() const
{
    const QString last = lastPathComponent();
    const QString ext = pathExtension();
    return ext.isEmpty() ? last : last.left(last.size() - ext.size() - 1);
}

Url Url::deletingLastPathComponent() const
{
    int b, e;
    pathRange(b, e);
    int end = e;
    while (end > b + 1 && text_.at(end - 1) == QLatin1Char('/'))
        --end;
    const int slash = text_.lastIndexOf(QLatin1Char('/'), end - 1);
    if (slash < b) // no folder part left: keep what we have
        return *this;
    return Url(text_.left(slash + 1));
}

Url Url::appending(const QString &component, bool directory) const
{
    int b, e;
    pathRange(b, e);
    // Cutting at the path's end drops any query or fragment. A slash inside the component is not
    // escaped, so "a/b" adds two levels.
    QString head = text_.left(e);
    if (!head.endsWith(QLatin1Char('/')))
        head += QLatin1Char('/');
    QString piece = percentEncodePath(component);
    if (directory && !piece.endsWith(QLatin1Char('/')))
        piece += QLatin1Char('/');
    return Url(head + piece);
}

Url Url::appendingRaw(QByteArrayView component, bool directory) const
{
    int b, e;
    pathRange(b, e);
    QString head = text_.left(e);
    if (!head.endsWith(QLatin1Char('/')))
        head += QLatin1Char('/');
    QString piece = percentEncodePathBytes(component);
    if (directory && !piece.endsWith(QLatin1Char('/')))
        piece += QLatin1Char('/');
    return Url(head + piece);
}

Url Url::replacingPathExtension(const QString &extension) const
{
    const QString base = baseName();
    return deletingLastPathComponent().appending(extension.isEmpty() ? base : base + QLatin1Char('.') + extension);
}
