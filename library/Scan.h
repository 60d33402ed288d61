#pragma once
// The folder scan: every video file under a media-source folder, as new films.
#include "library/Catalog.h"

#include <QString>

class QThreadPool;
#include <QVector>
#include <optional>

// The films under `root` (a file URL of a folder), sorted by base name in natural
// order; none when the walk could not be completed. All or nothing: a folder that
// cannot be opened or read, or an entry that vanishes during the walk, makes the
// whole result none, so a half-readable share is never taken for deleted films.
// Hidden entries (and everything below a hidden folder) are skipped; symbolic links
// to folders are not followed. A folder that can be listed but not searched
// holds entries that cannot be examined: the walk is not complete (unless it
// lists nothing but hidden entries). File names are
// kept as their bytes: a URL percent-encodes a byte that is not valid UTF-8 as
// itself; titles show such a name as GB18030 if it is, else with U+FFFD for
// those bytes (shownName). Reads the file system only; safe on any thread.
std::optional<QVector<Film>> scan(const Url &root);
// The same walk with folders listed in parallel: the calling thread works, and
// so do threads of `pool` that are free (none may be; the walk needs none). The
// result is exactly that of scan(root).
std::optional<QVector<Film>> scan(const Url &root, QThreadPool *pool);

// For tests: while set, opening the folder at this absolute path (no trailing "/")
// fails as if permission were denied. An empty path clears it.
void setScanFailureForTesting(const QString &folderPath);
