#pragma once
// The order a file manager shows names in: case-insensitive, runs of digits
// compared by their value ("Episode 2" before "Episode 10"), letters by the
// collation of the Chinese (China) locale. The locale is fixed, never the
// process's own: under C or POSIX, QCollator quietly ignores numeric mode.
#include <QCollatorSortKey>
#include <QString>

// < 0, 0 or > 0 as a sorts before, with or after b. Names that differ only in
// letter case compare equal. Safe to call from any thread.
int naturalCompare(const QString &a, const QString &b);

// A key whose compare() orders as naturalCompare does (a byte comparison): for
// sorting many names, one key each instead of n log n collations.
QCollatorSortKey naturalSortKey(const QString &text);
