#pragma once
// The content of the fake drive files: each byte a pure function of its offset,
// so servers and tests agree on any range of a file of any size without storing
// it. Neighbouring pieces differ, so a piece written at the wrong offset shows.
#include <QByteArray>

#include <cstdint>

inline char patternByte(int64_t o)
{
    const uint64_t u = uint64_t(o);
    return char((u * 131u + (u >> 11) * 7u + (u >> 21) * 13u) & 0xffu);
}

inline void fillPattern(char *out, int64_t offset, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = patternByte(offset + i);
}

inline QByteArray pattern(int64_t offset, int64_t n)
{
    QByteArray b(qsizetype(n), Qt::Uninitialized);
    fillPattern(b.data(), offset, n);
    return b;
}
