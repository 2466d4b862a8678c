/*
 * Reads and writes the start of PES packets in buffers the caller owns, and keeps no state between
 * calls. Parsing and writing share one 5-byte time-stamp layout through readTimestamp and
 * writeTimestamp. writePesHeader leaves the length field at 0, so setPesPacketLength has to run
 * after it, once the whole size is known.
 */
#include "injectors/ts/pesheader.h"

#include <cstring>

namespace Kestrel {
namespace Ts {

namespace {

enum StreamId : std::uint8_t {
    StreamId_ProgramStreamMap = 0xBC,
    StreamId_Padding = 0xBE,
    StreamId_PrivateStream2 = 0xBF,
    StreamId_Ecm = 0xF0,
    StreamId_Emm = 0xF1,
    StreamId_DsmCc = 0xF2,
    StreamId_H2221TypeE = 0xF8,
    StreamId_ProgramStreamDirectory = 0xFF,
};

// Packets with the listed ids have their payload right after the length field, so parsePesHeader
// must not take those bytes for flags.
bool hasOptionalHeader(std::uint8_t id) {
    switch (id) {
    case StreamId_ProgramStreamMap:
    case StreamId_Padding:
    case StreamId_PrivateStream2:
    case StreamId_Ecm:
    case StreamId_Emm:
    case StreamId_DsmCc:
    case StreamId_H2221TypeE:
    case StreamId_ProgramStreamDirectory:
        return false;
    default:
        return true;
    }
}

constexpr std::uint8_t kVideoStreamIdMask = 0xF0; // 0xE0 to 0xEF
constexpr std::uint8_t kAudioStreamIdMask = 0xE0; // 0xC0 to 0xDF
constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x01};

} // namespace

bool isVideoStreamId(std::uint8_t id) {
    return (id & kVideoStreamIdMask) == kDecoderVideoStreamId;
}

void takeDecoderStreamId(std::uint8_t* pes, std::size_t size) {
    if (size <= kPesStreamIdOffset || std::memcmp(pes, kStartCode, sizeof kStartCode) != 0)
        return;
    std::uint8_t& id = pes[kPesStreamIdOffset];
    if (isVideoStreamId(id))
        id = kDecoderVideoStreamId;
    else if ((id & kAudioStreamIdMask) == kDecoderAudioStreamId)
        id = kDecoderAudioStreamId;
}

bool pts_is_present(const std::uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[7] & 0x80);
}

// The 33 bits are split 3, 15 and 15, with a marker bit below each group that the masks and the
// last shift drop. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
std::int64_t readTimestamp(const std::uint8_t* p) {
    return (std::int64_t(p[0] & 0x0E) << 29) | (std::int64_t(p[1]) << 22) | (std::int64_t(p[2] & 0xFE) << 14) |
           (std::int64_t(p[3]) << 7) | (p[4] >> 1);
}

void writeTimestamp(std::uint8_t* p, std::uint8_t prefix, std::int64_t timestamp) {
    const std::uint64_t t = std::uint64_t(Timestamp33::mask(timestamp));
    p[0] = std::uint8_t((prefix << 4) | ((t >> 29) & 0x0E) | 0x01);
    p[1] = std::uint8_t(t >> 22);
    p[2] = std::uint8_t(((t >> 14) & 0xFE) | 0x01);
    p[3] = std::uint8_t(t >> 7);
    p[4] = std::uint8_t(((t << 1) & 0xFE) | 0x01);
}

std::size_t writePesHeader(std::uint8_t* out, std::uint8_t streamId, std::optional<std::int64_t> pts,
                           std::optional<std::int64_t> dts) {
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = streamId;
    out[4] = 0x00;
    out[5] = 0x00;
    out[6] = 0x80; // marker bits, nothing scrambled, no priority or alignment
    if (!pts) {
        out[7] = 0x00;
        out[8] = 0;
        return kPesFixedHeaderSize;
    }
    // A DTS equal to the PTS adds nothing, so one field of 5 bytes is enough.
    if (!dts || *dts == *pts) {
        out[7] = 0x80;
        out[8] = 5;
        writeTimestamp(out + 9, 0x2, *pts);
        return kPesFixedHeaderSize + 5;
    }
    out[7] = 0xC0;
    out[8] = 10;
    writeTimestamp(out + 9, 0x3, *pts);
    writeTimestamp(out + 14, 0x1, *dts);
    return kPesFixedHeaderSize + 10;
}

void setPesPacketLength(std::uint8_t* out, std::size_t total) {
    constexpr std::size_t kLengthFieldEnd = 6;
    // The field counts only what follows it: a total of 190 is stored as 184.
    const std::size_t length = total > kLengthFieldEnd && total <= 0xFFFF ? total - kLengthFieldEnd : 0;
    out[4] = std::uint8_t(length >> 8);
    out[5] = std::uint8_t(length);
}

bool parsePesHeader(const std::uint8_t* p, std::size_t size, PesHeader& h) {
    if (size < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1)
        return false;
    // Clears the stamps of an earlier parse; a false from here on leaves h partly filled.
    h = PesHeader();
    h.streamId = p[3];
    h.packetLength = std::uint16_t((p[4] << 8) | p[5]);
    if (!hasOptionalHeader(h.streamId)) {
        h.headerSize = 6;
        return true;
    }
    if (size < kPesFixedHeaderSize || (p[6] & 0xC0) != 0x80)
        return false;
    h.dataAlignment = p[6] & 0x04;
    const std::uint8_t flags = p[7] >> 6;
    // p[8] counts the optional fields and the stuffing after them, so a value of 5 puts the
    // payload at 14 whatever the flags say.
    h.headerSize = kPesFixedHeaderSize + p[8];
    if (h.headerSize > size)
        return false;
    if ((flags & 0x2) && p[8] >= 5)
        h.pts = readTimestamp(p + 9);
    if (flags == 0x3 && p[8] >= 10)
        h.dts = readTimestamp(p + 14);
    return true;
}

bool pts_is_in_range(std::int64_t from, std::int64_t to, std::int64_t pts) {
    // Measuring both distances from the start takes care of the wrap: from 2^33 - 100 to 50 is a
    // span of 150, so 20 (offset 120) is inside and 60 (offset 160) is not.
    const std::int64_t span = Timestamp33::mask(to - from);
    const std::int64_t offset = Timestamp33::mask(pts - from);
    return offset <= span;
}

} // namespace Ts
} // namespace Kestrel
