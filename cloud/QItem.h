#pragma once
// One entry of a drive folder listing, as the drive's API returns it: a file or a
// folder of the user's own drive or of a share.
#include <QString>
#include <QVector>

#include <cstdint>
#include <optional>

class JsonValue;
class JsonWriter;

struct QItem {
    QString fid;
    QString file_name;
    int64_t size = 0;
    bool dir = false;
    std::optional<QString> share_fid_token;

    // The longest name a drive gives an entry, in characters; a listing leaves
    // out an entry with a longer one.
    static constexpr qsizetype nameLimit = 1024;

    const QString &id() const { return fid; }
    // More than nameLimit characters (code points) in file_name.
    bool nameTooLong() const;
    // A file of more than 0 bytes whose extension (lower case) is a video format
    // other than "m3u8": playlists are never offered as cloud videos.
    bool video() const;
    // The size in decimal multiples ("1.5 GB").
    QString readableSize() const;

    // Requires "fid", "file_name" (strings), "size" (integer), "dir" (Boolean);
    // "share_fid_token" may be missing or null. Other keys are ignored. Throws
    // JsonError naming what is wrong.
    static QItem fromJson(const JsonValue &value);
    // A JSON array of entries; one entry that does not decode fails them all.
    static QVector<QItem> listFromJson(const JsonValue &value);
    void write(JsonWriter &out) const;

    friend bool operator==(const QItem &, const QItem &) = default;
};
