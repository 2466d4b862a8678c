#include "recorder/recorderoutput.h"
#include "tsfixture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kTicks = 90000; // one second of PCR

/// The indexer of a file output, fed by hand.
class Indexer : public RecorderAbstractFileOutput {
public:
    bool openIndex(const QString& path) { return indexWriter.open(path); }
    void closeIndex() { indexWriter.close(); }
    /// Indexes `bytes` as though they all reached the file.
    int feed(const QByteArray& bytes) {
        const qint64 start = fileOffset;
        const int n = index(reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
        commitIndex(-1, start, n);
        return n;
    }
    qint64 offset() const { return fileOffset; }
    qint64 total() const { return totalBytes; }

    bool start() override { return true; }
    void stop() override {}
    bool writesTo(const QString&) const override { return false; }

protected:
    void* threadBody() override { return nullptr; }
};

struct Fed {
    QList<RawEntry> entries;
    double streamTime = 0.0;
};

/// Feeds `stream` in pieces of `piece` bytes and reads the index back.
Fed indexOf(const QByteArray& stream, int piece = 188 * 7) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts.idx");
    Indexer indexer;
    EXPECT_TRUE(indexer.openIndex(path));
    for (int at = 0; at < stream.size(); at += piece)
        EXPECT_EQ(indexer.feed(stream.mid(at, piece)), qMin(piece, stream.size() - at) / 188 * 188);
    indexer.closeIndex();
    return Fed{readIndexFile(path), indexer.currentStreamTime()};
}

QList<qint32> times(const QList<RawEntry>& entries) {
    QList<qint32> ms;
    for (const RawEntry& e : entries)
        ms << e.ms;
    return ms;
}

} // namespace

TEST(TimeIndexer, OneEntryPerPcrPacketAfterTheFirstAtItsOffset) {
    // PCRs 3600 ticks apart on every third packet; the first only starts the clock.
    const QByteArray stream = tsStream(12, 3, 1000, 3600);
    for (int piece : {188, 376, 188 * 5, 4096}) {
        SCOPED_TRACE(piece);
        const Fed fed = indexOf(stream, piece);
        ASSERT_EQ(fed.entries.size(), 3);
        EXPECT_EQ(times(fed.entries), (QList<qint32>{40, 80, 120}));
        EXPECT_EQ(fed.entries[0].offset, 3 * 188);
        EXPECT_EQ(fed.entries[2].offset, 9 * 188);
    }
}

TEST(TimeIndexer, ClockStepsTable) {
    const qint64 wrap = qint64(1) << 33;
    struct Row {
        const char* name;
        QList<qint64> pcrs;
        QList<qint32> ms;
    } rows[] = {
        {"33-bit wrap repeats the last good step", {wrap - 2 * 3600, wrap - 3600, 100}, {40, 80}},
        {"a step back repeats the last good step", {0, 3600, 7200, 3600}, {40, 80, 120}},
        // An encoder restart an hour on: what plays on is recorded at the pace before it, not as an hour.
        {"a forward jump repeats the last good step", {0, 3600, 3600 + 3600 * kTicks}, {40, 80}},
        {"a jump never stands in for a later step back", {0, 3600, 3600 + 3600 * kTicks, 7200}, {40, 80, 120}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray stream;
        for (qint64 pcr : row.pcrs)
            stream += tsPacket(0x100, pcr, 0);
        EXPECT_EQ(times(indexOf(stream).entries), row.ms);
    }
}

TEST(TimeIndexer, FollowsOneProgramClockUntilItFallsSilent) {
    // Two programs whose clocks are an hour apart, 10 s long, PCRs interleaved every 40 ms.
    QByteArray stream;
    const qint64 hour = 3600 * kTicks;
    for (int i = 0; i <= 250; ++i) {
        stream += tsPacket(0x100, i * 3600, 1);
        stream += tsPacket(0x200, hour + i * 3600, 2);
    }
    Fed fed = indexOf(stream);
    EXPECT_EQ(fed.entries.size(), 250);
    EXPECT_NEAR(fed.streamTime, 10.0, 1e-9);

    // The first program stops after 4 s; the second carries the time on, a second later.
    stream.clear();
    for (int i = 0; i <= 250; ++i) {
        if (i <= 100)
            stream += tsPacket(0x100, i * 3600, 1);
        stream += tsPacket(0x200, hour + i * 3600, 2);
    }
    fed = indexOf(stream);
    EXPECT_GT(fed.streamTime, 9.9);
    EXPECT_LT(fed.streamTime, 10.1);
    const QList<qint32> ms = times(fed.entries);
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end()));
}

TEST(TimeIndexer, CountsWithoutAnIndexAndLeavesPartialPacketsAlone) {
    Indexer indexer;
    EXPECT_EQ(indexer.feed(QByteArray(100, char(0x47))), 0);
    EXPECT_EQ(indexer.total(), 0);
    // No index file: no entry, but bytes and stream time still count, so limits and segment rules hold.
    const QByteArray stream = tsStream(10, 1, 0, kTicks / 2);
    EXPECT_EQ(indexer.feed(stream + QByteArray(50, 0)), stream.size());
    EXPECT_EQ(indexer.offset(), stream.size());
    EXPECT_EQ(indexer.total(), stream.size());
    EXPECT_DOUBLE_EQ(indexer.currentStreamTime(), 4.5);

    // A packet without sync byte counts as a packet and carries no PCR.
    QByteArray broken = tsPacket(0x100, 10 * kTicks, 0);
    broken[0] = 0;
    EXPECT_EQ(indexer.feed(broken), 188);
    EXPECT_DOUBLE_EQ(indexer.currentStreamTime(), 4.5);
}
