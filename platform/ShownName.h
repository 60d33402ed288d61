#pragma once
// File names as a person reads them. Linux names are bytes, and old shares and
// discs written on Chinese Windows hold them in GBK; a URL keeps those bytes
// (see Url::fromRawPath) and its decoded names show them as U+FFFD. These are
// for showing only: identities, keys and paths come from Url's own decoding.
#include "platform/Url.h"

#include <QByteArrayView>
#include <QString>

// The bytes as UTF-8 when they are valid UTF-8; else as GB18030 (of which GBK is
// a part) when they decode as it without an error; else as UTF-8 with U+FFFD for
// the bad bytes, as Url::path() decodes them.
QString shownName(QByteArrayView bytes);

// Url::lastPathComponent() and Url::baseName() with the name's bytes through
// shownName().
QString shownLastPathComponent(const Url &url);
QString shownBaseName(const Url &url);
