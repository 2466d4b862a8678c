/*
 * Finds the byte where decoding can start at or before a time. One scan walks the packets of a
 * memory block and remembers the last video key frame that qualifies. The search feeds it blocks
 * that reach back from an estimate, doubling the reach until a key frame is found or a limit is
 * met.
 */
#include "injectors/ts/keyframes.h"

#include "core/timestamp33.h"
#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"

#include <algorithm>

namespace Kestrel {
namespace Ts {

KeyFrame lastKeyFrame(const std::uint8_t* data, std::size_t size, std::int64_t atOrBeforePts, bool* marked, int pid) {
    KeyFrame found;
    const std::uint8_t* end = data + size;
    for (const std::uint8_t* p = ts_find_next_packet(data, end); p + kPacketSize <= end;
         p = ts_find_next_packet(p + kPacketSize, end)) {
        PacketHeader header;
        if (!parsePacketHeader(p, header) || !header.payloadUnitStart || !header.randomAccess || !header.hasPayload)
            continue;
        if (pid >= 0 && int(header.pid) != pid)
            continue;
        PesHeader pes;
        if (!parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes) || !isVideoStreamId(pes.streamId))
            continue;
        // Without a stamp the key frame cannot be compared with the limit, so it does not count as
        // marked either.
        if (atOrBeforePts >= 0 && pes.pts < 0)
            continue;
        // Set before the time test, so a caller can tell key frames that come too late from a
        // block with none.
        if (marked)
            *marked = true;
        if (atOrBeforePts < 0 || Timestamp33::difference(atOrBeforePts, pes.pts) >= 0)
            found = {p - data, pes.pts};
    }
    return found;
}

std::ptrdiff_t lastKeyFrameStart(const std::uint8_t* data, std::size_t size, bool* marked) {
    return std::ptrdiff_t(lastKeyFrame(data, size, -1, marked).at);
}

KeyFrameSearch::Result KeyFrameSearch::run() const {
    Result result;
    for (std::int64_t window = kFirstWindowBytes; window <= kLastWindowBytes; window *= 2) {
        // The window reaches back from near while end stays fixed, so a wider one reads the
        // earlier bytes again.
        const std::int64_t from = std::max(floor, near - window);
        result.reachedFloor = from == floor;
        if (end > from) {
            const QByteArray bytes = read(from, end - from);
            const KeyFrame key = lastKeyFrame(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              std::size_t(bytes.size()), atOrBeforePts, &result.marked, pid);
            if (key.at >= 0) {
                // The scan counts from the block's start; adding from gives the offset in the
                // source.
                result.key = {from + key.at, key.pts};
                return result;
            }
        }
        // A window with no key frame may lie inside one long group of pictures: the next one is wider.
        if (result.reachedFloor || (!result.marked && window >= kUnmarkedBytes))
            break;
    }
    return result;
}

} // namespace Ts
} // namespace Kestrel
