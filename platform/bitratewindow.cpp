/*
 * Averages a bit rate over a ring of one-second slots that moves on only when bytes are added.
 * add() turns whole elapsed seconds into slot steps, clears the slots it steps into and counts
 * there; bitsPerSecond() divides the sum by the slots in use. reset() just raises a flag, so the
 * clock and the position stay with the adding thread.
 */
#include "platform/bitratewindow.h"

#include <limits>

namespace Kestrel {

void BitrateWindow::add(qint64 bytes) {
    if (m_resetPending.exchange(false, std::memory_order_acq_rel))
        resetNow();
    qint64 now = 0;
    qint64 advance = 0;
    if (!m_clock.isValid()) {
        m_clock.start();
    } else {
        now = m_clock.elapsed() / 1000;
        advance = now - m_lastSecond;
        // A gap of 23 seconds becomes 13 steps: all ten slots are cleared and the ring still ends
        // three further on.
        if (advance >= kSlots)
            advance = advance % kSlots + kSlots; // same final slot, bounded work
    }
    const int filled = m_filled.load(std::memory_order_relaxed);
    if (filled < kSlots)
        m_filled.store(int(qMin<qint64>(filled + advance, kSlots)), std::memory_order_relaxed);
    for (qint64 i = 0; i < advance; ++i) {
        m_current = (m_current + 1) % kSlots;
        m_slots[m_current].store(0, std::memory_order_relaxed);
    }
    m_slots[m_current].fetch_add(bytes * 8, std::memory_order_relaxed);
    m_lastSecond = now;
}

int BitrateWindow::bitsPerSecond() const {
    if (m_resetPending.load(std::memory_order_acquire))
        return 0;
    const int filled = m_filled.load(std::memory_order_relaxed);
    qint64 sum = 0;
    for (int i = 0; i < filled; ++i)
        sum += m_slots[i].load(std::memory_order_relaxed);
    // m_filled starts at 1 and is never set lower, so the divisor cannot be 0.
    return int(qMin<qint64>(sum / filled, std::numeric_limits<int>::max()));
}

void BitrateWindow::reset() {
    m_resetPending.store(true, std::memory_order_release);
}

void BitrateWindow::resetNow() {
    m_clock.invalidate();
    for (auto& slot : m_slots)
        slot.store(0, std::memory_order_relaxed);
    m_filled.store(1, std::memory_order_relaxed);
    m_lastSecond = -1;
    m_current = 0;
}

} // namespace Kestrel
