// The demuxer's track layer over whole files: the elementary streams in its PES packets are ffmpeg's.

#include "dash/mp4pesdemuxer_p.h"
#include "elementarystream.h"
#include "mp4fixtures.h"

#include <gtest/gtest.h>

using namespace Mp4Testing;
using Kestrel::AP4_DashByteStream;
using Priv = Kestrel::Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

struct TrackOverFile {
    Priv priv{nullptr};
    Priv::Track* track;

    TrackOverFile(const QString& path, AP4_Track::Type type)
        : track(type == AP4_Track::TYPE_VIDEO ? &priv.video : &priv.audio) {
        track->type = type;
        track->stream = new AP4_DashByteStream(openFile(path));
    }

    // Every packet until the track ends.
    QList<QByteArray> readAll(int capacity = 2 * 1024 * 1024) {
        QList<QByteArray> packets;
        QByteArray buffer(capacity, '\0');
        for (int guard = 0; guard < 100000; ++guard) {
            const int n = priv.readTrack(track, buffer.data(), buffer.size());
            if (n > 0) {
                packets.append(buffer.left(n));
            } else if (track->eof) {
                break;
            }
        }
        return packets;
    }
};

QByteArray payloads(const QList<QByteArray>& packets) {
    QByteArray es;
    for (const QByteArray& packet : packets) {
        es += pesPayload(packet);
    }
    return es;
}

QString ffmpegStream(const QString& source, const QString& name, const QStringList& output) {
    return Kestrel::TestSupport::makeMedia(name, QStringList{"-i", source} + output);
}

} // namespace

TEST(DemuxerTracks, VideoIsFfmpegsAnnexBStream) {
    struct Row {
        const char* codec;
        const char* filter;
        bool hevc;
    } rows[] = {{"libx264", "h264_mp4toannexb", false}, {"libx265", "hevc_mp4toannexb", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        for (const char* container : {"fragmented", "plain"}) {
            SCOPED_TRACE(container);
            const QString source = makeFile(container, row.codec);
            ASSERT_FALSE(source.isEmpty());
            const QString reference =
                ffmpegStream(source, QString("annexb-%1-%2.es").arg(container, row.codec),
                             {"-map", "0:v", "-c", "copy", "-bsf:v", row.filter, "-f", row.hevc ? "hevc" : "h264"});
            TrackOverFile video(source, AP4_Track::TYPE_VIDEO);
            ASSERT_TRUE(video.priv.openTrack(video.track));
            const QList<QByteArray> packets = video.readAll();
            EXPECT_FALSE(video.track->failed);
            ASSERT_EQ(packets.size(), probePackets(source, "v:0").size());

            const QByteArray ours = payloads(packets);
            const QList<QByteArray> expected = pictureUnits(Kestrel::TestSupport::readFile(reference), row.hevc);
            const QList<QByteArray> got = pictureUnits(ours, row.hevc);
            EXPECT_TRUE(got == expected) << got.size() << " units, ffmpeg has " << expected.size();
            // Each key frame carries the parameter sets; H.264 pictures begin with a delimiter.
            int keyFrames = 0;
            for (const Packet& packet : probePackets(source, "v:0")) {
                keyFrames += packet.key;
            }
            const QByteArray sps = row.hevc ? QByteArray::fromHex("000000014201") : QByteArray::fromHex("0000000167");
            EXPECT_EQ(ours.count(sps), keyFrames);
            for (const QByteArray& packet : packets) {
                EXPECT_TRUE(packet.startsWith(QByteArray::fromHex("000001e0000084c00a")));
                if (!row.hevc) {
                    EXPECT_TRUE(pesPayload(packet).startsWith(QByteArray::fromHex("0000000109f0")));
                }
            }
        }
    }
}

TEST(DemuxerTracks, AudioIsFfmpegsAdtsStream) {
    for (const char* container : {"fragmented", "plain"}) {
        SCOPED_TRACE(container);
        const QString source = makeFile(container);
        const QString reference =
            ffmpegStream(source, QString("adts-%1.aac").arg(container), {"-map", "0:a", "-c", "copy", "-f", "adts"});
        TrackOverFile audio(source, AP4_Track::TYPE_AUDIO);
        ASSERT_TRUE(audio.priv.openTrack(audio.track));
        const QList<QByteArray> packets = audio.readAll();
        ASSERT_EQ(packets.size(), probePackets(source, "a:0").size());
        EXPECT_EQ(payloads(packets), Kestrel::TestSupport::readFile(reference));
        EXPECT_TRUE(packets.first().startsWith(QByteArray::fromHex("000001c0")));
    }
}

TEST(DemuxerTracks, OpeningFailsOnWhatCannotBePlayed) {
    const QString source = makeFile("fragmented");
    struct Row {
        const char* name;
        QByteArray bytes;
        AP4_Track::Type type;
    } rows[] = {
        {"no movie box", QByteArray(64, 'x'), AP4_Track::TYPE_VIDEO},
        {"no track of the kind", Kestrel::TestSupport::readFile(source), AP4_Track::TYPE_TEXT},
    };
    for (const Row& row : rows) {
        Priv priv(nullptr);
        priv.video.type = row.type;
        priv.video.stream = new AP4_DashByteStream(new AP4_MemoryByteStream(
            reinterpret_cast<const AP4_UI08*>(row.bytes.constData()), AP4_Size(row.bytes.size())));
        EXPECT_FALSE(priv.openTrack(&priv.video)) << row.name;
        char buffer[64];
        EXPECT_EQ(priv.readTrack(&priv.video, buffer, sizeof buffer), -1) << row.name;
    }
    Priv priv(nullptr);
    EXPECT_FALSE(priv.openTrack(&priv.video)) << "no stream";
    EXPECT_EQ(priv.seekTrack(&priv.video, 0, 1000), -1);
}

TEST(DemuxerTracks, APacketLargerThanTheBufferIsKeptForALargerOne) {
    const QString source = makeFile("fragmented");
    TrackOverFile video(source, AP4_Track::TYPE_VIDEO);
    ASSERT_TRUE(video.priv.openTrack(video.track));
    QByteArray small(64, '\0');
    EXPECT_EQ(video.priv.readTrack(video.track, small.data(), small.size()), 0) << "nothing handed on";
    const int needed = video.priv.requiredBufferSize;
    ASSERT_GT(needed, 64);
    QByteArray large(needed, '\0');
    EXPECT_EQ(video.priv.readTrack(video.track, large.data(), large.size()), needed);
    EXPECT_EQ(video.priv.requiredBufferSize, 0);

    // The rest reads as from the start: nothing was lost.
    const QList<QByteArray> rest = video.readAll();
    EXPECT_EQ(rest.size() + 1, probePackets(source, "v:0").size());
}

TEST(DemuxerTracks, TrickModeGivesKeyFramesWithTheirTail) {
    const QString source = makeFile("fragmented");
    TrackOverFile video(source, AP4_Track::TYPE_VIDEO);
    video.priv.trickMode = Priv::FastForward;
    ASSERT_TRUE(video.priv.openTrack(video.track));
    const QList<QByteArray> packets = video.readAll();
    int keyFrames = 0;
    for (const Packet& packet : probePackets(source, "v:0")) {
        keyFrames += packet.key;
    }
    ASSERT_EQ(packets.size(), keyFrames);
    for (const QByteArray& packet : packets) {
        EXPECT_TRUE(packet.endsWith(QByteArray::fromHex("00000109100000010910") + QByteArray(188, '\0')));
    }
}
