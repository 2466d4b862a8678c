#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrel {
namespace Ts {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t TS_FRAME_SYNC_BYTE = 0x47;
constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::uint16_t kMaxPid = 0x1FFF;
/// "No PID" in every interface of the library; not a valid transport PID.
constexpr std::uint16_t kNoPid = 0xFFFF;
constexpr std::uint32_t kPcrTicksPerSecond = 27000000;

/// The fixed header and adaptation-field facts of one transport packet.
struct PacketHeader {
    std::uint16_t pid = kNullPid;
    bool transportError = false;
    bool payloadUnitStart = false;
    std::uint8_t scrambling = 0; ///< transport_scrambling_control, 0 = clear
    bool hasAdaptation = false;
    bool hasPayload = false;
    std::uint8_t continuity = 0;
    bool discontinuity = false; ///< discontinuity_indicator of the adaptation field
    bool randomAccess = false;  ///< random_access_indicator of the adaptation field
    std::int64_t pcr = -1;      ///< 27 MHz, -1 when the packet carries none
    std::uint8_t payloadOffset = 4;

    std::size_t payloadSize() const { return hasPayload ? kPacketSize - payloadOffset : 0; }
};

/// Reads the header of the packet at `p` (188 readable bytes). False for a packet that cannot be one: no sync
/// byte, or an adaptation field longer than the packet allows.
bool parsePacketHeader(const std::uint8_t* p, PacketHeader& header);

/// Whether `p` looks like the start of a packet: the sync byte and a plausible adaptation-field length.
bool isPlausiblePacket(const std::uint8_t* p);

constexpr std::size_t kMinBytesToJudgePacket = 5; // up to the adaptation-field length

struct SyncSearch {
    const std::uint8_t* found; ///< the candidate, or the end
    bool undecided;            ///< the candidate needs bytes beyond the end to be confirmed
};

/// The first plausible packet start at or after `from` that the next packet confirms (its sync byte and header).
/// A candidate whose next packet lies beyond `end` is taken when it is at `from` (the bytes simply go on) or when
/// nothing more will come; otherwise it is returned as undecided.
SyncSearch findPacketStart(const std::uint8_t* from, const std::uint8_t* end, bool moreToCome);

/// The most plausible packet start at or after `from`, `end` when there is none.
const std::uint8_t* ts_find_next_packet(const std::uint8_t* from, const std::uint8_t* end);

/// Whether `size` bytes at `data` begin like a transport stream: after any junk, three sync bytes a packet apart.
bool looksLikeTransportStream(const std::uint8_t* data, std::size_t size);

} // namespace Ts
} // namespace Kestrel
