#pragma once
// What the thumbnail and the still-frame extractor share: handing libmpv a local
// file and waiting for its first picture.
#include <mpv/client.h>

#include <string>

// A path as libmpv must get it: a relative one gets "./", so it is never read as a
// URL or as one of libmpv's special names ("-" is standard input).
std::string localSource(const std::string &path);

// Loads `source` into the initialised, paused core `mpv` and waits, at most about
// 8 s (firstPictureWaitUs), until its first picture is up. False when the file
// ended first, the core shut down or no picture came in time.
bool awaitFirstPicture(mpv_handle *mpv, const std::string &source);

// How long awaitFirstPicture waits, for the whole process. Tests under the
// sanitizers on a busy machine decode far slower than a user's machine does.
void setFirstPictureWaitUs(int64_t us);
