#pragma once
// The cloud side of a film: which drive file it is and where its download lives,
// and the progress snapshot of a download job. QMedia is stored inside
// Library.json (the film's "cloud" object), so its JSON form is a file format.
#include "platform/Url.h"

#include <QString>
#include <cstdint>
#include <optional>

class JsonValue;
class JsonWriter;

struct QMedia {
    QString fid;
    int64_t size = 0;
    QString name;
    std::optional<QString> share;
    QString parent;
    std::optional<QString> show;
    std::optional<int64_t> number;

    // appData/Quark/<key(fid|size)>/<file name>. Never "video.part"/"video.map"
    // (the piece cache's own files), never empty, ".", ".." or over 240 bytes.
    Url file() const;
    // No share code, and the file at file() has exactly `size` bytes.
    bool complete() const;
    // The 1-3 digit number the drive file's name starts with ("03 name.mkv" -> 3).
    std::optional<int64_t> leadingNumber() const;

    friend bool operator==(const QMedia &, const QMedia &) = default;

    // Throws JsonError on a missing required key or a value of the wrong type.
    static QMedia fromJson(const JsonValue &value, const QString &where);
    void write(JsonWriter &out) const;
};

size_t qHash(const QMedia &m, size_t seed = 0);

struct QProgress {
    int64_t bytes = 0;
    int64_t total = 0;
    int workers = 0;
    double speed = 0;
    std::optional<QString> issue;
    bool paused = false;
    std::optional<QString> activity;

    bool complete() const { return bytes == total && !issue; }
    double fraction() const;
    QString label() const;

    friend bool operator==(const QProgress &, const QProgress &) = default;
};
