/*
 * Checks transport stream and PES parsing against bytes whose fields are known in advance. Good
 * input comes from TsBuilder; tests then spoil single bytes of it, or cut it short, and expect a
 * refusal. Timestamps are written and read back, so writer and reader must agree on the 33-bit
 * clock. The tests share no state, as each builds its own data.
 */
#include "core/crc32.h"
#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"
#include "tsbuilder.h"

#include <gtest/gtest.h>

using namespace Kestrel::Ts;

namespace {
const std::uint8_t* bytes(const QByteArray& a) {
    return reinterpret_cast<const std::uint8_t*>(a.constData());
}
} // namespace

TEST(TsPacket, Crc32MatchesTheStandardCheckValue) {
    const char check[] = "123456789";
    EXPECT_EQ(Kestrel::crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(check), 9), 0x0376E6E7u);
    const QByteArray pat = TsBuilder::pat({{1, 0x100}});
    EXPECT_EQ(Kestrel::crc32Mpeg2(bytes(pat), std::size_t(pat.size())), 0u) << "a section with its CRC sums to zero";
}

TEST(TsPacket, HeaderFieldsAndPcr) {
    std::uint8_t continuity = 5;
    // A PCR is base * 300 + extension in 27 MHz ticks: here base 324000000 and extension 299, the
    // highest there is, so losing either part would show.
    const std::int64_t pcr = 27000000LL * 3600 + 299; // an hour and a bit, with an extension
    const QByteArray ts = TsBuilder::packets(0x1FF, QByteArray(100, 'x'), continuity, false, pcr);
    ASSERT_EQ(ts.size(), 188);
    PacketHeader h;
    ASSERT_TRUE(parsePacketHeader(bytes(ts), h));
    EXPECT_EQ(h.pid, 0x1FF);
    EXPECT_TRUE(h.payloadUnitStart);
    EXPECT_EQ(h.continuity, 5);
    EXPECT_EQ(h.pcr, pcr);
    EXPECT_EQ(h.payloadSize(), 100u);

    // Every adaptation-field length longer than the packet allows is refused, never wrapped into a short offset
    // that would take header bytes for payload.
    QByteArray bad = ts;
    for (int control : {0x20, 0x30}) { // adaptation alone, adaptation and payload
        bad[3] = char(control);
        // The header and the length byte take 5 of the 188 bytes, so 183 is the longest field that
        // fits; 184 would end one byte past the packet.
        for (int length = 184; length <= 255; ++length) {
            bad[4] = char(length);
            EXPECT_FALSE(parsePacketHeader(bytes(bad), h)) << "adaptation length " << length;
        }
    }
    bad[0] = 0x46;
    EXPECT_FALSE(parsePacketHeader(bytes(bad), h));
}

TEST(TsPacket, FindsTheNextPacketPastJunkThatContainsSyncBytes) {
    std::uint8_t continuity = 0;
    const QByteArray stream = TsBuilder::packets(0x100, QByteArray(600, 'v'), continuity, false);
    // Junk with stray 0x47 bytes that are not followed by packets.
    QByteArray junk("\x47\x00\x00\x00\x12\x47\x47\x99", 8);
    // One packet length after the stray sync bytes at 0, 5 and 6 come offsets 188, 193 and 194,
    // which lie in the first real packet's payload of 'v', so no second sync byte confirms them.
    const QByteArray data = junk + stream;
    const std::uint8_t* found = ts_find_next_packet(bytes(data), bytes(data) + data.size());
    EXPECT_EQ(found - bytes(data), junk.size());
    const QByteArray nothing(300, 'z');
    EXPECT_EQ(ts_find_next_packet(bytes(nothing), bytes(nothing) + nothing.size()), bytes(nothing) + nothing.size());
}

TEST(PesHeader, TimestampsRoundTripAndWrapOnTheThirtyThreeBitClock) {
    struct Row {
        std::int64_t written;
        std::int64_t read;
    } rows[] = {
        {0, 0},
        {90000, 90000},
        {kTimestampModulo - 1, kTimestampModulo - 1},
        {kTimestampModulo, 0},
        {-1024, kTimestampModulo - 1024}, // a plain MP4 starts at DTS -1024
    };
    for (const Row& row : rows) {
        std::uint8_t field[5];
        // Only 33 bits of the value are kept, so -1024 reads back as the modulo less 1024. The
        // prefix takes the top four bits of the first byte, a marker bit the lowest.
        writeTimestamp(field, 0x2, row.written);
        EXPECT_EQ(readTimestamp(field), row.read) << row.written;
        EXPECT_EQ(field[0] >> 4, 0x2);
        EXPECT_EQ(field[0] & 1, 1);
    }
}

TEST(PesHeader, ParsesBoundedAndUnboundedHeaders) {
    const QByteArray pes = TsBuilder::pes(0xE0, 123456, QByteArray(10, 'p'), true);
    PesHeader h;
    ASSERT_TRUE(parsePesHeader(bytes(pes), std::size_t(pes.size()), h));
    EXPECT_EQ(h.streamId, 0xE0);
    EXPECT_EQ(h.pts, 123456);
    EXPECT_EQ(h.dts, kNoTimestamp);
    // Nine fixed bytes and a 5-byte PTS make 14. The packet length counts from byte 6 on: 8 header
    // bytes and 10 of payload, 18.
    EXPECT_EQ(h.headerSize, 14u);
    EXPECT_EQ(h.packetLength, 18);
    EXPECT_TRUE(pts_is_present(bytes(pes)));

    // A padding stream has no flags or timestamps, so its header ends with the length field.
    QByteArray padding("\x00\x00\x01\xBE\x00\x04\xFF\xFF\xFF\xFF", 10);
    ASSERT_TRUE(parsePesHeader(bytes(padding), std::size_t(padding.size()), h));
    EXPECT_EQ(h.headerSize, 6u);

    QByteArray truncated = pes.left(12); // header_data_length says 5 more bytes than there are
    EXPECT_FALSE(parsePesHeader(bytes(truncated), std::size_t(truncated.size()), h));
    QByteArray noStart = pes;
    noStart[2] = 2;
    EXPECT_FALSE(parsePesHeader(bytes(noStart), std::size_t(noStart.size()), h));
}

TEST(PesHeader, RangeAllowsForTheWrap) {
    // Both ends are inside. With from above to, the range runs from top over the wrap to 50, so 10
    // is in it and 60 is not.
    const std::int64_t top = kTimestampModulo - 100;
    struct Row {
        std::int64_t from, to, pts;
        bool inside;
    } rows[] = {
        {100, 200, 150, true},  {100, 200, 100, true}, {100, 200, 200, true},
        {100, 200, 201, false}, {100, 200, 99, false}, {top, 50, top + 10, true},
        {top, 50, 10, true},    {top, 50, 60, false},  {top, 50, top - 1, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(pts_is_in_range(r.from, r.to, r.pts), r.inside) << r.from << " " << r.to << " " << r.pts;
}
