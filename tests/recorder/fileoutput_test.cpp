/*
 * Runs RecorderFileOutput against real files: stream bytes go in through its buffer, and the
 * result is read back from the signal counts in OutputEvents, the media file and the index beside
 * it. An output must be started before it is fed, and a recording ends by the end of the stream, a
 * limit, a write error or stop(). Signals may come after feed() has returned, so the tests wait
 * for one before they look at the files.
 */
#include "outputprobe.h"
#include "recorder/recorderfileoutput.h"
#include "support/media.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

TEST(RecorderFileOutput, WritesEverythingAtTheEndOfTheStreamWithTheLastPacketUnindexed) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    // The 60 extra bytes are less than a 188-byte packet; they must reach the file but get no
    // index entry. Feeding 1000 bytes at a time also makes packets straddle the pieces.
    const QByteArray stream = tsStream(50, 5, 0, 3600) + QByteArray(60, 'x');
    RecorderFileOutput output(path);
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    EXPECT_TRUE(output.start());  // already recording: nothing changes
    EXPECT_EQ(events.started, 0); // only with the first byte on disk
    ASSERT_TRUE(feed(output.buffer(), stream, 1000));
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
    EXPECT_EQ(events.started, 1);
    EXPECT_EQ(readFile(path), stream);
    bool finished = false;
    const auto entries = readIndexFile(path + ".idx", &finished);
    EXPECT_TRUE(finished);
    // Every fifth of the 50 packets carries a clock reference, ten in all, 3600 ticks of 90 kHz or
    // 40 ms apart. The one in packet 0 only sets time zero, so nine entries remain, from packet 5
    // at 40 ms to packet 45 at 360 ms.
    ASSERT_EQ(entries.size(), 9);
    EXPECT_EQ(entries.first().offset, 5 * 188);
    EXPECT_EQ(entries.last().ms, 9 * 40);
    output.stop();
    EXPECT_EQ(events.stopped, 1);
    EXPECT_EQ(events.errors, 0);
}

TEST(RecorderFileOutput, AnEmptyStreamEndsAtOnceWithoutStarting) {
    QTemporaryDir dir;
    RecorderFileOutput output(dir.filePath("empty.ts"));
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    output.buffer()->setEof();
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
    EXPECT_EQ(events.started, 0);
    EXPECT_EQ(readFile(dir.filePath("empty.ts")).size(), 0);
}

TEST(RecorderFileOutput, LimitsAreReportedOnceAndTheFirstWins) {
    // One PCR per packet, 0.1 s apart: 10 s of stream in 101 packets (18988 bytes).
    const QByteArray stream = tsStream(101, 1, 0, 9000);
    // Packet n, counted from 0, ends at byte (n + 1) * 188 and has the time n * 0.1 s. A limit of
    // 10000 bytes is passed by the 54th packet, at 5.3 s, after the 5 s limit; one of 9000 bytes
    // is passed by the 48th, at 4.7 s, before it. The whole stream is 101 * 188 = 18988 bytes,
    // which only equals that row's limit.
    struct Row {
        const char* name;
        qint64 sizeLimit;
        double durationLimit;
        int sizeSignals;
        int durationSignals;
    } rows[] = {
        {"size", 10000, 0.0, 1, 0},
        {"exactly the size does not count", 18988, 0.0, 0, 0},
        {"duration", 0, 5.0, 0, 1},
        // A limit ends the recording at the packet that passes it, so of two limits in one chunk the first counts.
        {"both in one chunk: the duration passed first", 10000, 5.0, 0, 1},
        {"both in one chunk: the size passed first", 9000, 5.0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        RecorderFileOutput output(dir.filePath("show.ts"));
        OutputEvents events(&output);
        if (row.sizeLimit)
            output.setSizeLimit(row.sizeLimit);
        if (row.durationLimit > 0)
            output.setDurationLimit(row.durationLimit);
        ASSERT_TRUE(output.start());
        ASSERT_TRUE(feed(output.buffer(), stream, stream.size()));
        // Only a row that expects no limit gets an end of stream; in the others the limit alone
        // must produce the signal waited for below.
        if (row.sizeSignals + row.durationSignals == 0)
            output.buffer()->setEof();
        ASSERT_TRUE(waitFor([&] { return events.sizeLimit + events.durationLimit + events.stopped > 0; }));
        output.stop();
        EXPECT_EQ(events.sizeLimit, row.sizeSignals);
        EXPECT_EQ(events.durationLimit, row.durationSignals);
        EXPECT_EQ(events.stopped, 1);
    }
}

TEST(RecorderFileOutput, WriteFailuresEndTheRecordingWithTheirCode) {
    QTemporaryDir dir;
    const QByteArray stream = tsStream(2000, 10, 0, 3600);
    {
        SCOPED_TRACE("full disk");
        const QString path = dir.filePath("full.ts");
        // Linux lets /dev/full be opened but fails each write with "no space left". The index
        // beside the link is an ordinary file, so it can still be finished.
        ASSERT_TRUE(QFile::link("/dev/full", path));
        RecorderFileOutput output(path);
        OutputEvents events(&output);
        ASSERT_TRUE(output.start());
        // The result is not checked, since the recording may end before it has taken the whole
        // stream.
        feed(output.buffer(), stream);
        ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
        EXPECT_EQ(events.errors, 1);
        EXPECT_EQ(events.lastError, RecorderAbstractOutput::NoFreeSpace);
        bool finished = false;
        EXPECT_TRUE(readIndexFile(path + ".idx", &finished).isEmpty()) << "no entry for bytes the disk never took";
        EXPECT_TRUE(finished);
    }
    {
        SCOPED_TRACE("file size limit of the process");
        const QString path = dir.filePath("big.ts");
        // The ring's storage is a file too: under the limit it cannot be made, and nothing is recorded.
        ScopedFileSizeLimit limit(100000);
        EXPECT_FALSE(RecorderFileOutput(path).start());
        EXPECT_FALSE(QFile::exists(path));
        // The output is constructed with the limit lifted, because its ring could not be made
        // otherwise; the limit is back before start(), so that it strikes the recording itself.
        limit.lift();
        RecorderFileOutput output(path);
        limit.impose();
        OutputEvents events(&output);
        ASSERT_TRUE(output.start());
        feed(output.buffer(), stream);
        ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
        EXPECT_EQ(events.errors, 1);
        EXPECT_EQ(events.lastError, RecorderAbstractOutput::OutputFailed);
        // The file keeps the whole packets it took, and its index points into them only.
        const int kept = 100000 / kTsPacket * kTsPacket;
        // 100000 / 188 leaves 531 whole packets, 99828 bytes. The limit falls 172 bytes into the
        // next packet, and that fragment must not stay in the file.
        EXPECT_EQ(readFile(path), stream.left(kept));
        const auto entries = readIndexFile(path + ".idx");
        ASSERT_FALSE(entries.isEmpty());
        EXPECT_LE(entries.last().offset + kTsPacket, kept);
    }
}

TEST(RecorderFileOutput, RemovesItsOwnFilesWhenAsked) {
    QTemporaryDir dir;
    const QString path = dir.filePath("show.ts");
    QFile::copy("/dev/null", path);
    {
        RecorderFileOutput output(path);
        output.setRemoveAtStart(true);
        output.setRemoveAtStop(true);
        OutputEvents events(&output);
        ASSERT_TRUE(output.start());
        ASSERT_TRUE(feed(output.buffer(), tsStream(10, 1, 0, 3600)));
        // Waiting for the first byte on disk makes sure that stop() has a written file to remove.
        ASSERT_TRUE(waitFor([&] { return events.started == 1; }));
        output.stop();
        // Checked without a wait: stop() must have reported the end by the time it returns.
        EXPECT_EQ(events.stopped, 1);
    }
    EXPECT_EQ(filesIn(dir.path()), QStringList());
    RecorderFileOutput unwritable(dir.filePath("missing/show.ts"));
    EXPECT_FALSE(unwritable.start());
}
