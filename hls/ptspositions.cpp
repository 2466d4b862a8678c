#include "hls/ptspositions.h"

#include "core/timestamp33.h"

namespace Kestrel {

void PtsPositions::append(double time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ptsPositions.append(qMakePair(qint64(-1), time));
}

void PtsPositions::reset(double time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positionValid = false;
    m_ptsPositions.clear();
    m_ptsPositions.append(qMakePair(qint64(-1), time));
}

double PtsPositions::timeOf(qint64 pts, bool matchable, bool forward, bool* hasRanges, qint64 firstWritten) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (hasRanges)
        *hasRanges = !m_ptsPositions.isEmpty();
    if (m_ptsPositions.isEmpty())
        return 0.0;
    if (!matchable)
        return m_ptsPositions.last().second;

    int chosen = 0;
    for (int i = m_ptsPositions.size() - 1; i >= 0; --i) {
        const qint64 start = m_ptsPositions.at(i).first;
        if (forward ? start <= pts : start >= pts) {
            chosen = i;
            break;
        }
    }
    m_ptsPositions.erase(m_ptsPositions.begin(), m_ptsPositions.begin() + chosen);
    QPair<qint64, double>& range = m_ptsPositions.first();
    // The range of a reset begins at the first picture written since; without it, at the first one looked at.
    if (range.first == -1)
        range.first = !m_positionValid && firstWritten >= 0 ? firstWritten : pts;
    // The distance is taken on the low 32 bits, so a wrap of the 33-bit clock between the two does not matter; the
    // range follows the picture, so the distance never grows beyond what 32 bits hold (6.6 hours).
    const qint32 distance = qint32(quint32(quint64(pts)) - quint32(quint64(range.first)));
    const double time = range.second + double(distance) / double(Timestamp33::kClockHz);
    range = qMakePair(pts, time);
    m_positionValid = true;
    return time;
}

bool PtsPositions::positionValid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_positionValid;
}

QList<QPair<qint64, double>> PtsPositions::ranges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ptsPositions;
}

} // namespace Kestrel
