/*
 * Exercises a download cache that keeps a file as fixed-size pieces in a part file, with a map of
 * SHA-256 digests beside it, until the finished file takes its final name. The usual order is
 * prepare, then store for each piece, then finish. State passes between objects through the disk:
 * a second QPieces for the same media stands for a restart, and its prepare reports which pieces
 * still match their digests. Other tests damage, shorten or block those files in between.
 */
#include "cloud/QPieces.h"

#include "fakes/Pattern.h"
#include "library/Catalog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Piece i starts at i * MiB2; only the last piece may be shorter.
constexpr int64_t MiB2 = QPieces::chunk;

// The size goes into the fid, so media of different sizes get different fids although they share a
// file name.
QMedia media(int64_t size, const QString &name = QStringLiteral("电影.mkv"))
{
    return QMedia{QStringLiteral("fid-") + QString::number(size), size, name, std::nullopt,
                  QStringLiteral("root"), std::nullopt, std::nullopt};
}

// The expected bytes depend on the offset in the whole file, so a piece written to the wrong place
// does not go unnoticed and all pieces together equal pattern(0, size).
QByteArray piece(const QPieces &p, int64_t i) { return pattern(i * MiB2, p.pieceLength(i)); }

// Prepares and returns the verified pieces in the order they were reported.
std::vector<int64_t> prepare(QPieces &p, int64_t first = 0, std::function<int64_t()> wanted = {})
{
    std::vector<int64_t> seen;
    // The callback fills a local vector by reference, so it has to run before prepare returns. An
    // empty wanted function means that no reader is waiting.
    p.prepare(first, wanted, [&](int64_t i) { seen.push_back(i); });
    return seen;
}

QString prepareError(QPieces &p)
{
    try {
        prepare(p);
    } catch (const OnlineError &e) {
        return e.message();
    }
    // A marker that differs from the real messages, so that callers can compare strings for
    // success as well.
    return QStringLiteral("(no error)");
}

mode_t modeOf(const QString &path)
{
    struct stat st;
    // A missing file gives 0, which matches none of the expected modes.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

QByteArray readAt(const QPieces &p, int64_t at, int64_t n)
{
    QByteArray b(qsizetype(n), '\0');
    const int64_t r = p.read(b.data(), n, at);
    // A failed read (-1) becomes an empty array and a short read a shorter one, so comparing with
    // the expected bytes catches both.
    b.resize(qsizetype(std::max<int64_t>(r, 0)));
    return b;
}

} // namespace

TEST(QPieces, EdgeSizesDownloadAndFinishIntoTheFinalFile)
{
    struct Case {
        int64_t size, count, last;
    };
    // One byte, exactly one piece, and one byte more, which needs a second piece of length 1.
    for (const Case c : {Case{1, 1, 1}, Case{MiB2, 1, MiB2}, Case{MiB2 + 1, 2, 1}}) {
        SCOPED_TRACE(c.size);
        const QMedia m = media(c.size);
        QPieces p(m);
        ASSERT_EQ(p.count(), c.count);
        EXPECT_EQ(p.pieceLength(c.count - 1), c.last);
        EXPECT_TRUE(prepare(p).empty());
        // The part file has its full length right after prepare, before a piece is stored, so
        // pieces can be written at their final offsets.
        EXPECT_EQ(QFileInfo(p.partPath()).size(), c.size);
        EXPECT_EQ(modeOf(p.folder()), 0700u);
        EXPECT_EQ(modeOf(p.partPath()), 0600u);
        EXPECT_EQ(modeOf(p.mapPath()), 0600u);
        for (int64_t i = 0; i < c.count; ++i)
            ASSERT_TRUE(p.store(i, piece(p, i)));
        ASSERT_TRUE(p.finish());
        EXPECT_TRUE(p.finished());
        // Hidden files are listed as well, so a leftover part file or map would show up under
        // whatever name it has.
        EXPECT_EQ(QDir(p.folder()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("电影.mkv")});
        EXPECT_EQ(readFile(m.file().path()), pattern(0, c.size));
        EXPECT_TRUE(m.complete());
    }
}

TEST(QPieces, AlignedWholePiecesAndBufferedBytesReadBackAlike)
{
    // Aligned blocks bypass the page cache, the rest goes through it; a
    // reader of the same file must see each write at once, also where the
    // page cache held the range before, and a dirty leftover of an earlier
    // (cancelled) request must not come back over a later whole write.
    const QMedia m = media(3 * MiB2 - 100);
    QPieces p(m);
    prepare(p);
    // The 4096-byte alignment lets a whole piece qualify for the path around the page cache.
    // Memory from aligned_alloc must be released with free, hence the deleter.
    std::unique_ptr<char, void (*)(void *)> block(static_cast<char *>(std::aligned_alloc(4096, size_t(MiB2))), std::free);
    const QByteArray first = piece(p, 0);
    std::memcpy(block.get(), first.constData(), size_t(MiB2));
    EXPECT_EQ(readAt(p, 0, 4096), QByteArray(4096, '\0')); // now in the page cache
    ASSERT_TRUE(p.writeAt(0, block.get(), MiB2));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two whole pieces.
    EXPECT_TRUE(readAt(p, 0, MiB2) == first);

    ASSERT_TRUE(p.writeAt(MiB2 + 5, "stale", 5)); // an abandoned buffered write
    const QByteArray second = piece(p, 1);
    std::memcpy(block.get(), second.constData(), size_t(MiB2));
    ASSERT_TRUE(p.writeAt(MiB2, block.get(), MiB2));
    EXPECT_TRUE(readAt(p, MiB2, MiB2) == second);

    const QByteArray last = piece(p, 2); // short: never aligned
    ASSERT_TRUE(p.writeAt(2 * MiB2, last.constData(), last.size()));
    EXPECT_TRUE(readAt(p, 2 * MiB2, last.size()) == last);

    // writeAt alone does not mark a piece as present; its digest has to be recorded separately,
    // taken over the whole piece.
    for (int64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(p.storeDigest(i, QCryptographicHash::hash(piece(p, i), QCryptographicHash::Sha256)));
    QPieces again(m);
    EXPECT_EQ(prepare(again), (std::vector<int64_t>{0, 1, 2}));
    ASSERT_TRUE(again.finish());
    EXPECT_EQ(readFile(m.file().path()), pattern(0, m.size));
}

TEST(QPieces, AStoreOfTheWrongLengthIsRefused)
{
    QPieces p(media(MiB2 + 10));
    prepare(p);
    // Piece 1 is only 10 bytes long here, so a full-sized block is too long for it; the next line
    // is one byte over for piece 0.
    EXPECT_FALSE(p.store(1, pattern(MiB2, 9)));
    EXPECT_FALSE(p.store(0, pattern(0, MiB2 + 1)));
}

TEST(QPieces, AfterACrashOnlyTheCorruptedPieceIsMissing)
{
    const QMedia m = media(4 * MiB2 - 5);
    {
        QPieces p(m);
        prepare(p);
        for (int64_t i = 0; i < 4; ++i)
            ASSERT_TRUE(p.store(i, piece(p, i)));
        // No finish: the process "dies" here with every piece stored.
    }
    {
        // This QPieces is only asked for the path. The inner block closes the file, and so flushes
        // the changed byte, before the next prepare reads it.
        QFile part(QPieces(m).partPath());
        ASSERT_TRUE(part.open(QIODevice::ReadWrite));
        // Offset 2 * MiB2 + 12345 lies in piece 2, the one missing from the list below.
        part.seek(2 * MiB2 + 12345);
        part.write("X");
    }
    QPieces again(m);
    EXPECT_EQ(prepare(again), (std::vector<int64_t>{0, 1, 3}));
    // The bad piece is simply stored again over the old one.
    ASSERT_TRUE(again.store(2, piece(again, 2)));
    // Verifying from disk once more shows that the repair replaced both the bytes and the digest.
    QPieces third(m);
    EXPECT_EQ(prepare(third), (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(QPieces, APartFileOfAnotherLengthStartsOver)
{
    const QMedia m = media(3 * MiB2);
    QPieces first(m);
    prepare(first);
    for (int64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(first.store(i, piece(first, i)));
    // The part file left from a different size of the same file name's folder.
    ASSERT_EQ(::truncate(QFile::encodeName(first.partPath()).constData(), 3 * MiB2 + 7), 0);
    QPieces again(m);
    EXPECT_TRUE(prepare(again).empty());
    EXPECT_EQ(QFileInfo(again.partPath()).size(), 3 * MiB2);
    // The digests belong to the discarded contents, so the map is emptied along with the part
    // file.
    EXPECT_EQ(QFileInfo(again.mapPath()).size(), 0);
}

TEST(QPieces, AShortOrEmptyMapMarksTheMissingSlotsAbsent)
{
    const QMedia m = media(3 * MiB2);
    {
        QPieces p(m);
        prepare(p);
        for (int64_t i = 0; i < 3; ++i)
            ASSERT_TRUE(p.store(i, piece(p, i)));
    }
    const QString map = QPieces(m).mapPath();
    // Each slot holds a 32-byte digest. 74 bytes leave slots 0 and 1 whole and 10 bytes of slot 2,
    // which then counts as absent.
    ASSERT_EQ(::truncate(QFile::encodeName(map).constData(), 2 * 32 + 10), 0);
    QPieces p(m);
    EXPECT_EQ(prepare(p), (std::vector<int64_t>{0, 1}));
    // An empty map: nothing present, and the part file is kept at its length.
    ASSERT_EQ(::truncate(QFile::encodeName(map).constData(), 0), 0);
    QPieces q(m);
    EXPECT_TRUE(prepare(q).empty());
    // The bytes are still there although no piece is reported as verified.
    EXPECT_EQ(readAt(q, 0, 100), pattern(0, 100));
}

TEST(QPieces, VerificationServesTheFocusAndWaitingReadersFirst)
{
    const QMedia m = media(10 * MiB2);
    {
        QPieces p(m);
        prepare(p);
        for (int64_t i = 0; i < 10; ++i)
            ASSERT_TRUE(p.store(i, piece(p, i)));
    }
    QPieces p(m);
    // A reader starts waiting for piece 7 while piece 1 is next in line.
    int calls = 0;
    // -1 means nobody is waiting. From the second call on the answer stays 7, yet piece 7 is
    // reported just once. Piece 5 comes first as the focus; the rest follow from the lowest index
    // up, not onwards from 5.
    const auto seen = prepare(p, 5, [&]() -> int64_t { return ++calls >= 2 ? 7 : -1; });
    EXPECT_EQ(seen, (std::vector<int64_t>{5, 0, 7, 1, 2, 3, 4, 6, 8, 9}));
}

TEST(QPieces, ASymlinkedPartFileIsRefused)
{
    const QMedia m = media(MiB2);
    QPieces p(m);
    // prepare has not run yet, so the folder must be made by hand before the link can be placed in
    // it.
    QDir().mkpath(p.folder());
    const QString target = writeFile(scratchDir() + "/elsewhere", "precious");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(p.partPath()).constData()), 0);
    EXPECT_EQ(prepareError(p), QStringLiteral("无法创建缓存"));
    // Following the link would have resized or overwritten the target.
    EXPECT_EQ(readFile(target), QByteArray("precious"));
    // The same for the map.
    QPieces q(media(MiB2 + 1));
    QDir().mkpath(q.folder());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(q.mapPath()).constData()), 0);
    EXPECT_EQ(prepareError(q), QStringLiteral("无法创建缓存"));
    EXPECT_EQ(readFile(target), QByteArray("precious"));
}

TEST(QPieces, AFolderInTheWayIsReported)
{
    const QMedia m = media(100);
    // A plain file occupies the name of a directory that the cache path needs.
    writeFile(testRoot() + "/Quark", "not a folder");
    QPieces p(m);
    EXPECT_NE(prepareError(p), QStringLiteral("(no error)"));
    EXPECT_FALSE(p.prepared());
}

TEST(QPieces, AFinishedFileIsServedReadOnlyWithoutAMap)
{
    const QMedia m = media(MiB2 + 3);
    writeFile(m.file().path(), pattern(0, MiB2 + 3));
    QPieces p(m);
    // An empty list does not mean an empty cache here: the final file has the right length, so no
    // piece is verified and finished() is already true.
    EXPECT_TRUE(prepare(p).empty());
    EXPECT_TRUE(p.finished());
    EXPECT_FALSE(QFileInfo::exists(p.mapPath()));
    EXPECT_FALSE(QFileInfo::exists(p.partPath()));
    EXPECT_EQ(readAt(p, MiB2, 3), pattern(MiB2, 3));
    // Even a correct piece is refused once the file is finished.
    EXPECT_FALSE(p.store(0, piece(p, 0)));
}

TEST(QPieces, AFinalFileOfTheWrongSizeIsReplacedWhenDone)
{
    const QMedia m = media(MiB2);
    // Five bytes instead of a whole piece: the wrong length keeps the file from counting as
    // finished.
    writeFile(m.file().path(), "stale");
    QPieces p(m);
    prepare(p);
    EXPECT_FALSE(p.finished());
    ASSERT_TRUE(p.store(0, piece(p, 0)));
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(readFile(m.file().path()), pattern(0, MiB2));
}

TEST(QPieces, AReaderGoesOnAcrossTheRename)
{
    const QMedia m = media(2 * MiB2);
    QPieces p(m);
    prepare(p);
    ASSERT_TRUE(p.store(0, piece(p, 0)));
    // Reads once before finish, so that the same object has been used under the part file's name.
    EXPECT_EQ(readAt(p, 10, 20), pattern(10, 20));
    ASSERT_TRUE(p.store(1, piece(p, 1)));
    ASSERT_TRUE(p.finish());
    EXPECT_FALSE(QFileInfo::exists(p.partPath()));
    // Covers the last 5 bytes of piece 0 and the first 5 of piece 1, now that the part file's name
    // is gone.
    EXPECT_EQ(readAt(p, MiB2 - 5, 10), pattern(MiB2 - 5, 10));
}

TEST(QPieces, AFailedFinishKeepsTheCache)
{
    const QMedia m = media(MiB2);
    QPieces p(m);
    prepare(p);
    ASSERT_TRUE(p.store(0, piece(p, 0)));
    // The final name is taken by a folder: the rename fails.
    QDir().mkpath(m.file().path() + "/inside");
    EXPECT_FALSE(p.finish());
    EXPECT_FALSE(p.finished());
    // The part file and its map must both have survived the failed rename, or piece 0 would not
    // verify again.
    QPieces again(m);
    EXPECT_EQ(prepare(again), (std::vector<int64_t>{0}));
}
