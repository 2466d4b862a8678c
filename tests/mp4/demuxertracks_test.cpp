// The demuxer's track layer over whole files: the elementary streams in its PES packets are ffmpeg's.

#include "dash/mp4pesdemuxer_p.h"
#include "elementarystream.h"
#include "mp4/cencsampleinfotable.h"
#include "mp4fixtures.h"

#include <QtEndian>
#include <gtest/gtest.h>

using namespace Mp4Testing;
using Kestrel::AP4_DashByteStream;
using Priv = Kestrel::Mp4PESDemuxer::Mp4PESDemuxerPriv;

namespace {

// Ties one track of a bare demuxer private to a media file, so that tests can drive openTrack and
// readTrack directly. The track pointer refers into the object's own priv, so a copy would still
// point at the original's track.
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
        // The guard ends the loop after 100000 calls if the track never reports its end. A packet
        // over the capacity would be held back with 0 each time and use up those calls, hence the
        // large default.
        for (int guard = 0; guard < 100000; ++guard) {
            // Both 0 and -1 lead to the eof check, so a sample that fails is passed over and
            // reading goes on until eof is set.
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

// Joining the payloads drops the packet boundaries, so the result can be compared with a raw
// stream file.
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
    // MP4 stores each NAL unit behind a length, Annex B behind a start code; the named bitstream
    // filter does that conversion on ffmpeg's side. With -c copy nothing is encoded again, so the
    // bytes can be expected to match.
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
            // One PES packet for each packet ffprobe lists: samples are neither merged nor split.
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
            // Both patterns are a four-byte start code and the header of a sequence parameter set:
            // for H.265 (0x42 >> 1) & 0x3F is 33, for H.264 0x67 & 0x1F is 7. A set in front of a
            // frame that isn't key would make the count too high.
            const QByteArray sps = row.hevc ? QByteArray::fromHex("000000014201") : QByteArray::fromHex("0000000167");
            EXPECT_EQ(ours.count(sps), keyFrames);
            for (const QByteArray& packet : packets) {
                // Start code, stream id E0 for video, a packet length left at 0, then flags that
                // announce both PTS and DTS. The last byte, 0x0a, counts the 10 header bytes that
                // follow, so the payload begins at 9 + 10 = 19.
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
        // Nothing is filtered out as it is for video: the ADTS header before each frame has to
        // match too.
        EXPECT_EQ(payloads(packets), Kestrel::TestSupport::readFile(reference));
        EXPECT_TRUE(packets.first().startsWith(QByteArray::fromHex("000001c0")));
    }
}

TEST(DemuxerTracks, OpeningFailsOnWhatCannotBePlayed) {
    const QString source = makeFile("fragmented");
    // The first row is no MP4 at all; the second is a readable file, asked for a text track it
    // doesn't have. The kind comes from the track's type field, so the video slot serves for both.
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
        // A track that failed to open answers -1, not 0, which would tell the caller to come back
        // with a larger buffer.
        EXPECT_EQ(priv.readTrack(&priv.video, buffer, sizeof buffer), -1) << row.name;
    }
    Priv priv(nullptr);
    EXPECT_FALSE(priv.openTrack(&priv.video)) << "no stream";
    // Seeking without a stream has to report failure as well, even though openTrack has already
    // refused the track.
    EXPECT_EQ(priv.seekTrack(&priv.video, 0, 1000), -1);
}

TEST(DemuxerTracks, APacketLargerThanTheBufferIsKeptForALargerOne) {
    const QString source = makeFile("fragmented");
    TrackOverFile video(source, AP4_Track::TYPE_VIDEO);
    ASSERT_TRUE(video.priv.openTrack(video.track));
    QByteArray small(64, '\0');
    // The first packet doesn't fit in 64 bytes: readTrack returns 0, keeps the packet and puts its
    // size in requiredBufferSize.
    EXPECT_EQ(video.priv.readTrack(video.track, small.data(), small.size()), 0) << "nothing handed on";
    const int needed = video.priv.requiredBufferSize;
    ASSERT_GT(needed, 64);
    QByteArray large(needed, '\0');
    // The announced size is exact: the packet fills a buffer of just that many bytes, and handing
    // it over sets requiredBufferSize back to 0.
    EXPECT_EQ(video.priv.readTrack(video.track, large.data(), large.size()), needed);
    EXPECT_EQ(video.priv.requiredBufferSize, 0);

    // The rest reads as from the start: nothing was lost.
    const QList<QByteArray> rest = video.readAll();
    // The 1 is the packet read above, outside readAll. Had the small read dropped it, the sum
    // would be one short; had it been given twice, one over.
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
        // The tail is two start codes, each with a delimiter (0x09 & 0x1F is 9), 10 bytes
        // together, and then 188 zero bytes, so the last 198 bytes of each packet are checked.
        EXPECT_TRUE(packet.endsWith(QByteArray::fromHex("00000109100000010910") + QByteArray(188, '\0')));
    }
}

TEST(DemuxerTracks, AProtectedTrackOpensAsItsClearFormatAndEndsAsAFailureWithoutADecrypter) {
    // 25 frames with a key frame at least every 12 give three or more key frames, and
    // frag_keyframe starts a fragment at each. The key goes to ffmpeg alone; the demuxer gets no
    // decrypter.
    const QString source = Kestrel::TestSupport::makeMedia("cenc.mp4", {"-f",
                                                                        "lavfi",
                                                                        "-i",
                                                                        "testsrc=size=176x144:rate=25:duration=1",
                                                                        "-c:v",
                                                                        "libx264",
                                                                        "-preset",
                                                                        "ultrafast",
                                                                        "-g",
                                                                        "12",
                                                                        "-movflags",
                                                                        "frag_keyframe+empty_moov+default_base_moof",
                                                                        "-encryption_scheme",
                                                                        "cenc-aes-ctr",
                                                                        "-encryption_key",
                                                                        "00112233445566778899aabbccddeeff",
                                                                        "-encryption_kid",
                                                                        "0123456789abcdef0123456789abcdef",
                                                                        "-f",
                                                                        "mp4"});
    ASSERT_FALSE(source.isEmpty());
    TrackOverFile video(source, AP4_Track::TYPE_VIDEO);
    ASSERT_TRUE(video.priv.openTrack(video.track));
    // 0x1B is the transport stream type of H.264. It has to come from the wrapped format, because
    // the sample entry of a protected track only says that the video is encrypted.
    EXPECT_EQ(video.track->writerStream->GetStreamType(), 0x1B) << "registered as the H.264 it wraps";
    auto* pdesc = dynamic_cast<AP4_ProtectedSampleDescription*>(video.track->track->GetSampleDescription(0));
    ASSERT_NE(pdesc, nullptr);
    EXPECT_EQ(pdesc->GetOriginalFormat(), AP4_FOURCC("avc1"));
    EXPECT_EQ(pdesc->GetSchemeType(), AP4_FOURCC("cenc"));
    ASSERT_TRUE(pdesc->HasTrackEncryption());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(pdesc->GetDefaultKid()), 16).toHex(),
              "0123456789abcdef0123456789abcdef");

    char buffer[4096];
    // This -1 concerns a single sample: eof stays false, so a caller has to look at eof to know
    // whether the track is over.
    EXPECT_EQ(video.priv.readTrack(video.track, buffer, sizeof buffer), -1) << "no decrypter";
    EXPECT_FALSE(video.track->eof) << "one bad sample is passed over";

    // When none of its samples can be written, the track ends as a failure, not as the end of the media.
    EXPECT_TRUE(video.readAll().isEmpty());
    EXPECT_TRUE(video.track->eof);
    // The track sets eof at a normal end too; failed is what tells the two apart, and the video
    // test expects it to be false after a full read.
    EXPECT_TRUE(video.track->failed);
}

namespace {

// Builds one MP4 box: a big-endian 32-bit size that includes the 8 header bytes, the type, then
// the payload. An empty payload gives size 8, the 24 bytes of 'tenc' below give 32. The type is
// appended as a C string, so it must be exactly four characters long.
QByteArray box(const char* type, const QByteArray& payload) {
    QByteArray out(4, '\0');
    qToBigEndian(quint32(8 + payload.size()), out.data());
    return out + type + payload;
}

} // namespace

TEST(DemuxerTracks, SampleEncryptionInformationIsReadWithinItsBox) {
    // A scheme of 8-byte vectors, and a track fragment whose 'senc' gives two samples: one with a map, one without.
    const QByteArray tenc = box("tenc", QByteArray::fromHex("00000000"
                                                            "0000"
                                                            "01"
                                                            "08") +
                                            QByteArray(16, 'k'));
    const QByteArray sinf =
        box("sinf", box("frma", "avc1") +
                        box("schm", QByteArray::fromHex("00000000") + "cenc" + QByteArray::fromHex("00010000")) +
                        box("schi", tenc));
    // A count of 2, then the samples. The first has its vector, a map of one entry, 5 clear bytes
    // and 0x64 = 100 encrypted ones; the second has its vector and a map count of 0. That makes 4
    // + 16 + 10 = 30 bytes.
    const QByteArray entries = QByteArray::fromHex("00000002") + "ivector1" +
                               QByteArray::fromHex("0001"
                                                   "0005"
                                                   "00000064") +
                               "ivector2" + QByteArray::fromHex("0000");
    // The leading 00000002 is the flag for maps being present. The second row swaps the real count
    // for 0x00ffffff, about 16.7 million samples, with only 26 bytes behind it. The third keeps 16
    // bytes, up to the clear size of 5, and adds two more, so the box ends halfway through the
    // four-byte encrypted size.
    struct Row {
        const char* name;
        QByteArray senc;
        AP4_Result result;
    } rows[] = {
        {"two samples", box("senc", QByteArray::fromHex("00000002") + entries), AP4_SUCCESS},
        {"a count beyond the box",
         box("senc", QByteArray::fromHex("00000002") + QByteArray::fromHex("00ffffff") + entries.mid(4)),
         AP4_ERROR_INVALID_FORMAT},
        {"a map beyond the box",
         box("senc", QByteArray::fromHex("00000002") + entries.left(16) + QByteArray::fromHex("7fff")),
         AP4_ERROR_INVALID_FORMAT},
    };
    AP4_MemoryByteStream* sinfStream =
        new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(sinf.constData()), AP4_Size(sinf.size()));
    AP4_Atom* sinfAtom = nullptr;
    ASSERT_EQ(AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*sinfStream, sinfAtom), AP4_SUCCESS);
    // Owned at once, so that a failing ASSERT below, which returns from the test, still frees the
    // atom.
    std::unique_ptr<AP4_Atom> ownedSinf(sinfAtom);
    AP4_ProtectedSampleDescription pdesc(AP4_FOURCC("encv"), nullptr, AP4_FOURCC("avc1"));
    pdesc.ParseSchemeInformation(*static_cast<AP4_ContainerAtom*>(sinfAtom));
    ASSERT_TRUE(pdesc.HasTrackEncryption());
    // 'senc' doesn't state how long its vectors are; without this 8 the table couldn't tell where
    // a vector ends and its map begins.
    EXPECT_EQ(pdesc.GetDefaultPerSampleIvSize(), 8);

    for (const Row& row : rows) {
        const QByteArray traf = box("traf", row.senc);
        AP4_MemoryByteStream* stream =
            new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(traf.constData()), AP4_Size(traf.size()));
        AP4_Atom* atom = nullptr;
        ASSERT_EQ(AP4_DefaultAtomFactory::Instance.CreateAtomFromStream(*stream, atom), AP4_SUCCESS) << row.name;
        std::unique_ptr<AP4_Atom> owned(atom);
        AP4_CencSampleInfoTable* table = nullptr;
        AP4_UI32 cipher = 0;
        EXPECT_EQ(
            AP4_CencSampleInfoTable::Create(&pdesc, static_cast<AP4_ContainerAtom*>(atom), cipher, *stream, 0, table),
            row.result)
            << row.name;
        std::unique_ptr<AP4_CencSampleInfoTable> ownedTable(table);
        if (row.result == AP4_SUCCESS) {
            ASSERT_NE(table, nullptr);
            ASSERT_EQ(table->GetSampleCount(), 2u);
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(table->GetIv(0)), 8), "ivector1");
            AP4_Cardinal count = 0;
            const AP4_UI16* clear = nullptr;
            const AP4_UI32* encrypted = nullptr;
            ASSERT_EQ(table->GetSampleInfo(0, count, clear, encrypted), AP4_SUCCESS);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(std::make_pair(clear[0], encrypted[0]), std::make_pair(AP4_UI16(5), AP4_UI32(100)));
            // A sample without a map isn't an error: the call succeeds with a count of 0, and
            // there are no entries to look at.
            ASSERT_EQ(table->GetSampleInfo(1, count, clear, encrypted), AP4_SUCCESS);
            EXPECT_EQ(count, 0u);
        }
        stream->Release();
    }
    sinfStream->Release();
}
