#pragma once
// One audio, video or subtitle track of the playing file, as the player lists it.
// A plain record with no code of its own, so the subtitle centre can read it
// without linking the player.
#include <QString>
#include <cstdint>

struct Track {
    int64_t id = 0;   // libmpv's id within its type (the value of "aid", "vid" or "sid")
    QString type;     // "audio", "video" or "sub"
    QString title;    // display text
    QString language; // the guessed code ("zh-Hans", "zh-Hant", "zh", "en") or libmpv's own
    QString path;     // external file, empty for a track inside the film file

    Track() = default;
    Track(int64_t id, QString type, QString title, QString language, QString path)
        : id(id), type(std::move(type)), title(std::move(title)), language(std::move(language)),
          path(std::move(path))
    {
    }

    // Lists key tracks by id: two tracks are the same item when their ids are equal.
    // operator== compares every field.
    bool sameItem(const Track &other) const { return id == other.id; }
    friend bool operator==(const Track &, const Track &) = default;
};
