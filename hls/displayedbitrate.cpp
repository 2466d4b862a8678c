#include "hls/displayedbitrate.h"

#include "core/log.h"

namespace Kestrel {

std::optional<DisplayedBitrate::Change> DisplayedBitrate::update(qint64 pts, qint64 sequence, int bandwidth,
                                                                 qint64 shownPts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sequence == m_lastBitrateSequence && !m_bitrateHistory.isEmpty() &&
        m_bitrateHistory.last().second == bandwidth) {
        if (m_bitrateHistory.last().first < pts)
            m_bitrateHistory.last().first = pts;
    } else {
        m_bitrateHistory.append(qMakePair(pts, bandwidth));
        m_lastBitrateSequence = sequence;
    }
    const int before = m_bitrateHistory.first().second;

    // The picture went back (a seek or a switch): only the newest chunk is certain now.
    if (shownPts < m_lastDisplayedPts) {
        m_bitrateHistory.erase(m_bitrateHistory.begin(), m_bitrateHistory.end() - 1);
        m_bitrateHistory.last().first = shownPts;
        m_lastDisplayedPts = shownPts;
        return std::nullopt;
    }
    const std::optional<Change> change = dropPassed(shownPts, before, 0);
    if (m_bitrateHistory.size() > kMaxRecords) {
        KLOG(Warning, Injector) << "Supposed max buffered chunks limit is exceeded";
        clearLocked();
    }
    return change;
}

std::optional<DisplayedBitrate::Change> DisplayedBitrate::advance(qint64 shownPts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No picture, or one from before a seek that the next injected stamp sorts out.
    if (m_bitrateHistory.isEmpty() || shownPts < 0 || shownPts < m_lastDisplayedPts)
        return std::nullopt;
    return dropPassed(shownPts, m_bitrateHistory.first().second, 1);
}

std::optional<DisplayedBitrate::Change> DisplayedBitrate::dropPassed(qint64 shownPts, int before, int keep) {
    while (m_bitrateHistory.size() > keep && m_bitrateHistory.first().first < shownPts)
        m_bitrateHistory.removeFirst();
    m_lastDisplayedPts = shownPts;
    const int after = m_bitrateHistory.isEmpty() ? 0 : m_bitrateHistory.first().second;
    if (after == before)
        return std::nullopt;
    return Change{before, after};
}

int DisplayedBitrate::shownBandwidth(qint64 shownPts) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bitrateHistory.isEmpty())
        return 0;
    // A picture from before the last one looked at is sorted out by the next injected stamp, as in advance().
    if (shownPts < 0 || shownPts < m_lastDisplayedPts)
        return m_bitrateHistory.first().second;
    for (const QPair<qint64, int>& record : m_bitrateHistory) {
        if (record.first >= shownPts)
            return record.second;
    }
    return m_bitrateHistory.last().second; // past everything injected: the newest is on screen
}

void DisplayedBitrate::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearLocked();
}

void DisplayedBitrate::clearLocked() {
    m_bitrateHistory.clear();
    m_lastDisplayedPts = -1;
    m_lastBitrateSequence = -1;
}

int DisplayedBitrate::records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bitrateHistory.size();
}

} // namespace Kestrel
