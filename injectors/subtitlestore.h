#pragma once

#include "injectors/subtitlepacket.h"

#include <QList>
#include <QMap>

#include <map>
#include <mutex>

namespace Kestrel {

/// The subtitle packets an injector has read, per subtitle PID, waiting for the subtitle companion to fetch them
/// when their time comes. Thread-safe.
///
/// A PID holds either packets of the media's own stream, which leave the store as they are fetched, or the whole
/// of a subtitle file, whose packets carry the keep flag and stay. Stream packets are kept in arrival order, also
/// two with one time; nobody may fetch them for a long while (subtitles switched off), so those far behind the
/// picture on screen, and the oldest beyond a fixed count, are dropped.
class SubtitleStore {
public:
    /// Stream packets this far behind the presented time are dropped.
    static constexpr quint32 kStaleMs = 30000;
    /// At most this many stream packets per PID; the oldest go first.
    static constexpr int kMaxStreamPackets = 2048;

    /// Appends to `out`, in time order, the packets of `pid` up to the last whose time is at most `to`: for stream
    /// packets from the first stored, which leave the store; for kept packets from the first at `from` or later,
    /// which stay.
    void fetch(quint16 pid, quint32 from, quint32 to, QList<SubtitlePacket>& out);
    /// Makes `packets` the store of `pid`.
    void replace(quint16 pid, const SubtitlePackets& packets);
    /// Adds one stream packet; `presentedMs` is the time on screen (negative when unknown).
    void push(quint16 pid, const SubtitlePacket& packet, qint64 presentedMs);
    /// Removes the packets of every PID; with `all` false a PID of kept packets stays.
    void clear(bool all);
    /// The packets of `pid`, left in the store.
    QList<SubtitlePacket> peek(quint16 pid) const;

private:
    using Packets = std::multimap<quint64, SubtitlePacket>;

    mutable std::mutex m_mutex;
    QMap<quint16, Packets> m_packets;
};

} // namespace Kestrel
