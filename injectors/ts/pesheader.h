#pragma once

#include "core/timestamp33.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Kestrel {
namespace Ts {

constexpr std::int64_t kNoTimestamp = -1;
constexpr std::int64_t kTimestampModulo = Timestamp33::kModulus;
constexpr std::uint32_t kTimestampTicksPerSecond = std::uint32_t(Timestamp33::kClockHz);
constexpr std::size_t kPesFixedHeaderSize = 9; // start code to header_data_length
/// Where the stream id sits in a PES header: after the start-code prefix.
constexpr std::size_t kPesStreamIdOffset = 3;

/// The stream ids the decoders' PES inputs take: one for the pictures, one for MPEG sound.
constexpr std::uint8_t kDecoderVideoStreamId = 0xE0;
constexpr std::uint8_t kDecoderAudioStreamId = 0xC0;

/// Whether `id` is one of the MPEG video stream ids (0xE0 to 0xEF).
bool isVideoStreamId(std::uint8_t id);

/// Gives the PES packet at `pes` (its header's first `size` bytes at least) the stream id its decoder's input takes
/// when it carries another of the same kind: a multiplex of several programmes numbers its video streams 0xE0 to
/// 0xEF and its sound streams 0xC0 to 0xDF, and the decoders' inputs take one of each. Other ids stay.
void takeDecoderStreamId(std::uint8_t* pes, std::size_t size);

/// The facts of a PES header that the library uses.
struct PesHeader {
    std::uint8_t streamId = 0;
    std::uint16_t packetLength = 0;  ///< PES_packet_length: bytes after this field, 0 = unbounded (video)
    std::int64_t pts = kNoTimestamp; ///< 90 kHz, 33 bits
    std::int64_t dts = kNoTimestamp;
    bool dataAlignment = false;
    std::size_t headerSize = 0; ///< where the payload starts
};

/// True when `p` starts with the PES start-code prefix 00 00 01 and the PTS flag (bit 7 of p[7]) is set; reads
/// p[0], p[1], p[2] and p[7] only.
bool pts_is_present(const std::uint8_t* p);

/// Parses the header of a PES packet of `size` readable bytes. Stream ids without the optional header (padding,
/// private stream 2, ...) give a header of 6 bytes and no time stamps. False when the bytes are not a PES header.
bool parsePesHeader(const std::uint8_t* p, std::size_t size, PesHeader& header);

/// Reads the 5-byte time-stamp field at `p` (marker bits ignored).
std::int64_t readTimestamp(const std::uint8_t* p);

/// Writes a 5-byte time-stamp field with the 4-bit `prefix` (0010 PTS only, 0011 PTS of a pair, 0001 DTS); the time
/// stamp is masked to 33 bits, so negative values wrap as the 33-bit clock does.
void writeTimestamp(std::uint8_t* p, std::uint8_t prefix, std::int64_t timestamp);

/// Writes the header of a PES packet with a PES_packet_length of 0 and no flags but the time stamps: 9 bytes without
/// a PTS, 14 with a PTS alone (`dts` absent or equal), 19 with both. `out` needs room for 19 bytes. Returns the length.
std::size_t writePesHeader(std::uint8_t* out, std::uint8_t streamId, std::optional<std::int64_t> pts,
                           std::optional<std::int64_t> dts);

/// Fills PES_packet_length of the header at `out` for a packet of `total` bytes, header included: 0 (unbounded) when
/// the packet is larger than the field can say.
void setPesPacketLength(std::uint8_t* out, std::size_t total);

/// True when `pts` lies from `from` to `to` on the 33-bit clock, allowing for a wrap between them.
bool pts_is_in_range(std::int64_t from, std::int64_t to, std::int64_t pts);

} // namespace Ts
} // namespace Kestrel
