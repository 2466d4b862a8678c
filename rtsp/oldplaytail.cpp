#include "rtsp/oldplaytail.h"

#include "core/timestamp33.h"
#include "injectors/ts/pesheader.h"

namespace Kestrel {

namespace {

/// The stamp of the PES that starts in the packet `p` of header `header`; -1 when none starts there or it has none.
std::int64_t startedPesStamp(const std::uint8_t* p, const Ts::PacketHeader& header) {
    if (!header.payloadUnitStart || !header.hasPayload)
        return Ts::kNoTimestamp;
    Ts::PesHeader pes;
    if (!Ts::parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes))
        return Ts::kNoTimestamp;
    return pes.pts;
}

/// Whether `stamp` lies more than `on` after or `back` before the stamp `reference` holds for `pid` (none: it
/// does not).
bool farFrom(const QHash<std::uint16_t, std::int64_t>& reference, std::uint16_t pid, std::int64_t stamp,
             std::int64_t on, std::int64_t back) {
    const auto before = reference.constFind(pid);
    if (before == reference.constEnd())
        return false;
    const std::int64_t step = Timestamp33::difference(stamp, before.value());
    return step > on || step < -back;
}

} // namespace

OldPlayTail::Continuity OldPlayTail::unknownContinuity() {
    Continuity unknown;
    unknown.fill(kUnknown);
    return unknown;
}

void OldPlayTail::follow(const std::uint8_t* data, int size) {
    m_inTail = false;
    for (int at = 0; at + int(Ts::kPacketSize) <= size; at += int(Ts::kPacketSize)) {
        Ts::PacketHeader header;
        if (!Ts::parsePacketHeader(data + at, header) || header.pid == Ts::kNullPid)
            continue;
        m_continuity[header.pid] = std::int8_t(header.continuity);
        const std::int64_t stamp = startedPesStamp(data + at, header);
        if (stamp >= 0)
            m_stamps.insert(header.pid, stamp);
    }
}

bool OldPlayTail::isOldPlay(const std::uint8_t* data, int size) {
    if (!m_inTail)
        m_tailFrom = m_stamps;
    if (!goesOn(data, size))
        return false;
    follow(data, size);
    m_inTail = true;
    return true;
}

bool OldPlayTail::goesOn(const std::uint8_t* data, int size) const {
    // The datagram's own packets go on from each other: each is judged against what came before it.
    Continuity continuity = m_continuity;
    Stamps stamps = m_stamps;
    bool judged = false;
    bool padding = true;
    for (int at = 0; at + int(Ts::kPacketSize) <= size; at += int(Ts::kPacketSize)) {
        Ts::PacketHeader header;
        if (!Ts::parsePacketHeader(data + at, header) || header.pid == Ts::kNullPid)
            continue;
        padding = false;
        const std::int8_t last = continuity[header.pid];
        if (last != kUnknown) {
            // The counter goes up with each packet that carries payload; a packet sent twice repeats it.
            const int expected = header.hasPayload ? (last + 1) & 0x0F : last;
            if (header.discontinuity || (header.continuity != expected && header.continuity != last))
                return false;
            judged = true;
        }
        continuity[header.pid] = std::int8_t(header.continuity);
        const std::int64_t stamp = startedPesStamp(data + at, header);
        if (stamp < 0)
            continue;
        if (farFrom(stamps, header.pid, stamp, kStepOnTicks, kStepBackTicks) ||
            farFrom(m_tailFrom, header.pid, stamp, kSpanTicks, kSpanTicks))
            return false;
        stamps.insert(header.pid, stamp);
    }
    return judged || padding;
}

} // namespace Kestrel
