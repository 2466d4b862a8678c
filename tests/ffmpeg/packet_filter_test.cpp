/*
 * Feeds hand-written H.264 packets to the filter and compares the resulting bytes, then checks
 * which container and codec pairs get a filter and what a MediaStream takes over from its
 * AVStream. The first tests call the static parsing functions directly with Annex B data. The
 * later ones build a stream with StreamFixture, give it a fake input format and go through
 * Filter::createInstance. The filter under test keeps state between packets: arming it makes the
 * next packet that succeeds carry the parameter sets.
 */
#include "packet_streamfixture.h"

#include "ffmpeg/filter.h"
#include "ffmpeg/mediastream.h"
#include "ffmpeg/packetizer.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::PacketTest;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

/// The parameter-set block the filter compares against, and its parts.
const QByteArray kSps = hex("0000000167640028ACD940");
// Differs from kSps in two bytes only, so a comparison of lengths or of the NAL type cannot tell
// the two apart.
const QByteArray kSps2 = hex("0000000167640029ACD941");
const QByteArray kPps = hex("0000000168EBE3CB");
const QByteArray kIdr = hex("0000000165888040FFEE");
const QByteArray kSlice = hex("00000001419A2244");

/// The replacement payload for `packet`, or a null array when the packet stays unchanged.
QByteArray reinserted(const QByteArray& packet, const QByteArray& block) {
    // Stays null when the parser has nothing to change, which is how "unchanged" is told from a
    // new payload.
    std::uint8_t* out = nullptr;
    int size = 0;
    H264Filter::parameterSetParse(&out, &size, reinterpret_cast<const std::uint8_t*>(packet.constData()), packet.size(),
                                  reinterpret_cast<const std::uint8_t*>(block.constData()), block.size());
    if (!out)
        return QByteArray();
    QByteArray result(reinterpret_cast<const char*>(out), size);
    // The caller owns the new buffer, which is released with av_free. The bytes were copied into
    // the QByteArray just above, so nothing points into it afterwards.
    av_free(out);
    return result;
}

const AVInputFormat* namedFormat(const char* name) {
    // The formats are static because a fixture keeps the pointer after this function returns. The
    // four slots are reused in turn: a fifth call renames the first one, so no more than four
    // results may be in use at a time.
    static AVInputFormat fake[4];
    static int used = 0;
    AVInputFormat* format = &fake[used++ % 4];
    format->name = name;
    return format;
}

} // namespace

TEST(PacketH264Filter, ParameterSetsAreReinsertedWhereMissing) {
    const QByteArray block = kSps + kPps;
    const QByteArray twoSpsBlock = kSps + kSps2 + kPps;
    struct Row {
        const char* name;
        QByteArray packet;
        QByteArray block;
        // A null array and an empty one both give an empty hex string, so the comparison below
        // treats them alike.
        QByteArray expected; ///< null: unchanged
    };
    const Row rows[] = {
        {"no SPS: the block goes in front", kSlice, block, block + kSlice},
        {"an empty packet becomes the block", QByteArray(), block, block},
        {"one SPS: unchanged", kSps + kPps + kIdr, block, QByteArray()},
        {"a repeated block is removed", block + kSps + kPps + kIdr, block, kSps + kPps + kIdr},
        {"the block alone stays", block, block, QByteArray()},
        {"a block not found byte for byte stays", kSps + kPps + kSps2 + kPps + kIdr, kSps + kSps2, QByteArray()},
        // Extradata with two SPSs: removing the block the filter put in front would leave the decoder without
        // any parameter set after a seek.
        {"the only parameter sets are kept", twoSpsBlock + kIdr, twoSpsBlock, QByteArray()},
        {"no block: unchanged", kSlice, QByteArray(), QByteArray()},
    };
    for (const Row& row : rows)
        EXPECT_EQ(reinserted(row.packet, row.block).toHex(), row.expected.toHex()) << row.name;
}

TEST(PacketH264Filter, CountsNalUnitsByTheirLowFiveBits) {
    EXPECT_EQ(H264Filter::countNalUnits(reinterpret_cast<const std::uint8_t*>(kSps.constData()), kSps.size(), 7), 1);
    // Five units with three-byte start codes and the header bytes 07, 27, 47, 67 and 87. They
    // differ only in the upper three bits; masked with 0x1F, each gives type 7.
    const QByteArray lowRef = hex("000001070000012700000147000001670000018700");
    EXPECT_EQ(H264Filter::countNalUnits(reinterpret_cast<const std::uint8_t*>(lowRef.constData()), lowRef.size(), 7),
              5);
}

TEST(PacketH264Filter, OnlyLengthPrefixedH264AndHevcAreFiltered) {
    struct Row {
        const char* container;
        AVCodecID codec;
        bool filtered;
    };
    // The container name has to match as a whole: "mov" alone gets no filter, although it is part
    // of the accepted MP4 name list.
    const Row rows[] = {{"mov,mp4,m4a,3gp,3g2,mj2", AV_CODEC_ID_H264, true},
                        {"matroska,webm", AV_CODEC_ID_H264, true},
                        {"flv", AV_CODEC_ID_H264, true},
                        {"mpegts", AV_CODEC_ID_H264, false},
                        {"h264", AV_CODEC_ID_H264, false},
                        {"mov", AV_CODEC_ID_H264, false},
                        {"mov,mp4,m4a,3gp,3g2,mj2", AV_CODEC_ID_HEVC, true},
                        {"matroska,webm", AV_CODEC_ID_HEVC, true},
                        {"mpegts", AV_CODEC_ID_HEVC, false},
                        {"flv", AV_CODEC_ID_FLV1, false}};
    for (const Row& row : rows) {
        StreamFixture fixture(AVMEDIA_TYPE_VIDEO, row.codec);
        fixture.format()->iformat = namedFormat(row.container);
        std::unique_ptr<Filter> filter(Filter::createInstance(fixture.format(), fixture.stream()));
        EXPECT_EQ(bool(filter), row.filtered) << row.container << " " << avcodec_get_name(row.codec);
    }
}

TEST(PacketH264Filter, ArmingLastsOnePacketAndAFailureDropsWithoutDisarming) {
    // An avcC record with one SPS and one PPS; packets carry 4-byte lengths.
    StreamFixture fixture(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
    // FF ends in the bits 11, which means lengths of 3 + 1 = 4 bytes. E1 has 1 in its low five
    // bits, for one SPS, and 0007 is its length. Then 01 announces one PPS of 0004 bytes.
    fixture.setExtradata(hex("0164002AFFE1000767640028ACD94001000468EBE3CB"));
    fixture.format()->iformat = namedFormat("mov,mp4,m4a,3gp,3g2,mj2");
    std::unique_ptr<Filter> filter(Filter::createInstance(fixture.format(), fixture.stream()));
    ASSERT_TRUE(filter);
    const QByteArray sps = hex("0000000167640028ACD940");
    const QByteArray pps = hex("0000000168EBE3CB");

    filter->prepareCriticalSections(true);
    // The length field says 255 bytes, but one byte follows, so the packet is refused. The filter
    // must stay armed, or the next good packet would go out without parameter sets.
    Packet broken(hex("000000FF41"));
    EXPECT_EQ(filter->apply(broken), -1);
    EXPECT_TRUE(filter->isArmed());

    // The length 00000004 becomes the start code 00000001, and the SPS and PPS from the extradata
    // go in front.
    Packet slice(hex("00000004419A2244"));
    ASSERT_EQ(filter->apply(slice), 0);
    EXPECT_EQ(slice.bytes().toHex(), (sps + pps + hex("00000001419A2244")).toHex());
    EXPECT_FALSE(filter->isArmed());

    // Now disarmed: the length is still turned into a start code, but nothing is put in front.
    Packet next(hex("00000004419A2245"));
    ASSERT_EQ(filter->apply(next), 0);
    EXPECT_EQ(next.bytes().toHex(), QByteArray("00000001419a2245"));
}

TEST(PacketMediaStream, KeepsTheStreamIdentity) {
    struct Row {
        AVMediaType type;
        bool video, audio, subtitles;
    };
    const Row rows[] = {{AVMEDIA_TYPE_VIDEO, true, false, false},
                        {AVMEDIA_TYPE_AUDIO, false, true, false},
                        {AVMEDIA_TYPE_SUBTITLE, false, false, true},
                        {AVMEDIA_TYPE_DATA, false, false, false},
                        {AVMEDIA_TYPE_ATTACHMENT, false, false, false}};
    for (const Row& row : rows) {
        // The codec is H.264 in every row, so the three type flags can only come from the media
        // type.
        StreamFixture fixture(row.type, AV_CODEC_ID_H264);
        fixture.stream()->id = 0x101;
        fixture.format()->iformat = namedFormat("mpegts");
        MediaStream stream(fixture.format(), fixture.stream());
        EXPECT_EQ(stream.isVideo(), row.video);
        EXPECT_EQ(stream.isAudio(), row.audio);
        EXPECT_EQ(stream.isSubtitles(), row.subtitles);
        EXPECT_EQ(stream.index(), 0);
        EXPECT_EQ(stream.pid(), 0x101);
        EXPECT_EQ(stream.codecName(), AV_CODEC_ID_H264);
        EXPECT_FALSE(stream.filter());
        EXPECT_TRUE(stream.packetizer());
        EXPECT_FALSE(stream.isBest());
    }
}
