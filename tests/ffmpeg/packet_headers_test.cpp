/*
 * Tests what a packetizer writes for one FFmpeg packet: a PES header, codec-specific bytes where
 * the codec needs them, and the payload. A test describes a stream through a StreamFixture, builds
 * a Packetizer on it and packs a Packet into a byte buffer. Apart from the capacity and factory
 * tests, they go through packAndStrip, which parses the PES header back and hands over the
 * remaining bytes for comparison. A packetizer keeps state between packets, such as the last PTS
 * and pending set-up data, so table rows each get a fresh one.
 */
#include "packet_streamfixture.h"

#include "ffmpeg/codecheadercreator.h"
#include "ffmpeg/packetizer.h"
#include "injectors/ts/pesheader.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::PacketTest;

namespace {

// Far above the largest packet packed here (65522 payload bytes plus a 14-byte header), so a drop
// reported by packAndStrip does not come from lack of room.
constexpr int kCapacity = 1 << 20;

/// Packs one packet and checks the PES framing: the PES length, when bounded, counts exactly the bytes written.
/// Returns what follows the PES header (codec header and payload), or a null array for a dropped packet.
QByteArray packAndStrip(Packetizer& packetizer, AVPacket* packet, Ts::PesHeader* header = nullptr) {
    // The non-zero fill keeps bytes that pack() left unwritten from passing as expected zeros.
    std::vector<std::uint8_t> buffer(kCapacity, 0xAA);
    const int length = packetizer.pack(buffer.data(), kCapacity, packet);
    // On a drop the caller's header is left untouched; only the null result tells of it.
    if (length < 0)
        return QByteArray();
    Ts::PesHeader pes;
    EXPECT_TRUE(Ts::parsePesHeader(buffer.data(), std::size_t(length), pes));
    // A length of 0 marks an unbounded packet, so there is nothing to compare. Otherwise the field
    // leaves out the 6 bytes up to and including itself: a 114-byte packet carries 108.
    if (pes.packetLength != 0) {
        EXPECT_EQ(int(pes.packetLength) + 6, length);
    }
    if (header)
        *header = pes;
    // Copies the bytes, since the buffer dies on return. With nothing after the PES header the
    // result is empty but not null, so isNull() still means a dropped packet.
    return QByteArray(reinterpret_cast<const char*>(buffer.data()) + pes.headerSize, length - int(pes.headerSize));
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

} // namespace

// Checks which timestamps reach the PES header. The header is 9 bytes without timestamps and grows
// by 5 for each one: 14 with a PTS, 19 with PTS and DTS. A DTS is written only when it differs
// from the PTS.
TEST(PacketPesHeader, TimestampsAndForms) {
    struct Row {
        const char* name;
        AVMediaType type;
        AVRational timeBase;
        bool key;
        std::int64_t pts, dts;
        std::size_t headerSize;
        // The PES values are in 90 kHz units, with -1 for an absent timestamp. packetPtsAfter is
        // in the stream's time base and shows whether pack() changed the caller's packet.
        std::int64_t pesPts, pesDts, packetPtsAfter;
    };
    const std::int64_t none = AV_NOPTS_VALUE;
    // Only the video key frame borrows its DTS as PTS, and pack() stores that back into the
    // packet. The milliseconds row is scaled for the header, 40 * 90 = 3600, while the packet
    // keeps 40.
    const Row rows[] = {
        {"key frame takes its dts", AVMEDIA_TYPE_VIDEO, {1, 90000}, true, none, 1800, 14, 1800, -1, 1800},
        {"non-key frame without pts", AVMEDIA_TYPE_VIDEO, {1, 90000}, false, none, 1800, 9, -1, -1, none},
        {"audio key frame keeps no pts", AVMEDIA_TYPE_AUDIO, {1, 90000}, true, none, 1800, 9, -1, -1, none},
        {"pts equal to dts", AVMEDIA_TYPE_VIDEO, {1, 90000}, false, 3003, 3003, 14, 3003, -1, 3003},
        {"dts unset", AVMEDIA_TYPE_AUDIO, {1, 90000}, false, 3003, none, 14, 3003, -1, 3003},
        {"pts and dts", AVMEDIA_TYPE_VIDEO, {1, 90000}, false, 3003, 0, 19, 3003, 0, 3003},
        {"milliseconds", AVMEDIA_TYPE_AUDIO, {1, 1000}, false, 40, 40, 14, 3600, -1, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamFixture fixture(row.type, AV_CODEC_ID_NONE, row.timeBase);
        // A new packetizer per row starts with no last PTS, which the rows that send no PTS rely
        // on below.
        Packetizer packetizer(fixture.stream());
        Packet packet(QByteArray(100, 'x'));
        packet->pts = row.pts;
        packet->dts = row.dts;
        packet->flags = row.key ? AV_PKT_FLAG_KEY : 0;
        Ts::PesHeader pes;
        // AV_CODEC_ID_NONE gets no codec header, so the bare payload must come back.
        EXPECT_EQ(packAndStrip(packetizer, packet, &pes), QByteArray(100, 'x'));
        EXPECT_EQ(pes.headerSize, row.headerSize);
        EXPECT_EQ(pes.pts, row.pesPts);
        EXPECT_EQ(pes.dts, row.pesDts);
        EXPECT_EQ(packet->pts, row.packetPtsAfter);
        // lastPTS() holds the converted 90 kHz value, 3600 in the milliseconds row, and stays
        // AV_NOPTS_VALUE when no PTS was written.
        EXPECT_EQ(packetizer.lastPTS(), row.pesPts < 0 ? none : row.pesPts);
    }
}

// Checks the stream id per media type and the switch to an unbounded length. The length is payload
// + 14 - 6, so 100 bytes give 108; one byte past the limit, 65522 + 14 = 65536, gives 0.
TEST(PacketPesHeader, StreamIdsAndLengths) {
    struct Row {
        AVMediaType type;
        int payload;
        std::uint8_t streamId;
        int packetLength;
    };
    // PTS-only headers are 14 bytes: 65521 + 14 = 65535 is the largest bounded packet.
    const Row rows[] = {{AVMEDIA_TYPE_VIDEO, 65521, 0xE0, 65529},
                        {AVMEDIA_TYPE_AUDIO, 65522, 0xC0, 0},
                        {AVMEDIA_TYPE_SUBTITLE, 100, 0xBD, 108},
                        {AVMEDIA_TYPE_DATA, 100, 0x00, 108},
                        {AVMEDIA_TYPE_ATTACHMENT, 10, 0x00, 18}};
    for (const Row& row : rows) {
        StreamFixture fixture(row.type, AV_CODEC_ID_NONE);
        Packetizer packetizer(fixture.stream());
        Packet packet(QByteArray(row.payload, 'p'));
        packet->pts = 90000;
        Ts::PesHeader pes;
        EXPECT_EQ(packAndStrip(packetizer, packet, &pes).size(), row.payload);
        EXPECT_EQ(pes.streamId, row.streamId);
        EXPECT_EQ(pes.packetLength, row.packetLength) << row.payload;
    }
}

// The offset applies to PTS and DTS alike, so their distance of 3003 survives: 3003 becomes 4003
// and a DTS of 0 becomes 1000.
TEST(PacketPesHeader, StartPtsIsAddedToEveryTimestamp) {
    StreamFixture fixture(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE);
    Packetizer packetizer(fixture.stream());
    packetizer.setStartPTS(1000);
    Packet packet(QByteArray(4, 0));
    packet->pts = 3003;
    packet->dts = 0;
    Ts::PesHeader pes;
    packAndStrip(packetizer, packet, &pes);
    EXPECT_EQ(pes.pts, 4003);
    EXPECT_EQ(pes.dts, 1000);
}

TEST(PacketPesHeader, CapacityIsCheckedBeforeAnythingIsWritten) {
    StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
    fixture.setAudio(44100, 2);
    fixture.setExtradata(hex("1210"));
    Packetizer packetizer(fixture.stream());
    Packet packet(QByteArray(100, 'a'));
    packet->pts = 9000;
    // PES header with PTS only, ADTS header and payload: 121 bytes.
    const int needed = 14 + 7 + 100;

    // No room at all, less than a PES header, and one byte short of the whole packet. The last one
    // shows that the codec header and payload are counted before writing starts.
    for (const int capacity : {0, 5, needed - 1}) {
        // The buffer has the full needed size whatever capacity is claimed, so a write past the
        // claimed capacity lands in owned memory and shows up in the count.
        std::vector<std::uint8_t> buffer(std::size_t(needed), 0xAA);
        EXPECT_EQ(packetizer.pack(buffer.data(), capacity, packet), -1) << capacity;
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAA), needed) << "written into a refused buffer";
    }
    // A dropped packet still moves the last PTS, as callers expect.
    EXPECT_EQ(packetizer.lastPTS(), 9000);

    // The same packet fits when the capacity is exactly its size, so the limit is inclusive.
    std::vector<std::uint8_t> exact(static_cast<std::size_t>(needed), 0);
    EXPECT_EQ(packetizer.pack(exact.data(), needed, packet), needed);
}

TEST(PacketCodecHeaders, FramesGetTheHeaderTheirDecoderNeeds) {
    struct Row {
        const char* name;
        AVMediaType type;
        AVCodecID codec;
        // Fills in the stream parameters; empty for rows that need none.
        std::function<void(StreamFixture&)> setUp;
        QByteArray payload;
        QByteArray expected; ///< codec header and payload
    };
    // Builds a setUp function for audio rows. The inner lambda captures by value because it runs
    // after this call has returned; the copied config pointer stays valid as it refers to a string
    // literal.
    auto audio = [](int rate, int channels, const char* config = "") {
        return [=](StreamFixture& f) {
            f.setAudio(rate, channels);
            if (*config)
                f.setExtradata(hex(config));
        };
    };
    const QByteArray frame(100, 'f');
    const QByteArray streamInfo(34, 's');
    // The AAC rows with an added header share the ending 0D7FFC because each frame is 7 + 100 =
    // 107 bytes long. A payload that already starts with ADTS gets no second header. Both FLAC
    // extradata forms must give the same output, with 0x22 = 34 as the STREAMINFO size. The
    // Sorenson length 0x6E = 110 covers its 10-byte header and the payload. DVB subtitles also get
    // a trailing FF, even around an empty payload.
    const Row rows[] = {
        {"AAC LC stereo 44.1 kHz", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(44100, 2, "1210"), frame,
         hex("FFF150800D7FFC") + frame},
        {"AAC 16 kHz", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(16000, 2, "1410"), frame,
         hex("FFF160800D7FFC") + frame},
        // FFmpeg's own encoder writes five bytes; 5.1 must not be labelled stereo.
        {"AAC 5.1 with a 5-byte config", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(48000, 6, "11B056E500"), frame,
         hex("FFF14D800D7FFC") + frame},
        // Explicit SBR: the header describes the 24 kHz core, an LC stream.
        {"HE-AAC describes its core", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(48000, 2, "2B1188"), frame,
         hex("FFF158800D7FFC") + frame},
        {"AAC without config uses the real channels", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(48000, 1), frame,
         hex("FFF14C400D7FFC") + frame},
        {"HE-AAC without config halves the rate", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC,
         [](StreamFixture& f) {
             f.setAudio(48000, 2);
             // With no extradata, the profile is what tells HE-AAC from LC: the header must name
             // 24 kHz, not the 48 kHz set above.
             f.par()->profile = FF_PROFILE_AAC_HE;
         },
         frame, hex("FFF158800D7FFC") + frame},
        {"AAC already in ADTS", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, audio(44100, 2, "1210"),
         hex("FFF150800D7FFC") + frame, hex("FFF150800D7FFC") + frame},
        {"LATM", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC_LATM, audio(44100, 2, "1210"), frame, frame},
        {"Sorenson H.263", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_FLV1, nullptr, frame,
         QByteArray("BCMV") + hex("0000006E0000") + frame},
        {"FLAC STREAMINFO body", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_FLAC,
         [&](StreamFixture& f) { f.setExtradata(streamInfo); }, frame,
         QByteArray("fLaC") + hex("80000022") + streamInfo + frame},
        {"FLAC stream header", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_FLAC,
         [&](StreamFixture& f) { f.setExtradata(QByteArray("fLaC") + hex("80000022") + streamInfo); }, frame,
         QByteArray("fLaC") + hex("80000022") + streamInfo + frame},
        {"DVB subtitles", AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE, nullptr, frame,
         hex("2000") + frame + hex("FF")},
        {"empty DVB subtitles", AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE, nullptr, QByteArray(), hex("2000FF")},
        {"MPEG-4 part 2", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4,
         [](StreamFixture& f) { f.setExtradata(hex("000001B0F5")); }, frame, hex("000001B0F5") + frame},
        {"H.264 goes unchanged", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, nullptr, frame, frame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamFixture fixture(row.type, row.codec);
        // Rows with nullptr hold an empty std::function, and calling one would throw.
        if (row.setUp)
            row.setUp(fixture);
        Packetizer packetizer(fixture.stream());
        Packet packet(row.payload);
        packet->pts = 0;
        // Comparing hex text keeps a mismatch readable in the test output.
        EXPECT_EQ(packAndStrip(packetizer, packet).toHex(), row.expected.toHex());
    }
}

// PCM frames get an 11-byte descriptor: four lead bytes, the rate as a big-endian 32-bit number,
// then one byte each for sample size, channel count and flags.
TEST(PacketCodecHeaders, PcmDescriptorNamesRateSizeChannelsAndFormat) {
    struct Row {
        AVCodecID codec;
        int bits;
        int flags;
    };
    // 0x40 marks signed samples, 0x20 big-endian ones.
    const Row rows[] = {{AV_CODEC_ID_PCM_S16LE, 16, 0x40}, {AV_CODEC_ID_PCM_S16BE, 16, 0x60},
                        {AV_CODEC_ID_PCM_U16LE, 16, 0x00}, {AV_CODEC_ID_PCM_U16BE, 16, 0x20},
                        {AV_CODEC_ID_PCM_S8, 8, 0x40},     {AV_CODEC_ID_PCM_U8, 8, 0x00},
                        {AV_CODEC_ID_PCM_S24LE, 24, 0x40}, {AV_CODEC_ID_PCM_S32BE, 32, 0x60}};
    for (const Row& row : rows) {
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, row.codec);
        fixture.setAudio(48000, 2);
        Packetizer packetizer(fixture.stream());
        Packet packet(QByteArray(8, 's'));
        packet->pts = 0;
        // 0xBB80 is 48000. The float test expects the same four lead bytes before a 16-byte
        // payload, so their final 08 does not follow the payload size.
        QByteArray expected = hex("A3090008") + hex("0000BB80");
        expected.append(char(row.bits)).append(char(2)).append(char(row.flags)).append(QByteArray(8, 's'));
        EXPECT_EQ(packAndStrip(packetizer, packet).toHex(), expected.toHex()) << avcodec_get_name(row.codec);
    }
}

// Floating-point samples go out as signed 32-bit integers, clipped to full scale.
TEST(PacketCodecHeaders, FloatPcmBecomesSigned32BitIntegers) {
    StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_F32LE);
    fixture.setAudio(48000, 2);
    Packetizer packetizer(fixture.stream());
    QByteArray floats;
    for (float value : {0.0f, 0.5f, -1.0f, 2.0f}) {
        char bytes[4];
        // Fixes the byte order to that of PCM_F32LE whatever the host's own order is.
        qToLittleEndian<float>(value, bytes);
        floats.append(bytes, 4);
    }
    Packet packet(floats);
    packet->pts = 0;
    // The descriptor announces 32 bits, 2 channels and signed little-endian samples, not floats.
    // Read as little-endian, 0.5 becomes 0x3FFFFFFF, -1.0 becomes 0x80000001 (-2147483647), and
    // 2.0 is clipped to 0x7FFFFFFF.
    EXPECT_EQ(packAndStrip(packetizer, packet).toHex(),
              (hex("A3090008") + hex("0000BB80") + hex("200240") + hex("00000000") + hex("FFFFFF3F") + hex("01000080") +
               hex("FFFFFF7F"))
                  .toHex());
}

// prepareCriticalSections(true) arms the creator: the next packet carries the decoder set-up data,
// and the one after it only the short per-frame prefix. Each block packs the same Packet object
// again where it checks the second form.
TEST(PacketCodecHeaders, ArmedCreatorsSendSetUpDataOnce) {
    {
        SCOPED_TRACE("VC-1");
        StreamFixture fixture(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VC1);
        QByteArray sequenceHeader(30, 'q');
        // A value distinct from the 'q' filler: byte 0 of the extradata must not be copied, so
        // only the other 29 bytes follow the four-byte prefix.
        sequenceHeader[0] = 0x0F;
        fixture.setExtradata(sequenceHeader);
        Packetizer packetizer(fixture.stream());
        packetizer.prepareCriticalSections(true);
        Packet first(hex("AB"));
        first->pts = 0;
        EXPECT_EQ(packAndStrip(packetizer, first).toHex(),
                  (hex("0000010A") + sequenceHeader.mid(1) + hex("0000010D") + hex("AB")).toHex());
        EXPECT_EQ(packAndStrip(packetizer, first).toHex(), (hex("0000010D") + hex("AB")).toHex());
    }
    {
        SCOPED_TRACE("WMA version 2, mono");
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_WMAV2);
        fixture.setAudio(44100, 1);
        fixture.setExtradata(hex("0102030405060708090A"));
        fixture.par()->bit_rate = 64000;
        fixture.par()->block_align = 2230;
        fixture.par()->bits_per_coded_sample = 12;
        Packetizer packetizer(fixture.stream());
        packetizer.prepareCriticalSections(true);
        Packet packet(hex("CD"));
        packet->pts = 0;
        packet->stream_index = 3;
        const QByteArray armed = packAndStrip(packetizer, packet);
        // 40 header bytes, 16 zero bytes and 1 payload byte. A wrong size ends the whole test
        // here, before the slices below are compared.
        ASSERT_EQ(armed.size(), 57);
        // Numbers are big-endian: 0xac44 is 44100 Hz, 0x1f40 is 64000 / 8 = 8000 bytes per second,
        // 0x08b6 is the block_align of 2230, 0x0c the 12 bits per sample and the final 03 the
        // stream index. 04030201 holds the first four extradata bytes in reverse order.
        EXPECT_EQ(armed.left(40).toHex(), QByteArray("41534634"
                                                     "0002"
                                                     "0161"
                                                     "0000ac44"
                                                     "00001f40"
                                                     "000008b6"
                                                     "0001"
                                                     "0005"
                                                     "04030201"
                                                     "00000004"
                                                     "000000"
                                                     "10"
                                                     "00"
                                                     "0c"
                                                     "00"
                                                     "03"));
        EXPECT_EQ(armed.mid(40), QByteArray(16, 0) + hex("CD"));
        // Once the set-up data is out, a frame gets four prefix bytes before its payload.
        EXPECT_EQ(packAndStrip(packetizer, packet).toHex(), QByteArray("41534600cd"));
    }
    {
        SCOPED_TRACE("WMA Pro with a short extradata");
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_WMAPRO);
        fixture.setAudio(48000, 2);
        fixture.setExtradata(hex("0102"));
        Packetizer packetizer(fixture.stream());
        packetizer.prepareCriticalSections(true);
        Packet packet(hex("CD"));
        packet->pts = 0;
        const QByteArray armed = packAndStrip(packetizer, packet);
        ASSERT_EQ(armed.size(), 57);
        // This range holds the extradata-derived 04030201 in the WMA version 2 case above. With
        // two bytes of extradata it must be all zero, so not even the bytes that are present show
        // up here.
        EXPECT_EQ(armed.mid(22, 10).toHex(), QByteArray("00000000000000000000")) << "missing bytes read as 0";
    }
}

// A frame whose values do not fit an ADTS header must be refused rather than sent with a wrong
// one.
TEST(PacketCodecHeaders, FramesThatCannotGetAValidHeaderAreDropped) {
    {
        SCOPED_TRACE("AAC rate without ADTS index");
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
        // No extradata is set, so the rate comes from the stream parameters, and 44000 is not in
        // the ADTS rate table.
        fixture.setAudio(44000, 2);
        Packetizer packetizer(fixture.stream());
        Packet packet(QByteArray(100, 'a'));
        EXPECT_TRUE(packAndStrip(packetizer, packet).isNull());
    }
    {
        SCOPED_TRACE("AAC frame beyond the 13-bit ADTS length");
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
        fixture.setAudio(48000, 2);
        fixture.setExtradata(hex("1190"));
        Packetizer packetizer(fixture.stream());
        // The ADTS length counts its own 7 bytes, so 8184 payload bytes reach exactly 8191, the
        // 13-bit maximum. One more byte makes 8192, which no longer fits.
        Packet largest(QByteArray(8191 - 7, 'a'));
        EXPECT_EQ(packAndStrip(packetizer, largest).size(), 8191);
        Packet tooLarge(QByteArray(8191 - 6, 'a'));
        EXPECT_TRUE(packAndStrip(packetizer, tooLarge).isNull());
    }
}

// Codecs without a creator yield null. Near relatives are listed on both sides, such as VC1 and
// WMV3 or PCM_F32LE and PCM_F64LE, to pin down where support ends.
TEST(PacketCodecHeaders, FactoryCoversTheListedCodecsOnly) {
    const AVCodecID withHeader[] = {
        AV_CODEC_ID_AAC,    AV_CODEC_ID_AAC_LATM,  AV_CODEC_ID_FLV1,         AV_CODEC_ID_FLAC,    AV_CODEC_ID_PCM_S16LE,
        AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_F32LE,    AV_CODEC_ID_PCM_DVD, AV_CODEC_ID_VC1,
        AV_CODEC_ID_WMAV1,  AV_CODEC_ID_WMAPRO,    AV_CODEC_ID_DVB_SUBTITLE, AV_CODEC_ID_MPEG4};
    const AVCodecID without[] = {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_WMV3,     AV_CODEC_ID_MJPEG,
                                 AV_CODEC_ID_MP3,  AV_CODEC_ID_AC3,        AV_CODEC_ID_PCM_F64LE};
    for (AVCodecID codec : withHeader) {
        // Video and subtitle codecs are put in an audio stream here too, so the choice has to
        // follow the codec id, not the media type.
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, codec);
        // createInstance() returns a raw pointer that the caller owns.
        std::unique_ptr<CodecHeaderCreator> creator(CodecHeaderCreator::createInstance(fixture.stream()));
        // Fatal, because the next line dereferences the creator.
        ASSERT_TRUE(creator) << avcodec_get_name(codec);
        EXPECT_EQ(creator->codec(), codec);
    }
    for (AVCodecID codec : without) {
        StreamFixture fixture(AVMEDIA_TYPE_AUDIO, codec);
        EXPECT_FALSE(CodecHeaderCreator::createInstance(fixture.stream())) << avcodec_get_name(codec);
    }
}
