// The software Nexus on its own: framed PCM through a playpump into an audio decoder and out of the DAC.
#include "support/media.h"
#include "support/wait.h"

#include <nexus_sim.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace Kestrel;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPtsWrap = uint64_t(1) << 33;
constexpr int kFramesPerPacket = 1024;
constexpr unsigned kRate = 48000;

QByteArray pesHeader(uint64_t pts, int payload) {
    pts &= kPtsWrap - 1;
    const int length = payload + 8;
    const char header[] = {0,
                           0,
                           1,
                           char(0xC0),
                           char(length >> 8),
                           char(length),
                           char(0x80),
                           char(0x80),
                           5,
                           char(0x21 | ((pts >> 29) & 0x0E)),
                           char(pts >> 22),
                           char(((pts >> 14) & 0xFE) | 1),
                           char(pts >> 7),
                           char(((pts << 1) & 0xFE) | 1)};
    return QByteArray(header, sizeof header);
}

// The host's PCM framing: A3 09 00 08, rate, bits, channels, flags, then the samples.
QByteArray pcmPes(uint64_t pts, const QByteArray& samples, bool bigEndian) {
    QByteArray frame("\xA3\x09\x00\x08", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += char(kRate >> shift);
    frame += char(16);
    frame += char(2);
    frame += char(0x40 | (bigEndian ? 0x20 : 0));
    QByteArray body = samples;
    if (bigEndian)
        for (int i = 0; i + 1 < body.size(); i += 2) {
            const char low = body[i];
            body[i] = body[i + 1];
            body[i + 1] = low;
        }
    frame += body;
    return pesHeader(pts, frame.size()) + frame;
}

class NexusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NEXUS_Platform_Init(nullptr), NEXUS_SUCCESS);
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { NEXUS_Platform_Uninit(); } // closes what is still open

    QByteArray play(const QList<QByteArray>& pes, bool withClock) {
        qint64 expected = 0;
        for (const QByteArray& packet : pes)
            expected += packet.size() - 14 - 11;
        return playAs(NEXUS_AudioCodec_ePcm, pes, expected, withClock);
    }

    // Plays `pes` through decoder 0 to the DAC's WAV sink until `expected` bytes of samples came; returns them.
    QByteArray playAs(NEXUS_AudioCodec codec, const QList<QByteArray>& pes, qint64 expected, bool withClock = false) {
        const QString wav = dir.filePath("dac.wav");
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());
        NEXUS_PidChannelHandle pid = nullptr;
        NEXUS_PlaypumpHandle playpump = openPesPlaypump(&pid);
        NEXUS_StcChannelSettings stcSettings;
        NEXUS_StcChannel_GetDefaultSettings(0, &stcSettings);
        NEXUS_StcChannelHandle stc = withClock ? NEXUS_StcChannel_Open(0, &stcSettings) : nullptr;
        NEXUS_AudioDecoderHandle decoder = NEXUS_AudioDecoder_Open(0, nullptr);
        NEXUS_AudioOutput_AddInput(NEXUS_AudioDac_GetConnector(configuration().outputs.audioDacs[0]),
                                   NEXUS_AudioDecoder_GetConnector(decoder, NEXUS_AudioConnectorType_eStereo));
        NEXUS_AudioDecoderStartSettings start;
        NEXUS_AudioDecoder_GetDefaultStartSettings(&start);
        start.codec = codec;
        start.pidChannel = pid;
        start.stcChannel = stc;
        EXPECT_EQ(NEXUS_AudioDecoder_Start(decoder, &start), NEXUS_SUCCESS);
        NEXUS_Playpump_Start(playpump);

        write(playpump, pes);
        EXPECT_TRUE(TestSupport::waitFor([&] { return QFile(wav).size() >= 44 + expected; }, 10s));
        NEXUS_AudioDecoder_Close(decoder);
        NEXUS_Playpump_Close(playpump);
        if (stc)
            NEXUS_StcChannel_Close(stc);
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        return TestSupport::readFile(wav).mid(44);
    }

    // A playpump of PES packets with a small FIFO, and its PID channel for stream 0xC0.
    static NEXUS_PlaypumpHandle openPesPlaypump(NEXUS_PidChannelHandle* pid) {
        NEXUS_PlaypumpOpenSettings open;
        NEXUS_Playpump_GetDefaultOpenSettings(&open);
        open.fifoSize = 16 * 1024;
        NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, &open);
        NEXUS_PlaypumpSettings settings;
        NEXUS_Playpump_GetSettings(playpump, &settings);
        settings.transportType = NEXUS_TransportType_eMpeg2Pes;
        NEXUS_Playpump_SetSettings(playpump, &settings);
        *pid = NEXUS_Playpump_OpenPidChannel(playpump, 0xC0, nullptr);
        return playpump;
    }

    // A writer that polls for room: the playpump never blocks.
    static void write(NEXUS_PlaypumpHandle playpump, const QList<QByteArray>& pes) {
        for (const QByteArray& packet : pes) {
            int written = 0;
            while (written < packet.size()) {
                void* buffer = nullptr;
                size_t size = 0;
                NEXUS_Playpump_GetBuffer(playpump, &buffer, &size);
                const int n = std::min<int>(int(size), packet.size() - written);
                memcpy(buffer, packet.constData() + written, size_t(n));
                NEXUS_Playpump_WriteComplete(playpump, 0, size_t(n));
                written += n;
                if (n == 0)
                    QThread::usleep(200);
            }
        }
    }

    static NEXUS_PlatformConfiguration configuration() {
        NEXUS_PlatformConfiguration c;
        NEXUS_Platform_GetConfiguration(&c);
        return c;
    }

    QTemporaryDir dir;
};

QByteArray sineSamples() {
    const QString raw =
        TestSupport::makeMedia("sine-s16", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1",
                                            "-ac", "2", "-f", "s16le"});
    return TestSupport::readFile(raw);
}

// Either byte order of the framing gives the source's samples exactly.
TEST_F(NexusTest, FramedPcmPlaysOutUnchanged) {
    const QByteArray samples = sineSamples();
    ASSERT_GT(samples.size(), 0);
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        QList<QByteArray> pes;
        const int bytesPerPacket = kFramesPerPacket * 4;
        for (int at = 0, n = 0; at < samples.size(); at += bytesPerPacket, ++n)
            pes << pcmPes(uint64_t(n) * kFramesPerPacket * 90000 / kRate, samples.mid(at, bytesPerPacket), bigEndian);
        EXPECT_EQ(play(pes, false), samples);
    }
}

// Time stamps that wrap past 2^33 half-way are presented on the clock without a stall.
TEST_F(NexusTest, ClockPresentsAcrossThe33BitWrap) {
    const QByteArray samples = sineSamples().left(48000 * 4 / 2); // half a second
    QList<QByteArray> pes;
    const uint64_t first = kPtsWrap - 90000 / 4;
    const int bytesPerPacket = kFramesPerPacket * 4;
    for (int at = 0, n = 0; at < samples.size(); at += bytesPerPacket, ++n)
        pes << pcmPes(first + uint64_t(n) * kFramesPerPacket * 90000 / kRate, samples.mid(at, bytesPerPacket), false);
    const QByteArray played = play(pes, true);
    EXPECT_EQ(played.size(), samples.size());
    EXPECT_EQ(played, samples);
}

} // namespace

#include "ffmpeg/codecheadercreator.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct Demuxed {
    QByteArray extradata;
    QList<QPair<QByteArray, int64_t>> packets; // bytes, time stamp in 90 kHz
};

// The packets of a file's first stream, as an injector's demultiplexer hands them over.
Demuxed demux(const QString& path) {
    Demuxed out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    const AVStream* stream = format->streams[0];
    out.extradata =
        QByteArray(reinterpret_cast<const char*>(stream->codecpar->extradata), stream->codecpar->extradata_size);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) {
            const int64_t pts =
                packet->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(packet->pts, stream->time_base, {1, 90000});
            out.packets.append({QByteArray(reinterpret_cast<const char*>(packet->data), packet->size), pts});
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

/// A Dolby Digital frame of 1536 samples at 48 kHz and 640 kb/s.
constexpr qint64 kDolbyDigitalFrameBytes48k = 640000 / 8 * 1536 / 48000;

QByteArray pes(unsigned char streamId, uint64_t pts, const QByteArray& payload) {
    QByteArray header = pesHeader(pts, payload.size());
    header[3] = char(streamId);
    return header + payload;
}

// FLAC arrives with "fLaC" and its STREAMINFO before every frame; the decoder takes its set-up data from there.
TEST_F(NexusTest, FlacWithItsStreamInformationPlaysOutAsTheSource) {
    const QString flac =
        TestSupport::makeMedia("sine-flac", {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=1",
                                             "-ac", "2", "-c:a", "flac", "-f", "flac"});
    const Demuxed d = demux(flac);
    ASSERT_EQ(d.extradata.size(), 34);
    QByteArray header("fLaC", 4);
    header += char(0x80); // STREAMINFO, the last block
    header += char(0);
    header += char(0);
    header += char(34);
    header += d.extradata;
    QList<QByteArray> packets;
    for (const auto& p : d.packets)
        packets << pes(0xC0, uint64_t(p.second), header + p.first);
    const QByteArray expected =
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", flac, "-f", "s16le", "-ac", "2", "-"});
    ASSERT_GT(expected.size(), 0);
    EXPECT_EQ(playAs(NEXUS_AudioCodec_eFlac, packets, expected.size()), expected);
}

// Dolby Digital Plus on both decoders: the primary decoder's compressed connector carries it re-encoded as Dolby
// Digital of the same length, the other decoder's the stream as it came.
TEST_F(NexusTest, DolbyDigitalPlusIsTranscodedOnThePrimaryDecodersCompressedConnector) {
    const QString eac3 =
        TestSupport::makeMedia("sine-eac3", {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=1",
                                             "-ac", "2", "-c:a", "eac3", "-f", "eac3"});
    const Demuxed d = demux(eac3);
    ASSERT_FALSE(d.packets.isEmpty());
    QList<QByteArray> packets;
    QByteArray stream;
    for (const auto& p : d.packets) {
        packets << pes(0xC0, uint64_t(p.second), p.first);
        stream += p.first;
    }
    const QString spdif = dir.filePath("spdif.ac3"), hdmi = dir.filePath("hdmi.eac3"), dac = dir.filePath("dac.wav");
    NexusSim_SetAudioSink(NexusSim_Part_eSpdifOutput, spdif.toUtf8().constData());
    NexusSim_SetAudioSink(NexusSim_Part_eHdmiOutput, hdmi.toUtf8().constData());
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, dac.toUtf8().constData());
    NEXUS_PidChannelHandle pid = nullptr;
    NEXUS_PlaypumpHandle playpump = openPesPlaypump(&pid);
    NEXUS_AudioDecoderHandle primary = NEXUS_AudioDecoder_Open(0, nullptr);
    NEXUS_AudioDecoderHandle passThrough = NEXUS_AudioDecoder_Open(1, nullptr);
    const NEXUS_PlatformConfiguration c = configuration();
    NEXUS_AudioOutput_AddInput(NEXUS_AudioDac_GetConnector(c.outputs.audioDacs[0]),
                               NEXUS_AudioDecoder_GetConnector(primary, NEXUS_AudioConnectorType_eStereo));
    NEXUS_AudioOutput_AddInput(NEXUS_SpdifOutput_GetConnector(c.outputs.spdif[0]),
                               NEXUS_AudioDecoder_GetConnector(primary, NEXUS_AudioConnectorType_eCompressed));
    NEXUS_AudioOutput_AddInput(NEXUS_HdmiOutput_GetAudioConnector(c.outputs.hdmi[0]),
                               NEXUS_AudioDecoder_GetConnector(passThrough, NEXUS_AudioConnectorType_eCompressed));
    for (NEXUS_AudioDecoderHandle decoder : {primary, passThrough}) {
        NEXUS_AudioDecoderStartSettings start;
        NEXUS_AudioDecoder_GetDefaultStartSettings(&start);
        start.codec = NEXUS_AudioCodec_eAc3Plus;
        start.pidChannel = pid;
        ASSERT_EQ(NEXUS_AudioDecoder_Start(decoder, &start), NEXUS_SUCCESS);
    }
    NEXUS_Playpump_Start(playpump);
    write(playpump, packets);
    ASSERT_TRUE(TestSupport::waitFor([&] { return QFile(hdmi).size() >= stream.size(); }, 10s));
    // The re-encoded stream ends with the last whole Dolby Digital frame of the decoded sound.
    const qint64 frames = 48000 / 1536;
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return QFile(spdif).size() >= frames * (kDolbyDigitalFrameBytes48k); }, 10s));
    NEXUS_AudioDecoder_Close(primary);
    NEXUS_AudioDecoder_Close(passThrough);
    NEXUS_Playpump_Close(playpump);
    EXPECT_EQ(TestSupport::readFile(hdmi), stream);
    const QByteArray probe = TestSupport::runTool(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", spdif});
    EXPECT_EQ(probe.trimmed(), QByteArray("ac3,48000,2"));
}

// The PES packets of a file's first stream with the codec headers that the library's FFmpeg path writes, armed for
// the first packet as after a start.
QList<QByteArray> withLibraryHeaders(const QString& path) {
    QList<QByteArray> packets;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return packets;
    avformat_find_stream_info(format, nullptr);
    std::unique_ptr<Kestrel::CodecHeaderCreator> creator(
        Kestrel::CodecHeaderCreator::createInstance(format->streams[0]));
    if (creator)
        creator->prepareCriticalSections(true);
    AVPacket* packet = av_packet_alloc();
    while (creator && av_read_frame(format, packet) >= 0) {
        QByteArray header(creator->headerLength(packet), '\0');
        creator->insertHeader(reinterpret_cast<uint8_t*>(header.data()), header.size(), packet);
        const int64_t pts = av_rescale_q(packet->pts, format->streams[0]->time_base, {1, 90000});
        packets << pes(0xC0, uint64_t(pts),
                       header + QByteArray(reinterpret_cast<const char*>(packet->data), packet->size));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return packets;
}

// WMA after its "ASF" header (the stream's format after a start, four bytes before every other frame) and Vorbis
// after its header packets decode as ffmpeg decodes the file; Vorbis may run on to the end of its last block, which
// the container trims.
TEST_F(NexusTest, WmaAndVorbisWithTheirHeadersPlayOutAsTheSource) {
    struct Row {
        const char* codec;
        const char* container;
        NEXUS_AudioCodec platform;
        int extraFrames;
    };
    const Row rows[] = {{"wmav1", "asf", NEXUS_AudioCodec_eWmaPro, 0},
                        {"wmav2", "asf", NEXUS_AudioCodec_eWmaPro, 0},
                        {"libvorbis", "ogg", NEXUS_AudioCodec_eVorbis, 2048}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        const QString path = TestSupport::makeMedia(
            QString("sine-%1").arg(row.codec), {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=1",
                                                "-ac", "2", "-c:a", row.codec, "-f", row.container});
        const QList<QByteArray> packets = withLibraryHeaders(path);
        ASSERT_FALSE(packets.isEmpty());
        const QByteArray expected =
            TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-"});
        ASSERT_GT(expected.size(), 0);
        const QByteArray played = playAs(row.platform, packets, expected.size());
        EXPECT_EQ(played.left(expected.size()), expected);
        EXPECT_LE(played.size() - expected.size(), row.extraFrames * 4);
    }
}

} // namespace

namespace {

QStringList md5s(const QByteArray& lines) {
    QStringList out;
    for (const QByteArray& line : lines.split('\n'))
        if (!line.startsWith('#') && line.count(',') == 5)
            out << QString::fromLatin1(line.split(',').last().trimmed());
    return out;
}

/// A video decoder fed with PES packets through a playpump of its own.
struct PesVideoDecoder {
    explicit PesVideoDecoder(NEXUS_VideoCodec codec) {
        playpump = NEXUS_Playpump_Open(0, nullptr);
        NEXUS_PlaypumpSettings settings;
        NEXUS_Playpump_GetSettings(playpump, &settings);
        settings.transportType = NEXUS_TransportType_eMpeg2Pes;
        NEXUS_Playpump_SetSettings(playpump, &settings);
        decoder = NEXUS_VideoDecoder_Open(0, nullptr);
        NEXUS_VideoDecoderStartSettings start;
        NEXUS_VideoDecoder_GetDefaultStartSettings(&start);
        start.codec = codec;
        start.pidChannel = NEXUS_Playpump_OpenPidChannel(playpump, 0xE0, nullptr);
        started = NEXUS_VideoDecoder_Start(decoder, &start) == NEXUS_SUCCESS;
        NEXUS_Playpump_Start(playpump);
    }
    ~PesVideoDecoder() { close(); }
    /// Writes `packet` whole; false when the FIFO has no room for it.
    bool write(const QByteArray& packet) {
        void* buffer = nullptr;
        size_t size = 0;
        if (NEXUS_Playpump_GetBuffer(playpump, &buffer, &size) != NEXUS_SUCCESS || size < size_t(packet.size()))
            return false;
        memcpy(buffer, packet.constData(), size_t(packet.size()));
        return NEXUS_Playpump_WriteComplete(playpump, 0, size_t(packet.size())) == NEXUS_SUCCESS;
    }
    /// Tells the playpump that what was written is all: the decoder shows what it holds back.
    bool playOut() { return NEXUS_Playpump_PlayOut(playpump) == NEXUS_SUCCESS; }
    /// Whether the decoder has taken everything written and given up what a play-out asked for.
    bool emptied() const {
        NEXUS_PlaypumpStatus input{};
        NEXUS_VideoDecoderStatus status{};
        return NEXUS_Playpump_GetStatus(playpump, &input) == NEXUS_SUCCESS && input.fifoDepth == 0 &&
               NEXUS_VideoDecoder_GetStatus(decoder, &status) == NEXUS_SUCCESS && status.fifoDepth == 0;
    }
    /// Closes the decoder, which ends its picture sink, and the playpump.
    void close() {
        if (decoder)
            NEXUS_VideoDecoder_Close(decoder);
        if (playpump)
            NEXUS_Playpump_Close(playpump);
        decoder = nullptr;
        playpump = nullptr;
    }
    NEXUS_PlaypumpHandle playpump = nullptr;
    NEXUS_VideoDecoderHandle decoder = nullptr;
    bool started = false;
};

// Sorenson H.263 comes as platform codec H.263 behind "BCMV" and its size; MPEG-4 part 2 carries its configuration
// in every frame. Both decode to the reference pictures.
TEST_F(NexusTest, VideoFramingsDecodeToTheReferencePictures) {
    struct Row {
        const char* name;
        QStringList args;
        NEXUS_VideoCodec codec;
        bool bcmv;
    };
    const Row rows[] = {
        {"flv1", {"-c:v", "flv", "-f", "flv"}, NEXUS_VideoCodec_eH263, true},
        {"mpeg4", {"-c:v", "mpeg4", "-bf", "0", "-f", "m4v"}, NEXUS_VideoCodec_eMpeg4Part2, false},
    };
    NexusSim_SetPresentImmediately(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = TestSupport::makeMedia(
            QString("pictures-%1").arg(row.name),
            QStringList{"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=0.4"} + row.args);
        const Demuxed d = demux(file);
        ASSERT_FALSE(d.packets.isEmpty());
        const QStringList expected =
            md5s(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", file, "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 10);
        const QString sink = dir.filePath(QString("%1.md5").arg(row.name));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());

        PesVideoDecoder video(row.codec);
        ASSERT_TRUE(video.started);
        const unsigned before = NexusSim_PicturesPresented();
        for (const auto& p : d.packets) {
            QByteArray payload = p.first;
            if (row.bcmv) {
                QByteArray header("BCMV", 4);
                const quint32 size = quint32(payload.size()) + 10;
                for (int shift = 24; shift >= 0; shift -= 8)
                    header += char(size >> shift);
                header += QByteArray(2, 0);
                payload.prepend(header);
            }
            ASSERT_TRUE(video.write(pes(0xE0, uint64_t(p.second), payload))); // the default FIFO holds the clip
        }
        ASSERT_TRUE(video.playOut()); // the last frame, which no next one ends
        EXPECT_TRUE(TestSupport::waitFor(
            [&] { return NexusSim_PicturesPresented() - before >= unsigned(expected.size()); }, 10s));
        video.close();
        EXPECT_EQ(md5s(TestSupport::readFile(sink)), expected);
    }
}

// A decoder whose input runs dry in the middle of a group of pictures, right after a frame that is shown after the
// ones that follow it, goes on with the next frame when data comes again: every picture once and in order, with and
// without reordering, and none held back for reordering shown early. What it holds at the end comes at the play-out.
TEST_F(NexusTest, ADrySpellInAGroupOfPicturesLosesAndRepeatsNoPicture) {
    struct Row {
        const char* name;
        QStringList args;
    };
    const Row rows[] = {
        {"no reordering", {"-bf", "0"}},
        {"B-frames", {"-bf", "2"}},
        {"a pyramid of B-frames", {"-x264-params", "bframes=3:b-adapt=0"}},
    };
    NexusSim_SetPresentImmediately(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file =
            TestSupport::makeMedia("gop", QStringList{"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=1",
                                                      "-c:v", "libx264", "-g", "25"} +
                                              row.args + QStringList{"-f", "mpegts"});
        const Demuxed d = demux(file);
        ASSERT_EQ(d.packets.size(), 25);
        const QStringList expected =
            md5s(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", file, "-f", "framemd5", "-"}));
        const QString sink = dir.filePath(QString("gop-%1.md5").arg(row.name));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());

        PesVideoDecoder video(NEXUS_VideoCodec_eH264);
        ASSERT_TRUE(video.started);
        auto write = [&](int from, int to) {
            for (int i = from; i < to; ++i)
                ASSERT_TRUE(video.write(pes(0xE0, uint64_t(d.packets.at(i).second), d.packets.at(i).first)));
        };
        auto underflows = [&] {
            NEXUS_VideoDecoderStatus status{};
            NEXUS_VideoDecoder_GetStatus(video.decoder, &status);
            return status.numUnderflows;
        };
        // Dry after the first frame from the 12th on that is shown after the one next to it, else after the 12th.
        int dryAt = 12;
        for (int k = dryAt; k < d.packets.size(); ++k)
            if (d.packets.at(k).second < d.packets.at(k - 1).second) {
                dryAt = k;
                break;
            }
        write(0, dryAt);
        EXPECT_TRUE(TestSupport::waitFor([&] { return underflows() >= 1; }, 10s)) << "the input never ran dry";
        write(dryAt, d.packets.size());
        ASSERT_TRUE(video.playOut());
        EXPECT_TRUE(TestSupport::waitFor([&] { return underflows() >= 2 && video.emptied(); }, 10s));
        video.close();
        EXPECT_EQ(md5s(TestSupport::readFile(sink)).join(' ').toStdString(), expected.join(' ').toStdString());
    }
}

} // namespace

namespace {

// A transport stream goes in whole; the PID channel picks the video out of it. Both picture sinks hold the
// reference pictures.
TEST_F(NexusTest, TransportStreamIsSplitByPid) {
    NexusSim_SetPresentImmediately(true);
    const QString ts = TestSupport::makeMedia(
        "ts-h264-aac", {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=0.6", "-f", "lavfi", "-i",
                        "sine=duration=0.6", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts"});
    const QStringList expected =
        md5s(TestSupport::runTool("ffmpeg", {"-v", "error", "-i", ts, "-map", "0:v", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 15);
    const QByteArray data = TestSupport::readFile(ts);
    for (NexusSim_VideoSink kind : {NexusSim_VideoSink_eMd5, NexusSim_VideoSink_eY4m}) {
        SCOPED_TRACE(kind == NexusSim_VideoSink_eMd5 ? "md5" : "y4m");
        const QString sink = dir.filePath(kind == NexusSim_VideoSink_eMd5 ? "ts.md5" : "ts.y4m");
        NexusSim_SetVideoSink(kind, sink.toUtf8().constData());
        NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, nullptr); // transport stream by default
        NEXUS_VideoDecoderHandle decoder = NEXUS_VideoDecoder_Open(0, nullptr);
        NEXUS_VideoDecoderStartSettings start;
        NEXUS_VideoDecoder_GetDefaultStartSettings(&start);
        start.codec = NEXUS_VideoCodec_eH264;
        start.pidChannel = NEXUS_Playpump_OpenPidChannel(playpump, 0x100, nullptr);
        ASSERT_EQ(NEXUS_VideoDecoder_Start(decoder, &start), NEXUS_SUCCESS);
        NEXUS_Playpump_Start(playpump);
        void* buffer = nullptr;
        size_t size = 0;
        ASSERT_EQ(NEXUS_Playpump_GetBuffer(playpump, &buffer, &size), NEXUS_SUCCESS);
        ASSERT_GE(size, size_t(data.size()));
        memcpy(buffer, data.constData(), size_t(data.size()));
        const unsigned before = NexusSim_PicturesPresented();
        NEXUS_Playpump_WriteComplete(playpump, 0, size_t(data.size()));
        EXPECT_EQ(NEXUS_Playpump_PlayOut(playpump), NEXUS_SUCCESS); // the whole stream: the last pictures too
        EXPECT_TRUE(TestSupport::waitFor([&] { return NexusSim_PicturesPresented() - before >= 15; }, 10s));
        NEXUS_VideoDecoder_Close(decoder);
        NEXUS_Playpump_Close(playpump);
        const QByteArray lines =
            kind == NexusSim_VideoSink_eMd5
                ? TestSupport::readFile(sink)
                : TestSupport::runTool("ffmpeg", {"-v", "error", "-i", sink, "-f", "framemd5", "-"});
        EXPECT_EQ(md5s(lines), expected);
    }
}

} // namespace

namespace {

// Writes that come in a burst are gathered before the playpump takes them, a write after a quiet spell is taken
// alone, and bytes written before the start wait for it: in each case every byte is taken and none is left behind.
TEST_F(NexusTest, PlaypumpTakesEveryWriteWhateverItsTiming) {
    NexusSim_SetConsumeWithoutDecoding(true);
    NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, nullptr);
    auto write = [&](size_t n) {
        void* buffer = nullptr;
        size_t size = 0;
        ASSERT_EQ(NEXUS_Playpump_GetBuffer(playpump, &buffer, &size), NEXUS_SUCCESS);
        ASSERT_GE(size, n);
        memset(buffer, 0x47, n);
        ASSERT_EQ(NEXUS_Playpump_WriteComplete(playpump, 0, n), NEXUS_SUCCESS);
    };
    auto status = [&] {
        NEXUS_PlaypumpStatus s{};
        NEXUS_Playpump_GetStatus(playpump, &s);
        return s;
    };
    auto allTaken = [&](uint64_t total) {
        return TestSupport::waitFor([&] { return status().fifoDepth == 0 && status().bytesPlayed == total; }, 5s);
    };

    write(188 * 7); // before the start: it waits
    EXPECT_EQ(status().fifoDepth, size_t(188 * 7));
    ASSERT_EQ(NEXUS_Playpump_Start(playpump), NEXUS_SUCCESS);
    uint64_t total = 188 * 7;
    EXPECT_TRUE(allTaken(total));

    for (int i = 0; i < 200; ++i) // a burst, each write far below what ends a gathering
        write(188);
    total += 200 * 188;
    EXPECT_TRUE(allTaken(total));

    QElapsedTimer quiet; // long enough for the playpump to end the stream and sleep until the next write
    quiet.start();
    TestSupport::waitFor([&] { return quiet.elapsed() > 400; }, 1s);
    write(188);
    total += 188;
    EXPECT_TRUE(allTaken(total));
    NEXUS_Playpump_Close(playpump);
}

} // namespace
