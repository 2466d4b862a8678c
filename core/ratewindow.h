#pragma once

#include <QtGlobal>

#include <array>

namespace Kestrel {

/// Counts an amount (bytes, packets, errors) over the last second, in ten slots of 100 ms: `add` is O(1) and the
/// memory is fixed however often it is called. Times are microseconds of `vex_clockGetTimeEx`; they are passed in
/// so that callers sharing a time stamp read the clock once, and tests need no real clock. Not thread-safe.
class RateWindow {
public:
    static constexpr qint64 kWindowUs = 1000000;

    /// Adds `amount` at `nowUs`.
    void add(qint64 amount, qint64 nowUs);
    /// The amount added during the second that ends at `nowUs`: the amount per second.
    qint64 perSecond(qint64 nowUs) const;
    void clear();

private:
    static constexpr int kSlots = 10;
    static constexpr qint64 kSlotUs = kWindowUs / kSlots;
    struct Slot {
        qint64 index = -1; // nowUs / kSlotUs of the slot's period, -1 when unused
        qint64 amount = 0;
    };
    std::array<Slot, kSlots> m_slots;
};

/// Tells whether a rate-limited event (a stall message, a statistics line) may happen now: at most once per
/// interval. The first call always says yes.
class IntervalGate {
public:
    explicit IntervalGate(qint64 intervalUs = RateWindow::kWindowUs)
        : m_intervalUs(intervalUs) {}
    bool pass(qint64 nowUs) {
        if (m_last >= 0 && nowUs - m_last < m_intervalUs)
            return false;
        m_last = nowUs;
        return true;
    }

private:
    qint64 m_intervalUs;
    qint64 m_last = -1;
};

} // namespace Kestrel
