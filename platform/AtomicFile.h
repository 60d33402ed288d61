#pragma once
#include <QByteArrayView>
#include <QString>

// Replaces the file at `path` with `data` so that a reader or a crash sees either
// the old file or the whole new one: a temporary file in the same folder, fsync
// of the file, rename over the target, fsync of the folder. On failure the old
// file is untouched, the temporary file is removed, and `error` (when given)
// receives a message for the user.
bool writeAtomically(const QString &path, QByteArrayView data, QString *error = nullptr);

// True for the names writeAtomically gives its temporary files: "." + the
// target's name + ".tmp-" + six letters or digits.
bool isAtomicTemporaryName(QByteArrayView name);

// Removes from `folder` itself (not below it) the regular files with a temporary
// name of writeAtomically that belong to this user and were last changed before
// `before` (seconds since 1970): the leftovers of writers that were killed. A
// writer still at work cannot own such a file as long as `before` is no later
// than its start. Returns how many files were removed; a missing folder is 0.
int removeStaleTemporaries(const QString &folder, double before);

// When this process started, in seconds since 1970; 0 when it cannot be told
// (then removeStaleTemporaries with it removes nothing).
double processStartTime();
