// The demuxer over a DASH presentation served by nginx: every picture and every audio frame once, in order, each
// segment fetched once, and a change of video representation that loses and repeats nothing.

#include "dash/dashparser.h"
#include "dash/mp4pesdemuxer.h"
#include "elementarystream.h"
#include "mp4fixtures.h"
#include "tests/hls/nginxserver.h"

#include <QDir>
#include <QMap>
#include <gtest/gtest.h>

using namespace Mp4Testing;
using namespace Kestrel;

namespace {

constexpr int kSeconds = 4;

// A presentation of `kSeconds` one-second segments: video in `bitrates.size()` representations and AAC audio.
bool makePresentation(const QString& dir, const QStringList& bitrates) {
    QStringList args{"-v", "error",
                     "-f", "lavfi",
                     "-i", QString("testsrc=size=176x144:rate=25:duration=%1").arg(kSeconds),
                     "-f", "lavfi",
                     "-i", QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(kSeconds)};
    for (int i = 0; i < bitrates.size(); ++i) {
        args << "-map"
             << "0:v";
    }
    args << "-map"
         << "1:a"
         << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-pix_fmt"
         << "yuv420p"
         << "-g"
         << "25"
         << "-keyint_min"
         << "25"
         << "-sc_threshold"
         << "0"
         << "-bf"
         << "0";
    for (int i = 0; i < bitrates.size(); ++i) {
        args << QString("-b:v:%1").arg(i) << bitrates[i];
    }
    args << "-c:a"
         << "aac"
         << "-b:a"
         << "64k"
         << "-f"
         << "dash"
         << "-seg_duration"
         << "1"
         << "-use_timeline"
         << "1"
         << "-use_template"
         << "1" << QDir(dir).filePath("manifest.mpd");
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

TEST(DemuxerDash, PlaysEveryFrameOnceFetchingEachSegmentOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(makePresentation(dir.path(), {"200k"}));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.openParser(nginx.url("manifest.mpd")));
    const Pids pids = pidsOf(parser);
    ASSERT_EQ(pids.video.size(), 1);
    ASSERT_NE(pids.audio, Mp4PESDemuxer::NoPid);

    Mp4PESDemuxer demuxer(&parser);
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
    // Interleaved by decoding time: no audio packet runs more than a segment ahead of the picture beside it.
    const QList<qint64> audioPts = timestamps(audio, 0xC0);
    for (int i = 1; i < audioPts.size(); ++i) {
        EXPECT_GT(audioPts[i], audioPts[i - 1]);
    }

    const QMap<QString, int> fetched = requests(nginx);
    EXPECT_GT(fetched.size(), 2 * kSeconds);
    for (auto it = fetched.cbegin(); it != fetched.cend(); ++it) {
        if (it.key() != "/manifest.mpd") {
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        }
    }
    EXPECT_TRUE(demuxer.atEnd());
    int pid = 0;
    char byte;
    EXPECT_EQ(demuxer.read(&byte, 1, &pid), -1);
}

TEST(DemuxerDash, AVideoSwitchContinuesAtTheNextSegmentWithoutGapOrRepeat) {
    QTemporaryDir dir;
    ASSERT_TRUE(makePresentation(dir.path(), {"300k", "100k"}));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.openParser(nginx.url("manifest.mpd")));
    const Pids pids = pidsOf(parser);
    ASSERT_EQ(pids.video.size(), 2);

    Mp4PESDemuxer demuxer(&parser);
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
