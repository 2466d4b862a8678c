/*
 * Keeps subtitle packets per PID in multimaps ordered by time, under one mutex that each method
 * takes. Stream packets leave when fetched, too old or too many, while kept ones stay until their
 * PID is replaced or everything is cleared. The flag of a PID's first packet decides for the whole
 * PID when fetching, so the two kinds must not share one.
 */
#include "injectors/subtitlestore.h"

namespace Kestrel {

void SubtitleStore::fetch(quint16 pid, quint32 from, quint32 to, QList<SubtitlePacket>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_packets.find(pid);
    if (found == m_packets.end() || found->empty())
        return;
    Packets& packets = *found;
    // The lower bound is not used in this branch: packets from before it are still handed out.
    if (!packets.begin()->second.keep) {
        auto it = packets.begin();
        while (it != packets.end() && it->first <= to) {
            out.append(it->second);
            it = packets.erase(it);
        }
        return;
    }
    for (auto it = packets.lower_bound(from); it != packets.end() && it->first <= to; ++it)
        out.append(it->second);
}

void SubtitleStore::replace(quint16 pid, const SubtitlePackets& packets) {
    Packets copy;
    for (auto it = packets.cbegin(); it != packets.cend(); ++it)
        copy.emplace_hint(copy.end(), it.key(), it.value());
    // The copy is built before locking, so other threads wait only for the insertion.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.insert(pid, copy);
}

void SubtitleStore::push(quint16 pid, const SubtitlePacket& packet, qint64 presentedMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Packets& packets = m_packets[pid];
    packets.emplace(packet.time, packet); // after any packet of the same time
    // This test keeps the unsigned subtraction from wrapping. At 45000 ms the limit is 15000: a
    // packet at 14999 goes, one at 15000 stays.
    if (presentedMs > qint64(kStaleMs)) {
        const quint64 oldest = quint64(presentedMs) - kStaleMs;
        while (!packets.empty() && packets.begin()->first < oldest && !packets.begin()->second.keep)
            packets.erase(packets.begin());
    }
    while (packets.size() > std::size_t(kMaxStreamPackets) && !packets.begin()->second.keep)
        packets.erase(packets.begin());
}

void SubtitleStore::clear(bool all) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_packets.begin(); it != m_packets.end();) {
        // Entries that fetch has emptied are removed even when all is false.
        if (!all && !it->empty() && it->begin()->second.keep)
            ++it;
        else
            it = m_packets.erase(it);
    }
}

QList<SubtitlePacket> SubtitleStore::peek(quint16 pid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<SubtitlePacket> out;
    for (const auto& entry : m_packets.value(pid))
        out.append(entry.second);
    return out;
}

} // namespace Kestrel
