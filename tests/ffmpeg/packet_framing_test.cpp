// Proofs on real ffmpeg output: every stream is read with FFmpeg, filtered and packetized as in playback, the PES
// framing is checked, and the elementary stream left after the PES headers must decode with plain ffmpeg to the
// same pictures and sound as the original file.

#include "ffmpeg/filter.h"
#include "ffmpeg/mediastream.h"
#include "ffmpeg/packetizer.h"
#include "injectors/ts/pesheader.h"
#include "support/media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace Kestrel;
using TestSupport::makeMedia;
using TestSupport::runTool;

namespace {

// Capacity handed to the packetizer for one packet: 1 MiB, header included.
constexpr int kBufferSize = 1 << 20;

/// The elementary stream of the first stream of a type, as the decoder would receive it.
struct Dump {
    QByteArray bytes;
    // Lets a test split `bytes` back into packets. A packet with bad framing adds no entry, so
    // this can be shorter than `packets`.
    QVector<int> sizes; ///< of each packet's part of `bytes`
    int packets = 0;
    // Starts true and is cleared by the first bad packet; nothing sets it again.
    bool framingOk = true;
};

// Opens the file, optionally seeks, arms the streams, then sends each packet of the wanted type
// through filter and packetizer and keeps what follows the PES header. A negative `seekSeconds`
// reads from the start. If the file can't be opened, the test is marked as failed and an empty
// dump comes back with framingOk still true, so callers also have to look at the amount of data.
Dump dumpStream(const QString& path, AVMediaType type, double seekSeconds = -1) {
    Dump dump;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << qPrintable(path);
        return dump;
    }
    // Has to run before the MediaStream objects are built, because for some containers the codec
    // parameters are only known after a few packets were probed.
    avformat_find_stream_info(format, nullptr);
    // Filled in the order of format->streams, so packet->stream_index can be used directly as the
    // index here.
    std::vector<std::unique_ptr<MediaStream>> streams;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        streams.emplace_back(new MediaStream(format, format->streams[i]));
    // With stream -1 the target is in AV_TIME_BASE units, so 1.0 second becomes 1000000. The
    // backward flag picks a key frame at or before the target, from which decoding can start.
    if (seekSeconds >= 0)
        av_seek_frame(format, -1, std::int64_t(seekSeconds * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    // Arms the streams for the first packet read after the seek. Without this, a dump that starts
    // in the middle of the file could lack the parameter sets its decoder needs.
    for (auto& stream : streams)
        stream->prepareCriticalSections(true);

    std::vector<std::uint8_t> buffer(kBufferSize);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        MediaStream& stream = *streams[std::size_t(packet->stream_index)];
        // Packets are chosen by media type, not by stream, so the media should hold one stream of
        // that type. A stream without a filter goes straight to the packetizer; a packet the
        // filter refuses is left out and not counted.
        if (stream.mediaType() == type && (!stream.filter() || stream.filter()->apply(packet) == 0)) {
            const int length = stream.packetizer()->pack(buffer.data(), kBufferSize, packet);
            Ts::PesHeader pes;
            // The PES length field counts the bytes after its own six-byte start, so a field of
            // 100 belongs to a packet of 106 bytes. Zero means that no length is given and is
            // accepted as it is.
            if (length < 0 || !Ts::parsePesHeader(buffer.data(), std::size_t(length), pes) ||
                (pes.packetLength != 0 && pes.packetLength + 6 != length)) {
                dump.framingOk = false;
            } else {
                dump.bytes.append(reinterpret_cast<const char*>(buffer.data()) + pes.headerSize,
                                  length - int(pes.headerSize));
                dump.sizes.append(length - int(pes.headerSize));
            }
            // Counts packets with bad framing too, so a run in which all framing fails still
            // reports how much was tried.
            ++dump.packets;
        }
        // Runs for skipped packets as well: av_read_frame hands over a new reference each time,
        // and the old one would leak.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return dump;
}

/// The checksums of the decoded frames of the first stream of `type` ("v" or "a"), in decoding order.
QStringList frameChecksums(const QStringList& input, const char* type) {
    // -nostdin keeps ffmpeg from reading the terminal of the test run, and the log level keeps
    // everything but errors out of the way.
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    args << input << "-map" << QStringLiteral("0:%1:0").arg(type) << "-f"
         << "framemd5"
         << "-";
    // framemd5 prints header lines starting with '#', then one comma-separated line per frame:
    // stream, time stamps, duration, size and, last, the checksum.
    const QByteArray out = runTool("ffmpeg", args);
    QStringList sums;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Only the checksum is kept. A raw dump has lost the time stamps of its container, so
        // comparing whole lines would fail even for identical pictures.
        sums << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return sums;
}

// One file to generate and the way to compare it: `make` holds the ffmpeg arguments that produce
// `file`, and `type` selects the stream to dump.
struct Case {
    const char* name;
    const char* file;
    QStringList make;
    AVMediaType type;
    const char* rawFormat; ///< how plain ffmpeg reads the dump
    /// For AAC, whose container trims the encoder's priming samples, the reference is ffmpeg's own ADTS remux of
    /// the stream; otherwise it is the original file.
    bool remuxReference;
};

/// Where two lists of frame checksums first differ, for a readable failure.
std::string firstDifference(const QStringList& got, const QStringList& want) {
    // Compares the common part first. If that is equal, the message gives the two lengths, so it
    // only makes sense for lists that are known to differ.
    for (int i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i])
            return "frame " + std::to_string(i) + " differs";
    }
    return std::to_string(got.size()) + " frames instead of " + std::to_string(want.size());
}

QStringList videoSource() {
    // Two seconds at 25 frames a second: 50 frames.
    return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2"};
}
QStringList audioSource(int channels) {
    // Six channels give 5.1 and two give stereo; any other number falls back to mono.
    return {"-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=440:duration=2,aformat=channel_layouts=%1")
                .arg(channels == 6   ? "5.1"
                     : channels == 2 ? "stereo"
                                     : "mono")};
}

class PacketFraming : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(PacketFraming, DumpDecodesToTheOriginalFrames) {
    const Case& c = GetParam();
    // An empty path means that the file could not be made, and the assertion below ends the test
    // there.
    const QString media = makeMedia(c.file, c.make);
    ASSERT_FALSE(media.isEmpty());
    const Dump dump = dumpStream(media, c.type);
    EXPECT_TRUE(dump.framingOk);
    // Guards against a pass on almost no data, since framingOk is also true for an empty dump.
    ASSERT_GT(dump.packets, 10);

    // Removes the directory and the files in it at the end of the scope, so it has to outlive the
    // ffmpeg runs below.
    QTemporaryDir dir;
    const QString raw = dir.filePath("dump");
    QFile out(raw);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(dump.bytes);
    // Flushes the buffered bytes; ffmpeg reads the file as a separate process and would otherwise
    // see a shortened dump.
    out.close();

    const char* type = c.type == AVMEDIA_TYPE_VIDEO ? "v" : "a";
    QString reference = media;
    if (c.remuxReference) {
        reference = dir.filePath("reference");
        // The result goes to a file, so an empty output is normal here. Only a null array stands
        // for failure, which is why this checks isNull and not isEmpty.
        ASSERT_FALSE(runTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", media, "-c", "copy",
                                        "-f", "adts", reference})
                         .isNull());
    }
    const QStringList original = frameChecksums({"-i", reference}, type);
    // The dump has no file extension and no container, so the demuxer is named explicitly. The
    // reference is left to ffmpeg's own detection.
    const QStringList decoded = frameChecksums({"-f", c.rawFormat, "-i", raw}, type);
    // Two empty lists would compare equal, so the reference must have frames before the comparison
    // means anything.
    ASSERT_FALSE(original.isEmpty());
    EXPECT_TRUE(decoded == original) << firstDifference(decoded, original);
}

// The group size of 12 puts several key frames into the 50 frames of each video, so parameter sets
// and key-frame handling are met more than once. The two B-frames in the MP4 case make decoding
// order differ from display order. The last argument names each test after its case; such names
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, PacketFraming,
                         testing::Values(Case{"H264InMp4", "h264.mp4",
                                              videoSource() << "-c:v"
                                                            << "libx264"
                                                            << "-g"
                                                            << "12"
                                                            << "-bf"
                                                            << "2"
                                                            << "-f"
                                                            << "mp4",
                                              AVMEDIA_TYPE_VIDEO, "h264", false},
                                         Case{"H264InMkv", "h264.mkv",
                                              videoSource() << "-c:v"
                                                            << "libx264"
                                                            << "-g"
                                                            << "12"
                                                            << "-f"
                                                            << "matroska",
                                              AVMEDIA_TYPE_VIDEO, "h264", false},
                                         Case{"H264InFlv", "h264.flv",
                                              videoSource() << "-c:v"
                                                            << "libx264"
                                                            << "-g"
                                                            << "12"
                                                            << "-f"
                                                            << "flv",
                                              AVMEDIA_TYPE_VIDEO, "h264", false},
                                         Case{"Mpeg4InAvi", "mpeg4.avi",
                                              videoSource() << "-c:v"
                                                            << "mpeg4"
                                                            << "-g"
                                                            << "12"
                                                            << "-f"
                                                            << "avi",
                                              AVMEDIA_TYPE_VIDEO, "m4v", false},
                                         Case{"FlacInMkv", "flac.mkv",
                                              audioSource(2) << "-c:a"
                                                             << "flac"
                                                             << "-f"
                                                             << "matroska",
                                              AVMEDIA_TYPE_AUDIO, "flac", false},
                                         Case{"AacMono", "mono.m4a",
                                              audioSource(1) << "-c:a"
                                                             << "aac"
                                                             << "-f"
                                                             << "mp4",
                                              AVMEDIA_TYPE_AUDIO, "aac", true},
                                         Case{"AacStereo", "stereo.m4a",
                                              audioSource(2) << "-c:a"
                                                             << "aac"
                                                             << "-f"
                                                             << "mp4",
                                              AVMEDIA_TYPE_AUDIO, "aac", true},
                                         Case{"Aac51", "surround.m4a",
                                              audioSource(6) << "-c:a"
                                                             << "aac"
                                                             << "-f"
                                                             << "mp4",
                                              AVMEDIA_TYPE_AUDIO, "aac", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

namespace {

/// Two seconds of H.264 at 25 frames a second with a key frame every 10 frames, in `format`.
QStringList keyFrameEvery10(const char* format) {
    return videoSource() << "-pix_fmt"
                         << "yuv420p"
                         << "-c:v"
                         << "libx264"
                         << "-g"
                         << "10"
                         << "-bf"
                         << "2"
                         << "-f" << format;
}

/// The frames decoded from a dump taken from a seek to `seconds` on, against the last `frames` frames that ffmpeg
/// decodes from `reference` (its input arguments; the file itself by default).
void expectSeekDumpDecodesByItself(const QString& media, double seconds, int frames, QStringList reference = {}) {
    // Arms and reads from the key frame at or before `seconds`. The raw dump is then decoded with
    // no access to the container's extradata, so it must bring its own parameter sets.
    const Dump dump = dumpStream(media, AVMEDIA_TYPE_VIDEO, seconds);
    EXPECT_TRUE(dump.framingOk);
    QTemporaryDir dir;
    QFile out(dir.filePath("tail.h264"));
    // A failed ASSERT leaves only this helper, not the test that called it; the macro also needs
    // the function to return void.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(dump.bytes);
    out.close();
    const QStringList all = frameChecksums(reference.isEmpty() ? QStringList{"-i", media} : reference, "v");
    const QStringList tail = frameChecksums({"-f", "h264", "-i", out.fileName()}, "v");
    // A key frame whose parameter sets went missing would cost its whole group of pictures.
    ASSERT_EQ(tail.size(), frames);
    // Shows that the seek took effect: a dump of the whole file would have as many frames as the
    // reference.
    ASSERT_LT(tail.size(), all.size());
    // Aligned at the end, since both lists finish with the same picture: 30 frames out of 50 are
    // compared with the entries from index 20 on.
    EXPECT_TRUE(tail == all.mid(all.size() - tail.size()))
        << firstDifference(tail, all.mid(all.size() - tail.size())) << " of " << tail.size() << " (" << all.size()
        << " in the file)";
}

} // namespace

TEST(PacketFramingSeek, DumpFromAKeyFrameDecodesByItself) {
    const QString media = makeMedia("h264-seek.mp4", keyFrameEvery10("mp4"));
    ASSERT_FALSE(media.isEmpty());
    // Key frames every 10 frames: the seek to frame 25 starts at frame 20, 30 frames before the end.
    expectSeekDumpDecodesByItself(media, 1.0, 30);
}

TEST(PacketFramingSeek, ExtradataWithTwoSequenceParameterSetsSurvivesTheSeek) {
    // A raw stream whose first SPS is repeated, remuxed into MP4: its avcC, and so the parameter-set block the
    // filter compares against, carries both.
    const QString raw = makeMedia("h264-seek.h264", keyFrameEvery10("h264"));
    ASSERT_FALSE(raw.isEmpty());
    QByteArray stream = TestSupport::readFile(raw);
    // The match includes the four-byte start code, so the piece copied below is a complete unit
    // that can be inserted as it is.
    const int sps = stream.indexOf(QByteArray::fromHex("0000000167"));
    // The search begins behind the SPS's own start code; starting at `sps` would find that one
    // again.
    const int next = stream.indexOf(QByteArray::fromHex("00000001"), sps + 4);
    ASSERT_TRUE(sps >= 0 && next > sps);
    // Puts the copy directly behind the first one: SPS, PPS becomes SPS, SPS, PPS.
    stream.insert(next, stream.mid(sps, next - sps));
    QTemporaryDir dir;
    const QString twice = dir.filePath("two-sps.h264");
    QFile file(twice);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stream);
    file.close();
    const QString media = dir.filePath("two-sps.mp4");
    // A raw H.264 stream has no container time stamps, so -r 25 before the input sets the frame
    // rate from which ffmpeg makes them.
    ASSERT_FALSE(runTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "h264", "-r", "25", "-i",
                                    twice, "-c", "copy", "-f", "mp4", media})
                     .isNull());
    const QByteArray mp4 = TestSupport::readFile(media);
    const int avcc = mp4.indexOf("avcC");
    ASSERT_GT(avcc, 0);
    // Four bytes skip the box name and five more lead to the sixth byte of the record, whose low
    // five bits hold the number of SPSs. Without two of them the test would pass without reaching
    // its case.
    ASSERT_EQ(mp4[avcc + 4 + 5] & 0x1F, 2) << "the fixture must carry two SPSs";
    // The remuxed file has no reliable time stamps of its own: the raw stream is the reference.
    expectSeekDumpDecodesByItself(media, 1.0, 30, {"-f", "h264", "-i", twice});
}

TEST(PacketFramingPcm, EveryPcmFrameCarriesItsDescriptorAndTheSamplesUnchanged) {
    struct Row {
        const char* codec;
        const char* raw; ///< ffmpeg's raw format of the same samples
        int bits;
        int flags;
    };
    // The flags follow from the sample format: 0x40 is set for signed samples and 0x20 for
    // big-endian ones, so signed big-endian gives 0x60. For 8-bit samples there is no byte order
    // and 0x20 stays clear.
    const Row rows[] = {{"pcm_s16le", "s16le", 16, 0x40}, {"pcm_s16be", "s16be", 16, 0x60},
                        {"pcm_u16le", "u16le", 16, 0x00}, {"pcm_u16be", "u16be", 16, 0x20},
                        {"pcm_s8", "s8", 8, 0x40},        {"pcm_u8", "u8", 8, 0x00}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        // One second at 32000 Hz in stereo: 128000 bytes of samples for the 16-bit formats and
        // 64000 for the 8-bit ones.
        const QString media = makeMedia(QStringLiteral("%1.nut").arg(row.codec),
                                        {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=32000:duration=1", "-ac",
                                         "2", "-c:a", row.codec, "-f", "nut"});
        ASSERT_FALSE(media.isEmpty());
        // Copied without decoding, so these are the stored sample bytes in their own byte order
        // and signedness.
        const QByteArray samples = runTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", media,
                                                      "-c", "copy", "-f", row.raw, "-"});
        ASSERT_FALSE(samples.isEmpty());

        // Each frame: the 11-byte descriptor (magic, rate, sample size, channels, format), then its samples.
        const Dump dump = dumpStream(media, AVMEDIA_TYPE_AUDIO);
        EXPECT_TRUE(dump.framingOk);
        // The last four bytes, 00007D00, are the rate of 32000 in big-endian order. With the three
        // bytes appended next, the descriptor is 11 bytes long.
        QByteArray descriptor = QByteArray::fromHex("A309000800007D00");
        descriptor.append(char(row.bits)).append(char(2)).append(char(row.flags));
        QByteArray payload;
        int at = 0;
        // Cuts the dump back into packets with the recorded sizes: each must open with the same
        // descriptor, and the remainder is joined. A missing or repeated byte at any packet border
        // would show up in the final comparison.
        for (int size : dump.sizes) {
            ASSERT_EQ(dump.bytes.mid(at, descriptor.size()).toHex(), descriptor.toHex()) << at;
            payload.append(dump.bytes.mid(at + descriptor.size(), size - descriptor.size()));
            at += size;
        }
        EXPECT_TRUE(payload == samples) << payload.size() << " sample bytes instead of " << samples.size();
    }
}
