#pragma once

#include <QElapsedTimer>

#include <array>
#include <atomic>

namespace Kestrel {

/// Bits per second over the last ten seconds (unlike core's RateWindow, which counts the last second), in one-second
/// slots. One thread adds, any thread reads the mean; the slots are atomics so the reader needs no lock (it may see a
/// second that is being rolled over, which is harmless).
class BitrateWindow {
public:
    static constexpr int kSlots = 10;

    /// Counts `bytes` in the current second, rolling the window forward first.
    void add(qint64 bytes);
    /// The mean bits per second over the filled slots, the current one included, clamped to the int range.
    int bitsPerSecond() const;
    /// Back to the state of a new window: clock stopped, every slot 0. Any thread may ask; the adding thread does it
    /// before its next count.
    void reset();

private:
    void resetNow();

    std::atomic<bool> m_resetPending{false};
    QElapsedTimer m_clock;
    std::array<std::atomic<qint64>, kSlots> m_slots{}; // bits: 64-bit, so gigabit rates do not wrap
    std::atomic<int> m_filled{1};
    qint64 m_lastSecond = -1;
    int m_current = 0;
};

} // namespace Kestrel
