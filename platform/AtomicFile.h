#pragma once
#include <QByteArrayView>
#include <QString>

// Replaces the file at `path` with `data` so that a reader or a crash sees either
// the old file or the whole new one: a temporary file in the same folder, fsync
// of the file, rename over the target, fsync of the folder. On failure the old
// file is untouched, the temporary file is removed, and `error` (when given)
// receives a message for the user.
bool writeAtomically(const QString &path, QByteArrayView data, QString *error = nullptr);
