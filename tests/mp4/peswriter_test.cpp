/*
 * Feeds hand-built samples to the transport-stream writer and compares the bytes it writes with
 * hex worked out from the formats, then runs a whole ffmpeg-made file through it and lets ffprobe
 * judge the result. A test asks the writer for a sample stream with SetVideoStream or
 * SetAudioStream, hands it samples together with a sample description, and reads the bytes back
 * from memory. Without SetMode the output is bare PES packets; MODE_TS cuts them into 188-byte
 * packets and allows the tables. Sample streams keep state between writes, so the order of writes
 * matters, and a stream must be set before WritePMT succeeds.
 */
#include "mp4/linearreader.h"
#include "mp4/movie.h"
#include "mp4/mpeg2tswriter.h"
#include "mp4fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Mp4Testing;

namespace {

QByteArray bytes(const AP4_DataBuffer& buffer) {
    return QByteArray(reinterpret_cast<const char*>(buffer.GetData()), int(buffer.GetDataSize()));
}

AP4_DataBuffer buffer(const QByteArray& data) {
    return AP4_DataBuffer(data.constData(), AP4_Size(data.size()));
}

// A 4-byte length before each NAL unit.
QByteArray lengthPrefixed(std::initializer_list<QByteArray> nals) {
    // Lengths are big-endian, matching the 4-byte length size declared in the descriptions below.
    // Example: kSlice has 4 bytes and becomes 00 00 00 04 65 88 84 20.
    QByteArray out;
    for (const QByteArray& nal : nals) {
        const quint32 n = quint32(nal.size());
        out += char(n >> 24);
        out += char(n >> 16);
        out += char(n >> 8);
        out += char(n);
        out += nal;
    }
    return out;
}

// The low five bits of the first byte are the H.264 unit type: 0x67 gives 7 (sequence set), 0x68
// gives 8 (picture set), 0x65 gives 5 (key slice) and 0x09 gives 9 (delimiter). The bodies are
// stubs, since the tests compare bytes and decode nothing.
const QByteArray kSps = QByteArray::fromHex("6742c01e");
const QByteArray kPps = QByteArray::fromHex("68ce3c80");
const QByteArray kSlice = QByteArray::fromHex("65888420");
const QByteArray kAud = QByteArray::fromHex("09f0");

AP4_AvcSampleDescription avcDescription() {
    AP4_AvcSampleDescription avc(AP4_ATOM_TYPE('a', 'v', 'c', '1'));
    // The record is version 1, profile, compatibility and level copied from kSps (42 c0 1e), then
    // ff, whose low two bits 3 mean 4-byte lengths, then e1, whose low five bits announce one
    // sequence set. Each set has a 2-byte length before it, here 0004, so a longer kSps or kPps
    // needs a new length here.
    const QByteArray avcC = QByteArray::fromHex("0142c01effe1") + QByteArray::fromHex("0004") + kSps +
                            QByteArray::fromHex("01") + QByteArray::fromHex("0004") + kPps;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(avc.ParseConfiguration(reinterpret_cast<const AP4_UI08*>(avcC.constData()), AP4_Size(avcC.size())));
    return avc;
}

// AAC LC at 44100 Hz, stereo.
AP4_MpegAudioSampleDescription aacDescription() {
    AP4_MpegAudioSampleDescription aac(AP4_ATOM_TYPE('m', 'p', '4', 'a'));
    // Nested descriptors whose lengths must agree: the outer 0x16 (22) is 3 + 2 + 17, and the
    // inner 0x11 (17) is 13 + 2 + 2. The last two bytes, 12 10, read in bits as 00010 0100 0010:
    // object type 2 (LC), rate index 4 (44100 Hz), 2 channels.
    const QByteArray esds = QByteArray::fromHex("00000000"
                                                "0316"
                                                "000100"
                                                "0411"
                                                "40150000000000000000000000"
                                                "0502"
                                                "1210");
    EXPECT_TRUE(aac.ParseEsds(reinterpret_cast<const AP4_UI08*>(esds.constData()), AP4_Size(esds.size())));
    return aac;
}

// A memory stream together with the buffer it writes to. The buffer is declared first because the
// stream is built on it, and the destructor gives up the stream's reference, so an Output must not
// be copied.
struct Output {
    AP4_DataBuffer data;
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(data);
    ~Output() { stream->Release(); }
    QByteArray written() const { return bytes(data); }
};

// One writer and one video stream kept for several writes, so a later write() sees what the
// earlier ones left behind, such as the parameter sets having gone out already.
struct VideoWriter {
    AP4_Mpeg2TsWriter writer{256};
    AP4_Mpeg2TsWriter::SampleStream* stream = nullptr;
    AP4_AvcSampleDescription description = avcDescription();
    // The time scale is 90000, the PES clock itself, so sample times reach the header unscaled.
    // 0x1B is the stream type of H.264.
    VideoWriter() { EXPECT_EQ(writer.SetVideoStream(90000, 0x1B, 0xE0, stream, 258, nullptr, 0), AP4_SUCCESS); }

    // The payload after the 19-byte header.
    QByteArray write(const QByteArray& sampleBytes, bool sync, bool trick = false) {
        AP4_Sample sample;
        sample.SetSync(sync);
        // A decoding time of 3000 and a presentation time of 3000 + 3000 = 6000 differ, so the
        // header has to carry both.
        sample.SetDts(3000);
        sample.SetCtsDelta(3000);
        AP4_DataBuffer data = buffer(sampleBytes);
        Output out;
        EXPECT_EQ(stream->WriteSample(sample, data, &description, true, *out.stream, trick), AP4_SUCCESS);
        const QByteArray pes = out.written();
        // Stream id e0, length 0000 (left open, as video in a transport stream may be), flags 84,
        // then c0 for PTS and DTS and 0a for the 10 bytes they take. 9 + 10 gives the 19 bytes cut
        // off below.
        EXPECT_TRUE(pes.startsWith(QByteArray::fromHex("000001e0000084c00a"))) << pes.left(9).toHex().constData();
        return pes.mid(19);
    }
};

} // namespace

TEST(PesWriter, AvcSamplesGetDelimitersAndParameterSets) {
    // Delimiters and parameter sets are expected behind 4-byte start codes, the units converted
    // from the sample behind 3-byte ones.
    const QByteArray prefix = QByteArray::fromHex("00000001") + kSps + QByteArray::fromHex("00000001") + kPps;
    const QByteArray aud = QByteArray::fromHex("0000000109f0");
    const QByteArray slice = QByteArray::fromHex("000001") + kSlice;
    VideoWriter video;
    // The rows share one writer and must stay in this order: the first is the stream's first
    // sample, and the second relies on the sets having been sent. The slice is of the key type in
    // every row, so it is the sample's sync flag that decides about the sets. In the row with the
    // bad length, 9 bytes are announced and 1 is there: the slice before it is still written.
    struct Row {
        const char* name;
        QByteArray sample;
        bool sync;
        QByteArray expected;
    } rows[] = {
        {"the first sample carries the parameter sets, even when not sync", lengthPrefixed({kSlice}), false,
         aud + prefix + slice},
        {"a later non-sync sample does not", lengthPrefixed({kSlice}), false, aud + slice},
        {"a sync sample does", lengthPrefixed({kSlice}), true, aud + prefix + slice},
        {"a 2-byte delimiter is kept and the sets follow it", lengthPrefixed({kAud, kSlice}), true,
         QByteArray::fromHex("000001") + kAud + prefix + slice},
        {"a longer type-9 unit is no delimiter", lengthPrefixed({kAud + "x", kSlice}), false,
         aud + QByteArray::fromHex("000001") + kAud + "x" + slice},
        {"a length past the end stops the conversion", lengthPrefixed({kSlice}) + QByteArray::fromHex("00000009ab"),
         false, aud + slice},
        {"an empty sample is the header alone", QByteArray(), false, QByteArray()},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(video.write(row.sample, row.sync).toHex(), row.expected.toHex()) << row.name;
    }
    // The flag adds bytes behind the normal output, so the 6 bytes of the delimiter and the 7 of
    // the slice are skipped to reach them. The tail is two delimiters of 5 bytes each and 188
    // zeros.
    const QByteArray tail = video.write(lengthPrefixed({kSlice}), false, true).mid(aud.size() + slice.size());
    EXPECT_EQ(tail, QByteArray::fromHex("00000109100000010910") + QByteArray(188, '\0')) << "trick-play tail";
}

TEST(PesWriter, HevcParameterSetsGoInTheirOwnOrder) {
    AP4_HevcSampleDescription hevc(AP4_ATOM_TYPE('h', 'v', 'c', '1'));
    // Arrays stored PPS, SEI, SPS, VPS: the prefix is VPS, SPS, PPS and the SEI stays out.
    QByteArray hvcC(21, '\0');
    hvcC += char(0xF3); // 4-byte lengths
    hvcC += char(4);
    // Types 34, 39, 33 and 32 are PPS, SEI, SPS and VPS. Each array holds one unit of a single
    // letter, so the order in the output can be read off directly.
    for (const auto& [type, nal] : {std::pair<int, QByteArray>{34, "P"}, {39, "E"}, {33, "S"}, {32, "V"}}) {
        hvcC += char(type);
        hvcC += QByteArray::fromHex("0001");
        hvcC += QByteArray::fromHex("0001") + nal;
    }
    ASSERT_TRUE(hevc.ParseConfiguration(reinterpret_cast<const AP4_UI08*>(hvcC.constData()), AP4_Size(hvcC.size())));
    AP4_Mpeg2TsWriter writer(256);
    AP4_Mpeg2TsWriter::SampleStream* stream = nullptr;
    writer.SetVideoStream(90000, 0x24, 0xE0, stream, 258, nullptr, 0);
    AP4_Sample sample;
    // The first sample of the stream, hence the sets before it. Unlike H.264 above, no delimiter
    // is expected in front of them.
    AP4_DataBuffer data = buffer(lengthPrefixed({"X"}));
    Output out;
    ASSERT_EQ(stream->WriteSample(sample, data, &hevc, true, *out.stream, false), AP4_SUCCESS);
    EXPECT_EQ(out.written().mid(19), QByteArray::fromHex("00000001") + "V" + QByteArray::fromHex("00000001") + "S" +
                                         QByteArray::fromHex("00000001") + "P" + QByteArray::fromHex("000001") + "X");
}

TEST(PesWriter, AacGetsAdtsAndOversizedAudioIsRefused) {
    AP4_Mpeg2TsWriter writer(256);
    AP4_Mpeg2TsWriter::SampleStream* stream = nullptr;
    ASSERT_EQ(writer.SetAudioStream(44100, 0x0F, 0xC0, stream, 257, nullptr, 0), AP4_SUCCESS);
    AP4_MpegAudioSampleDescription aac = aacDescription();
    AP4_Sample sample;
    sample.SetDts(44100); // one second
    AP4_DataBuffer frame = buffer(QByteArray(371, 'a'));
    Output out;
    // The last argument asks for the trick-play tail, which audio does not get: the size checked
    // below has no room for it.
    ASSERT_EQ(stream->WriteSample(sample, frame, &aac, true, *out.stream, true), AP4_SUCCESS);
    const QByteArray pes = out.written();
    ASSERT_EQ(pes.size(), 14 + 7 + 371);
    // The length 0x0182 is 386: 3 flag bytes, 5 of PTS and 378 of ADTS frame (7 + 371). 80 05
    // announces a PTS alone.
    EXPECT_EQ(pes.left(9).toHex(), QByteArray("000001c0018284800") + "5");
    // 44100 units at 44100 Hz become 90000 = 2 * 32768 + 24464. Each part is shifted left by one
    // with a marker bit set: 2 gives 0005, and 24464 (0x5f90) gives bf21.
    EXPECT_EQ(pes.mid(9, 5).toHex(), QByteArray("210005bf21")) << "PTS 90000, no DTS";
    // 50 80 holds LC, rate index 4 and 2 channels. The frame length 378 counts the header and is
    // split over three bytes: 378 / 8 = 47 is the 2f, and the remainder 2 is the top three bits of
    // 5f.
    EXPECT_EQ(pes.mid(14, 7).toHex(), QByteArray("fff150802f5ffc"));

    // A frame beyond ADTS's 13-bit length and a description the stream cannot write: refused, nothing written.
    AP4_DataBuffer huge = buffer(QByteArray(8185, 'a'));
    Output refused;
    EXPECT_EQ(stream->WriteSample(sample, huge, &aac, true, *refused.stream, false), AP4_ERROR_INVALID_FORMAT);
    AP4_SampleDescription opus(AP4_SampleDescription::TYPE_UNKNOWN, AP4_ATOM_TYPE('O', 'p', 'u', 's'));
    EXPECT_EQ(stream->WriteSample(sample, frame, &opus, true, *refused.stream, false), AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(refused.written().size(), 0);

    // A buffer too small for the packet fails the write instead of passing a cut packet as written.
    AP4_Byte small[100];
    AP4_DataBuffer wrapper;
    // The packet for this frame takes 392 bytes and the buffer has 100. The check asks for any
    // error, not for a particular one.
    wrapper.SetBuffer(small, sizeof small);
    AP4_MemoryByteStream* tooSmall = new AP4_MemoryByteStream(wrapper);
    EXPECT_NE(stream->WriteSample(sample, frame, &aac, true, *tooSmall, false), AP4_SUCCESS);
    tooSmall->Release();
}

TEST(PesWriter, TransportPacketsCarryPcrAndStuffing) {
    AP4_Mpeg2TsWriter writer(256);
    writer.SetMode(AP4_Mpeg2TsWriter::MODE_TS);
    AP4_Mpeg2TsWriter::SampleStream* audio = nullptr;
    Output tables;
    // There is no stream to list yet. The PMT written into the same output further down is
    // expected to be exactly 188 bytes, so this refused call must leave nothing behind.
    EXPECT_EQ(writer.WritePMT(*tables.stream), AP4_ERROR_INVALID_STATE);
    ASSERT_EQ(writer.SetAudioStream(90000, 0x81, 0xBD, audio, 257, nullptr, 0), AP4_SUCCESS);

    // 300 bytes in all with a PCR: 176 payload bytes after an 8-byte field, then 124 after a 60-byte one.
    Output out;
    // An audio header with a PTS alone takes 14 bytes, which brings the PES packet to 300.
    const QByteArray payload(300 - 14, 'p');
    ASSERT_EQ(audio->WritePES(reinterpret_cast<const AP4_UI08*>(payload.constData()), AP4_Size(payload.size()), 0,
                              false, 90000, true, *out.stream),
              AP4_SUCCESS);
    const QByteArray ts = out.written();
    ASSERT_EQ(ts.size(), 2 * 188);
    // 41 01 is the start flag (0x40) with PID 0x101. 30 says field and payload with counter 0, 07
    // is the field's length, and 10 its PCR flag.
    EXPECT_EQ(ts.left(6).toHex(), QByteArray("474101300710")) << "start, PID 257, field of 7 with PCR";
    EXPECT_EQ(ts.mid(188, 6).toHex(), QByteArray("470101313b00")) << "counter 1, field of 59 without PCR";
    // The length 59 counts the flag byte too, which leaves 58 bytes of stuffing.
    EXPECT_EQ(ts.mid(188 + 6, 58), QByteArray(58, char(0xFF)));
    EXPECT_EQ(ts.mid(188 + 64), payload.right(124));

    AP4_Mpeg2TsWriter::Stream stream(0x100);
    AP4_DataBuffer header;
    // A packet has 184 bytes after its 4-byte header. One byte short of that leaves no room for a
    // flag byte, so the field is its length byte alone, holding 0.
    unsigned size = 183;
    stream.WritePacketHeader(false, size, false, 0, header);
    EXPECT_EQ(bytes(header).toHex(), QByteArray("4701003000")) << "183 bytes: a field of one byte 0";

    ASSERT_EQ(writer.WritePMT(*tables.stream), AP4_SUCCESS);
    const QByteArray pmt = tables.written();
    ASSERT_EQ(pmt.size(), 188);
    // Offset 13 is 4 bytes of packet header, 1 pointer byte and 8 bytes of section header. The top
    // three bits are reserved and set, so PID 0x101 reads e101.
    EXPECT_EQ(pmt.mid(13, 2).toHex(), QByteArray("e101")) << "PCR PID is the audio PID";
    writer.SetMode(AP4_Mpeg2TsWriter::MODE_PES);
    EXPECT_EQ(writer.WritePAT(*tables.stream), AP4_ERROR_INVALID_FORMAT);
}

// Every sample of a fragmented file through the writer in transport-stream mode: ffprobe reads PAT, PMT and both
// streams, with every packet.
TEST(PesWriter, TransportStreamModeIsReadableByFfprobe) {
    const QString path = makeFile("fragmented");
    ASSERT_FALSE(path.isEmpty());
    AP4_MemoryByteStream* input = openFile(path);
    {
        // The inner scope destroys the file and the reader before the stream they read from is
        // released.
        AP4_File file(*input, AP4_DefaultAtomFactory::Instance, true);
        ASSERT_NE(file.GetMovie(), nullptr);
        AP4_Movie& movie = *file.GetMovie();
        AP4_Track* video = movie.GetTrack(AP4_Track::TYPE_VIDEO);
        AP4_Track* audio = movie.GetTrack(AP4_Track::TYPE_AUDIO);
        AP4_LinearReader reader(movie, input, 16 * 1024 * 1024);
        reader.EnableTrack(video->GetId());
        reader.EnableTrack(audio->GetId());

        AP4_Mpeg2TsWriter writer(256);
        writer.SetMode(AP4_Mpeg2TsWriter::MODE_TS);
        AP4_Mpeg2TsWriter::SampleStream* videoStream = nullptr;
        AP4_Mpeg2TsWriter::SampleStream* audioStream = nullptr;
        writer.SetVideoStream(video->GetMediaTimeScale(), 0x1B, 0xE0, videoStream, 258, nullptr, 0);
        writer.SetAudioStream(audio->GetMediaTimeScale(), 0x0F, 0xC0, audioStream, 257, nullptr, 0);
        Output out;
        AP4_Sample sample;
        AP4_DataBuffer data;
        AP4_UI32 trackId = 0;
        int samples = 0;
        // Any failure ends the loop as the end of the file does; the packet counts compared at the
        // end would show a reader that stopped early.
        while (AP4_SUCCEEDED(reader.ReadNextSample(sample, data, trackId))) {
            // Samples 0, 20, 40 and so on get the tables in front of them, so they also stand
            // before the first media packet.
            if (samples++ % 20 == 0) {
                ASSERT_EQ(writer.WritePAT(*out.stream), AP4_SUCCESS);
                ASSERT_EQ(writer.WritePMT(*out.stream), AP4_SUCCESS);
            }
            // Two tracks are enabled, so a sample that is not video is audio.
            AP4_Track* track = trackId == video->GetId() ? video : audio;
            AP4_Mpeg2TsWriter::SampleStream* stream = track == video ? videoStream : audioStream;
            ASSERT_EQ(stream->WriteSample(sample, data, track->GetSampleDescription(sample.GetDescriptionIndex()),
                                          track == video, *out.stream, false),
                      AP4_SUCCESS);
        }
        QTemporaryDir dir;
        QFile ts(dir.filePath("out.ts"));
        ASSERT_TRUE(ts.open(QIODevice::WriteOnly));
        ts.write(out.written());
        // Closing flushes the file before ffprobe, a separate process, opens it.
        ts.close();
        const QByteArray probed = Kestrel::TestSupport::runTool(
            "ffprobe", {"-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of",
                        "csv=p=0", ts.fileName()});
        // The expected counts come from the source file, so makeFile may change its length freely.
        // The newline closes the number: without it a count of 5 would also match 50.
        EXPECT_TRUE(probed.contains("h264," + QByteArray::number(probePackets(path, "v:0").size()) + "\n"))
            << probed.constData();
        EXPECT_TRUE(probed.contains("aac," + QByteArray::number(probePackets(path, "a:0").size()) + "\n"))
            << probed.constData();
    }
    input->Release();
}
