#pragma once
// A URL kept as its exact absolute string. A film's identity is that string, so
// nothing here normalises it, and no identity ever goes through QUrl (QUrl
// rejects the 64-character hosts of the cloud stream URLs).
#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QString>
#include <functional>
#include <optional>

class Url {
public:
    Url() = default;

    // A string that is a syntactically valid URL (or relative reference), else none.
    // Valid: not empty, only printable ASCII without space and "\"<>\\^`{|}", every
    // "%" followed by two hex digits, and a scheme (when present) of RFC 3986 form.
    static std::optional<Url> parse(const QString &text);

    // A percent-encoded "file://" URL of an absolute path. Folders end in "/".
    static Url fromPath(const QString &path, bool directory = false);
    // The same from the path's bytes as the file system holds them. A byte that is
    // not part of valid UTF-8 is percent-encoded as itself ("bad\xff" -> "bad%FF"),
    // so the URL names that file; for a valid UTF-8 path the result is exactly
    // fromPath's.
    static Url fromRawPath(QByteArrayView path, bool directory = false);

    const QString &string() const { return text_; }
    bool isEmpty() const { return text_.isEmpty(); }

    QString scheme() const;     // lower-cased scheme, empty for a relative reference
    bool isFile() const { return scheme() == QLatin1String("file"); }
    QString host() const;       // as written (still percent-encoded), empty when none
    QString encodedPath() const; // path part as written
    QString path() const;       // percent-decoded path ("/a/b c.mkv"); bytes that are not UTF-8 become U+FFFD
    QByteArray rawPath() const; // percent-decoded path as bytes: what to hand the file system
    bool hasDirectoryPath() const; // path ends with "/"

    QString lastPathComponent() const; // decoded, of the path without a trailing "/"
    QString pathExtension() const;     // after the last "." of the last component; "" when none
    QString baseName() const;          // last component without its extension

    // The folder that holds this item, ending in "/" ("file:///a/b.mkv" -> "file:///a/").
    Url deletingLastPathComponent() const;
    // This folder with a component appended (percent-encoded), a folder when `directory`.
    Url appending(const QString &component, bool directory = false) const;
    // The same with a component given as the file system's bytes (see fromRawPath).
    Url appendingRaw(QByteArrayView component, bool directory = false) const;
    // Same folder, same base name, another extension.
    Url replacingPathExtension(const QString &extension) const;

    friend bool operator==(const Url &a, const Url &b) { return a.text_ == b.text_; }
    friend bool operator!=(const Url &a, const Url &b) { return a.text_ != b.text_; }
    friend bool operator<(const Url &a, const Url &b) { return a.text_ < b.text_; }

private:
    explicit Url(QString text) : text_(std::move(text)) {}
    // [begin, end) of the path inside text_
    void pathRange(int &begin, int &end) const;
    QString text_;
};

inline size_t qHash(const Url &u, size_t seed = 0) { return qHash(u.string(), seed); }

template <> struct std::hash<Url> {
    size_t operator()(const Url &u) const noexcept { return qHash(u.string()); }
};

// Percent-encoding of a path as file URLs carry it (unreserved, sub-delims, ":@/" kept).
QString percentEncodePath(const QString &path);
QString percentEncodePathBytes(QByteArrayView bytes);
QByteArray percentDecodeBytes(const QString &encoded);
QString percentDecode(const QString &encoded);
