#include "injectors/tsspan.h"

#include "core/timestamp33.h"
#include "injectors/clockjump.h"

#include <map>
#include <vector>

namespace Kestrel {

namespace {

/// PES stream ids 0xE0 to 0xEF carry video.
constexpr std::uint8_t kVideoStreamIdMask = 0xF0;
constexpr std::uint8_t kVideoStreamIds = 0xE0;
/// A PES packet's length counts the bytes after its own field, which ends this far into the packet.
constexpr qint64 kPesLengthFieldEnd = 6;

/// How far from the clock reference given a stamp may lie and still be on its clock: a decoder's delay and more.
constexpr qint64 kNearTicks = 2 * ClockJumpWatch::kJumpTicks;

} // namespace

bool isVideoStreamId(std::uint8_t id) {
    return (id & kVideoStreamIdMask) == kVideoStreamIds;
}

TimestampBounds timestampsIn(const QByteArray& bytes) {
    TimestampBounds bounds;
    forEachStampedPes(bytes, [&](int, const Ts::PesHeader& pes, qint64) {
        if (bounds.first < 0)
            bounds.first = pes.pts;
        if (bounds.firstVideo < 0 && isVideoStreamId(pes.streamId))
            bounds.firstVideo = pes.pts;
        // Pictures come in decoding order, and sound a little ahead of or behind them: the last stamp read is not
        // the end.
        if (bounds.latest < 0 || Timestamp33::isBefore(bounds.latest, pes.pts))
            bounds.latest = pes.pts;
    });
    return bounds;
}

ClockReferences clockReferencesIn(const QByteArray& bytes) {
    ClockReferences references;
    forEachPacket(bytes, [&](const std::uint8_t*, const Ts::PacketHeader& header, qint64) {
        if (header.pcr < 0)
            return;
        const qint64 base = qint64(header.pcr / (Ts::kPcrTicksPerSecond / Ts::kTimestampTicksPerSecond));
        if (references.first < 0)
            references.first = base;
        references.last = base;
    });
    return references;
}

qint64 latestEnd(const QByteArray& bytes, qint64 near) {
    struct Stream {
        std::vector<qint64> stamps;
        qint64 latest = -1;
        qint64 bytesBefore = 0; ///< payload bytes of the stamped packets before the last
        qint64 lastBytes = 0;   ///< the last one's, 0 when its length is not told
        bool video = false;
    };
    std::map<int, Stream> streams;
    forEachStampedPes(bytes, [&](int pid, const Ts::PesHeader& pes, qint64) {
        if (near >= 0 && qAbs(Timestamp33::difference(pes.pts, near)) > kNearTicks)
            return;
        Stream& stream = streams[pid];
        stream.video = isVideoStreamId(pes.streamId);
        stream.bytesBefore += stream.lastBytes;
        const qint64 told = qint64(pes.packetLength) + kPesLengthFieldEnd - qint64(pes.headerSize);
        stream.lastBytes = pes.packetLength > 0 ? qMax<qint64>(0, told) : 0;
        stream.stamps.push_back(pes.pts);
        if (stream.latest < 0 || Timestamp33::isBefore(stream.latest, pes.pts))
            stream.latest = pes.pts;
    });
    qint64 end = -1;
    for (const auto& entry : streams) {
        const Stream& stream = entry.second;
        qint64 lasts = 0;
        if (stream.video) {
            for (qint64 stamp : stream.stamps) {
                const qint64 step = Timestamp33::difference(stream.latest, stamp);
                if (step > 0 && (lasts == 0 || step < lasts))
                    lasts = step; // the last picture and the one before it on screen, whatever the decoding order
            }
        } else if (stream.stamps.size() >= 2 && stream.bytesBefore > 0 && stream.lastBytes > 0 &&
                   stream.stamps.back() == stream.latest) {
            const qint64 before = Timestamp33::difference(stream.stamps.back(), stream.stamps.front());
            // Stamps across a jump of the clock tell no rate.
            if (before > 0 && before <= ClockJumpWatch::kJumpTicks * qint64(stream.stamps.size()))
                lasts = qint64(double(before) * double(stream.lastBytes) / double(stream.bytesBefore));
        }
        const qint64 streamEnd = Timestamp33::mask(stream.latest + qMin<qint64>(lasts, ClockJumpWatch::kJumpTicks));
        if (end < 0 || Timestamp33::isBefore(end, streamEnd))
            end = streamEnd;
    }
    return end;
}

} // namespace Kestrel
