#pragma once
// Where the library meets the player: the real player factory (Playback), the
// output device reader (libpulse), the frame extractors of the artwork pipeline
// (a libmpv still at 2 s, then tarv_thumbnail) and the online catalog client
// (Online). The program and the
// end-to-end tests use it; the library itself never links the player.
#include "library/Services.h"

#include <QByteArray>
#include <QImage>
#include <QString>

// `services` with every player-side member that is still empty filled with the
// real one, and the test video beside the program (resources/Sync.mp4) when it
// exists.
LibraryServices withPlayer(LibraryServices services);

// The frame 2 s into the local video at `path` (the file system's bytes, see
// Url::rawPath; rotation applied), taken with a private libmpv core; null when
// there is none within about 8 s. Blocks: never call it on the main thread.
QImage stillFrame(const QByteArray &path);
