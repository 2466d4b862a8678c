/*
 * Decodes the header of 188-byte transport packets and finds where packets start in a run of
 * bytes. isPlausiblePacket is the shared test: parsePacketHeader refuses what it rejects, and
 * findPacketStart applies it to a candidate and to the packet that should follow 188 bytes later.
 * The other two searches call findPacketStart with nothing more to come, so they get no undecided
 * answer. No state is kept between calls.
 */
#include "injectors/ts/tspacket.h"

namespace Kestrel {
namespace Ts {

namespace {

constexpr std::uint8_t kMaxAdaptationLength = 183; // with a payload; 183 too without (184 - length byte)

std::int64_t readPcr(const std::uint8_t* a) {
    // Each byte is widened before its shift, as a[0] << 25 could overflow an int. A base of 90000
    // with extension 0 gives 27000000, one second.
    const std::int64_t base = (std::int64_t(a[0]) << 25) | (std::int64_t(a[1]) << 17) | (std::int64_t(a[2]) << 9) |
                              (std::int64_t(a[3]) << 1) | (a[4] >> 7);
    const std::int64_t extension = (std::int64_t(a[4] & 0x01) << 8) | a[5];
    return base * 300 + extension;
}

} // namespace

bool isPlausiblePacket(const std::uint8_t* p) {
    if (p[0] != TS_FRAME_SYNC_BYTE)
        return false;
    const std::uint8_t control = (p[3] >> 4) & 0x3;
    if (control == 0)
        return false; // reserved
    if (control & 0x2)
        return p[4] <= kMaxAdaptationLength;
    return true;
}

bool parsePacketHeader(const std::uint8_t* p, PacketHeader& h) {
    if (!isPlausiblePacket(p))
        return false;
    h.transportError = p[1] & 0x80;
    h.payloadUnitStart = p[1] & 0x40;
    h.pid = std::uint16_t(((p[1] & 0x1F) << 8) | p[2]);
    h.scrambling = (p[3] >> 6) & 0x3;
    h.hasAdaptation = p[3] & 0x20;
    h.hasPayload = p[3] & 0x10;
    h.continuity = p[3] & 0x0F;
    h.discontinuity = false;
    h.randomAccess = false;
    h.pcr = -1;
    h.payloadOffset = 4;
    if (h.hasAdaptation) {
        const std::uint8_t length = p[4];
        // The length byte does not count itself: length 183 gives offset 188, the end of the
        // packet, so the payload flag is cleared below and payloadSize() returns 0.
        h.payloadOffset = std::uint8_t(5 + length);
        if (length > 0) {
            const std::uint8_t flags = p[5];
            h.discontinuity = flags & 0x80;
            h.randomAccess = flags & 0x40;
            // The flags byte and six PCR bytes make 7; a shorter field leaves pcr at -1.
            if ((flags & 0x10) && length >= 7)
                h.pcr = readPcr(p + 6);
        }
        if (h.payloadOffset >= kPacketSize)
            h.hasPayload = false;
    }
    return true;
}

SyncSearch findPacketStart(const std::uint8_t* from, const std::uint8_t* end, bool moreToCome) {
    for (const std::uint8_t* p = from; p < end; ++p) {
        if (*p != TS_FRAME_SYNC_BYTE)
            continue;
        const bool judgeable = end - p >= std::ptrdiff_t(kMinBytesToJudgePacket);
        if (judgeable && !isPlausiblePacket(p))
            continue;
        const std::uint8_t* next = p + kPacketSize;
        if (!judgeable || next >= end) {
            // Too close to the end to see the next packet. Where the bytes simply go on, take it; after skipped
            // bytes, wait for the ones that confirm it.
            if (!moreToCome)
                return {judgeable ? p : end, false};
            return {p, p != from};
        }
        if (*next != TS_FRAME_SYNC_BYTE)
            continue;
        // A next packet cut off before its fifth byte confirms the candidate by its sync byte
        // alone.
        if (end - next < std::ptrdiff_t(kMinBytesToJudgePacket) || isPlausiblePacket(next))
            return {p, false};
    }
    return {end, false};
}

const std::uint8_t* ts_find_next_packet(const std::uint8_t* from, const std::uint8_t* end) {
    return findPacketStart(from, end, false).found;
}

bool looksLikeTransportStream(const std::uint8_t* data, std::size_t size) {
    // Packets that the next packet confirms; junk may stand between the runs, but not more of it than of packets.
    constexpr int kPacketsToRecognise = 3;
    const std::uint8_t* end = data + size;
    const std::uint8_t* at = data;
    std::size_t junk = 0;
    int packets = 0;
    while (packets < kPacketsToRecognise) {
        const SyncSearch search = findPacketStart(at, end, false);
        // Room for two whole packets means the next one was really checked. Recognition thus takes
        // at least 752 bytes: the third packet starts at 376 or later and needs 376 more.
        if (search.undecided || end - search.found < std::ptrdiff_t(2 * kPacketSize))
            break;
        junk += std::size_t(search.found - at);
        at = search.found + kPacketSize;
        ++packets;
    }
    return packets == kPacketsToRecognise && junk <= std::size_t(packets) * kPacketSize;
}

} // namespace Ts
} // namespace Kestrel
