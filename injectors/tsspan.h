#pragma once

#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"

#include <QByteArray>

#include <cstdint>

namespace Kestrel {

/// Whether a PES stream id is one of a video stream.
bool isVideoStreamId(std::uint8_t id);

/// The time stamps that bound a file's duration, found in its head or its tail; -1 for none.
struct TimestampBounds {
    qint64 first = -1;      ///< the first PES time stamp
    qint64 firstVideo = -1; ///< the first of a video PES
    qint64 latest = -1;     ///< the latest of all, on the wrapping clock (not the last in the file's order)
};

/// The first and last time stamps of `bytes` (a file's head or tail).
TimestampBounds timestampsIn(const QByteArray& bytes);

/// The first and the last clock reference in `bytes`, in 90 kHz ticks; -1 for none.
struct ClockReferences {
    qint64 first = -1;
    qint64 last = -1;
};
ClockReferences clockReferencesIn(const QByteArray& bytes);

/// Where the media in `bytes` (a file's tail) ends: the latest end of a stream's frames, on the wrapping clock, each
/// stream's end being its latest time stamp and the time that packet plays. A picture lasts the least step between
/// the stream's stamps; a sound packet, whose stamp is that of the first of its frames, as long as its bytes last at
/// the rate of the stream's packets before it. -1 for no stamp. With `near` (a clock reference, 90 kHz), only the
/// stamps on its clock count: those within two seconds of it.
qint64 latestEnd(const QByteArray& bytes, qint64 near = -1);

/// Calls `take(packet, header, offset)` for each packet in `bytes` whose header parses, in the file's order, with
/// its offset in `bytes`.
template <typename Take>
void forEachPacket(const QByteArray& bytes, Take take) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const std::uint8_t* end = data + bytes.size();
    for (const std::uint8_t* p = Ts::ts_find_next_packet(data, end); p + Ts::kPacketSize <= end;
         p = Ts::ts_find_next_packet(p + Ts::kPacketSize, end)) {
        Ts::PacketHeader header;
        if (Ts::parsePacketHeader(p, header))
            take(p, header, qint64(p - data));
    }
}

/// Calls `take(pid, pes, offset)` for each PES start in `bytes` that carries a time stamp, in the file's order, with
/// the offset of its packet in `bytes`.
template <typename Take>
void forEachStampedPes(const QByteArray& bytes, Take take) {
    forEachPacket(bytes, [&](const std::uint8_t* p, const Ts::PacketHeader& header, qint64 offset) {
        Ts::PesHeader pes;
        if (header.payloadUnitStart && header.hasPayload &&
            Ts::parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes) && pes.pts >= 0)
            take(int(header.pid), pes, offset);
    });
}

} // namespace Kestrel
