// The demuxer over a DASH presentation served by nginx: every picture and every audio frame once, in order, each
// segment fetched once, and a change of video representation that loses and repeats nothing.

#include "dash/dashbytestream.h"
#include "dash/dashparser.h"
#include "dash/dashreceiver.h"
#include "dash/mp4pesdemuxer.h"
#include "elementarystream.h"
#include "mp4fixtures.h"
#include "sources/transferpolicy.h"
#include "support/wait.h"
#include "tests/hls/nginxserver.h"

#include <QDir>
#include <QMap>
#include <gtest/gtest.h>

using namespace Mp4Testing;
using namespace Kestrel;

namespace {

constexpr int kSeconds = 4;

// A presentation of `kSeconds` one-second segments: video in `bitrates.size()` representations and AAC audio.
bool makePresentation(const QString& dir, const QStringList& bitrates, const QStringList& dashOptions = {}) {
    const QString d = QString::number(kSeconds);
    QStringList args{"-v", "error",
                     "-f", "lavfi",
                     "-i", "testsrc=size=176x144:rate=25:duration=" + d,
                     "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=44100:duration=" + d};
    for (int i = 0; i < bitrates.size(); ++i)
        args << "-map"
             << "0:v" << QString("-b:v:%1").arg(i) << bitrates[i];
    args << QString("-map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 "
                    "-bf 0 -c:a aac -b:a 64k -f dash -seg_duration 1 -use_timeline 1 -use_template 1")
                .split(' ')
         << dashOptions << QDir(dir).filePath("manifest.mpd");
    return !TestSupport::runTool("ffmpeg", args, 120000).isNull();
}

struct Played {
    QMap<int, QList<QByteArray>> packets; // by PID
    int reads = 0;
};

// Reads to the end; `afterRead` runs after every read with the number of packets so far, as an injector would
// look at the demuxer between reads.
Played playAll(Mp4PESDemuxer& demuxer, const std::function<void(int packetsRead)>& afterRead = {}) {
    Played played;
    QByteArray buffer(2 * 1024 * 1024, '\0');
    int count = 0;
    for (int guard = 0; guard < 20000 && !demuxer.atEnd(); ++guard) {
        int pid = -1;
        const int n = demuxer.read(buffer.data(), buffer.size(), &pid);
        ++played.reads;
        if (n > 0) {
            played.packets[pid].append(buffer.left(n));
            ++count;
        }
        if (afterRead) {
            afterRead(count);
        }
    }
    return played;
}

QList<qint64> timestamps(const QList<QByteArray>& packets, std::uint8_t streamId) {
    QList<qint64> all;
    for (const QByteArray& packet : packets) {
        all += TestSupport::pesTimestamps(packet, streamId);
    }
    return all;
}

// Requests per path in nginx's access log.
QMap<QString, int> requests(const TestSupport::Nginx& nginx) {
    QMap<QString, int> count;
    for (const QStringList& line : nginx.log()) {
        if (line.size() > 2) {
            ++count[line[2]];
        }
    }
    return count;
}

struct Pids {
    QList<int> video; // by ascending bitrate
    int audio = Mp4PESDemuxer::NoPid;
};

Pids pidsOf(DASHParser& parser) {
    Pids pids;
    for (const TrackInfo& track : parser.tracks()) {
        if (track.isVideo()) {
            pids.video.append(track.pid);
        } else if (track.isAudio()) {
            pids.audio = track.pid;
        }
    }
    return pids;
}

} // namespace

// One presentation served and parsed, for a test to play.
struct Served {
    QTemporaryDir dir;
    std::unique_ptr<TestSupport::Nginx> nginx;
    DASHParser parser{nullptr};
    Pids pids;

    bool serve(const QStringList& bitrates, const QStringList& dashOptions = {}) {
        if (!makePresentation(dir.path(), bitrates, dashOptions)) {
            return false;
        }
        nginx = std::make_unique<TestSupport::Nginx>(dir.path());
        if (!nginx->ready || !parser.openParser(nginx->url("manifest.mpd"))) {
            return false;
        }
        pids = pidsOf(parser);
        return pids.video.size() == bitrates.size();
    }
};

TEST(DemuxerDash, PlaysEveryFrameOnceFetchingEachSegmentOnce) {
    for (const QStringList& options : {QStringList(), QStringList{"-single_file", "1"}}) {
        SCOPED_TRACE(options.join(' ').toStdString());
        Served served;
        ASSERT_TRUE(served.serve({"200k"}, options));
        const Pids& pids = served.pids;
        ASSERT_NE(pids.audio, Mp4PESDemuxer::NoPid);
        Mp4PESDemuxer demuxer(&served.parser);
        ASSERT_TRUE(demuxer.open(pids.video[0], pids.audio, 0.0));
        const Played played = playAll(demuxer);
        EXPECT_FALSE(demuxer.hasFailed());
        EXPECT_TRUE(demuxer.hasFirstPts());

        const QList<QByteArray>& video = played.packets[pids.video[0]];
        const QList<QByteArray>& audio = played.packets[pids.audio];
        EXPECT_EQ(video.size(), 25 * kSeconds);
        EXPECT_NEAR(audio.size(), 44100.0 * kSeconds / 1024, 3);
        const QList<qint64> videoPts = timestamps(video, 0xE0);
        for (int i = 1; i < videoPts.size(); ++i) {
            EXPECT_EQ(videoPts[i] - videoPts[i - 1], 3600) << "picture " << i;
        }
        const QList<qint64> audioPts = timestamps(audio, 0xC0);
        for (int i = 1; i < audioPts.size(); ++i) {
            EXPECT_GT(audioPts[i], audioPts[i - 1]);
        }

        // Segments of their own files are each fetched once; ranges of one file take a request each.
        const QMap<QString, int> fetched = requests(*served.nginx);
        for (auto it = fetched.cbegin(); it != fetched.cend(); ++it) {
            if (it.key() != "/manifest.mpd" && options.isEmpty()) {
                EXPECT_EQ(it.value(), 1) << it.key().toStdString();
            }
        }
        EXPECT_TRUE(demuxer.atEnd());
        int pid = 0;
        char byte;
        EXPECT_EQ(demuxer.read(&byte, 1, &pid), -1);
    }
}

TEST(DemuxerDash, PositioningTrickPlayAndBufferLevel) {
    Served served;
    ASSERT_TRUE(served.serve({"200k"}));
    const Pids& pids = served.pids;
    Mp4PESDemuxer demuxer(&served.parser);
    ASSERT_TRUE(demuxer.open(pids.video[0], pids.audio, 2000.0));
    EXPECT_EQ(demuxer.startTimeSegment(), 2000);
    QByteArray buffer(2 * 1024 * 1024, '\0');
    int pid = 0;
    int n = 0;
    while ((n = demuxer.read(buffer.data(), buffer.size(), &pid)) == 0) {
    }
    ASSERT_GT(n, 0);
    EXPECT_TRUE(demuxer.hasFirstPts());
    // The first packet is of the segment that holds 2 s.
    const qint64 first = TestSupport::pesTimestamps(buffer.left(n), pid == pids.video[0] ? 0xE0 : 0xC0).value(0);
    EXPECT_NEAR(double(first - demuxer.startPosition()), 0.0, 90000.0 * 0.1);

    const quint64 last = quint64(demuxer.lastPTS());
    struct Row {
        const char* name;
        quint64 pts;
        double seconds;
    } rows[] = {{"same time", last, 0.0},
                {"a second behind", last - 90000, 1.0},
                {"ahead of what was read", last + 90000, 0.0},
                {"no time stamp", ~quint64(0), 0.0},
                {"behind across the 33-bit wrap", last - 90000 + (quint64(1) << 33), 1.0}};
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(demuxer.bufferDuration(row.pts), row.seconds) << row.name;
    }

    // Fast forward: key frames only, each closed by the trick tail, paced by the time between them.
    demuxer.setTrickMode(2);
    demuxer.setPosition(0.0, false);
    demuxer.resetStartPosition();
    QList<qint64> keyPts;
    for (int reads = 0; reads < 200 && !demuxer.atEnd(); ++reads) {
        n = demuxer.read(buffer.data(), buffer.size(), &pid);
        if (n > 0) {
            EXPECT_EQ(pid, pids.video[0]);
            EXPECT_TRUE(buffer.left(n).endsWith(QByteArray(188, '\0')));
            keyPts += TestSupport::pesTimestamps(buffer.left(n), 0xE0);
            if (keyPts.size() == 3) {
                EXPECT_EQ(demuxer.trickWaitTime(2), 500) << "one second between key frames, twice as fast";
                EXPECT_EQ(demuxer.trickWaitTime(-2), 0);
            }
        }
    }
    EXPECT_EQ(keyPts.size(), kSeconds) << "one key frame a second";
    EXPECT_TRUE(demuxer.atEnd()) << "in trick play the video alone decides";

    // Back to normal play at 1 s: audio comes back near the picture.
    demuxer.setTrickMode(1);
    demuxer.setPosition(1.0, false);
    const Played rest = playAll(demuxer);
    EXPECT_EQ(rest.packets[pids.video[0]].size(), 25 * (kSeconds - 1));
    EXPECT_FALSE(rest.packets[pids.audio].isEmpty());
}

namespace {

/// `segment`, which is not served, was asked for a bounded number of times, spaced. nginx logs a request once it
/// has answered it, which may be after the demuxer has given up on that answer.
void expectAskedForAsTheRuleSays(const Served& served, const QString& segment) {
    QList<double> times;
    const auto logged = [&] {
        times.clear();
        for (const QStringList& line : served.nginx->log()) {
            if (line.size() > 2 && line[2].endsWith(segment))
                times.append(line[0].toDouble());
        }
        return times.size() >= TransferPolicy::kRequestAttempts;
    };
    TestSupport::waitFor(logged, std::chrono::seconds(5));
    ASSERT_EQ(times.size(), TransferPolicy::kRequestAttempts);
    for (int i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.9);
    }
}

} // namespace

// A video segment missing for good, with no other representation to ask, is passed over after its tries: the
// track goes on after it; the end reached after a last segment that was passed over is known as such.
TEST(DemuxerDash, ASegmentMissingForGoodIsPassedOver) {
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "the last segment" : "the third segment");
        Served served;
        ASSERT_TRUE(served.serve({"200k"}));
        QDir dir(served.dir.path());
        const QStringList videoSegments = dir.entryList({"chunk-stream0-*.m4s"}, QDir::Files, QDir::Name);
        ASSERT_EQ(videoSegments.size(), kSeconds);
        const QString missing = videoSegments[last ? kSeconds - 1 : 2];
        ASSERT_TRUE(dir.remove(missing));

        Mp4PESDemuxer demuxer(&served.parser);
        ASSERT_TRUE(demuxer.open(served.pids.video[0], Mp4PESDemuxer::NoPid, 0.0));
        const Played played = playAll(demuxer);
        EXPECT_FALSE(demuxer.hasFailed());
        EXPECT_TRUE(demuxer.atEnd());
        EXPECT_EQ(demuxer.endsPassedOver(), last);
        EXPECT_EQ(played.packets[served.pids.video[0]].size(), 25 * (kSeconds - 1)) << "every other segment";
        expectAskedForAsTheRuleSays(served, missing);
    }
}

TEST(DemuxerDash, AVideoSwitchContinuesAtTheNextSegmentWithoutGapOrRepeat) {
    Served served;
    ASSERT_TRUE(served.serve({"300k", "100k"}));
    const Pids& pids = served.pids;
    Mp4PESDemuxer demuxer(&served.parser);
    ASSERT_TRUE(demuxer.open(pids.video[1], Mp4PESDemuxer::NoPid, 0.0));
    bool switched = false;
    bool asked = false;
    const Played played = playAll(demuxer, [&](int count) {
        if (count == 30 && !asked) {
            demuxer.changeVideoPid(pids.video[0]);
            asked = true;
        }
        if (demuxer.videoPidHasChangedTrigger()) {
            EXPECT_FALSE(switched) << "reported once";
            switched = true;
            demuxer.videoPid = pids.video[0];
        }
    });
    EXPECT_TRUE(switched);
    QList<QByteArray> video = played.packets[pids.video[1]] + played.packets[pids.video[0]];
    ASSERT_EQ(video.size(), 25 * kSeconds);
    const QList<qint64> pts = timestamps(video, 0xE0);
    for (int i = 1; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i] - pts[i - 1], 3600) << "picture " << i;
    }
    EXPECT_EQ(played.packets[pids.video[1]].size(), 50) << "the switch waits for the segment after the one read";
    // The new representation's first picture carries its parameter sets.
    EXPECT_TRUE(pesPayload(played.packets[pids.video[0]].first()).contains(QByteArray::fromHex("0000000167")));
}

// The segment byte stream alone: one representation read as one file.
TEST(DemuxerDash, TheSegmentStreamReadsARepresentationAsOneFile) {
    Served served;
    ASSERT_TRUE(served.serve({"200k", "100k"}));
    QDir dir(served.dir.path());
    const QByteArray init = TestSupport::readFile(dir.filePath("init-stream0.m4s"));
    const QByteArray first = TestSupport::readFile(dir.filePath("chunk-stream0-00001.m4s"));
    ASSERT_FALSE(init.isEmpty());
    ASSERT_FALSE(first.isEmpty());
    libdash::framework::input::DASHReceiver* receiver = served.parser.getReceiver(served.pids.video[1]);
    libdash::framework::input::DASHReceiver* other = served.parser.getReceiver(served.pids.video[0]);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(other, nullptr);
    receiver->SetPosition(0);
    other->SetPosition(1);

    AP4_DashByteStream stream(receiver, -1);
    // Reads a box of `count` bytes where the stream stands: segment after segment, until `count` bytes came.
    auto readBytes = [&](int count) {
        AP4_Position at = 0;
        stream.Tell(at);
        EXPECT_EQ(stream.SeekToBox(at), AP4_SUCCESS);
        QByteArray bytes(count, '\0');
        EXPECT_EQ(stream.Read(bytes.data(), AP4_Size(count)), AP4_SUCCESS);
        return bytes;
    };
    EXPECT_EQ(readBytes(init.size() - 8), init.left(init.size() - 8));
    QByteArray past(16, '\0');
    EXPECT_EQ(stream.Read(past.data(), 16), AP4_ERROR_OUT_OF_RANGE)
        << "a box that runs past its segment's end gets nothing of the next segment";
    AP4_Position position = 0;
    stream.Tell(position);
    EXPECT_EQ(position, AP4_Position(init.size())) << "what the segment had was read";
    EXPECT_EQ(readBytes(100), first.left(100)) << "the next box starts the first media segment";

    // Seeks reach only the segment being read.
    EXPECT_EQ(stream.Seek(init.size() + 10), AP4_SUCCESS);
    EXPECT_EQ(readBytes(10), first.mid(10, 10));
    EXPECT_EQ(stream.Seek(5), AP4_ERROR_READ_FAILED) << "before the segment";
    AP4_LargeSize size = 0;
    EXPECT_EQ(stream.GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(size, ~AP4_LargeSize(0));
    AP4_Size written = 1;
    EXPECT_EQ(stream.WritePartial("x", 1, written), AP4_ERROR_WRITE_FAILED);
    EXPECT_EQ(written, 0u);

    // Another receiver from the middle of a segment: the rest of the old one, then the new initialization segment.
    stream.SetReceiver(other);
    EXPECT_EQ(readBytes(first.size() - 20), first.mid(20));
    const QByteArray otherInit = TestSupport::readFile(dir.filePath("init-stream1.m4s"));
    EXPECT_EQ(readBytes(otherInit.size()), otherInit);
    EXPECT_EQ(readBytes(50), TestSupport::readFile(dir.filePath("chunk-stream1-00002.m4s")).left(50));

    // A flush starts again at 0 with the initialization segment.
    EXPECT_EQ(stream.Flush(), AP4_SUCCESS);
    stream.Tell(position);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(readBytes(otherInit.size()), otherInit);
}

TEST(DemuxerDash, APositioningDuringAPendingSwitchCompletesIt) {
    Served served;
    ASSERT_TRUE(served.serve({"300k", "100k"}));
    const Pids& pids = served.pids;
    Mp4PESDemuxer demuxer(&served.parser);
    ASSERT_TRUE(demuxer.open(pids.video[1], Mp4PESDemuxer::NoPid, 0.0));
    QByteArray buffer(2 * 1024 * 1024, '\0');
    int pid = 0;
    ASSERT_GT(demuxer.read(buffer.data(), buffer.size(), &pid), 0);
    demuxer.changeVideoPid(pids.video[0]);
    demuxer.setPosition(2.0, false);
    EXPECT_TRUE(demuxer.videoPidHasChangedTrigger()) << "the new representation is the one positioned";
    EXPECT_FALSE(demuxer.videoPidHasChangedTrigger());
    demuxer.videoPid = pids.video[0];
    demuxer.resetStartPosition();

    const Played played = playAll(demuxer);
    const QList<QByteArray>& video = played.packets[pids.video[0]];
    ASSERT_EQ(video.size(), 25 * (kSeconds - 2));
    // Only the new representation's segments from 2 s on were fetched after the positioning.
    int oldAfter = 0;
    bool positioned = false;
    for (const QStringList& line : served.nginx->log()) {
        positioned |= line.size() > 2 && line[2].contains("chunk-stream1-00003");
        oldAfter += positioned && line.size() > 2 && line[2].contains("chunk-stream0-");
    }
    EXPECT_TRUE(positioned);
    EXPECT_EQ(oldAfter, 0);
}
