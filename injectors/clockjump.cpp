#include "injectors/clockjump.h"

#include "core/timestamp33.h"

#include <cstdlib>

namespace Kestrel {

bool ClockJumpWatch::far(qint64 a, qint64 b) {
    return std::llabs(Timestamp33::difference(a, b)) > kJumpTicks;
}

ClockJumpWatch::Verdict ClockJumpWatch::check(Stream stream, qint64 pts) {
    if (pts < 0)
        return Follows;
    qint64& last = m_last[stream];
    if (last >= 0 && far(pts, last))
        return Jumped;
    if (last < 0 && m_newClock >= 0) {
        qint64& before = m_beforeJump[stream];
        if (before >= 0 && !far(pts, before) && far(pts, m_newClock)) {
            before = pts;
            return FromBeforeJump;
        }
        m_beforeJump[stream] = -1;
        if (m_last[1 - stream] >= 0)
            m_newClock = -1; // both streams are on the new clock
    }
    last = pts;
    return Follows;
}

void ClockJumpWatch::restartAt(Stream stream, qint64 pts) {
    for (int s = Video; s <= Audio; ++s) {
        m_beforeJump[s] = s == stream ? -1 : m_last[s];
        m_last[s] = -1;
    }
    m_last[stream] = pts;
    m_newClock = pts;
}

void ClockJumpWatch::reset() {
    *this = ClockJumpWatch();
}

} // namespace Kestrel
