#include "outputprobe.h"
#include "recorder/recorderloopedfileoutput.h"
#include "support/media.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kSecond = 90000;

/// A stream whose clock runs fast: one PCR per packet, a second apart, so a segment fills with 600 s in ~113 KB.
QByteArray fastClock(int seconds, qint64 firstPcr = 0) {
    return tsStream(seconds, 1, firstPcr, kSecond);
}

/// The media files of `dir` (no index, nothing on its way out), sorted.
QStringList mediaIn(const QString& dir) {
    QStringList names;
    for (const QString& name : filesIn(dir)) {
        if (!name.endsWith(".idx") && !name.contains(".removed"))
            names << name;
    }
    return names;
}

qint64 bytesIn(const QString& dir) {
    qint64 total = 0;
    for (const QString& name : mediaIn(dir))
        total += QFile(dir + "/" + name).size();
    return total;
}

/// The kept segments joined in number order.
QByteArray joined(const QString& dir, const QStringList& names) {
    QByteArray all;
    for (const QString& name : names)
        all += readFile(dir + "/" + name);
    return all;
}

} // namespace

TEST(RecorderLoopedFileOutput, NamesItsSegmentsAndFinishesThemBySize) {
    QTemporaryDir dir;
    RecorderLoopedFileOutput output(dir.filePath("show.ts"));
    EXPECT_EQ(output.filenameForSegmentNumber(3, true), dir.filePath("~show.3.ts"));
    EXPECT_EQ(RecorderLoopedFileOutput(dir.filePath("show")).filenameForSegmentNumber(3, false),
              dir.filePath("show.3."));
    EXPECT_EQ(RecorderLoopedFileOutput(dir.filePath("a.b.ts")).filenameForSegmentNumber(1, true),
              dir.filePath("~a.b.1.ts"));

    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    EXPECT_EQ(events.started, 1);
    EXPECT_EQ(filesIn(dir.path()), (QStringList{"~show.1.ts", "~show.1.ts.idx"}));
    // Without a clock only the size rule finishes a segment: just over 128 MiB.
    const QByteArray stream = tsStream(RecorderLoopedFileOutput::kMaxSegmentBytes / 188 + 2000, 0, 0, 0);
    ASSERT_TRUE(feed(output.buffer(), stream));
    // The next segment is opened as soon as one is finished, before more data is taken.
    ASSERT_TRUE(
        waitFor([&] { return bytesIn(dir.path()) == stream.size() && QFile::exists(dir.filePath("~show.2.ts")); },
                std::chrono::seconds(30)));
    output.stop();
    EXPECT_EQ(mediaIn(dir.path()), (QStringList{"show.1.ts", "~show.2.ts"}));
    EXPECT_GT(QFile(dir.filePath("show.1.ts")).size(), RecorderLoopedFileOutput::kMaxSegmentBytes);
    EXPECT_TRUE(QFile::exists(dir.filePath("show.1.ts.idx")));
    EXPECT_EQ(joined(dir.path(), {"show.1.ts", "~show.2.ts"}), stream);
    EXPECT_EQ(events.stopped, 1);
}

TEST(RecorderLoopedFileOutput, KeepsAWindowOfTheNewestSegmentsOnOneTimeLine) {
    QTemporaryDir dir;
    RecorderLoopedFileOutput output(dir.filePath("show.ts"));
    output.setDurationLimit(1300.0);
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    const QByteArray stream = fastClock(4000);
    // Fed in small pieces so that segments end close to 600 s each.
    for (int at = 0; at < stream.size(); at += 188 * 50) {
        ASSERT_TRUE(feed(output.buffer(), stream.mid(at, 188 * 50)));
        drain(output.buffer());
    }
    output.buffer()->setEof(); // a finite source ends the looped recording too, with everything written
    ASSERT_TRUE(waitFor([&] { return events.stopped == 1; }));
    ASSERT_TRUE(waitFor([&] { return !filesIn(dir.path()).join(' ').contains(".removed"); }));
    const QStringList kept = mediaIn(dir.path());
    ASSERT_GE(kept.size(), 2);
    EXPECT_TRUE(kept.last().startsWith("~show.")) << kept.join(' ').toStdString();
    const QByteArray tail = joined(dir.path(), kept);
    EXPECT_TRUE(stream.endsWith(tail));
    EXPECT_GT(tail.size(), 1300 * 188);
    // Every segment's index counts offsets from its own start and times from the recording's start.
    double previous = -1.0;
    for (const QString& name : kept) {
        const auto entries = readIndexFile(dir.filePath(name + ".idx"));
        ASSERT_FALSE(entries.isEmpty()) << name.toStdString();
        EXPECT_EQ(entries.first().offset, name == kept.first() ? entries.first().offset : 0);
        EXPECT_GT(entries.first().ms / 1000.0, previous);
        previous = entries.last().ms / 1000.0;
    }
    EXPECT_EQ(events.errors, 0);
}

TEST(RecorderLoopedFileOutput, RemoveAtStartTakesOnlyThisRecordingsFiles) {
    QTemporaryDir dir;
    const QStringList theirs = {"myshow.2.ts", "show.hd.ts", "xshow.7.ts",        "Show.2.ts",
                                "show.02.ts",  "show.ts",    "show.2.ts.idx.bak", "myshow.2.ts.idx"};
    const QStringList ours = {"show.1.ts", "show.1.ts.idx", "~show.5.ts", "~show.5.ts.idx", "show.12.ts"};
    for (const QString& name : theirs + ours)
        ASSERT_TRUE(QFile::copy("/dev/null", dir.filePath(name)) ||
                    QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
    RecorderLoopedFileOutput output(dir.filePath("show.ts"));
    output.setRemoveAtStart(true);
    ASSERT_TRUE(output.start());
    // The old segment 1 became the new in-progress segment 1; no pending deletion may reach it.
    const QByteArray stream = fastClock(20);
    ASSERT_TRUE(feed(output.buffer(), stream));
    ASSERT_TRUE(waitFor([&] { return !filesIn(dir.path()).join(' ').contains(".removed"); }));
    ASSERT_TRUE(waitFor([&] { return QFile(dir.filePath("~show.1.ts")).size() == stream.size(); }));
    output.stop();
    QStringList expected = theirs;
    expected << "~show.1.ts"
             << "~show.1.ts.idx";
    expected.sort();
    EXPECT_EQ(filesIn(dir.path()), expected);
    EXPECT_EQ(readFile(dir.filePath("~show.1.ts")), stream);
}

TEST(RecorderLoopedFileOutput, AFullDiskWithNothingToFreeEndsTheRecording) {
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::link("/dev/full", dir.filePath("~show.1.ts")));
    RecorderLoopedFileOutput output(dir.filePath("show.ts"));
    OutputEvents events(&output);
    ASSERT_TRUE(output.start());
    feed(output.buffer(), fastClock(100));
    ASSERT_TRUE(waitFor([&] { return events.errors == 1; }));
    EXPECT_EQ(events.lastError, RecorderAbstractOutput::NoFreeSpace);
    output.stop();
    EXPECT_EQ(events.stopped, 1);
}

TEST(RecorderLoopedFileOutput, AWriteErrorOtherThanAFullDiskEndsTheRecording) {
    QTemporaryDir dir;
    RecorderLoopedFileOutput output(dir.filePath("show.ts"));
    OutputEvents events(&output);
    const ScopedFileSizeLimit limit(3 * 1024 * 1024); // after the ring's own storage was made
    ASSERT_TRUE(output.start());
    feed(output.buffer(), tsStream(4 * 1024 * 1024 / 188, 0, 0, 0));
    ASSERT_TRUE(waitFor([&] { return events.errors == 1; }));
    EXPECT_EQ(events.lastError, RecorderAbstractOutput::OutputFailed);
    output.stop();
    EXPECT_EQ(QFile(dir.filePath("~show.1.ts")).size(), 3 * 1024 * 1024 / 188 * 188) << "whole packets only";
}
