/*
 * Checks the recording index from both ends: the bytes the writer puts on disk, and what the
 * reader makes of a file that is growing, foreign or cut short. The layout pinned here is an
 * 8-byte magic followed by 16-byte entries, with sixteen 0xFF bytes as the end mark. Writer tests
 * go through MpegTSIndexWriter and check the result with readIndexFile() or as raw bytes. Reader
 * tests build the file by hand with append() and entry(), so they can stop at any byte and query
 * the reader between two pieces.
 */
#include "recorder/mpegtsindex.h"
#include "support/media.h"
#include "tsfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::readFile;
using Kestrel::TestSupport::readIndexFile;
using Kestrel::TestSupport::ScopedFileSizeLimit;

namespace {

// Creates the file if needed; the QFile destructor flushes, so a reader can see the bytes once
// this returns. A failed ASSERT leaves only this helper, and the calling test runs on.
void append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Uses the writer's own encoder, so reader tests follow its layout; the literal bytes are pinned
// separately in the first test.
QByteArray entry(qint64 offset, double time) {
    QByteArray bytes(16, 0);
    MpegTSIndexWriter::encodeEntry(offset, time, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

} // namespace

TEST(MpegTSIndex, EntriesAreBigEndianMillisecondsTruncatedAndSaturated) {
    // Times are stored as signed 32-bit milliseconds: 2147483.647 s is the last that fits, and one
    // millisecond more stays at 2147483647 instead of wrapping.
    struct Row {
        const char* name;
        double seconds;
        qint32 ms;
    } rows[] = {
        {"truncated", 1.2345, 1234},
        {"exact", 0.04, 40},
        {"negative truncates toward zero", -1.0009, -1000},
        {"just in range", 2147483.647, 2147483647},
        {"out of range", 2147483.648, 2147483647},
        {"far out of range", 1e12, 2147483647},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts.idx");
    MpegTSIndexWriter writer;
    ASSERT_TRUE(writer.open(path));
    for (const Row& row : rows)
        EXPECT_EQ(writer.write(0x0102030405060708LL, row.seconds), MpegTSIndexWriter::NoError);
    writer.close();
    bool finished = false;
    const auto entries = readIndexFile(path, &finished);
    EXPECT_TRUE(finished);
    // Has to end the test on a mismatch, because the loop indexes rows by entry number.
    ASSERT_EQ(entries.size(), int(std::size(rows)));
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(entries[i].ms, rows[i].ms);
        EXPECT_EQ(entries[i].offset, 0x0102030405060708LL);
    }
    const QByteArray bytes = readFile(path);
    // Skips the magic to see the first entry: 8 bytes of offset, 1234 ms as 000004d2, then four
    // zero bytes.
    EXPECT_EQ(bytes.mid(8, 16).toHex(), QByteArray("0102030405060708000004d200000000"));
    EXPECT_EQ(bytes.right(16), QByteArray(16, char(0xFF)));
}

TEST(MpegTSIndex, WriterStatesAndEndMarkWrittenOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.idx");
    MpegTSIndexWriter writer;
    EXPECT_EQ(writer.write(0, 1.0), MpegTSIndexWriter::NotOpen);
    EXPECT_EQ(writer.writeFinishMark(), MpegTSIndexWriter::NotOpen);
    writer.close(); // closed: nothing
    ASSERT_TRUE(writer.open(path));
    EXPECT_EQ(readFile(path), QByteArray("ZEPIDX01"));
    EXPECT_EQ(writer.writeFinishMark(), MpegTSIndexWriter::NoError);
    EXPECT_EQ(writer.write(188, 1.0), MpegTSIndexWriter::AlreadyFinished);
    EXPECT_EQ(writer.writeFinishMark(), MpegTSIndexWriter::NoError);
    writer.close();
    // 8 bytes of magic plus one 16-byte end mark: neither the second writeFinishMark() nor close()
    // added another.
    EXPECT_EQ(readFile(path).size(), 24);

    // Opening another file closes the first with its end mark and truncates the new one.
    const QString second = dir.filePath("b.idx");
    append(second, "old bytes");
    ASSERT_TRUE(writer.open(path));
    EXPECT_EQ(writer.write(188, 0.5), MpegTSIndexWriter::NoError);
    ASSERT_TRUE(writer.open(second));
    bool finished = false;
    EXPECT_EQ(readIndexFile(path, &finished).size(), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(readFile(second), QByteArray("ZEPIDX01"));
    writer.close();

    EXPECT_FALSE(writer.open(dir.filePath("missing/dir.idx")));
    EXPECT_FALSE(writer.isOpen());
}

TEST(MpegTSIndex, ReaderFollowsAGrowingFileEntryByEntry) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts.idx");
    append(path, "ZEPIDX01");
    for (bool segment : {false, true}) {
        SCOPED_TRACE(segment ? "segment" : "single recording");
        MpegTSIndexReader reader;
        ASSERT_TRUE(reader.open(path, segment));
        EXPECT_TRUE(reader.updateIndex());
        EXPECT_EQ(reader.isEmpty(), segment); // a single recording always starts at 0
        EXPECT_EQ(reader.duration(), 0.0);
        EXPECT_EQ(reader.lastIndexedByteOffset(), 0);
    }

    MpegTSIndexReader reader;
    ASSERT_TRUE(reader.open(path, true));
    const QByteArray first = entry(188, 0.04);
    // Five of sixteen bytes are no entry yet. updateIndex() still succeeds, and the reader must
    // not lose these bytes, or the rest would be misread.
    append(path, first.left(5));
    EXPECT_TRUE(reader.updateIndex());
    EXPECT_TRUE(reader.isEmpty());
    // Completes the first entry and leaves the second one byte short, so only offset 188 may show
    // up.
    append(path, first.mid(5) + entry(376, 0.08).left(15));
    EXPECT_TRUE(reader.updateIndex());
    ASSERT_EQ(reader.indexBegin().value().byteOffset, 188);
    EXPECT_EQ(reader.duration(), 0.04);
    append(path, entry(376, 0.08).right(1) + entry(564, 0.08)); // the same millisecond: the earlier entry stays
    EXPECT_FALSE(reader.isFinalized());
    EXPECT_EQ(reader.lastIndexedByteOffset(), 564);
    double time = 0.09;
    EXPECT_EQ(reader.byteOffsetFromTimeOffset(&time), 376);
    EXPECT_EQ(time, 0.08);

    append(path, QByteArray(16, char(0xFF)));
    // Nothing calls updateIndex() after the append, so the query itself has to pick up the end
    // mark. That closes the file, yet lookups still answer.
    EXPECT_TRUE(reader.isFinalized());
    EXPECT_FALSE(reader.isOpen());
    EXPECT_FALSE(reader.updateIndex());
    // A segment has no implied entry at 0, so an earlier time moves forward to its first entry.
    time = 0.0;
    EXPECT_EQ(reader.byteOffsetFromTimeOffset(&time), 188);
    EXPECT_EQ(time, 0.04);
}

TEST(MpegTSIndex, LookUpTakesTheEntryAtOrBeforeAndStopsAtTheEnd) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts.idx");
    append(path, QByteArray("ZEPIDX01") + entry(1880, 1.0) + entry(3760, 2.0));
    MpegTSIndexReader reader;
    ASSERT_TRUE(reader.open(path, false));
    // The time is passed in as asked and comes back as that of the entry found: 1.5 gives 1880 and
    // 1.0. Anything below 1.0 falls to the implied start at 0.
    struct Row {
        double asked;
        qint64 offset;
        double landed;
    } rows[] = {{-5.0, 0, 0.0}, {0.0, 0, 0.0}, {0.5, 0, 0.0}, {1.0, 1880, 1.0}, {1.5, 1880, 1.0}, {9.0, 3760, 2.0}};
    for (const Row& row : rows) {
        double time = row.asked;
        EXPECT_EQ(reader.byteOffsetFromTimeOffset(&time), row.offset) << row.asked;
        EXPECT_EQ(time, row.landed) << row.asked;
    }
}

// A retry is worthwhile while the file is missing or holds only a prefix of the magic; wrong
// leading bytes settle the matter, and the reader counts as finalized and empty.
TEST(MpegTSIndex, ReaderRejectsOtherFilesAndRetriesOneCutInsideItsMagic) {
    QTemporaryDir dir;
    MpegTSIndexReader reader;
    EXPECT_FALSE(reader.open(dir.filePath("missing.idx"), false));
    EXPECT_FALSE(reader.isFinalized());
    EXPECT_FALSE(reader.updateIndex());
    EXPECT_TRUE(reader.shouldRetryOpen());

    const QString other = dir.filePath("other.idx");
    append(other, "GIF89a.. not an index");
    EXPECT_FALSE(reader.open(other, false));
    EXPECT_TRUE(reader.isFinalized());
    EXPECT_TRUE(reader.isEmpty());
    EXPECT_FALSE(reader.shouldRetryOpen());

    const QString young = dir.filePath("young.idx");
    append(young, "ZEPI"); // a writer that has only just begun
    EXPECT_FALSE(reader.open(young, true));
    EXPECT_TRUE(reader.shouldRetryOpen());
    append(young, "DX01" + entry(0, 0.5));
    EXPECT_TRUE(reader.open(young, true));
    EXPECT_EQ(reader.lastIndexedByteOffset(), 0);
    EXPECT_EQ(reader.duration(), 0.5);
}

TEST(MpegTSIndex, AWriteCutShortLeavesOnlyWholeEntries) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts.idx");
    MpegTSIndexWriter writer;
    ASSERT_TRUE(writer.open(path));
    // The file may grow to 5 bytes into the fourth entry: that write stops part way, then fails.
    QList<int> results;
    {
        // The limit is 61 bytes and three entries end at 56, so 5 bytes of the fourth fit.
        const ScopedFileSizeLimit limit(8 + 16 * 3 + 5);
        for (int i = 0; i < 5; ++i)
            results << writer.write(i * 188, i * 0.04);
    }
    EXPECT_EQ(results, (QList<int>{0, 0, 0, 1, 1}));
    // The 5 stray bytes are gone again; left in place, they would push later entries off their
    // 16-byte boundaries.
    EXPECT_EQ(readFile(path).size(), 8 + 16 * 3);
    // Once the limit is lifted, the same writer carries on at byte 56, directly after the third
    // entry.
    EXPECT_EQ(writer.write(5 * 188, 0.2), MpegTSIndexWriter::NoError);
    writer.close();
    bool finished = false;
    const auto entries = readIndexFile(path, &finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries.last().offset, 5 * 188);
}
