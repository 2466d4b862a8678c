#include "injectors/ts/keyframes.h"

#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"

namespace Kestrel {
namespace Ts {

namespace {
constexpr std::uint8_t kVideoStreamIdMask = 0xF0;
constexpr std::uint8_t kVideoStreamIds = 0xE0;
} // namespace

std::ptrdiff_t lastKeyFrameStart(const std::uint8_t* data, std::size_t size, bool* marked) {
    std::ptrdiff_t found = -1;
    const std::uint8_t* end = data + size;
    for (const std::uint8_t* p = ts_find_next_packet(data, end); p + kPacketSize <= end;
         p = ts_find_next_packet(p + kPacketSize, end)) {
        PacketHeader header;
        if (!parsePacketHeader(p, header) || !header.payloadUnitStart || !header.randomAccess || !header.hasPayload)
            continue;
        PesHeader pes;
        if (!parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes) ||
            (pes.streamId & kVideoStreamIdMask) != kVideoStreamIds)
            continue;
        if (marked)
            *marked = true;
        found = p - data;
    }
    return found;
}

} // namespace Ts
} // namespace Kestrel
