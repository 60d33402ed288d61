#pragma once
// The picture of a film: the catalog's cached images, the user's cover, the
// poster beside the video, or a frame taken from the video once and cached.
// Reads files only (downloads happen before), and slowly: it runs on artQueue,
// never on the main thread.
#include "library/Catalog.h"
#include "library/Services.h"

#include <QByteArrayView>
#include <QImage>
#include <QString>
#include <QThreadPool>
#include <optional>

// The artwork queue: at most two operations at a time, below the interface's
// priority, started in the order they were added. Made once, on first use.
QThreadPool &artQueue();

// The image to show for `film`, or a null image. `listing` is the catalog entry
// whose images may be used (none when unmatched or online artwork is off for it);
// `wide` asks for a landscape picture. Call it on artQueue only: it may decode a
// video. Never throws; a missing or undecodable file is skipped.
QImage artwork(const Film &film, const std::optional<Listing> &listing, bool wide, const FrameSources &frames);

// A picture file decoded by its content, whatever its name says: JPEG, PNG, WebP
// (Qt's readers) or HEIC (libheif). Null when it is none of them, does not decode
// or is unreasonably large.
QImage loadPicture(const QString &path);
QImage loadPicture(const QByteArray &path); // the file system's bytes (Url::rawPath)
QImage decodePicture(QByteArrayView bytes);

// An ISO base-media file whose "ftyp" box names an HEVC-coded HEIF brand (as its
// major brand or among its compatible brands).
bool isHeic(QByteArrayView bytes);
// Qt 6.4 in Debian reads no HEIF: libheif decodes the primary image, with its
// rotation and mirroring applied as a viewer shows it. Null when it does not
// decode or is unreasonably large.
QImage decodeHeic(QByteArrayView bytes);

// The largest size an extracted frame is kept at, either side.
inline constexpr int frameLimit = 640;
